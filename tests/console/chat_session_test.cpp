// The console session against a fake service: what it posts, what it shows
// of the bridge calls, what it says of the answers, and when it stops.
#include "kelvo/console/chat_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "kelvo/console/bridge_stand_in.h"
#include "kelvo/core/files/file_guard.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/http/server.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/text/json.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/waits.h"

namespace kelvo::console {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string OWNER = "447700900123";
// Built from OWNER at start-up, so it must stay below it: within one file such constants are
// initialised in the order written.
const std::string OWN_CHAT = OWNER + "@s.whatsapp.net";

// A newline at the very end adds no empty entry, but blank lines in between are kept, so the tests
// can check them.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// What a bridge client posts to the chat's bridge: a path and a raw body.
struct BridgePost {
  std::string path;
  std::string body;
};
// The defaults address the owner's own chat; another recipient makes the call one for somebody
// else.
BridgePost typing(const std::string& state = "composing", const std::string& to = OWN_CHAT) {
  return {"/presence", Json{{"to", to}, {"state", state}}.dump()};
}
BridgePost reply(const std::string& text, const std::string& to = OWN_CHAT) {
  return {"/send", Json{{"to", to}, {"text", text}}.dump()};
}

// The running service as the chat sees it, on the home's run/kelvo.sock:
// webhooks that answer as scripted and, for each message taken, a run (on
// one worker thread, after the answer) that makes the scripted bridge calls
// to the chat on the home's run/bridge.sock, as kelvo serve makes them (by
// default, typing and "Re: MESSAGE" for the sender's chat).
class FakeService {
 public:
  using Script = std::function<std::vector<BridgePost>(const std::string& message)>;

  // The handlers are registered and the run folder prepared before the server starts on its
  // socket. The worker starts last; a message taken before then would simply wait in the queue.
  explicit FakeService(const fs::path& home) : bridge_socket_(core::local::bridge_socket(home)) {
    for (const char* path : {"/whatsapp/incoming/text", "/whatsapp/incoming/audio"}) {
      server_.on("POST", path,
                 [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
    }
    EXPECT_TRUE(core::local::prepare_run_folder(home).ok());
    server_.serve_on_socket(core::local::service_socket(home));
    worker_ = std::thread([this] { work(); });
  }
  ~FakeService() {
    {
      // The flag is set under the mutex so that the worker cannot miss it between testing its
      // condition and going to sleep. The join comes before any member is destroyed.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  // The answers to the next posts, in order; "received" once they run out.
  void answer_with(const std::vector<std::pair<int, std::string>>& answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  // The script is stored without the lock and read by the worker, so set it before the session
  // whose messages it should serve.
  void run_with(Script script) { script_ = std::move(script); }
  // Serves /internal/status as kelvo serve does: the owner digits it bound
  // and the runs waiting or under way.
  void tell_status(const std::string& owner_digits = "447700900123") {
    server_.on("GET", "/internal/status", [this, owner_digits](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      // Counts the queued runs plus the one under way. With two messages taken and the first still
      // running, that is 1 + 1 = 2. The mutex keeps a run from being missed as it moves from the
      // queue to the worker.
      const Json status = {{"owner_digits", owner_digits},
                           {"pid", 4242},
                           {"kelvo_home", "/home/owner/.kelvo"},
                           {"runs_pending", runs_.size() + (running_ ? 1 : 0)}};
      response.set_content(status.dump(), "application/json");
    });
  }
  void pause_between_calls(std::chrono::milliseconds pause) { pause_ = pause; }

  int port() const { return server_.port(); }
  // Leaves out the GET requests for the status, so the tests count only the messages sent.
  std::vector<testing::RecordedRequest> posts() const {
    std::vector<testing::RecordedRequest> posts;
    for (auto& request : server_.requests()) {
      if (request.method == "POST") posts.push_back(std::move(request));
    }
    return posts;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> texts;
    for (const auto& post : posts()) {
      if (post.path == "/whatsapp/incoming/text") texts.push_back(Json::parse(post.body)["message"]);
    }
    return texts;
  }
  // The chat's answers to the bridge calls, as "STATUS BODY".
  std::vector<std::string> bridge_answers() const {
    std::lock_guard lock(mutex_);
    return bridge_answers_;
  }

 private:
  // Takes the next scripted answer and, if it says "received", queues a run for the worker. Runs
  // are queued in the order the posts are handled, and the single worker keeps that order in its
  // replies.
  void answer(const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    // The pair is copied, so it stays valid after the pop below removes the front entry.
    auto [status, body] =
        answers_.empty() ? std::pair<int, std::string>{200, R"({"status": "received"})"} : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    response.status = status;
    response.set_content(body, "application/json");
    // A refusal, an error or a busy answer starts no run, so no bridge call ever follows it.
    if (body.find("\"received\"") == std::string::npos) return;
    // A text post carries its sender in the JSON body. An audio post has raw bytes as its body, so
    // the sender comes from a header and the body must not be parsed.
    const bool text = request.path.ends_with("text");
    const std::string sender =
        text ? Json::parse(request.body)["sender"].get<std::string>() : request.get_header_value("X-Sender");
    // The chat id is worked out here so that the default script can address its replies to whoever
    // wrote. A voice message has no text and runs as "(voice)".
    runs_.push_back(
        {whatsapp::chat_id_for(sender), text ? Json::parse(request.body)["message"].get<std::string>() : "(voice)"});
    wake_.notify_all();
  }

  // Holds the mutex only to look at the queue and to change the counters. It is let go for the
  // script and the bridge calls, so that new posts and status requests are answered while a run is
  // slow or blocked.
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !runs_.empty(); });
      // The wait ends for a stop or for a run, so an empty queue here means a stop. Runs still
      // queued at that point are carried out first.
      if (runs_.empty()) return;
      const auto [chat, message] = runs_.front();
      runs_.pop_front();
      // Set in the same locked stretch as the pop. Otherwise a status request in between could
      // count no runs and let a waiting session end too early.
      running_ = true;
      lock.unlock();
      // A script may block, as several tests make it do to hold a run open until the session has
      // shown something.
      const auto calls = script_ ? script_(message)
                                 : std::vector<BridgePost>{typing("composing", chat), reply("Re: " + message, chat)};
      for (const auto& call : calls) {
        // The pause comes before each call, the first one included, so three calls at 400 ms take
        // at least 1.2 s.
        std::this_thread::sleep_for(pause_);
        core::http::Request request;
        request.url = "http://localhost" + call.path;
        // The connection goes through this socket; the localhost in the URL only completes the
        // address.
        request.unix_socket = bridge_socket_.string();
        request.body = call.body;
        const auto result = http_.post(request);
        // Taken after the post has returned, so the mutex is not held during the network call, and
        // released at the end of each turn of the loop.
        std::lock_guard record(mutex_);
        bridge_answers_.push_back(result.ok() ? std::to_string(result->status) + " " + result->body
                                              : "no answer: " + result.status().message());
      }
      // The run counts as pending until this point, after its last bridge call was answered. The
      // lock is also needed again for the wait at the top of the loop.
      lock.lock();
      running_ = false;
    }
  }

  const fs::path bridge_socket_;
  const core::http::HttpClient http_;
  // Mutable so that the const getters can lock it too.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<int, std::string>> answers_;
  std::deque<std::pair<std::string, std::string>> runs_;  // the sender's chat id, the message
  Script script_;
  std::chrono::milliseconds pause_{0};
  std::vector<std::string> bridge_answers_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread worker_;
  testing::FakeHttpServer server_;  // last: stopped first, while what it calls still exists
};

struct Session {
  int exit_code;
  std::vector<std::string> out;  // without the two lines of greeting
  std::vector<std::string> err;
};

class ChatSessionTest : public ::testing::Test {
 protected:
  // The number is written with a plus and spaces, while the posts are expected to carry the bare
  // digits of OWNER. The members are ready by now, so the service is already listening on this
  // home.
  ChatSessionTest() {
    settings.MASTER_NUMBER = "+44 7700 900123";
    settings.KELVO_HOME = home.path();
  }

