// Load and soak of the built `kelvo serve` against zero-latency fakes (a
// model on loopback, a bridge on the bridge's constant port), run by hand
// with `make soak` (the bridge's port must be free):
//   1. a burst of 10,000 owner messages on one connection, as fast as the
//      webhook answers: each must be "received" or "busy", and every
//      received one must run once and be answered, in the order sent;
//   2. the same burst from 32 connections at once: answered, run once each;
//   3. SOAK_MINUTES (10) of mixed traffic (owner texts, refused senders,
//      voice notes, the slash commands, a reminder scheduled and fired every
//      half minute), with the service's resident memory sampled each minute.
// Prints its figures; exits 1 when a reply was lost, doubled or out of order.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <date/date.h>
#include <fmt/format.h>

#include "kelvo/core/http/http_client.h"
#include "kelvo/whatsapp/bridge_client.h"
#include "support/child_process.h"
#include "support/fake_http_server.h"
#include "support/fake_model.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using kelvo::Json;
namespace http = kelvo::core::http;
namespace testing = kelvo::testing;

// Both bursts send this many messages, numbered from 0 in their text, so each reply can be traced
// to its message.
constexpr int BURST = 10'000;
constexpr const char* OWNER = "15551234567";

// The two parts of a chat request that the fake model chooses its answer by.
struct Asked {
  std::string system, last_user;
};

// Takes messages[0] as the system prompt. The loop overwrites last_user at each user message, so
// earlier turns sent along as history give way to the newest one.
Asked asked_in(const std::string& body) {
  const Json request = Json::parse(body);
  Asked asked{request["messages"][0]["content"], ""};
  for (const Json& message : request["messages"]) {
    if (message["role"] == "user") asked.last_user = message["content"];
  }
  return asked;
}

// Echoes each message; "remind ..." goes to the schedules worker, which sets
// a reminder 30 s ahead.
std::string model_answer(const Asked& asked) {
  // The worker is told from the router by this heading in its system prompt. It is tested first
  // because a worker request whose last user message still begins with "remind" would otherwise
  // get the routing answer again.
  if (asked.system.find("### ⏰ Schedules Module") != std::string::npos) {
    // Whole seconds keep %T from printing a fraction: at 12:00:00.7 the reminder is set for
    // 12:00:30. The text names no zone; it is UTC, like the TIMEZONE that start() gives the
    // service.
    const auto due = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 30s;
    return Json{{"thought", "add"}, {"reply", "Set."}, {"status", "done"},
                {"actions", Json::array({{{"module", "schedules"}, {"command", "add"},
                                          {"args", {{"title", "Soak"}, {"mode", "direct"}, {"fixed_content", "Reminder!"},
                                                    {"trigger_type", "date"},
                                                    {"trigger_args", {{"run_date", date::format("%F %T", due)}}}}}}})}}
        .dump();
  }
  // rfind with position 0 is a prefix test, so "remind me soon" is routed while "b7" or "s7" falls
  // through to the echo.
  if (asked.last_user.rfind("remind", 0) == 0) return R"({"thought": "t", "module": "schedules", "response": ""})";
  // The echo keeps the message's own text, "b7" becoming "Echo: b7", which is what the bursts rely
  // on to match replies with messages.
  return Json{{"thought", "t"}, {"module", nullptr}, {"response", "Echo: " + asked.last_user}}.dump();
}

