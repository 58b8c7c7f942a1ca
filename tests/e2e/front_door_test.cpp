// The built `kelvo serve` against hostile and real HTTP clients: slow,
// huge, many, pipelined and malformed requests, each with its exact answer
// and a probe showing the owner's webhook is still answered; curl, Python's
// http.client and Node's fetch as a bridge would use them; and the requests
// the service itself sends, field by field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include "e2e/serve_fixture.h"
#include "kelvo/version.h"
#include "support/raw_http.h"
#include "support/run_command.h"

namespace kelvo::e2e {
namespace {

using ::testing::HasSubstr;
using testing::RawConnection;
using testing::post_request;

const std::string TEXT = "/whatsapp/incoming/text";
const std::string AUDIO = "/whatsapp/incoming/audio";
const std::string OWNER_TEXT = R"({"sender": "123", "message": "probe"})";
const std::string RECEIVED = R"(200 {"status":"received"})";
const std::string BAD_LENGTH =
    R"(400 {"detail":"Bad Request: the body's length is given twice, malformed, or in conflicting ways"})";

class FrontDoorOnBridgePort : public ServeOnBridgePort {
 protected:
  // The owner's text webhook on a fresh connection.
  std::string probe() const {
    const auto answer = testing::exchange(port, post_request(TEXT, OWNER_TEXT));
    return answer ? answer->summary() : "no answer";
  }
  // One request alone on a connection: "STATUS BODY", and " (closed)" when
  // the service closed the connection after it.
  std::string alone(const std::string& request) const {
    RawConnection connection(port);
    if (!connection.send(request)) return "not sent";
    const auto answer = connection.read_answer();
    if (!answer) return "no answer";
    const bool closed = answer->field("Connection") == "close";
    if (closed && !connection.wait_closed()) return answer->summary() + " (said close, stayed open)";
    return answer->summary() + (closed ? " (closed)" : "");
  }
  long resident_kib(pid_t pid) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  std::mutex mutex_;
  std::condition_variable drip_;  // paces the slow clients' bytes
};

// A thousand slow clients at once: heads and bodies that drip a byte at a
// time (a deadline, not an idle time-out, ends them) and connections that
// never speak. The owner is answered while they are open; each is closed
// without an answer once its 10 s are up.
TEST_F(FrontDoorOnBridgePort, AThousandSlowClientsHoldNoThreadAndAreClosedAtTheirDeadline) {
  testing::make_room_for_sockets();
  auto service = start();
  std::vector<std::unique_ptr<RawConnection>> dripping, silent;
  for (int i = 0; i < 1000; ++i) {
    auto connection = std::make_unique<RawConnection>(port);
    ASSERT_TRUE(connection->connected()) << i;
    if (i % 4 == 3) {
      silent.push_back(std::move(connection));
      continue;
    }
    const std::string start = i % 2 == 0 ? "POST " + TEXT + " HTTP/1.1\r\nX-Drip: "
                                         : "POST " + AUDIO + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Sender: 123\r\nContent-Length: 100000\r\n\r\nOggS";
    ASSERT_TRUE(connection->send(start));
    dripping.push_back(std::move(connection));
  }
  EXPECT_EQ(probe(), RECEIVED) << "while a thousand slow connections are open";
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    for (int round = 0; round < 60 && !done; ++round) {  // a byte each half second, for 30 s at most
      for (auto& connection : dripping) connection->send("a");
      std::unique_lock lock(mutex_);
      drip_.wait_for(lock, std::chrono::milliseconds(500), [&] { return done.load(); });
    }
  });
  size_t closed_without_answer = 0;
  for (auto* group : {&dripping, &silent}) {
    for (auto& connection : *group) {
      std::string rest;
      if (connection->wait_closed(30s, &rest) && rest.empty()) ++closed_without_answer;
    }
  }
  {
    std::lock_guard lock(mutex_);
    done = true;
  }
  drip_.notify_all();
  dripper.join();
  EXPECT_EQ(closed_without_answer, 1000u);
  EXPECT_EQ(probe(), RECEIVED);
}