  // The quiet time is 300 ms and the longest wait 10 s; the remaining timings keep their defaults.
  // The short quiet time ends a session soon after its last reply when the service tells no
  // status.
  static ChatOptions fast(std::optional<std::string> sender = std::nullopt) {
    return {.sender = std::move(sender), .timing = {300ms, 10s}};
  }

  // Runs a whole session in the calling thread: the input ends after the given text, so run_chat
  // goes through its wait for replies and returns before anything is compared.
  Session chat(const std::string& input, ChatOptions options = fast()) {
    options.bridge_port = bridge_port;
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int code = run_chat(settings, options, http, in, out, err);
    auto shown = lines_of(out.str());
    // The greeting is removed only if both lines are there. A session that fails before greeting
    // keeps its output as it is, so a test for empty output still means what it says.
    if (shown.size() >= 2 && shown[0].starts_with("Chatting as ") && shown[1].starts_with("Type a message")) {
      shown.erase(shown.begin(), shown.begin() + 2);
    }
    return {code, shown, lines_of(err.str())};
  }

  const int bridge_port = testing::unused_loopback_port();
  // The home must be declared before the socket path and the service, since both are initialised
  // from it.
  const testing::TempDir home;
  const std::string service_socket = core::local::service_socket(home.path()).string();
  FakeService service{home.path()};
  core::config::Settings settings;
  const core::http::HttpClient http;
};

TEST_F(ChatSessionTest, EachLineIsPostedAsTheOwnerAndTheRepliesAreShown) {
  // One byte over the limit, the shortest line that must be refused.
  const std::string too_long(MAX_LINE_BYTES + 1, 'x');
  // The blank lines, and the line made only of control characters, leave nothing to send. The last
  // piece has no newline and must still be posted. The bytes C2 9B are one control character in
  // UTF-8, so they are dropped as a pair.
  const auto session =
      chat("hi\n\n  \t\nCRLF line\r\n" + too_long + "\ncaf\xff\n  spaced  \n/identity\n\x07\x0c\x1b\nclear\x0c this\x1b[A\t!\x7f\xc2\x9b\n" +
           "no newline at the end");

  EXPECT_EQ(session.exit_code, 0);
  EXPECT_THAT(service.texts(), ElementsAre("hi", "CRLF line", "caf\uFFFD", "  spaced  ", "/identity", "clear this[A\t!",
                                           "no newline at the end"))
      << "control characters typed are dropped, tabs kept";
  for (const auto& post : service.posts()) {
    EXPECT_EQ(Json::parse(post.body)["sender"], OWNER) << "the digits of MASTER_NUMBER";
    EXPECT_EQ(post.header("Content-Type"), "application/json");
  }
  EXPECT_THAT(session.out, ElementsAre("… typing", "» Re: hi", "… typing", "» Re: CRLF line", "… typing",
                                       "» Re: caf\uFFFD", "… typing", "» Re:   spaced  ", "… typing", "» Re: /identity",
                                       "… typing", "» Re: clear this[A\t!", "… typing", "» Re: no newline at the end"));
  EXPECT_THAT(session.err, ElementsAre("kelvo chat: a line longer than 256 KiB was not sent"));
}

// What the bridge is sent and what the console shows of it (or says on stderr).
TEST_F(ChatSessionTest, BridgeCallsAreShownAsTheOwnerSeesThemAndBadOnesRefused) {
  // Well-formed JSON 600 arrays deep, over the limit of 512, so it is the depth and not the syntax
  // that gets it refused.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The checks below go by position: 0 to 7 are accepted, 8 to 13 refused with 400, 14 is too
  // large, 15 is not valid UTF-8 and 16 shows that the bridge still works. A new call has to go in
  // its group and move those bounds. The split literal keeps the digits of "31m" from being read
  // as part of the hex escape.
  const std::vector<BridgePost> calls = {
      typing(),
      reply("Two lines,\nthe second indented\n\nafter a blank one"),
      reply("CR LF\r\nends one line\tand a tab"),
      reply("\x1b[2J\x1b]0;owned\x07 \xc2\x9b"
            "31m cleared?"),
      reply("caf\xc3\xa9 \xf0\x9f\x91\x8b"),
      reply("For someone else", "999@s.whatsapp.net"),
      typing("paused"),
      typing("recording"),
      {"/send", "not json"},
      {"/send", "[1, 2]"},
      {"/send", Json{{"to", OWN_CHAT}}.dump()},
      {"/send", Json{{"to", OWN_CHAT}, {"text", 42}}.dump()},
      {"/presence", Json{{"state", "composing"}}.dump()},
      {"/send", deep},
      {"/send", Json{{"to", OWN_CHAT}, {"text", std::string(MAX_BRIDGE_BODY_BYTES, 'a')}}.dump()},
      {"/send", "{\"to\": \"1@s.whatsapp.net\", \"text\": \"bad \xff byte\"}"},
      reply("last"),
  };
  service.run_with([&](const std::string&) { return calls; });
  const auto session = chat("go\n");

  EXPECT_EQ(session.exit_code, 0);
  // The first line of a reply gets the mark, later lines are indented by two spaces and blank ones
  // stay empty. CR LF counts as one line end, a tab is kept, and other control characters become
  // U+FFFD, so they cannot drive the terminal.
  EXPECT_THAT(
      session.out,
      ElementsAre("… typing", "» Two lines,", "  the second indented", "", "  after a blank one", "» CR LF",
                  "  ends one line\tand a tab", "» \uFFFD[2J\uFFFD]0;owned\uFFFD \uFFFD31m cleared?", "» café 👋",
                  "» (to 999@s.whatsapp.net) For someone else", "… stopped typing", "… recording", "» last"));
  const std::string ok = "200 {\"ok\":true}";
  const auto answers = service.bridge_answers();
  // An assertion rather than an expectation, because the lines below index up to 16.
  ASSERT_EQ(answers.size(), calls.size());
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(answers[i], ok) << i;
  for (size_t i = 8; i < 14; ++i) EXPECT_THAT(answers[i], ::testing::StartsWith("400 {\"ok\":false,\"error\":")) << i;
  EXPECT_THAT(answers[14], ::testing::StartsWith("413")) << "a body over 1 MiB is not held";
  EXPECT_THAT(answers[15], ::testing::StartsWith("400"));
  EXPECT_EQ(answers[16], ok);
  // Eight calls are refused but seven lines are said: the first six refusals have one each, and
  // the last two share a single line between them.
  ASSERT_EQ(session.err.size(), 7u);
  EXPECT_THAT(session.err[0], HasSubstr("refused a call to /send of the bridge: syntax error"));
  EXPECT_EQ(session.err[1],
            "kelvo chat: refused a call to /send of the bridge: the body must be a JSON object, got array");
  EXPECT_EQ(session.err[2], "kelvo chat: refused a call to /send of the bridge: \"text\" is missing");
  EXPECT_EQ(session.err[3], "kelvo chat: refused a call to /send of the bridge: \"text\" must be a text, got number");
  EXPECT_EQ(session.err[4], "kelvo chat: refused a call to /presence of the bridge: \"to\" is missing");
  EXPECT_THAT(session.err[5], HasSubstr("nesting deeper than 512 levels"));
}

// Every answer but "received" is one line on stderr, and the session goes on.
TEST_F(ChatSessionTest, AnAnswerOtherThanReceivedIsSaidAndTheSessionGoesOn) {
  // Eight answers for eight messages, with just the last one starting a run. The newline and the
  // escape character in the fourth check that a message from the service stays on one line and
  // cannot colour the console.
  service.answer_with({
      {200, R"({"status": "unauthorized"})"},
      {200, R"({"status": "ignored", "reason": "Missing sender or message"})"},
      {503, R"({"status": "busy"})"},
      {200, R"({"status": "error", "message": "the body must be a JSON object\n\u001b[31mred"})"},
      {413, R"({"status": "error", "message": "the body is larger than 32 MiB"})"},
      {403, R"({"detail": "Forbidden"})"},
      {500, "<html>Internal\nServer Error</html>"},
      {200, R"({"status": "received"})"},
  });
  const auto session = chat("1\n2\n3\n4\n5\n6\n7\n8\n");

  const std::string& where = service_socket;
  // Messages that were turned down do not make the exit code a failure; the one that was taken got
  // its reply.
  EXPECT_EQ(session.exit_code, 0);
  EXPECT_THAT(service.texts(), ElementsAre("1", "2", "3", "4", "5", "6", "7", "8"));
  EXPECT_THAT(
      session.err,
      ElementsAre("kelvo chat: unauthorized: kelvo serve on " + where + " does not take " + OWNER +
                      " for the owner (it reads MASTER_NUMBER when it starts); give --sender, or restart it "
                      "after changing the number",
                  "kelvo chat: ignored: Missing sender or message",
                  "kelvo chat: busy: the service has too many messages waiting; send it again in a moment",
                  "kelvo chat: error: the body must be a JSON object \uFFFD[31mred",
                  "kelvo chat: error: the body is larger than 32 MiB",
                  "kelvo chat: the service on " + where + " answered HTTP 403: Forbidden",
                  "kelvo chat: the service on " + where + " answered HTTP 500: Internal Server Error"));
  // A single reply for eight messages: the session did not wait on the refused ones.
  EXPECT_THAT(session.out, ElementsAre("… typing", "» Re: 8"));
}

TEST_F(ChatSessionTest, AServiceThatIsNotRunningIsSaidWithoutWaiting) {
  // The fixture's service is still running on its own home, so this also shows that the chat finds
  // the service through KELVO_HOME.
  const testing::TempDir elsewhere;  // a home where no kelvo serve runs
  settings.KELVO_HOME = elsewhere.path();
  ChatOptions options = fast();
  options.timing.longest_wait = 60s;  // a wait would show as the give-up line (and a minute)
  const auto session = chat("hello\nagain\n", options);

  EXPECT_EQ(session.exit_code, 0);
  // One line for each of the two messages: the first failure does not end the session.
  ASSERT_EQ(session.err.size(), 2u);
  EXPECT_THAT(session.err[0], ::testing::StartsWith("kelvo chat: no answer from kelvo serve on " +
                                                    elsewhere.path().string() + "/run/kelvo.sock ("));
  EXPECT_THAT(session.err[0],
              ::testing::EndsWith("); is it running? Start it in another terminal with \"kelvo serve\""));
  EXPECT_TRUE(session.out.empty());
}

TEST_F(ChatSessionTest, VoiceSendsTheFileAndABadFileIsOneLine) {
  const testing::TempDir dir;
  std::string audio;
  // Holds each byte value once, with NUL, newline and bytes that are not UTF-8 among them, so any
  // handling of the file as text would change it.
  for (int i = 0; i < 256; ++i) audio += static_cast<char>(i);
  testing::write_bytes(dir.path() / "note one.ogg", audio);
  testing::write_bytes(dir.path() / "empty.ogg", "");
  // Opening a FIFO in the ordinary way would wait for a writer and hang the session, so it has to
  // be recognised by its type.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.ogg").c_str(), 0600), 0);
  const std::string d = dir.path().string();
  // A space inside the file name is kept and those after it are dropped. A tab may also follow the
  // command, while "/voiceover" is a different word and goes out as plain text.
  const std::string input = "/voice " + d + "/note one.ogg  \n" + "/voice " + d + "/missing.ogg\n" + "/voice " + d +
                            "\n" + "/voice " + d + "/fifo.ogg\n" + "/voice\n" + "/voice   \n" + "/voiceover\n" +
                            "/voice\t" + d + "/empty.ogg\n" + "after\n";
  // Three answers for the first three posts: the recording, "/voiceover" and the empty file. The
  // post of "after" gets the default answer.
  service.answer_with({{200, R"({"status": "received"})"},
                       {200, R"({"status": "received"})"},
                       {200, R"({"status": "ignored", "reason": "Empty audio body"})"}});
  const auto session = chat(input);

  EXPECT_EQ(session.exit_code, 0);
  const auto posts = service.posts();
  // Nine lines typed and four posts: the missing file, the folder, the FIFO and the two commands
  // without a file are turned down before anything is sent.
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].path, "/whatsapp/incoming/audio");
  EXPECT_EQ(posts[0].header("X-Sender"), OWNER);
  // Compared inside EXPECT_TRUE so that a failure does not print the binary bytes.
  EXPECT_TRUE(posts[0].body == audio) << "the bytes as they are";
  EXPECT_EQ(posts[1].path, "/whatsapp/incoming/text");
  EXPECT_EQ(Json::parse(posts[1].body)["message"], "/voiceover");
  EXPECT_EQ(posts[2].path, "/whatsapp/incoming/audio");
  EXPECT_EQ(posts[2].body, "");
  EXPECT_EQ(Json::parse(posts[3].body)["message"], "after");
  EXPECT_THAT(session.err,
              ElementsAre("kelvo chat: cannot read " + d + "/missing.ogg: No such file or directory",
                          "kelvo chat: " + d + " is a directory, not an audio file",
                          "kelvo chat: " + d + "/fifo.ogg is a FIFO, not an audio file",
                          "kelvo chat: \"/voice\" needs a file: /voice FILE",
                          "kelvo chat: \"/voice\" needs a file: /voice FILE", "kelvo chat: ignored: Empty audio body"));
  EXPECT_THAT(session.out,
              ElementsAre("… typing", "» Re: (voice)", "… typing", "» Re: /voiceover", "… typing", "» Re: after"));
}

// At end of input the session waits for the replies: through a slow run's
// interim and final replies, but not forever.
TEST_F(ChatSessionTest, EndOfInputWaitsForTheRepliesButNotForever) {
  // This service tells no status, so the quiet time decides. The calls come 400 ms apart, inside
  // the quiet time of 600 ms set below, so the gap between the interim and the final reply does
  // not end the session.
  service.pause_between_calls(400ms);
  service.run_with([](const std::string&) {
    return std::vector<BridgePost>{typing(), reply("Let me look that up, Boss."), reply("Found it.")};
  });
  ChatOptions options = fast();
  options.timing = {600ms, 20s};
  const auto waited = chat("search something\n", options);
  EXPECT_EQ(waited.exit_code, 0);
  EXPECT_THAT(waited.out, ElementsAre("… typing", "» Let me look that up, Boss.", "» Found it."));
  EXPECT_TRUE(waited.err.empty());

  // Calls for another chat are shown but do not answer the owner's message. With the same 400 ms
  // pause they arrive at about 0.4 s and 0.8 s, before the longest wait of 1.2 s runs out.
  service.run_with([](const std::string&) {
    return std::vector<BridgePost>{typing("composing", "999@s.whatsapp.net"),
                                   reply("Someone else's reply", "999@s.whatsapp.net")};
  });
  options.timing = {100ms, 1200ms};
  const auto gave_up = chat("no reply comes\n", options);
  // Giving up is exit code 1, though the message itself was sent.
  EXPECT_EQ(gave_up.exit_code, 1);
  EXPECT_THAT(gave_up.out,
              ElementsAre("… (to 999@s.whatsapp.net) typing", "» (to 999@s.whatsapp.net) Someone else's reply"));
  EXPECT_THAT(gave_up.err,
              ElementsAre("kelvo chat: the replies did not come within 1.2 s after the end of input; stopping"));
}

// With a service that tells when its runs are over, the end of input lasts
// until then and no longer: neither the quiet time nor the longest wait
// (both an hour here) ends these sessions.
TEST_F(ChatSessionTest, EndOfInputEndsOnceTheServiceSaysItsRunsAreOver) {
  service.tell_status();
  service.pause_between_calls(100ms);
  service.run_with([](const std::string& message) {
    // Typing alone is not a reply, so this run ends with the message unanswered.
    if (message == "no reply") return std::vector<BridgePost>{typing()};
    return std::vector<BridgePost>{typing(), reply("Let me look that up, Boss."), reply("Found it.")};
  });
  ChatOptions options = fast();
  options.timing.quiet = 1h;
  options.timing.longest_wait = 1h;
  const auto answered = chat("search something\n", options);
  EXPECT_EQ(answered.exit_code, 0);
  EXPECT_THAT(answered.out, ElementsAre("… typing", "» Let me look that up, Boss.", "» Found it."))
      << "an interim reply does not end the wait while the run goes on";
  EXPECT_TRUE(answered.err.empty());

  const auto unanswered = chat("no reply\n", options);
  // The run is over and nothing came, so the session stops at once instead of using up its hour,
  // and the exit code tells a script that there was no reply.
  EXPECT_EQ(unanswered.exit_code, 1);
  EXPECT_THAT(unanswered.out, ElementsAre("… typing"));
  EXPECT_THAT(unanswered.err,
              ElementsAre("kelvo chat: kelvo serve finished the last message without a reply; its log says why"));
}

// A service started before the owner number changed is said at once; one
// that takes the owner, or a session writing as someone else, is not.
TEST_F(ChatSessionTest, AServiceThatRefusesTheOwnerIsSaidBeforeAnythingIsSent) {
  // The status names another owner and the scripted answer refuses the message, as a service bound
  // to that number would.
  service.tell_status("923001234567");
  service.answer_with({{200, R"({"status": "unauthorized"})"}});
  const auto refused = chat("hi\n");
  // The warning comes first, from the status, and the answer to the post second: the session warns
  // but still sends the message.
  ASSERT_EQ(refused.err.size(), 2u);
  EXPECT_EQ(refused.err[0], "kelvo chat: kelvo serve on " + service_socket +
                                " (PID 4242) was started with the owner number 923001234567, not " + OWNER +
                                " as the settings now say, so it refuses these messages; restart it (Ctrl-C in its "
                                "terminal, then \"kelvo serve\")");
  EXPECT_THAT(refused.err[1], ::testing::StartsWith("kelvo chat: unauthorized: "));

  // The status still names the other number, but a sender given by hand is not compared with the
  // settings. The one scripted refusal is used up, so this message is received.
  const auto as_another = chat("hi\n", fast("923001234567"));
  EXPECT_TRUE(as_another.err.empty());
  service.tell_status("7700900123");  // an ending of the owner's digits: the owner check takes it
  EXPECT_TRUE(chat("hi\n").err.empty());
}

// Output a test can wait on while the session still runs.
class ObservedOutput : public std::streambuf {
 public:
  // The text so far is searched before waiting, so a part shown earlier is found at once. It
  // returns false if the part has not come within HANG_GUARD, which keeps a failing test from
  // hanging.
  bool wait_for(const std::string& part) {
    std::unique_lock lock(mutex_);
    return shown_.wait_for(lock, testing::HANG_GUARD, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) append(std::string(1, static_cast<char>(c)));
    return c;
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    append(std::string(data, static_cast<size_t>(count)));
    return count;
  }

