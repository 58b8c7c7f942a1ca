/*
 * Builds the Cloud API bridge from its parts and runs it between start() and stop(). Messages come
 * in at Meta's server and pass through the intake into the spool, from which the delivery hands
 * them to the service; what Kelvo sends goes through Kelvo's server to the Graph client. start()
 * prepares folders, token and spool, then opens the servers, and starts the delivery last. parts_
 * is set only once all of that worked, so the other methods take a null parts_ as not running.
 */
#include "kelvo/bridge/cloud/cloud_bridge.h"

#include <fmt/format.h>

#include "kelvo/bridge/cloud/chat_windows.h"
#include "kelvo/bridge/cloud/delivery.h"
#include "kelvo/bridge/cloud/graph_client.h"
#include "kelvo/bridge/cloud/intake.h"
#include "kelvo/bridge/cloud/kelvo_client.h"
#include "kelvo/bridge/cloud/kelvo_side.h"
#include "kelvo/bridge/cloud/meta_side.h"
#include "kelvo/bridge/cloud/owner.h"
#include "kelvo/bridge/cloud/recent_texts.h"
#include "kelvo/bridge/cloud/seen_messages.h"
#include "kelvo/bridge/cloud/side_routes.h"
#include "kelvo/bridge/cloud/spool.h"
#include "kelvo/bridge/cloud/state_files.h"
#include "kelvo/bridge/program.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/http/server.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/local/local_callers.h"
#include "kelvo/core/local/local_token.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::bridge::cloud {

namespace http = core::http;

namespace {

// For the answers under way on each side at a stop; the provider's are
// cancelled in between, so the whole stop stays well within kelvo serve's.
constexpr std::chrono::seconds STOP_GRACE{2};

}  // namespace

// Members are built in the order declared, whatever the constructor's list says, and destroyed in
// reverse. Parts are handed others declared above them, so the servers stand last: they are
// destroyed first, before the sides and clients their routes use.
struct CloudBridge::Parts {
  Parts(const core::config::Settings& settings, const CloudSettings& cloud, const std::filesystem::path& service_socket,
        core::local::LocalTrust trust, const core::time::Clock& clock, std::unique_ptr<Spool> opened_spool)
      : spool(std::move(opened_spool)),
        seen(cloud_folder(settings.KELVO_HOME) / "seen.log"),
        owner(settings.MASTER_NUMBER, cloud_folder(settings.KELVO_HOME) / "owner.json", clock),
        windows(cloud_folder(settings.KELVO_HOME) / "windows.json", clock),
        texts(cloud_folder(settings.KELVO_HOME) / "texts.log"),
        graph(graph_http, cloud),
        kelvo(kelvo_http, service_socket),
        delivery(
            *spool, kelvo,
            [this](const SpoolEntry& entry, std::size_t max_bytes, std::optional<std::uint64_t>& stated_size) {
              return graph.fetch_medium(entry.media_id, max_bytes, entry.sha256, &stated_size);
            },
            clock),
        intake(*spool, seen, windows, owner, texts, [this] { delivery.wake(); }),
        meta_side(cloud, intake),
        kelvo_side(cloud, graph, windows, owner, texts),
        kelvo_server(kelvo_side_routes(kelvo_side, std::move(trust))) {}

  // Two clients, so a stop can cancel each side's exchanges.
  http::HttpClient graph_http;
  http::HttpClient kelvo_http;
  // Opened by start() and passed in, since a constructor could not return the Status of a failed
  // open.
  std::unique_ptr<Spool> spool;
  SeenMessages seen;
  Owner owner;
  ChatWindows windows;
  RecentTexts texts;
  GraphClient graph;
  KelvoClient kelvo;
  Delivery delivery;
  Intake intake;
  MetaSide meta_side;
  KelvoSide kelvo_side;
  http::Server meta_server{meta_side_routes(meta_side), META_SIDE_LIMITS};
  http::Server kelvo_server;
};

CloudBridge::CloudBridge(const core::config::Settings& settings, CloudSettings cloud, std::filesystem::path service_socket,
                         const core::time::Clock& clock)
    : settings_(settings), cloud_(std::move(cloud)), service_socket_(std::move(service_socket)), clock_(clock) {}

CloudBridge::~CloudBridge() { stop(); }

