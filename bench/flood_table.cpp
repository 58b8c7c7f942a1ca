// The flood table: how long the owner's webhook takes to answer while each
// flood runs against the built binary, on loopback (`make bench-load`, or
// build/kelvo_flood by hand; nothing else may listen on the bridge's port):
//   kelvo serve's text webhook, the owner's message answered "received":
//     (a) 8 heads declaring 32 MiB, each dribbling a byte every 100 ms;
//     (b) 2,304 silent connections, 256 beyond the cap;
//     (c) 2,304 slow heads, a byte every 2 s each;
//     (d) 128 bodies declaring 32 MiB, each sent at 1.25 MiB/s;
//   Meta's side of the Cloud API bridge (kelvo serve runs it), a signed post
//   answered 200:
//     (e) 64 posts with a forged signature declaring 4 MiB, each sent at 6.25 MiB/s;
// each beside a row without a flood. A flood connection that the service
// closes or answers is opened again at once, so a flood keeps its shape.
// After FLOOD_WARM_UP of flood, the owner posts every PROBE_EVERY for
// MEASURED, each on a fresh connection (at most PROBE_LIMIT each); the table
// gives the answer times from connect to the whole answer. Every loop is
// bounded; the flood and the service are stopped at the end.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "bridge/cloud/cloud_fixtures.h"
#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/whatsapp/bridge_client.h"
#include "support/child_process.h"
#include "support/fake_http_server.h"
#include "support/fake_model.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvo::Json;
namespace testing = kelvo::testing;
namespace f = kelvo::bridge::cloud::fixtures;

constexpr auto FLOOD_WARM_UP = 2s;
constexpr auto MEASURED = 5s;
constexpr auto PROBE_EVERY = 20ms;
constexpr auto PROBE_LIMIT = 5s;
constexpr auto SETTLE = 1s;  // after a flood, before the next row
constexpr auto TARGET = 100ms;
constexpr std::size_t CAP = 2048;
const std::string TEXT_WEBHOOK = "/whatsapp/incoming/text";

// One flood: its connections, what each sends on opening, then `drip`
// bytes every `every` until `most` bytes followed the opening.
struct Shape {
  std::string name;
  std::size_t connections = 0;
  std::string opening;
  std::size_t drip = 0;
  std::chrono::milliseconds every{0};
  std::size_t most = 0;
};

std::string head_declaring(const std::string& path, std::uint64_t length, const std::string& more = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n", path, more, length);
}

// Keeps a flood's connections to 127.0.0.1:port open on a thread of its own
// until destroyed.
class Flood {
 public:
  Flood(int port, Shape shape) : port_(port), shape_(std::move(shape)), thread_([this] { run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Flood connections the service closed or answered (each opened again).
  std::uint64_t renewed() const { return renewed_.load(); }

 private:
  struct Slot {
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next;
  };

  void open(Slot& slot) {
    slot = Slot{};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (!shape_.opening.empty()) ::send(fd, shape_.opening.data(), shape_.opening.size(), MSG_NOSIGNAL);
    slot.fd = fd;
    slot.next = Clock::now() + shape_.every;
  }

  void drip(Slot& slot, Clock::time_point now) {
    if (shape_.every.count() == 0 || slot.fd < 0 || now < slot.next || slot.sent >= shape_.most) return;
    slot.next = now + shape_.every;
    const std::size_t bytes = std::min({shape_.drip, shape_.most - slot.sent, filler_.size()});
    const ssize_t sent = ::send(slot.fd, filler_.data(), bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) slot.sent += static_cast<std::size_t>(sent);
  }

  void run() {
    std::vector<Slot> slots(shape_.connections);
    for (Slot& slot : slots) open(slot);
    std::vector<pollfd> ready(slots.size());
    while (!stop_) {
      for (std::size_t i = 0; i < slots.size(); ++i) ready[i] = {slots[i].fd, POLLIN, 0};
      ::poll(ready.data(), ready.size(), 10);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].fd < 0 || (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          if (slots[i].fd >= 0) {
            ::close(slots[i].fd);
            ++renewed_;
          }
          open(slots[i]);
        }
        drip(slots[i], now);
      }
    }
    for (Slot& slot : slots) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }

  const int port_;
  const Shape shape_;
  const std::string filler_ = std::string(256u << 10, ' ');
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> renewed_{0};
  std::thread thread_;
};

struct Row {
  std::string name;
  std::size_t probes = 0, answered = 0, within_target = 0;
  double p50 = 0, p99 = 0, max = 0;  // ms
  std::uint64_t renewed = 0;
  bool flood = false;
};