 private:
  void append(const std::string& more) {
    // The session writes while the worker of the fake service searches the same text, hence the
    // lock.
    std::lock_guard lock(mutex_);
    text_ += more;
    shown_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable shown_;
  std::string text_;
};

// A message the model keeps waiting gets one line that says so; the reply
// follows once that line was shown.
TEST_F(ChatSessionTest, AMessageWaitingOnTheModelIsSaidOnce) {
  ObservedOutput observed;
  // The run holds back its calls until the line has been shown, so the order of the output does
  // not depend on how fast the machine is.
  service.run_with([&observed](const std::string&) {
    EXPECT_TRUE(observed.wait_for("still waiting")) << "the line did not come";
    return std::vector<BridgePost>{typing(), reply("Here it is, Boss.")};
  });
  ChatOptions options = fast();
  options.bridge_port = bridge_port;
  // Short, so that the line comes soon; the run stays blocked until then.
  options.timing.still_waiting = 50ms;
  std::istringstream in("a slow question\n");
  std::ostream out(&observed);
  std::ostringstream err;
  EXPECT_EQ(run_chat(settings, options, http, in, out, err), 0) << err.str();
  auto shown = lines_of(observed.text());
  // Has to stop the test if it fails: erasing two lines from a shorter list would go past its end.
  ASSERT_GE(shown.size(), 2u);
  shown.erase(shown.begin(), shown.begin() + 2);
  EXPECT_THAT(shown, ElementsAre("… still waiting for the model...", "… typing", "» Here it is, Boss."));
  EXPECT_EQ(err.str(), "");
}

// A console at a terminal, as far as the session can tell: it keeps every
// notice, and the lines given as typed.
class NoticedConsole final : public ChatConsole {
 public:
  explicit NoticedConsole(std::vector<std::string> typed) : typed_(typed.begin(), typed.end()) {}
  // Hands out the typed lines one by one, then nullopt for the end of input, as Ctrl-D would.
  std::optional<InputLine> read_line() override {
    if (typed_.empty()) return std::nullopt;
    InputLine line{typed_.front()};
    typed_.pop_front();
    return line;
  }
  // Replies are dropped, since these tests look only at notices and problems.
  void show(const std::string&) override {}
  void complain(const std::string& text) override { add(problems_, text); }
  void notice(const std::string& text) override { add(notices_, text); }
  // True at once if a notice has already come, so it does not matter whether the run or the notice
  // is first.
  bool wait_for_notice() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::HANG_GUARD, [this] { return !notices_.empty(); });
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::string> problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }

 private:
  // The list is passed by reference and touched only once the mutex is held, so callers must not
  // lock it themselves.
  void add(std::vector<std::string>& lines, const std::string& text) {
    std::lock_guard lock(mutex_);
    lines.push_back(text);
    changed_.notify_all();
  }
  std::deque<std::string> typed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> notices_;
  std::vector<std::string> problems_;
};

// Ctrl-D while a reply is awaited says once what it waits for and how to
// stop waiting, then ends as soon as the service's runs are over.
TEST_F(ChatSessionTest, EndOfInputAtATerminalSaysWhatItWaitsFor) {
  ChatOptions options = fast();
  options.bridge_port = bridge_port;
  // The notices below quote this value as "up to 150 s", so the two change together.
  options.timing.longest_wait = 150s;
  // The count of messages needs the status: two runs pending give "your last 2 messages". A single
  // message reads the same with or without a status.
  const struct {
    bool tells_status;
    std::vector<std::string> typed;
    std::string said;
  } rows[] = {
      {true, {"a slow question", "and another"}, "Waiting for kelvo serve to finish your last 2 messages (up to 150 s); "
                                                  "Ctrl-C to quit now"},
      {true, {"a slow question"}, "Waiting for the reply to your last message (up to 150 s); Ctrl-C to quit now"},
      {false, {"a slow question"}, "Waiting for the reply to your last message (up to 150 s); Ctrl-C to quit now"},
  };
  for (const auto& row : rows) {
    const testing::TempDir row_home;  // a service of its own for each row
    settings.KELVO_HOME = row_home.path();
    FakeService slow(row_home.path());
    if (row.tells_status) slow.tell_status();
    NoticedConsole console(row.typed);
    // The run stays open until the notice has come, so a reply is still owed when the input ends.
    // In the first row the second message waits in the queue behind it, which makes two pending.
    slow.run_with([&console](const std::string&) {
      EXPECT_TRUE(console.wait_for_notice()) << "the notice did not come";
      return std::vector<BridgePost>{reply("Here it is, Boss.")};
    });
    EXPECT_EQ(run_chat(settings, options, http, console), 0) << row.said;
    // Exactly one notice, although the session goes on waiting after it.
    EXPECT_THAT(console.notices(), ElementsAre(row.said));
    EXPECT_TRUE(console.problems().empty());
  }
}