Status CloudBridge::start(Ports ports) {
  const std::filesystem::path& home = settings_.KELVO_HOME;
  for (const auto& dir : {bridge_folder(home), cloud_folder(home)}) {
    if (Status ready = ensure_private_folder(dir); !ready.ok()) return ready;
  }
  const std::filesystem::path own_socket = core::local::bridge_socket(home);
  // Checked before anything listens: a Unix socket's path has a short fixed limit, which a deeply
  // nested home can pass.
  if (const auto problem = core::local::socket_path_problem(own_socket)) return Status::invalid_input(*problem);
  if (Status ready = core::local::prepare_run_folder(home); !ready.ok()) return ready;
  core::local::LocalTrust trust{std::string(whatsapp::BRIDGE_HOST), std::nullopt};
  if (core::local::local_auth_required(settings_.LOCAL_AUTH, true, true)) {
    auto token = core::local::ensure_local_token(home);
    if (!token.ok()) return token.status();
    trust.token = std::move(token.value());
  }
  auto spool = Spool::open(bridge_folder(home) / "spool", clock_);
  if (!spool.ok()) return spool.status();
  auto parts =
      std::make_unique<Parts>(settings_, cloud_, service_socket_, std::move(trust), clock_, std::move(spool.value()));
  // What waits in the spool was taken: a delivery of it again is a repeat.
  for (const auto& id : parts->spool->ids()) {
    // A run that ended between spooling a message and noting its id would have left the id out of
    // seen. A failure to add it does not stop the start.
    if (!parts->seen.contains(id)) (void)parts->seen.add(id);
  }
  if (const auto refused = parts->kelvo_server.start(std::string(whatsapp::BRIDGE_HOST), ports.kelvo_side)) {
    return Status::io_error(fmt::format("Kelvo's side cannot listen on {}:{}: {} (another bridge, or kelvo chat, "
                                        "listens there)", whatsapp::BRIDGE_HOST, ports.kelvo_side, *refused));
  }
  // The same server as on TCP, so both ways in share one set of routes.
  if (const auto refused = parts->kelvo_server.start_local(own_socket)) {
    return Status::io_error("Kelvo's side cannot listen on the home's socket: " + *refused);
  }
  if (const auto refused = parts->meta_server.start(cloud_.WHATSAPP_WEBHOOK_HOST, ports.meta_side)) {
    return Status::io_error(fmt::format("Meta's side cannot listen on {}: {}",
                                        routes::host_and_port(cloud_.WHATSAPP_WEBHOOK_HOST, ports.meta_side), *refused));
  }
  if (parts->owner.digits().empty()) {
    core::logging::warning("MASTER_NUMBER holds no digit: every message is left out, and nothing is sent");
  }
  parts->delivery.start();
  // From here on the bridge counts as running; an early return above drops the local parts instead
  // and leaves parts_ null.
  parts_ = std::move(parts);
  return {};
}

Ports CloudBridge::ports() const {
  if (!parts_) return {0, 0};
  // Asked of the servers, since a requested port of 0 becomes whichever was free. Both fields are
  // int, so only their order, Kelvo's side and then Meta's, tells them apart.
  return {parts_->kelvo_server.port(), parts_->meta_server.port()};
}

std::size_t CloudBridge::waiting() const { return parts_ ? parts_->spool->size() : 0; }

std::string CloudBridge::describe() const {
  const Ports bound = ports();
  // The same question with the same arguments as in start(), so the line tells what was set up
  // there.
  const bool token = core::local::local_auth_required(settings_.LOCAL_AUTH, true, true);
  return fmt::format("Kelvo's side on {} and http://{}:{}{}, Meta's webhook on http://{}{}; messages go to Kelvo on {}",
                     core::local::bridge_socket(settings_.KELVO_HOME).string(), whatsapp::BRIDGE_HOST, bound.kelvo_side,
                     token ? " (with the home's token)" : "",
                     routes::host_and_port(cloud_.WHATSAPP_WEBHOOK_HOST, bound.meta_side), WEBHOOK_PATH,
                     service_socket_.string());
}

void CloudBridge::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (!parts_) return;
  parts_->meta_server.stop(STOP_GRACE);
  // Both clients are cancelled before the two stops below, so that neither an answer waiting on
  // the provider nor a delivery under way holds them up. With 2 seconds for each server, the
  // graces add up to 4 at most.
  parts_->graph_http.cancel();
  parts_->kelvo_http.cancel();
  parts_->kelvo_server.stop(STOP_GRACE);
  parts_->delivery.stop();
  parts_.reset();
}

}  // namespace kelvo::bridge::cloud
