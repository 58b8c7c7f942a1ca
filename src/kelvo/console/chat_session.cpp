#include "kelvo/console/chat_session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "kelvo/console/bridge_stand_in.h"
#include "kelvo/console/chat_console.h"
#include "kelvo/routes/service_status.h"
#include "kelvo/core/text/terminal_text.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/routes/webhook_routes.h"

namespace kelvo::console {
namespace {

namespace http = core::http;
namespace text = core::text;
using core::time::TimePoint;

constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
constexpr std::chrono::seconds TEXT_TIMEOUT{30};
// The voice webhook answers only once the transcription (with key failover) is done.
constexpr std::chrono::minutes VOICE_TIMEOUT{10};
constexpr std::chrono::seconds STATUS_TIMEOUT{2};
// How often the end of input asks the service whether its runs are over.
constexpr std::chrono::milliseconds STATUS_POLL{50};
constexpr char STILL_WAITING[] = "… still waiting for the model...";

// The g format drops trailing zeros: 150000 ms reads "150 s" and 2500 ms reads "2.5 s".
std::string seconds(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", std::chrono::duration<double>(duration).count());
}

// Exactly one of the two is non-empty, so callers test `problem` alone.
struct SenderChoice {
  std::string sender;
  std::string problem;  // set when there is none
};

// The flag wins over the settings and is used as typed, while the owner number is cut to its
// digits: "+1 (555) 010" becomes "1555010". An empty flag is an error, not a fall back to the
// owner number.
SenderChoice choose_sender(const std::optional<std::string>& flag, const std::string& master_number) {
  if (flag) {
    if (flag->empty()) return {{}, "--sender is empty"};
    // Text that changes when made fit for a terminal is refused, not repaired, so the sender
    // posted is the one that was given.
    if (text::terminal_line(*flag, flag->size()) != *flag)
      return {{}, "--sender must be plain text (UTF-8, no control characters)"};
    return {*flag, {}};
  }
  std::string digits = text::keep_digits(master_number);
  if (digits.empty()) {
    return {{},
            "no owner number is set (MASTER_NUMBER has no digit) and no --sender was given; set the number with "
            "\"kelvo onboard --master-number NUMBER\", or give --sender NUMBER"};
  }
  return {std::move(digits), {}};
}

struct Audio {
  std::string bytes;
  std::string problem;  // set when the file cannot be sent
};

// The file's bytes, as the voice webhook takes them. Anything but a regular
// file is refused without being read (a FIFO would block).
Audio read_audio(const std::string& path) {
  const std::string shown = text::terminal_line(path);
  // O_NONBLOCK lets the open of a FIFO without a writer return at once. The type is then checked
  // on the open descriptor, not the path, so the file that was checked is the file that is read.
  const core::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return {{}, fmt::format("cannot read {}: {}", shown, std::strerror(errno))};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {{}, fmt::format("cannot read {}: {}", shown, std::strerror(errno))};
  if (!S_ISREG(info.st_mode)) {
    return {{}, fmt::format("{} is {}, not an audio file", shown, core::files::file_type_name(info.st_mode))};
  }
  Audio audio;
  if (auto error = core::files::read_up_to(fd.get(), routes::MAX_BODY_BYTES, audio.bytes)) {
    return {{}, fmt::format("cannot read {}: {}", shown, std::strerror(*error))};
  }
  // Judges the bytes really read, not info.st_size, which may be out of date if the file grew
  // after fstat.
  if (audio.bytes.size() > routes::MAX_BODY_BYTES) {
    return {{}, fmt::format("{} is larger than the {} MiB the service takes", shown, routes::MAX_BODY_BYTES >> 20)};
  }
  return audio;
}

// One session, for a single call of run(): the watcher thread and the bridge's callbacks hold
// `this`, hence no copies. Console output and HTTP requests happen with mutex_ released, so a slow
// terminal or service does not keep other threads from recording a reply.
class ChatSession {
 public:
  ChatSession(const core::config::Settings& settings, std::string sender, const ChatOptions& options,
              const http::HttpClient& http, ChatConsole& console)
      : http_(http),
        sender_(std::move(sender)),
        own_chat_(whatsapp::chat_id_for(sender_)),
        home_(settings.KELVO_HOME),
        service_(core::local::service_socket(settings.KELVO_HOME)),
        where_(text::terminal_line(service_.string())),
        options_(options),
        console_(console) {}