// The stand-in on the home's socket asks nothing; on TCP it keeps to the
// callers of local_callers.h (no token). A stop with a kept-alive
// connection open is not held up by it.
TEST(BridgeStandIn, ServesTheSocketAndTcpWithTheChecks) {
  const testing::TempDir dir;
  const int port = testing::unused_loopback_port();
  std::vector<std::string> shown;
  std::mutex mutex;
  // Held by pointer so that the test can destroy it while a client is still connected.
  auto bridge = std::make_unique<BridgeStandIn>(
      [&](const BridgeCall& call) {
        // The callback is called while the bridge serves a request, not in the order of this
        // test's own statements, so additions to the list are locked.
        std::lock_guard lock(mutex);
        shown.push_back(call.value);
      },
      [](const std::string&, const std::string&) {});
  // nullopt means that both the port and the socket are being served; otherwise the result is the
  // problem.
  ASSERT_EQ(bridge->start(port, dir.path() / "bridge.sock"), std::nullopt);
  EXPECT_EQ(testing::mode_of(dir.path() / "bridge.sock"), 0600u);
  const std::string body = Json{{"to", OWN_CHAT}, {"text", "hi"}}.dump();
  const struct {
    const char* what;
    std::string more_fields;
    std::string answer;
  } cases[] = {
      {"as a bridge client calls", "", R"(200 {"ok":true})"},
      {"another Host", "Host: rebind.example:45051\r\n", R"(403 {"detail":"Forbidden"})"},
      {"from a web page", "Origin: https://evil.example\r\n", R"(403 {"detail":"Forbidden"})"},
  };
  const testing::LogCapture log;
  for (const auto& c : cases) {
    std::string request = "POST /send HTTP/1.1\r\n" + c.more_fields;
    // Exactly one Host goes out in each request. The Origin row gets the right one, so only its
    // Origin can be what has it refused.
    if (c.more_fields.find("Host:") == std::string::npos) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto answer = testing::exchange(port, request);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->summary(), c.answer) << c.what;
  }
  // Sends neither Host nor Content-Type, to show that the checks made on TCP do not apply to the
  // socket.
  const auto by_socket = testing::exchange(dir.path() / "bridge.sock", "POST /send HTTP/1.1\r\nContent-Length: " +
                                                                          std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(by_socket);
  EXPECT_EQ(by_socket->summary(), R"(200 {"ok":true})") << "no Host needed on the socket";
  // One "hi" from the accepted TCP request and one from the socket; the two refused requests never
  // reached the callback.
  EXPECT_EQ(shown, (std::vector<std::string>{"hi", "hi"})) << "nothing refused was shown";
  testing::RawConnection kept(port);
  ASSERT_TRUE(kept.send(testing::post_request("/send", body)));
  // Reading the whole answer first leaves the connection idle but open, which is the state the
  // stop below has to cope with.
  ASSERT_TRUE(kept.read_answer());
  bridge.reset();  // returns though the connection stays open
  EXPECT_TRUE(kept.wait_closed());
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // something not removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "bridge.sock")));
}