TEST_F(FrontDoorOnBridgePort, HugeHeadsAreRefusedAtTheirBoundAndHeldNowhere) {
  auto service = start();
  std::string many_lines, lines_at_limit;
  for (int i = 0; i <= 100; ++i) many_lines += "X-" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < 97; ++i) lines_at_limit += "X-" + std::to_string(i) + ": v\r\n";  // with Host, Content-Length, X-Sender: 100
  const std::string big_field = "X-Big: " + std::string(64 * 1024, 'a') + "\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"101 header lines", post_request(TEXT, OWNER_TEXT, many_lines), R"(431 {"detail":"Request Header Fields Too Large"} (closed))"},
      {"100 header lines", post_request(TEXT, OWNER_TEXT, lines_at_limit + "X-Sender: 1\r\n"), RECEIVED},
      {"64 KiB in one field", post_request(TEXT, OWNER_TEXT, big_field), R"(431 {"detail":"Request Header Fields Too Large"} (closed))"},
      {"a request line of 64 KiB", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
       R"(431 {"detail":"Request Header Fields Too Large"} (closed))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alone(c.request), c.answer) << c.name;
    EXPECT_EQ(probe(), RECEIVED) << c.name;
  }
  // Ten clients sending headers without end, at once: each is cut off at the
  // bound, and the service's memory stays small.
  std::vector<std::thread> floods;
  std::atomic<int> refused{0};
  for (int i = 0; i < 10; ++i) {
    floods.emplace_back([&] {
      RawConnection connection(port);
      connection.send("POST " + TEXT + " HTTP/1.1\r\n");
      const std::string field = "X-Flood: " + std::string(1000, 'f') + "\r\n";
      for (int k = 0; k < 100'000 && connection.send(field); ++k) {  // up to 100 MB, stopped by the close
      }
      if (const auto answer = connection.read_answer(); answer && answer->status == 431) ++refused;
    });
  }
  for (auto& flood : floods) flood.join();
  EXPECT_EQ(refused.load(), 10);
  // They sent up to 1 GB together; held whole, that would show. (The bound
  // leaves room for a sanitizer's own memory.)
  EXPECT_LT(resident_kib(service->pid()), 512 * 1024) << "no flood is held whole";
  EXPECT_EQ(probe(), RECEIVED);
}

TEST_F(FrontDoorOnBridgePort, PipelinedRequestsAreEachAnsweredInOrder) {
  auto service = start();
  std::string burst;
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    if (i == 4) {
      burst += post_request(AUDIO, "hello " + std::to_string(i), "X-Sender: 123\r\n");
    } else if (i == 7) {
      burst += "GET /internal/config HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    } else {
      burst += post_request(TEXT, Json{{"sender", "123"}, {"message", "p" + std::to_string(i)}}.dump());
    }
    expected.push_back(i == 7 ? "200 config" : RECEIVED);
  }
  RawConnection connection(port);
  ASSERT_TRUE(connection.send(burst));
  std::vector<std::string> answers;
  while (answers.size() < 10) {
    const auto answer = connection.read_answer();
    if (!answer) break;
    answers.push_back(answer->body.find("MASTER_NUMBER") != std::string::npos ? "200 config" : answer->summary());
  }
  EXPECT_EQ(answers, expected);
  ASSERT_TRUE(sent(9));
  const auto texts = sent_texts();
  EXPECT_EQ(texts.front(), "Echo: p0");
  EXPECT_EQ(texts[4], "Echo: Transcript of hello 4") << "runs in the order the requests came";
  EXPECT_EQ(probe(), RECEIVED);
}