  ~ChatSession() {
    {
      // Set under the mutex so that the watcher cannot check the flag, miss the change and then
      // sleep through the notification. The join is skipped when run() returned before starting
      // the watcher.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }
  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  int run() {
    const std::filesystem::path bridge_socket = core::local::bridge_socket(home_);
    for (const auto& socket : {service_, bridge_socket}) {
      if (const auto problem = core::local::socket_path_problem(socket)) {
        complain(text::terminal_line(*problem));
        return 1;
      }
    }
    if (core::local::socket_answers(bridge_socket)) {
      complain(fmt::format("a bridge runs for this home (it answers on {}); stop it first, or start the service with "
                           "\"kelvo serve --no-bridge\"",
                           text::terminal_line(bridge_socket.string())));
      return 1;
    }
    if (const Status prepared = core::local::prepare_run_folder(home_); !prepared.ok()) {
      complain(text::terminal_line(prepared.message()));
      return 1;
    }
    // A local of run(), so it is destroyed before the session members its callbacks use.
    BridgeStandIn bridge(
        [this](const BridgeCall& call) { show(call); },
        [this](const std::string& path, const std::string& why) {
          complain(fmt::format("refused a call to {} of the bridge: {}", text::terminal_line(path), text::terminal_line(why)));
        });
    if (const auto refused = bridge.start(options_.bridge_port, bridge_socket)) {
      complain(text::terminal_line(*refused) + " (is the messaging bridge or another kelvo chat running?)");
      return 1;
    }
    console_.show(fmt::format("Chatting as {} with kelvo serve on {}.\nType a message and press Enter; \"/voice FILE\" "
                              "sends an audio file; end of input (Ctrl-D) quits.",
                              sender_, where_));
    warn_if_the_service_refuses_the_owner();
    // Started after the last early return; from here on the destructor has a thread to join.
    watcher_ = std::thread([this] { watch_the_wait(); });
    while (const auto line = console_.read_line()) take(*line);
    return wait_for_replies() ? 0 : 1;
  }

 private:
  // A service started before the owner number changed refuses every message
  // of this session: said once, before anything is typed.
  void warn_if_the_service_refuses_the_owner() {
    // With --sender the settings' number plays no part, and the warning below would blame the
    // wrong thing.
    if (options_.sender) return;
    const routes::StatusProbe probe = routes::probe_service(http_, service_, STATUS_TIMEOUT);
    // A service that gives no status is passed over here; the first post will report it if it is
    // not running.
    if (!probe.status || routes::is_boss(sender_, probe.status->owner_digits)) return;
    const std::string& bound = probe.status->owner_digits;
    complain(fmt::format(
        "kelvo serve on {} (PID {}) was started with the owner number {}, not {} as the settings now say, so it "
        "refuses these messages; restart it (Ctrl-C in its terminal, then \"kelvo serve\")",
        where_, probe.status->pid, bound.empty() ? "(none)" : text::terminal_line(bound), sender_));
  }

  // One line once a message has waited `still_waiting` for its first reply.
  void watch_the_wait() {
    // Every wake-up goes back to the top and reads the state afresh, so spurious and outdated
    // wake-ups do no harm. With a post at 0 s and `still_waiting` at 10 s, the line is due at 10
    // s; a reply at 4 s clears waiting_since_ and the thread sleeps without a deadline until the
    // next change.
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!waiting_since_ || said_still_waiting_) {
        changed_.wait(lock);
        continue;
      }
      const TimePoint due = *waiting_since_ + options_.timing.still_waiting;
      if (clock_.now() < due) {
        clock_.wait_until(changed_, lock, due);
        continue;
      }
      // Set before the lock is released: while the line is printed, a reply and a new post may
      // reset this flag, and setting it afterwards would silence the new wait.
      said_still_waiting_ = true;
      lock.unlock();
      console_.show(STILL_WAITING);
      lock.lock();
    }
  }

  void take(const InputLine& line) {
    // Refused whole, since sending the part that was kept would pass off a cut message as the full
    // one.
    if (line.too_long) return complain(fmt::format("a line longer than {} KiB was not sent", MAX_LINE_BYTES >> 10));
    const std::string message = without_control_characters(line.text);
    if (text::trim(message).empty()) return;
    constexpr std::string_view VOICE = "/voice";
    const std::string_view typed = message;
    // The command must stand at the very start and be followed by white space or nothing: "/voice
    // a.ogg" posts a file, "/voicemail" goes out as text. Alone it reaches post_voice() with an
    // empty path, which explains the usage.
    if (typed.starts_with(VOICE) &&
        (typed.size() == VOICE.size() || text::trim(typed.substr(VOICE.size(), 1)).empty())) {
      return post_voice(text::trim(typed.substr(VOICE.size())));
    }
    post_text(message);
  }

  void post_text(const std::string& message) {
    http::Request request = routes::service_request(service_, routes::TEXT_WEBHOOK);
    request.body = text::to_json_text(Json{{"sender", sender_}, {"message", message}});
    request.connect_timeout = CONNECT_TIMEOUT;
    request.timeout = TEXT_TIMEOUT;
    post(request);
  }