// A bridge that answers on the home's socket keeps the chat from starting;
// a socket nothing answers on is taken over.
TEST_F(ChatSessionTest, ARunningBridgeIsSaidAndAStaleSocketTakenOver) {
  const fs::path socket = core::local::bridge_socket(home.path());
  {
    // A server without any handlers is enough: answering on the socket at all marks a bridge as
    // running.
    core::http::Server running_bridge({});
    ASSERT_EQ(running_bridge.start_local(socket), std::nullopt);
    std::istringstream in("hi\n");
    std::ostringstream out;
    std::ostringstream err;
    ChatOptions options = fast();
    options.bridge_port = bridge_port;
    EXPECT_EQ(run_chat(settings, options, http, in, out, err), 1);
    EXPECT_EQ(err.str(), "kelvo chat: a bridge runs for this home (it answers on " + socket.string() +
                             "); stop it first, or start the service with \"kelvo serve --no-bridge\"\n");
    // Position 0 means that not a single character was taken, so piped input is not lost when the
    // chat refuses to start.
    EXPECT_EQ(in.tellg(), 0) << "standard input was not read";
    const core::files::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));  // bound below, never listening
    // bind fails on a path that exists, so the running server's socket file is taken away first.
    ASSERT_EQ(::unlink(socket.c_str()), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and at most size - 1 characters are copied, so the path always ends
    // in a NUL.
    socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
    // bind creates the socket file, but without a listen a connection to it is refused, which is
    // how a stale socket looks to the chat.
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  const auto session = chat("hi\n");
  EXPECT_EQ(session.exit_code, 0);
  EXPECT_THAT(session.out, ElementsAre("… typing", "» Re: hi"));
}