TEST_F(FrontDoorOnBridgePort, LengthsAreReadStrictlyAndNoLengthIsAnEmptyBody) {
  auto service = start();
  const std::string huge_voice = "POST " + AUDIO + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2147483648\r\n";
  const std::string voice_413 =
      R"(413 {"status":"error","message":"the body could not be read whole or is larger than 32 MiB"} (closed))";
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"no length, voice", "POST " + AUDIO + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Sender: 123\r\n\r\n",
       R"(200 {"status":"ignored","reason":"Empty audio body"})"},
      {"no length, text", "POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       R"(200 {"status":"error","message":"syntax error at line 1, column 1: unexpected end of input; expected '[', '{', or a literal"})"},
      {"2 GiB announced by the owner", huge_voice + "X-Sender: 123\r\n\r\nOggS", voice_413},
      {"2 GiB announced by a stranger", huge_voice + "X-Sender: 999\r\n\r\nOggS", R"(200 {"status":"unauthorized"} (closed))"},
      {"2 GiB announced without a sender", huge_voice + "\r\n",
       R"(200 {"status":"ignored","reason":"Missing X-Sender header"} (closed))"},
      {"2 GiB on the text webhook", "POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2147483648\r\n\r\n{", voice_413},
      {"two lengths", "POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 38\r\n\r\n" + OWNER_TEXT,
       BAD_LENGTH + " (closed)"},
      {"a length that is no number", "POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n" + OWNER_TEXT,
       BAD_LENGTH + " (closed)"},
      {"a length and chunked",
       "POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 38\r\nTransfer-Encoding: chunked\r\n\r\n" + OWNER_TEXT,
       BAD_LENGTH + " (closed)"},
      {"a coding that is not chunked", "POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n" + OWNER_TEXT,
       BAD_LENGTH + " (closed)"},
      {"chunked", "POST " + TEXT + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}", OWNER_TEXT.size()) +
                      "\r\n" + OWNER_TEXT + "\r\n0\r\n\r\n",
       RECEIVED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alone(c.request), c.answer) << c.name;
    EXPECT_EQ(probe(), RECEIVED) << c.name;
  }
}

TEST_F(FrontDoorOnBridgePort, MethodsAndConnectionTokensAreAnsweredAsHttpSays) {
  auto service = start();
  const struct {
    std::string request;
    std::string answer;
    std::string allow;
  } methods[] = {
      {"GET " + TEXT + " HTTP/1.1\r\n\r\n", R"(405 {"detail":"Method Not Allowed"})", "POST"},
      {"PUT " + AUDIO + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", R"(405 {"detail":"Method Not Allowed"})", "POST"},
      {"POST /internal/config HTTP/1.1\r\nContent-Length: 0\r\n\r\n", R"(405 {"detail":"Method Not Allowed"})", "GET"},
      {"HEAD /internal/config HTTP/1.1\r\n\r\n", R"(405 {"detail":"Method Not Allowed"})", "GET"},
      {"GET /whatsapp HTTP/1.1\r\n\r\n", R"(404 {"detail":"Not Found"})", ""},
  };
  for (const auto& c : methods) {
    const auto answer = testing::exchange(port, c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer->summary(), c.answer) << c.request;
    EXPECT_EQ(answer->field("Allow"), c.allow) << c.request;
  }
  const struct {
    std::string connection;
    bool kept;
  } tokens[] = {{"close", false}, {"Close", false}, {"CLOSE", false}, {"keep-alive", true}, {"Keep-Alive", true}};
  for (const auto& c : tokens) {
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(post_request(TEXT, OWNER_TEXT, "Connection: " + c.connection + "\r\n")));
    ASSERT_TRUE(connection.read_answer());
    if (c.kept) {
      ASSERT_TRUE(connection.send(post_request(TEXT, OWNER_TEXT)));
      EXPECT_EQ(connection.read_answer()->summary(), RECEIVED) << c.connection;
    } else {
      EXPECT_TRUE(connection.wait_closed()) << c.connection;
    }
  }
  EXPECT_EQ(probe(), RECEIVED);
}

