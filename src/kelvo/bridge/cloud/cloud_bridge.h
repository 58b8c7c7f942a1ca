#pragma once
// The Cloud API bridge assembled: its state in the home's bridge folder
// (the spool shared with the linked-device mode, the chats' windows, the ids
// seen, the owner's id and the texts of the latest messages in cloud/), Meta's side and Kelvo's side on servers
// of their own, and the delivery to `kelvo serve` on its socket. It carries
// the owner (MASTER_NUMBER) only, both ways. Kelvo's side listens on the
// home's run/bridge.sock (where the service calls it) and on TCP
// 127.0.0.1:<port> for local tools, which must show the home's token there
// unless LOCAL_AUTH is "off". start() reports what keeps it from
// running; stop() ends it in order: Meta's side first (nothing new comes
// in), then the exchanges under way, Kelvo's side and the delivery, whose
// entry waits for the next start. Never throws.
#include <filesystem>
#include <memory>
#include <string>

#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/core/config/settings.h"
#include "kelvo/core/status/status.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::bridge::cloud {

struct Ports {
  int kelvo_side;  // the bridge client's constant port; 0 in tests: any free one
  int meta_side;   // WHATSAPP_WEBHOOK_PORT; 0 in tests
};

class CloudBridge {
 public:
  // `service_socket`: where kelvo serve listens (KELVO_SERVICE_SOCKET, else the home's run/kelvo.sock).
  CloudBridge(const core::config::Settings& settings, CloudSettings cloud, std::filesystem::path service_socket,
              const core::time::Clock& clock);
  ~CloudBridge();
  CloudBridge(const CloudBridge&) = delete;
  CloudBridge& operator=(const CloudBridge&) = delete;

  Status start(Ports ports);
  // The ports bound (after start()).
  Ports ports() const;
  // Entries waiting for Kelvo.
  std::size_t waiting() const;
  void stop();

  // Where Kelvo is reached and where Meta's side listens, for the start line.
  std::string describe() const;

 private:
  struct Parts;
  const core::config::Settings& settings_;
  const CloudSettings cloud_;
  const std::filesystem::path service_socket_;
  const core::time::Clock& clock_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace kelvo::bridge::cloud