// Reads the VmRSS line of /proc: for "VmRSS:   51200 kB" substr(6) drops the label, and stol skips
// the blanks and stops before the unit, giving 51200. The result is -1 when the file cannot be
// opened or has no such line.
long resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The service under load together with the two fakes it talks to. The constructor sets up the
// fakes' answers, start() launches the service against them, and then answer() posts to its
// webhook while the bridge's /send handler gathers what comes back in replies. That list is never
// cleared, so each phase notes its length first and judges only what was added after that.
class Soak {
 public:
  Soak() {
    // Runs on the fake server's side while the phases read the list, hence the lock. Texts are
    // kept in order of arrival, which burst_in_order compares with the order of sending.
    bridge.on("POST", "/send", [this](const httplib::Request& request, httplib::Response& response) {
      const std::string text = Json::parse(request.body)["text"];
      {
        std::lock_guard lock(mutex);
        replies.push_back(text);
      }
      response.set_content(R"({"ok": true})", "application/json");
    });
    bridge.reply("POST", "/presence", 200, R"({"ok": true})");
    model.on("POST", "/v1/chat/completions", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(testing::chat_completion(model_answer(asked_in(request.body))), "application/json");
    });
    // The transcript is made from the uploaded bytes, so a voice note with the body "note 10" is
    // transcribed as "voice note 10".
    model.on("POST", "/v1/audio/transcriptions", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("voice " + request.get_file_value("file").content, "text/plain");
    });
  }

  // Has to run before anything uses service, which is null until then. It returns once the webhook
  // answers, so the first burst does not meet a closed port.
  void start() {
    const std::map<std::string, std::string> env = {
        {"KELVO_HOME", (home.path() / "data").string()}, {"TMPDIR", home.path().string()},
        {"MASTER_NUMBER", OWNER},                       {"GROQ_API_KEYS", "gsk_soak_key_00000001"},
        {"GROQ_BASE_URL", model.base_url() + "/v1"},     {"SERVER_PORT", std::to_string(port)},
        {"LOG_LEVEL", "WARNING"},                        {"TIMEZONE", "UTC"}};
    service = std::make_unique<testing::ChildProcess>(KELVO_BINARY, std::vector<std::string>{"serve"}, env, home.path());
    // Asked until it answers (a benchmark may poll; the tests wait for events).
    for (int attempt = 0; answer(Json{{"sender", "1"}, {"message", "x"}}.dump()) != "unauthorized"; ++attempt) {
      if (attempt == 500) {
        std::cerr << "the service did not start:\n" << service->err();
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Boils a webhook call down to one word: the "status" of the JSON answer, "?" when it has none,
  // or "unreachable" when the post failed. The 32 posters and the traffic thread call it too, all
  // through the one HttpClient.
  std::string answer(const std::string& body) const {
    http::Request request;
    request.url = fmt::format("http://127.0.0.1:{}/whatsapp/incoming/text", port);
    request.body = body;
    const auto result = http.post(request);
    if (!result.ok()) return "unreachable";
    return Json::parse(result->body).value("status", "?");
  }

  // Returns a copy made under the lock, so callers can trim and compare it while the bridge goes
  // on appending.
  std::vector<std::string> replies_so_far() {
    std::lock_guard lock(mutex);
    return replies;
  }

  testing::TempDir home;
  http::HttpClient http;
  int port = testing::unused_loopback_port();
  testing::FakeHttpServer bridge{kelvo::whatsapp::BRIDGE_PORT};
  testing::FakeHttpServer model;
  std::unique_ptr<testing::ChildProcess> service;
  std::mutex mutex;
  std::vector<std::string> replies;
};

// Each post waits for its answer before the next is sent, so accepted lists the expected replies
// in sending order. Busy messages are left out, as no reply is due for them.
bool burst_in_order(Soak& soak) {
  const size_t before = soak.replies_so_far().size();
  std::vector<std::string> accepted;
  int busy = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < BURST; ++i) {
    const std::string message = fmt::format("b{}", i);
    const std::string status = soak.answer(Json{{"sender", OWNER}, {"message", message}}.dump());
    if (status == "received") accepted.push_back("Echo: " + message);
    else if (status == "busy") ++busy;
    else return std::cout << "burst: answer " << status << "\n", false;
  }
  const double posting = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // wait_for is given the total of /send calls since the bridge started, not those of this burst,
  // hence the addition of before.
  const bool all = soak.bridge.wait_for("/send", before + accepted.size());
  const double done = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto replies = soak.replies_so_far();
  replies.erase(replies.begin(), replies.begin() + static_cast<long>(before));
  fmt::print("burst, one connection: {} posted in {:.2f} s ({:.0f}/s), {} received, {} busy; all runs done after {:.2f} s "
             "({:.0f} runs/s); replies {}, in order: {}\n",
             BURST, posting, BURST / posting, accepted.size(), busy, done, accepted.size() / done, replies.size(),
             replies == accepted ? "yes" : "NO");
  // Comparing the whole vectors covers loss, doubling and order at once: a missing, repeated or
  // swapped "Echo: b5" makes them differ.
  return all && replies == accepted;
}

// With 32 posters there is no single sending order to hold replies to, so this phase checks only
// their number and that no two are the same.
bool burst_at_once(Soak& soak) {
  const size_t before = soak.replies_so_far().size();
  std::atomic<int> received{0}, busy{0}, other{0};
  std::vector<std::thread> posters;
  const auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < 32; ++t) {
    posters.emplace_back([&, t] {
      // Stepping by 32 from t shares out the numbers without overlap: thread 0 sends c0, c32, c64
      // and so on, thread 31 sends c31, c63. Threads 0 to 15 send 313 messages and the others 312,
      // together 10,000.
      for (int i = t; i < BURST; i += 32) {
        const std::string status = soak.answer(Json{{"sender", OWNER}, {"message", fmt::format("c{}", i)}}.dump());
        (status == "received" ? received : status == "busy" ? busy : other)++;
      }
    });
  }
  // The joins must come before received is read below, since it sets how many replies to wait for.
  for (auto& poster : posters) poster.join();
  const double posting = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  soak.bridge.wait_for("/send", before + static_cast<size_t>(received.load()));
  std::this_thread::sleep_for(1s);  // nothing more may come
  auto replies = soak.replies_so_far();
  replies.erase(replies.begin(), replies.begin() + static_cast<long>(before));
  const std::set<std::string> distinct(replies.begin(), replies.end());
  fmt::print("burst, 32 connections: {} posted in {:.2f} s ({:.0f}/s), {} received, {} busy, {} other; replies {}, "
             "distinct {}\n",
             BURST, posting, BURST / posting, received.load(), busy.load(), other.load(), replies.size(),
             distinct.size());
  // The total alone could hide a loss made up for by a double: with 9,000 received, one lost and
  // one doubled still give 9,000 replies, but only 8,999 distinct ones.
  return other == 0 && replies.size() == static_cast<size_t>(received.load()) && distinct.size() == replies.size();
}