TEST_F(FrontDoorOnBridgePort, AVoiceNoteAsAFormIsItsFirstFilePart) {
  auto service = start();
  const std::string form_type = "multipart/form-data; boundary=XyZ";
  auto form = [](const std::string& parts) { return parts + "--XyZ--\r\n"; };
  const std::string text_part = "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nnot audio\r\n";
  const std::string file_part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.ogg\"\r\nContent-Type: audio/ogg\r\n\r\nOggS-1\r\n";
  const struct {
    const char* name;
    std::string type;
    std::string body;
    std::string answer;
  } cases[] = {
      {"a file part after a text part", form_type, form(text_part + file_part), RECEIVED},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"", form(file_part), RECEIVED},
      {"no file part", form_type, form(text_part),
       R"(200 {"status":"error","message":"the multipart/form-data body holds no file part"})"},
      {"no boundary", "multipart/form-data", form(file_part),
       R"(200 {"status":"error","message":"the multipart/form-data Content-Type has no usable boundary"})"},
      {"cut short", form_type, file_part.substr(0, 60),
       R"(200 {"status":"error","message":"the multipart/form-data body ends before its closing boundary"})"},
      {"raw audio of any other type", "application/octet-stream", "OggS-2", RECEIVED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alone(post_request(AUDIO, c.body, "X-Sender: 123\r\nContent-Type: " + c.type + "\r\n")), c.answer) << c.name;
  }
  ASSERT_TRUE(sent(3));
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Echo: Transcript of OggS-1", "Echo: Transcript of OggS-1",
                                                    "Echo: Transcript of OggS-2"}));
  EXPECT_THAT(service->err(),
              HasSubstr("ERROR    | Error processing Go bridge audio webhook: the multipart/form-data body holds no file part"));
  EXPECT_TRUE(voice_files().empty());
}

// curl as a person types it, for the three routes and a form upload.
TEST_F(FrontDoorOnBridgePort, CurlIsServed) {
  auto service = start();
  std::ofstream(home.path() / "note.ogg") << "curl-audio";
  const std::string base = "curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(port);
  const struct {
    std::string arguments;
    std::string out;
  } cases[] = {
      {TEXT + " -H 'Content-Type: application/json' -d '{\"sender\": \"123\", \"message\": \"from curl\"}'",
       R"({"status":"received"})"},
      {AUDIO + " -H 'X-Sender: 123' --data-binary @" + (home.path() / "note.ogg").string(), R"({"status":"received"})"},
      {AUDIO + " -H 'X-Sender: 123' -F file=@" + (home.path() / "note.ogg").string(), R"({"status":"received"})"},
      {"/internal/config", R"({"MASTER_NUMBER":"+1 23","GROQ_API_KEYS":["gsk_e2e_test_key_000001"],"TAVILY_API_KEY":""})"},
  };
  for (const auto& c : cases) {
    const auto result = testing::run_command(base + c.arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out) << c.arguments;
  }
  ASSERT_TRUE(sent(3));
  EXPECT_EQ(sent_texts(),
            (std::vector<std::string>{"Echo: from curl", "Echo: Transcript of curl-audio", "Echo: Transcript of curl-audio"}));
}

// Python's http.client on one connection: ten webhooks, the socket kept.
TEST_F(FrontDoorOnBridgePort, PythonHttpClientKeepsOneConnectionForTenWebhooks) {
  auto service = start();
  const std::string script = R"(
import http.client, json, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
answers, sockets = [], set()
for i in range(10):
    conn.request("POST", "/whatsapp/incoming/text", json.dumps({"sender": "123", "message": f"py{i}"}),
                 {"Content-Type": "application/json"})
    sockets.add(id(conn.sock))
    response = conn.getresponse()
    answers.append(f"{response.status} {response.read().decode()} {response.getheader('Keep-Alive')}")
print(len(sockets), answers[0], answers[-1], len(set(answers)))
)";
  std::ofstream(home.path() / "client.py") << script;
  const auto result = testing::run_command("/usr/bin/python3 " + (home.path() / "client.py").string() + " " + std::to_string(port));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "1 200 {\"status\":\"received\"} None 200 {\"status\":\"received\"} None 1\n");
  ASSERT_TRUE(sent(10));
  EXPECT_EQ(sent_texts().back(), "Echo: py9");
}