// The owner's posts, one every PROBE_EVERY for MEASURED: `request(n)` is the
// n-th, and an answer counts when its summary starts with `answered`.
Row probe(const std::string& name, int port, const std::function<std::string(int)>& request,
          const std::string& answered) {
  Row row{name};
  std::vector<double> times;
  auto next = Clock::now();
  const auto end = next + MEASURED;
  for (int n = 0; next < end; ++n) {
    std::this_thread::sleep_until(next);
    next += PROBE_EVERY;
    const std::string bytes = request(n);
    const auto began = Clock::now();
    testing::RawConnection connection(port);
    const auto answer = connection.connected() && connection.send(bytes)
                            ? connection.read_answer(std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_LIMIT))
                            : std::nullopt;
    const auto took = Clock::now() - began;
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
    if (answer && answer->summary().rfind(answered, 0) == 0) {
      ++row.answered;
      if (took <= TARGET) ++row.within_target;
    }
  }
  std::sort(times.begin(), times.end());
  row.probes = times.size();
  row.p50 = times[times.size() / 2];
  row.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  row.max = times.back();
  return row;
}

// The owner's posts to `port` while `shape` floods it.
Row under_flood(const Shape& shape, int port, const std::function<std::string(int)>& request,
                const std::string& answered) {
  std::cerr << "flood: " << shape.name << "\n";
  Row row;
  {
    Flood flood(port, shape);
    std::this_thread::sleep_for(FLOOD_WARM_UP);
    row = probe(shape.name, port, request, answered);
    row.renewed = flood.renewed();
    row.flood = true;
  }
  std::this_thread::sleep_for(SETTLE);
  return row;
}

long peak_resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one_minute;
  loadavg >> one_minute;
  return one_minute;
}

// A home, the fakes, and `kelvo serve` with its output in the home.
struct Service {
  explicit Service(std::map<std::string, std::string> more) {
    model.on("POST", "/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(testing::chat_completion(R"({"thought": "t", "module": null, "response": "Noted."})"),
                           "application/json");
    });
    environment = {{"KELVO_HOME", (home.path() / "data").string()},
                   {"TMPDIR", home.path().string()},
                   {"MASTER_NUMBER", f::OWNER},
                   {"GROQ_API_KEYS", "gsk_flood_bench_key_0001"},
                   {"GROQ_BASE_URL", model.base_url() + "/v1"},
                   {"SERVER_PORT", std::to_string(port)},
                   {"LOG_LEVEL", "INFO"},
                   {"TIMEZONE", "UTC"}};
    environment.insert(more.begin(), more.end());
  }
  bool run(const std::vector<std::string>& arguments, const std::string& ready) {
    const auto logs = home.path() / ("logs" + std::to_string(++runs));
    std::filesystem::create_directories(logs);
    child = std::make_unique<testing::ChildProcess>(KELVO_BINARY, arguments, environment, logs);
    if (ready.empty()) return child->wait(30s) == 0;
    return child->wait_for_err(ready, 30s);
  }
  ~Service() {
    if (!child) return;
    child->signal(SIGTERM);
    child->wait(60s);
  }

  testing::TempDir home;
  testing::FakeHttpServer model;
  int port = testing::unused_loopback_port();
  std::map<std::string, std::string> environment;
  int runs = 0;
  std::unique_ptr<testing::ChildProcess> child;
};