// A second thread produces the traffic while this one sleeps and samples memory, so the counters
// they share are atomic. owner_received counts every accepted owner message of whatever kind, as
// each is owed a reply.
bool soak_mixed(Soak& soak, int minutes) {
  const size_t before = soak.replies_so_far().size();
  std::atomic<bool> stop{false};
  std::atomic<long> owner_received{0}, refused{0}, voices{0};
  std::thread traffic([&] {
    // The 50 ms pause sets the pace: 600 passes take about 30 s, or longer as the requests add
    // their own time. Pass 0 sends one of everything; after that "/i" goes out at 25, 75, 125 and
    // "/s" at 50, 100, 150.
    for (long i = 0; !stop; ++i) {
      const std::string status = soak.answer(Json{{"sender", OWNER}, {"message", fmt::format("s{}", i)}}.dump());
      if (status == "received") ++owner_received;
      if (soak.answer(Json{{"sender", "4479"}, {"message", "spam"}}.dump()) == "unauthorized") ++refused;
      if (i % 10 == 0) {
        http::Request voice;
        voice.url = fmt::format("http://127.0.0.1:{}/whatsapp/incoming/audio", soak.port);
        voice.headers = {std::string("X-Sender: ") + OWNER};
        voice.content_type = "audio/ogg";
        voice.body = fmt::format("note {}", i);
        const auto result = soak.http.post(voice);
        // A voice note raises both counters, since it is owed a reply like a text.
        if (result.ok() && result->body.find("received") != std::string::npos) ++voices, ++owner_received;
      }
      if (i % 25 == 0 && soak.answer(Json{{"sender", OWNER}, {"message", i % 50 == 0 ? "/s" : "/i"}}.dump()) == "received") {
        ++owner_received;
      }
      if (i % 600 == 0 && soak.answer(Json{{"sender", OWNER}, {"message", "remind me soon"}}.dump()) == "received") {
        ++owner_received;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  // This first sample is taken after both bursts, so the growth from start to end leaves out what
  // they added.
  std::vector<long> rss = {resident_kib(soak.service->pid())};
  for (int minute = 1; minute <= minutes; ++minute) {
    std::this_thread::sleep_for(60s);
    rss.push_back(resident_kib(soak.service->pid()));
    fmt::print("soak minute {:>2}: VmRSS {} KiB, {} owner messages received so far\n", minute, rss.back(),
               owner_received.load());
    std::cout.flush();
  }
  // Traffic has to end before the final count is read, or messages accepted later would be missing
  // from it.
  stop = true;
  traffic.join();
  soak.bridge.wait_for("/send", before + static_cast<size_t>(owner_received.load()));
  const auto replies = soak.replies_so_far();
  const long got = static_cast<long>(replies.size() - before);
  // Fired reminders are known by their exact fixed_content. They are taken off because a "remind"
  // message already gets its own reply: 100 accepted messages and 3 fired reminders call for at
  // least 103 replies. One that has not fired yet changes nothing, being absent from both counts.
  const long reminders = std::count(replies.begin() + static_cast<long>(before), replies.end(), "Reminder!");
  fmt::print("soak: {} owner messages received ({} voice notes), {} refused, {} replies ({} of them fired reminders); "
             "VmRSS start {} KiB, end {} KiB\n",
             owner_received.load(), voices.load(), refused.load(), got, reminders, rss.front(), rss.back());
  // Every accepted message is answered; fired reminders come on top.
  return got - reminders >= owner_received.load();
}

}  // namespace

int main() {
  // Declared before soak so that libcurl is set up before the HttpClient inside it and outlives
  // it.
  const http::ClientLibrary http_client;
  const char* minutes_text = std::getenv("SOAK_MINUTES");
  // atoi turns text that is not a number into 0, which skips the minute loop and leaves only a
  // brief run of traffic.
  const int minutes = minutes_text != nullptr ? std::atoi(minutes_text) : 10;
  Soak soak;
  soak.start();
  bool ok = burst_in_order(soak);
  // The call stands left of && so that the phase still runs, and prints its figures, after an
  // earlier one has failed.
  ok = burst_at_once(soak) && ok;
  ok = soak_mixed(soak, minutes) && ok;
  soak.service->signal(SIGTERM);
  // Allows up to 60 s for the service to stop after SIGTERM. The status is only printed; the exit
  // code rests on the three phases.
  const auto status = soak.service->wait(60s);
  fmt::print("service stopped with status {}\n", status ? std::to_string(*status) : "(still running)");
  fmt::print("{}\n", ok ? "no reply lost, doubled or out of order" : "FAILED: a reply was lost, doubled or out of order");
  return ok ? 0 : 1;
}