  void post_voice(const std::string& path) {
    if (path.empty()) return complain("\"/voice\" needs a file: /voice FILE");
    Audio audio = read_audio(path);
    if (!audio.problem.empty()) return complain(audio.problem);
    http::Request request = routes::service_request(service_, routes::VOICE_WEBHOOK);
    request.headers = {"X-Sender: " + sender_};
    request.content_type = "audio/ogg";
    request.body = std::move(audio.bytes);
    request.connect_timeout = CONNECT_TIMEOUT;
    request.timeout = VOICE_TIMEOUT;
    post(request);
  }

  // A reply may come before the answer does: the post counts from its start.
  void post(const http::Request& request) {
    // Taken before the request so that a reply overtaking the answer still counts. Post at 0 s,
    // reply at 3 s, answer at 4 s: last_send_ is not before `started`, so no wait begins.
    const TimePoint started = clock_.now();
    const auto problem = answer_problem(http_.post(request));
    // A post with a problem leaves the state alone, so the end of input does not wait for it.
    if (problem) return complain(*problem);
    {
      std::lock_guard lock(mutex_);
      last_accepted_post_ = started;
      const bool replied_meanwhile = last_send_ && *last_send_ >= started;
      // A wait already running keeps its earlier start, so several quick posts share one timer and
      // one "still waiting" line.
      if (!waiting_since_ && !replied_meanwhile) {
        waiting_since_ = started;
        said_still_waiting_ = false;
      }
    }
    changed_.notify_all();
  }