TEST_F(ChatSessionTest, ATakenBridgePortIsOneLineAndNothingIsRead) {
  // On Linux two sockets that both set SO_REUSEPORT may share a port. The expected error therefore
  // also shows that the chat's listener does not ask to share.
  const testing::FakeHttpServer bridge;  // with the library's SO_REUSEPORT, as a careless bridge might
  ChatOptions options;
  options.bridge_port = bridge.port();
  std::istringstream in("hi\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_chat(settings, options, http, in, out, err), 1);
  // Not even the greeting is shown, as the port is tried before the session begins.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "kelvo chat: cannot listen on 127.0.0.1:" + std::to_string(bridge.port()) +
                           ": Address already in use (is the messaging bridge or another kelvo chat running?)\n");
  EXPECT_TRUE(service.posts().empty());
  EXPECT_EQ(in.tellg(), 0) << "standard input was not read";
}

struct SenderRow {
  const char* name;
  std::optional<std::string> flag;
  std::string master_number;
  int exit_code;
  std::string posted_or_said;  // the sender posted (exit 0), else the line on stderr
};
// GoogleTest finds this by the type of the argument and prints the row's name in failures instead
// of its raw bytes.
void PrintTo(const SenderRow& row, std::ostream* os) { *os << row.name; }

const std::string NO_NUMBER =
    "kelvo chat: no owner number is set (MASTER_NUMBER has no digit) and no --sender was given; set the number with "
    "\"kelvo onboard --master-number NUMBER\", or give --sender NUMBER";
