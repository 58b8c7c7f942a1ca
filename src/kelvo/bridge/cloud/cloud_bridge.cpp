#include "kelvo/bridge/cloud/cloud_bridge.h"

#include <fmt/format.h>

#include "kelvo/bridge/cloud/chat_windows.h"
#include "kelvo/bridge/cloud/delivery.h"
#include "kelvo/bridge/cloud/graph_client.h"
#include "kelvo/bridge/cloud/intake.h"
#include "kelvo/bridge/cloud/kelvo_client.h"
#include "kelvo/bridge/cloud/kelvo_side.h"
#include "kelvo/bridge/cloud/meta_side.h"
#include "kelvo/bridge/cloud/seen_messages.h"
#include "kelvo/bridge/cloud/side_routes.h"
#include "kelvo/bridge/cloud/spool.h"
#include "kelvo/bridge/cloud/state_files.h"
#include "kelvo/bridge/program.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/http/server.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::bridge::cloud {

namespace http = core::http;

namespace {

// For the answers under way on each side at a stop; the provider's are
// cancelled in between, so the whole stop stays well within kelvo serve's.
constexpr std::chrono::seconds STOP_GRACE{2};

}  // namespace

struct CloudBridge::Parts {
  Parts(const core::config::Settings& settings, const CloudSettings& cloud, const core::time::Clock& clock,
        std::unique_ptr<Spool> opened_spool)
      : spool(std::move(opened_spool)),
        seen(cloud_folder(settings.KELVO_HOME) / "seen.log"),
        windows(cloud_folder(settings.KELVO_HOME) / "windows.json", clock),
        graph(graph_http, cloud),
        kelvo(kelvo_http, settings.SERVER_HOST, settings.SERVER_PORT),
        delivery(*spool, kelvo, [this](const SpoolEntry& entry) { return graph.fetch_medium(entry.media_id); }, clock),
        intake(*spool, seen, windows, [this] { delivery.wake(); }),
        meta_side(cloud, intake),
        kelvo_side(cloud, graph, windows) {}

  // Two clients, so a stop can cancel each side's exchanges.
  http::HttpClient graph_http;
  http::HttpClient kelvo_http;
  std::unique_ptr<Spool> spool;
  SeenMessages seen;
  ChatWindows windows;
  GraphClient graph;
  KelvoClient kelvo;
  Delivery delivery;
  Intake intake;
  MetaSide meta_side;
  KelvoSide kelvo_side;
  http::Server meta_server{meta_side_routes(meta_side), META_SIDE_LIMITS};
  http::Server kelvo_server{kelvo_side_routes(kelvo_side)};
};

CloudBridge::CloudBridge(const core::config::Settings& settings, CloudSettings cloud, const core::time::Clock& clock)
    : settings_(settings), cloud_(std::move(cloud)), clock_(clock) {}

CloudBridge::~CloudBridge() { stop(); }

Status CloudBridge::start(Ports ports) {
  for (const auto& dir : {bridge_folder(settings_.KELVO_HOME), cloud_folder(settings_.KELVO_HOME)}) {
    if (Status ready = ensure_private_folder(dir); !ready.ok()) return ready;
  }
  auto spool = Spool::open(bridge_folder(settings_.KELVO_HOME) / "spool", clock_);
  if (!spool.ok()) return spool.status();
  auto parts = std::make_unique<Parts>(settings_, cloud_, clock_, std::move(spool.value()));
  // What waits in the spool was taken: a delivery of it again is a repeat.
  for (const auto& id : parts->spool->ids()) {
    if (!parts->seen.contains(id)) (void)parts->seen.add(id);
  }
  if (const auto refused = parts->kelvo_server.start(std::string(whatsapp::BRIDGE_HOST), ports.kelvo_side)) {
    return Status::io_error(fmt::format("Kelvo's side cannot listen on {}:{}: {} (another bridge, or kelvo chat, "
                                        "listens there)", whatsapp::BRIDGE_HOST, ports.kelvo_side, *refused));
  }
  if (const auto refused = parts->meta_server.start(cloud_.WHATSAPP_WEBHOOK_HOST, ports.meta_side)) {
    return Status::io_error(fmt::format("Meta's side cannot listen on {}: {}",
                                        routes::host_and_port(cloud_.WHATSAPP_WEBHOOK_HOST, ports.meta_side), *refused));
  }
  parts->delivery.start();
  parts_ = std::move(parts);
  return {};
}

Ports CloudBridge::ports() const {
  if (!parts_) return {0, 0};
  return {parts_->kelvo_server.port(), parts_->meta_server.port()};
}

std::size_t CloudBridge::waiting() const { return parts_ ? parts_->spool->size() : 0; }

std::string CloudBridge::describe() const {
  const Ports bound = ports();
  return fmt::format("Kelvo's side on http://{}:{}, Meta's webhook on http://{}{}; messages go to Kelvo at {}",
                     whatsapp::BRIDGE_HOST, bound.kelvo_side,
                     routes::host_and_port(cloud_.WHATSAPP_WEBHOOK_HOST, bound.meta_side), WEBHOOK_PATH,
                     routes::service_url(settings_.SERVER_HOST, settings_.SERVER_PORT, ""));
}

void CloudBridge::stop() {
  if (!parts_) return;
  parts_->meta_server.stop(STOP_GRACE);
  parts_->graph_http.cancel();
  parts_->kelvo_http.cancel();
  parts_->kelvo_server.stop(STOP_GRACE);
  parts_->delivery.stop();
  parts_.reset();
}

}  // namespace kelvo::bridge::cloud