// Node's fetch, as a bridge written in Node calls the webhooks: ten
// webhooks reuse one connection (undici reuses none when the hint is 2 s).
TEST_F(FrontDoorOnBridgePort, NodeFetchReusesOneConnectionForTenWebhooks) {
  if (testing::run_command("node --version").exit_code != 0) GTEST_FAIL() << "node is not on PATH (see scripts/install-bridge.sh)";
  auto service = start();
  std::ofstream(home.path() / "note.ogg") << "node-audio";
  const std::string script = R"(
const diagnostics = require("node:diagnostics_channel");
let connections = 0;
diagnostics.channel("undici:client:connected").subscribe(() => { connections += 1; });
const base = `http://127.0.0.1:${process.argv[2]}`;
(async () => {
  const answers = [];
  for (let i = 0; i < 9; i++) {
    const response = await fetch(`${base}/whatsapp/incoming/text`, {
      method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({sender: "123", message: `node${i}`})});
    answers.push(`${response.status} ${await response.text()}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const form = new FormData();
  form.append("file", new Blob([require("node:fs").readFileSync(process.argv[3])], {type: "audio/ogg"}), "note.ogg");
  const voice = await fetch(`${base}/whatsapp/incoming/audio`, {method: "POST", headers: {"X-Sender": "123"}, body: form});
  answers.push(`${voice.status} ${await voice.text()}`);
  console.log(connections, new Set(answers).size, answers[0]);
})().catch((e) => { console.error(e); process.exit(1); });
)";
  std::ofstream(home.path() / "client.js") << script;
  const auto result = testing::run_command("node " + (home.path() / "client.js").string() + " " + std::to_string(port) +
                                           " " + (home.path() / "note.ogg").string());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "1 1 200 {\"status\":\"received\"}\n");
  ASSERT_TRUE(sent(10));
  EXPECT_EQ(sent_texts().back(), "Echo: Transcript of node-audio");
}

// What the service sends: every request with its User-Agent; the voice
// note's transcription as a form whose file part is typed audio/ogg.
TEST_F(FrontDoorOnBridgePort, TheRequestsTheServiceSendsAreAsTheProvidersDocumentThem) {
  auto service = start();
  ASSERT_EQ(voice("OggS\x01voice", {"X-Sender: 123"}), Json({{"status", "received"}}));
  ASSERT_TRUE(sent(1));
  const std::string agent = std::string("kelvo/") + VERSION;
  const auto asked = model.requests();
  ASSERT_EQ(asked.size(), 2u);
  const auto& transcription = asked[0];
  EXPECT_EQ(transcription.path, "/v1/audio/transcriptions");
  EXPECT_EQ(transcription.header("Authorization"), "Bearer gsk_e2e_test_key_000001");
  EXPECT_EQ(transcription.header("User-Agent"), agent);
  ASSERT_EQ(transcription.files.size(), 3u);
  const auto& file = transcription.files.find("file")->second;
  EXPECT_TRUE(std::regex_match(file.filename, std::regex("kelvo-voice-[A-Za-z0-9]{6}\\.ogg"))) << file.filename;
  EXPECT_EQ(file.content_type, "audio/ogg");
  EXPECT_EQ(file.content, "OggS\x01voice");
  EXPECT_EQ(transcription.files.find("model")->second.content, "whisper-large-v3-turbo");
  EXPECT_EQ(transcription.files.find("response_format")->second.content, "text");
  EXPECT_EQ(asked[1].path, "/v1/chat/completions");
  EXPECT_EQ(asked[1].header("User-Agent"), agent);
  EXPECT_EQ(asked[1].header("Content-Type"), "application/json");
  const auto bridged = bridge->requests();
  ASSERT_EQ(bridged.size(), 2u);
  for (const auto& request : bridged) EXPECT_EQ(request.header("User-Agent"), agent) << request.path;
}

}  // namespace
}  // namespace kelvo::e2e