const std::string NOT_PLAIN = "kelvo chat: --sender must be plain text (UTF-8, no control characters)";

class ChatSender : public ChatSessionTest, public ::testing::WithParamInterface<SenderRow> {};

TEST_P(ChatSender, IsTheFlagAsGivenElseTheOwnerDigits) {
  const SenderRow& row = GetParam();
  settings.MASTER_NUMBER = row.master_number;
  const auto session = chat("hi\n", fast(row.flag));
  EXPECT_EQ(session.exit_code, row.exit_code);
  // A row that succeeds names the sender that was posted. In the others the same field is the one
  // line expected on stderr, and nothing may be shown or posted.
  if (row.exit_code == 0) {
    ASSERT_EQ(service.posts().size(), 1u);
    EXPECT_EQ(Json::parse(service.posts()[0].body)["sender"], row.posted_or_said);
  } else {
    EXPECT_THAT(session.err, ElementsAre(row.posted_or_said));
    EXPECT_TRUE(session.out.empty());
    EXPECT_TRUE(service.posts().empty());
  }
}

// Exit code 2 stands for a sender that cannot be used, found before anything is sent. Digits of
// other scripts count as digits and are passed on unchanged, while a flag keeps its plus and
// spaces. A line break is refused because the sender also travels in the X-Sender header, where it
// would start a new field.
INSTANTIATE_TEST_SUITE_P(
    Rows, ChatSender,
    ::testing::Values(SenderRow{"owner digits", std::nullopt, "+44 (7700) 900-123", 0, OWNER},
                      SenderRow{"other scripts' digits", std::nullopt, "\u0661\u0662\u0663", 0, "\u0661\u0662\u0663"},
                      SenderRow{"flag as given", std::string("+1 555 0100"), "+44 7700 900123", 0, "+1 555 0100"},
                      SenderRow{"flag without a number set", std::string("123"), "", 0, "123"},
                      SenderRow{"no number", std::nullopt, "", 2, NO_NUMBER},
                      SenderRow{"a number without digits", std::nullopt, "boss", 2, NO_NUMBER},
                      SenderRow{"empty flag", std::string(""), "+44 7700 900123", 2, "kelvo chat: --sender is empty"},
                      SenderRow{"header injection", std::string("1\r\nX-Sender: 2"), "1", 2, NOT_PLAIN},
                      SenderRow{"bad byte", std::string("1\xff"), "1", 2, NOT_PLAIN}),
    [](const auto& row) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "owner digits" becomes
      // "owner_digits". Rows must still differ after this change. The cast is needed because
      // isalnum is undefined for negative char values.
      for (const char c : std::string(row.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace kelvo::console