  // Nothing when the service took the message; else what went wrong, in words.
  std::optional<std::string> answer_problem(const Result<http::Response>& result) const {
    if (!result.ok()) {
      return fmt::format(
          "no answer from kelvo serve on {} ({}); is it running? Start it in another terminal with "
          "\"kelvo serve\"",
          where_, text::terminal_line(result.status().message()));
    }
    const long status = result->status;
    // A body that is not JSON becomes null; member() then gives empty strings and the generic HTTP
    // line at the end applies.
    const Json body = text::try_read_json(result->body).value_or(Json());
    auto member = [&body](const char* name) {
      const auto found = body.is_object() ? body.find(name) : body.end();
      return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const std::string state = member("status");
    // Both are needed: "received" with another HTTP code is still reported as a problem.
    if (status == 200 && state == "received") return std::nullopt;
    if (state == "unauthorized") {
      return fmt::format(
          "unauthorized: kelvo serve on {} does not take {} for the owner (it reads MASTER_NUMBER when "
          "it starts); give --sender, or restart it after changing the number",
          where_, sender_);
    }
    if (state == "ignored") return "ignored: " + text::terminal_line(member("reason"));
    if (state == "busy") return "busy: the service has too many messages waiting; send it again in a moment";
    if (state == "error") return "error: " + text::terminal_line(member("message"));
    return fmt::format("the service on {} answered HTTP {}: {}", where_, status,
                       text::terminal_line(http::error_message(result->body)));
  }

  void show(const BridgeCall& call) {
    const bool presence = call.kind == BridgeCall::Kind::Presence;
    std::string shown = presence ? "… " : "» ";
    if (call.to != own_chat_) shown += "(to " + text::terminal_line(call.to) + ") ";
    if (presence) {
      shown += call.value == "composing" ? "typing"
               : call.value == "paused"  ? "stopped typing"
                                         : text::terminal_line(call.value);
    } else {
      // For example "a", a blank line and "b" come out as "» a", an empty line and "  b", so a new
      // message stands out by its mark.
      bool line_start = false;  // continuation lines are indented, blank ones left empty
      for (const char c : text::terminal_text(call.value)) {
        if (line_start && c != '\n') shown += "  ";
        shown += c;
        line_start = c == '\n';
      }
    }
    // Printed before the time is recorded: once last_send_ is set, wait_for_replies() may end the
    // session, and the text must be out by then.
    console_.show(shown);
    if (call.to != own_chat_) return;  // not an answer to what this session posted
    {
      std::lock_guard lock(mutex_);
      last_bridge_call_ = clock_.now();
      // Only a sent text ends the wait for a reply; presence merely moves last_bridge_call_, which
      // prolongs the quiet period.
      if (call.kind == BridgeCall::Kind::Send) {
        last_send_ = last_bridge_call_;
        waiting_since_.reset();
      }
    }
    changed_.notify_all();
  }

  // True once the replies came, false when they did not. The service says
  // when its runs are over, and then nothing more can come; a service that
  // does not say is taken to be done once `quiet` passed after a reply.
  bool wait_for_replies() {
    std::unique_lock lock(mutex_);
    // Nothing was accepted, so nothing is owed, and the exit status is 0 even if posts were
    // refused.
    if (!last_accepted_post_) return true;
    const TimePoint deadline = clock_.now() + options_.timing.longest_wait;
    bool service_tells = true;
    bool told = false;
    while (true) {
      std::optional<routes::ServiceStatus> status;
      if (service_tells) {
        // Released during the probe so that show() can record replies meanwhile. One probe without
        // a status ends the asking for good, and the quiet rule takes over.
        lock.unlock();
        status = routes::probe_service(http_, service_, STATUS_TIMEOUT).status;
        lock.lock();
        service_tells = status.has_value();
      }
      // Worked out after the probe, so a reply that came in during it is counted before "no runs
      // pending" is taken as the end.
      const bool replied = last_send_ && *last_send_ >= *last_accepted_post_;
      if (status && status->runs_pending == 0) {
        if (replied) return true;
        complain_locked(lock, "kelvo serve finished the last message without a reply; its log says why");
        return false;
      }
      const TimePoint now = clock_.now();
      // last_bridge_call_ is set whenever last_send_ is, so it may be read here. With `quiet` at 2
      // s, a reply at 10 s ends the wait at 12 s, but a presence call at 11 s moves that to 13 s.
      if (!service_tells && replied && now >= *last_bridge_call_ + options_.timing.quiet) return true;
      if (now >= deadline) {
        complain_locked(lock, fmt::format("the replies did not come within {} after the end of input; stopping",
                                          seconds(options_.timing.longest_wait)));
        return false;
      }
      // Not said when a reply is in and only the quiet period remains. An unknown number of runs
      // is passed as 0, which picks the wording for a single message.
      if (!told && (!replied || (status && status->runs_pending > 0))) {
        told = true;
        tell_what_is_awaited(lock, status ? status->runs_pending : 0);
      }
      const TimePoint next = service_tells ? now + STATUS_POLL
                                     : replied     ? *last_bridge_call_ + options_.timing.quiet
                                                   : deadline;
      clock_.wait_until(changed_, lock, std::min(next, deadline));
    }
  }

  // Once, when the end of input has to wait: for what, how long at most, and how not to.
  void tell_what_is_awaited(std::unique_lock<std::mutex>& lock, std::size_t runs_pending) {
    const std::string longest = seconds(options_.timing.longest_wait);
    lock.unlock();
    console_.notice(runs_pending > 1 ? fmt::format("Waiting for kelvo serve to finish your last {} messages (up to {}); "
                                                   "Ctrl-C to quit now",
                                                   runs_pending, longest)
                                     : fmt::format("Waiting for the reply to your last message (up to {}); Ctrl-C to "
                                                   "quit now",
                                                   longest));
    lock.lock();
  }

  void complain(const std::string& problem) { console_.complain("kelvo chat: " + problem); }
  // Call with `lock` held; it is held again on return, but the guarded state may have changed in
  // between.
  void complain_locked(std::unique_lock<std::mutex>& lock, const std::string& problem) {
    lock.unlock();
    complain(problem);
    lock.lock();
  }

  const http::HttpClient& http_;
  const std::string sender_;
  const std::string own_chat_;
  const std::filesystem::path home_;
  const std::filesystem::path service_;  // kelvo serve's socket
  const std::string where_;
  const ChatOptions options_;
  // Reads options_, so it must stay declared after it; likewise own_chat_ after sender_ and where_
  // after service_, as members are initialised in this order.
  const core::time::Clock& clock_ = *options_.clock;
  ChatConsole& console_;

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  // When that post started, not when it was answered.
  std::optional<TimePoint> last_accepted_post_;
  std::optional<TimePoint> last_send_;
  std::optional<TimePoint> last_bridge_call_;
  std::optional<TimePoint> waiting_since_;  // an accepted post with no reply since
  // Has meaning only while waiting_since_ is set; post() clears it when a new wait begins.
  bool said_still_waiting_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace

int run_chat(const core::config::Settings& settings, const ChatOptions& options, const core::http::HttpClient& http,
             ChatConsole& console) {
  // An exception leaving run() destroys the session first, which joins the watcher, so the problem
  // line below comes after its last output.
  try {
    SenderChoice choice = choose_sender(options.sender, settings.MASTER_NUMBER);
    if (!choice.problem.empty()) {
      console.complain("kelvo chat: " + choice.problem);
      return 2;
    }
    ChatSession session(settings, std::move(choice.sender), options, http, console);
    return session.run();
  } catch (const std::exception& e) {
    console.complain("kelvo chat: unexpected failure: " + text::terminal_line(e.what()));
  } catch (...) {
    console.complain("kelvo chat: unexpected failure");
  }
  return 1;
}

int run_chat(const core::config::Settings& settings, const ChatOptions& options, const core::http::HttpClient& http,
             std::istream& in, std::ostream& out, std::ostream& err) {
  StreamConsole console(in, out, err);
  return run_chat(settings, options, http, console);
}

}  // namespace kelvo::console