std::vector<Row> kelvo_serve_rows(long& peak_kib) {
  testing::FakeHttpServer bridge(kelvo::whatsapp::BRIDGE_PORT);
  bridge.reply("POST", "/send", 200, R"({"ok": true})");
  bridge.reply("POST", "/presence", 200, R"({"ok": true})");
  Service service({});
  if (!service.run({"serve", "--no-bridge"}, "Listening on http://127.0.0.1:" + std::to_string(service.port))) {
    throw std::runtime_error("kelvo serve did not start:\n" + service.child->err());
  }
  const int port = service.port;
  const auto owner_message = [](int n) {
    return testing::post_request(TEXT_WEBHOOK,
                                 Json{{"sender", f::OWNER}, {"message", fmt::format("probe {}", n)}}.dump(),
                                 "Content-Type: application/json\r\nConnection: close\r\n");
  };
  const std::string received = R"(200 {"status":"received"})";
  const std::string big_head = head_declaring(TEXT_WEBHOOK, 32u << 20);
  std::vector<Row> rows = {probe("none (kelvo serve, the owner's text webhook)", port, owner_message, received)};
  std::this_thread::sleep_for(SETTLE);
  const Shape floods[] = {
      {"(a) 8 heads declaring 32 MiB, a byte every 100 ms each", 8, big_head + "{", 1, 100ms, 32u << 20},
      {"(b) 2,304 silent connections (cap 2,048)", CAP + 256, "", 0, 0ms, 0},
      {"(c) 2,304 slow heads, a byte every 2 s each", CAP + 256,
       "POST " + TEXT_WEBHOOK + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ", 1, 2000ms, 1u << 20},
      {"(d) 128 bodies declaring 32 MiB, 1.25 MiB/s each", 128, big_head, 128u << 10, 100ms, (32u << 20) - 1},
  };
  for (const Shape& shape : floods) rows.push_back(under_flood(shape, port, owner_message, received));
  peak_kib = peak_resident_kib(service.child->pid());
  return rows;
}

std::vector<Row> cloud_rows(long& peak_kib) {
  f::FakeGraph graph;
  const int webhook_port = testing::unused_loopback_port();
  Service service(
      {{"WHATSAPP_GRAPH_BASE_URL", graph.base_url()}, {"WHATSAPP_WEBHOOK_PORT", std::to_string(webhook_port)}});
  if (!service.run({"bridge", "setup-cloud", "--phone-number-id", f::PHONE_NUMBER_ID, "--access-token", f::ACCESS_TOKEN,
                    "--app-secret", f::APP_SECRET, "--verify-token", f::VERIFY_TOKEN},
                   "")) {
    throw std::runtime_error("kelvo bridge setup-cloud failed:\n" + service.child->err());
  }
  if (!service.run({"serve"}, "Bridge: Bridge (WhatsApp Cloud API")) {
    throw std::runtime_error("kelvo serve with the Cloud API bridge did not start:\n" + service.child->err());
  }
  if (!service.child->wait_for_err("listening", 30s)) throw std::runtime_error("the Cloud API bridge did not listen");
  int posted = 0;  // each post a new message: a repeated id would be answered from the ids seen
  const auto signed_post = [&posted](int) {
    const std::string body =
        f::messages_event(Json::array({f::text_message(fmt::format("wamid.FLOOD{}", ++posted), "probe")})).dump();
    return fmt::format(
        "POST /webhook HTTP/1.1\r\nHost: kelvo.example.org\r\nContent-Type: application/json\r\nX-Hub-Signature-256: "
        "{}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        kelvo::bridge::cloud::signature_for(f::APP_SECRET, body), body.size(), body);
  };
  std::vector<Row> rows = {
      probe("none (Cloud API bridge, Meta's side: a signed post)", webhook_port, signed_post, "200")};
  std::this_thread::sleep_for(SETTLE);
  const std::string forged =
      head_declaring("/webhook", 4u << 20, "X-Hub-Signature-256: sha256=" + std::string(64, 'a') + "\r\n");
  const Shape flood = {
      "(e) 64 posts with a forged signature declaring 4 MiB, 6.25 MiB/s each", 64, forged, 64u << 10, 10ms, 4u << 20};
  rows.push_back(under_flood(flood, webhook_port, signed_post, "200"));
  peak_kib = peak_resident_kib(service.child->pid());
  return rows;
}

}  // namespace

int main() {
  const kelvo::core::http::ClientLibrary http_client_library;
  ::signal(SIGPIPE, SIG_IGN);
  testing::make_room_for_sockets(16384);
  const std::string load_at_start = load_average();
  std::vector<Row> rows;
  long serve_peak_kib = 0, cloud_peak_kib = 0;
  try {
    rows = kelvo_serve_rows(serve_peak_kib);
    for (Row& row : cloud_rows(cloud_peak_kib)) rows.push_back(std::move(row));
  } catch (const std::exception& error) {
    std::cerr << "kelvo_flood: " << error.what()
              << " (does something listen on 127.0.0.1:" << kelvo::whatsapp::BRIDGE_PORT << "?)\n";
    return 1;
  }
  fmt::print(
      "\n== The owner's webhook under floods: a post every {} ms on a fresh connection for {} s, after {} s of "
      "flood; loopback, {} cores\n",
      PROBE_EVERY.count(), MEASURED.count(), FLOOD_WARM_UP.count(), std::thread::hardware_concurrency());
  fmt::print("{:<72} {:>6} {:>8} {:>9} {:>9} {:>9} {:>8} {:>9}\n", "flood", "posts", "answered", "p50", "p99", "max",
             "<=100ms", "renewed");
  for (const Row& row : rows) {
    fmt::print("{:<72} {:>6} {:>8} {:>6.2f} ms {:>6.2f} ms {:>6.2f} ms {:>8} {:>9}\n", row.name, row.probes,
               row.answered, row.p50, row.p99, row.max, row.within_target,
               row.flood ? std::to_string(row.renewed) : "");
  }
  fmt::print("renewed: flood connections the service closed or answered during the run (each opened again at once)\n");
  fmt::print("peak resident memory: kelvo serve {:.1f} MiB; with the Cloud API bridge {:.1f} MiB\n",
             serve_peak_kib / 1024.0, cloud_peak_kib / 1024.0);
  fmt::print(
      "machine load (1-minute average): {} at the start, {} at the end; other work on the machine slows every "
      "figure\n",
      load_at_start, load_average());
  bool met = true;
  for (const Row& row : rows) met = met && row.answered == row.probes && row.max <= 100.0;
  fmt::print("target, every post answered within 100 ms under each flood: {}\n", met ? "met" : "MISSED");
  return 0;
}
