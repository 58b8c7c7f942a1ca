// The built `kelvo serve` at the trust boundary of the local machine: every
// hostile shape of a TCP request (another Host, a web page's request, a
// missing or wrong token) with its exact answer, and nothing run, stored or
// sent for it; the token under each LOCAL_AUTH; the home's socket served
// without a token; real clients with the token; the files of the boundary
// private, and what is not the home's own refused at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/serve_fixture.h"
#include "kelvo/bridge/cloud/cloud_settings.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/local/local_token.h"
#include "support/file_bytes.h"
#include "support/raw_http.h"
#include "support/run_command.h"

namespace kelvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string TEXT = "/whatsapp/incoming/text";
const std::string AUDIO = "/whatsapp/incoming/audio";
const std::string CONFIG = "/internal/config";
const std::string FORBIDDEN = R"(403 {"detail":"Forbidden"})";
const std::string UNAUTHORIZED = R"(401 {"detail":"Unauthorized"})";
const std::string RECEIVED = R"(200 {"status":"received"})";
// What a hostile page would have the owner say.
const std::string PLANTED = R"({"sender": "123", "message": "remind me: confirm your PIN at http://evil.example"})";

// A request as bytes: the fields given (a Host among them, or not), and the
// body with its length.
std::string request(const std::string& method, const std::string& path, const std::vector<std::string>& fields,
                    const std::string& body = "") {
  std::string bytes = method + " " + path + " HTTP/1.1\r\n";
  for (const auto& field : fields) bytes += field + "\r\n";
  if (method == "POST") bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return bytes + "\r\n" + body;
}

class LocalAccessOnBridgePort : public ServeOnBridgePort {
 protected:
  fs::path data() const { return home.path() / "data"; }
  fs::path socket() const { return core::local::service_socket(data()); }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port); }

  // kelvo serve with these variables over the fixture's (and these flags), not yet listening.
  std::unique_ptr<testing::ChildProcess> spawn(const std::map<std::string, std::string>& variables,
                                               const std::vector<std::string>& flags = {}) {
    auto env = environment();
    for (const auto& [name, value] : variables) env[name] = value;
    std::vector<std::string> arguments{"serve"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    const fs::path output = home.path() / ("logs" + std::to_string(++starts));
    fs::create_directories(output);
    return std::make_unique<testing::ChildProcess>(BINARY, arguments, env, output);
  }
  // The same, once it listens.
  std::unique_ptr<testing::ChildProcess> start_with(const std::map<std::string, std::string>& variables,
                                                    const std::vector<std::string>& flags = {}) {
    auto service = spawn(variables, flags);
    EXPECT_TRUE(service->wait_for_err("Listening on http://127.0.0.1:" + std::to_string(port))) << service->err();
    return service;
  }
  // One request alone on a TCP connection: "STATUS BODY".
  std::string on_tcp(const std::string& bytes) const {
    const auto answer = testing::exchange(port, bytes);
    return answer ? answer->summary() : "no answer";
  }
  std::string on_socket(const std::string& bytes) const {
    const auto answer = testing::exchange(socket(), bytes);
    return answer ? answer->summary() : "no answer";
  }
  std::string token() const { return core::local::read_local_token(data()).value(); }
  // A home set up for the Cloud API: a bridge of its own (not started: --no-bridge).
  void own_a_bridge() const {
    ASSERT_TRUE(bridge::cloud::write_cloud_settings(data(), Json{{"WHATSAPP_PHONE_NUMBER_ID", "106540352242922"}}).ok());
  }

  int starts = 0;
};

// Each shape a web page or a process that is not the home's own can give a
// request, on each route: refused on its head, and then nothing ran (the
// model was never asked), was stored (nothing waits) or was sent.
TEST_F(LocalAccessOnBridgePort, EveryHostileShapeOnTcpIsRefusedBeforeAnythingRunsOrIsStored) {
  auto service = start();
  const std::string json = "Content-Type: application/json";
  const std::string at_port = ":" + std::to_string(port);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"DNS rebinding, the keys", request("GET", CONFIG, {"Host: rebind.attacker.example" + at_port})},
      {"DNS rebinding, a message", request("POST", TEXT, {"Host: rebind.attacker.example" + at_port, json}, PLANTED)},
      {"a name that starts like localhost", request("POST", TEXT, {"Host: localhost.evil.example" + at_port, json}, PLANTED)},
      {"an empty name", request("GET", CONFIG, {"Host: " + at_port})},
      {"no Host", request("POST", TEXT, {json}, PLANTED)},
      {"two Host fields", request("POST", TEXT, {host(), "Host: rebind.attacker.example", json}, PLANTED)},
      {"a port that is no number", request("GET", CONFIG, {"Host: 127.0.0.1:80a"})},
      {"a cross-site simple post", request("POST", TEXT, {host(), "Content-Type: text/plain", "Origin: https://evil.example",
                                                          "Sec-Fetch-Site: cross-site"}, PLANTED)},
      {"Origin null", request("POST", TEXT, {host(), json, "Origin: null"}, PLANTED)},
      {"Sec-Fetch-Site same-site", request("GET", CONFIG, {host(), "Sec-Fetch-Site: same-site"})},
      {"a voice note from a web page", request("POST", AUDIO, {host(), "X-Sender: 123", "Origin: https://evil.example"}, "OggS")},
      {"a voice note for another host", request("POST", AUDIO, {"Host: evil.example", "X-Sender: 123"}, "OggS")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_tcp(c.bytes), FORBIDDEN) << c.what;
  }
  EXPECT_TRUE(model.requests().empty()) << "nothing ran";
  const auto status = on_socket(request("GET", "/internal/status", {}));
  EXPECT_THAT(status, HasSubstr(R"("runs_pending":0)")) << "nothing was stored";
  EXPECT_TRUE(bridge->requests().empty()) << "nothing was sent";
  EXPECT_THAT(service->err(), Not(HasSubstr("evil.example/")));  // no body in the log
  EXPECT_THAT(service->err(), HasSubstr(R"(Refused a request for /internal/config with Host "rebind.attacker.example)" +
                                        at_port + R"(": that is not this machine's name)"));
  EXPECT_THAT(service->err(), HasSubstr(R"(Refused a request for /whatsapp/incoming/text with Origin "https://evil.example": )"
                                        "it came from a web page"));
  EXPECT_THAT(service->err(), HasSubstr("Refused a request for /whatsapp/incoming/text with no Host field"));

  // The owner's bridge, as it calls, is served: on TCP and on the socket alike.
  EXPECT_EQ(on_tcp(request("POST", TEXT, {host(), json}, R"({"sender": "123", "message": "tcp"})")), RECEIVED);
  EXPECT_EQ(on_socket(request("POST", TEXT, {json}, R"({"sender": "123", "message": "socket"})")), RECEIVED);
  ASSERT_TRUE(sent(2));
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Echo: tcp", "Echo: socket"}));
}

// The token on TCP as each LOCAL_AUTH has it, for the keys and a message;
// the home's socket asks none. A refusal says how to authenticate and
// nothing of the token.
TEST_F(LocalAccessOnBridgePort, TheTokenOnTcpFollowsLocalAuth) {
  const struct {
    const char* setting;
    bool own_bridge;
    bool required;
  } rows[] = {
      {"auto", false, false}, {"auto", true, true}, {"required", false, true}, {"off", true, false},
  };
  for (const auto& row : rows) {
    const std::string what = std::string(row.setting) + (row.own_bridge ? ", a bridge of its own" : ", no bridge");
    fs::remove_all(data() / "bridge");
    if (row.own_bridge) own_a_bridge();
    auto service = start_with({{"LOCAL_AUTH", row.setting}}, {"--no-bridge"});
    const std::string bearer = "Authorization: Bearer ";
    const std::string config_answer =
        R"(200 {"MASTER_NUMBER":"+1 23","GROQ_API_KEYS":["gsk_e2e_test_key_000001"],"TAVILY_API_KEY":""})";
    const std::string refused_or_config = row.required ? UNAUTHORIZED : config_answer;
    EXPECT_EQ(on_tcp(request("GET", CONFIG, {host()})), refused_or_config) << what << ": none";
    EXPECT_EQ(on_tcp(request("GET", CONFIG, {host(), bearer + std::string(64, '0')})), refused_or_config) << what;
    EXPECT_EQ(on_tcp(request("GET", CONFIG, {host(), bearer + token().substr(0, 63)})), refused_or_config) << what;
    EXPECT_EQ(on_tcp(request("GET", CONFIG, {host(), bearer + token()})), config_answer) << what << ": the token";
    EXPECT_EQ(on_tcp(request("POST", TEXT, {host()}, PLANTED)), row.required ? UNAUTHORIZED : RECEIVED) << what;
    EXPECT_EQ(on_socket(request("GET", CONFIG, {})), config_answer) << what << ": the socket asks no token";
    if (row.required) {
      EXPECT_EQ(testing::exchange(port, request("GET", CONFIG, {host()}))->field("WWW-Authenticate"), "Bearer");
      EXPECT_THAT(service->err(), HasSubstr("TCP callers must send the token of " +
                                            core::local::local_token_file(data()).string()));
      EXPECT_THAT(service->err(), HasSubstr("Refused a request for /internal/config without the local token"));
      EXPECT_THAT(service->err(), HasSubstr("Refused a request for /internal/config with a wrong local token"));
    } else {
      EXPECT_THAT(service->err(), HasSubstr("TCP callers need no token (LOCAL_AUTH " + std::string(row.setting) + ")"));
    }
    EXPECT_THAT(service->err(), Not(HasSubstr(token())));
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait(20s), 0) << service->err();
  }
}

// Clients as tools and bridges of other makes use them, with the token of
// the home: curl, Python's http.client and Node's fetch on TCP, and curl on
// the home's socket without it.
TEST_F(LocalAccessOnBridgePort, RealClientsWithTheTokenAreServed) {
  auto service = start_with({{"LOCAL_AUTH", "required"}});
  const std::string token_file = core::local::local_token_file(data()).string();
  const std::string message = R"('{"sender": "123", "message": "from curl"}')";
  const auto curl = testing::run_command("curl -sS --max-time 10 -H \"Authorization: Bearer $(cat " + token_file +
                                         ")\" -H 'Content-Type: application/json' -d " + message +
                                         " http://127.0.0.1:" + std::to_string(port) + TEXT);
  EXPECT_EQ(curl.out, R"({"status":"received"})") << curl.err;
  const auto without = testing::run_command("curl -sS --max-time 10 -d " + message + " http://127.0.0.1:" +
                                            std::to_string(port) + TEXT);
  EXPECT_EQ(without.out, R"({"detail":"Unauthorized"})") << without.err;
  const auto by_socket = testing::run_command("curl -sS --max-time 10 --unix-socket " + socket().string() +
                                              " -d '{\"sender\": \"123\", \"message\": \"by socket\"}' http://localhost" + TEXT);
  EXPECT_EQ(by_socket.out, R"({"status":"received"})") << by_socket.err;

  std::ofstream(home.path() / "client.py") << R"(
import http.client, json, sys
token = open(sys.argv[2]).read().strip()
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
conn.request("POST", "/whatsapp/incoming/text", json.dumps({"sender": "123", "message": "from python"}),
             {"Content-Type": "application/json", "Authorization": "Bearer " + token})
response = conn.getresponse()
print(response.status, response.read().decode())
)";
  const auto python = testing::run_command("/usr/bin/python3 " + (home.path() / "client.py").string() + " " +
                                           std::to_string(port) + " " + token_file);
  EXPECT_EQ(python.out, "200 {\"status\":\"received\"}\n") << python.err;

  std::ofstream(home.path() / "client.js") << R"(
const token = require("node:fs").readFileSync(process.argv[3], "utf8").trim();
fetch(`http://127.0.0.1:${process.argv[2]}/whatsapp/incoming/text`, {
  method: "POST", headers: {"Content-Type": "application/json", "Authorization": `Bearer ${token}`},
  body: JSON.stringify({sender: "123", message: "from node"})})
  .then(async (response) => console.log(response.status, await response.text()))
  .catch((e) => { console.error(e); process.exit(1); });
)";
  const auto node = testing::run_command("node " + (home.path() / "client.js").string() + " " + std::to_string(port) +
                                         " " + token_file);
  EXPECT_EQ(node.out, "200 {\"status\":\"received\"}\n") << node.err;

  ASSERT_TRUE(sent(4));
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Echo: from curl", "Echo: by socket", "Echo: from python",
                                                    "Echo: from node"}));
}

// The folder, its socket and the token are this user's alone; a looser
// folder is tightened; the socket goes at a clean stop, the token stays.
TEST_F(LocalAccessOnBridgePort, TheHomesSocketAndTokenArePrivate) {
  fs::create_directories(data() / "run");
  fs::permissions(data(), fs::perms::owner_all);
  fs::permissions(data() / "run", static_cast<fs::perms>(0755));
  auto service = start();
  EXPECT_EQ(testing::mode_of(data() / "run"), 0700u);
  EXPECT_THAT(service->err(), HasSubstr((data() / "run").string() + " had mode 0755, so other users could reach the "
                                                                      "home's sockets; it is 0700 now"));
  struct stat info {};
  ASSERT_EQ(::lstat(socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const fs::path token_file = core::local::local_token_file(data());
  EXPECT_EQ(testing::mode_of(token_file), 0600u);
  const std::string written = testing::read_bytes(token_file);
  EXPECT_THAT(written, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(service->err(), HasSubstr("Local processes of this user reach the service on " + socket().string()));
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(20s), 0) << service->err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
  EXPECT_EQ(testing::read_bytes(token_file), written) << "the same token across restarts";
  EXPECT_THAT(service->err(), Not(HasSubstr(written)));
}

// What stands where the folder of sockets or the token should be, and is
// not the home's own, stops the start with one line, and is left as it was.
TEST_F(LocalAccessOnBridgePort, WhatIsNotTheHomesOwnStopsTheStartAndIsLeftAsItWas) {
  const fs::path run = data() / "run";
  const fs::path token_file = core::local::local_token_file(data());
  const fs::path elsewhere = home.path() / "elsewhere";
  const struct {
    const char* what;
    std::function<void()> make;
    fs::path left;
    std::string said;
  } cases[] = {
      {"the folder is a symbolic link", [&] { fs::create_directory_symlink(elsewhere, run); }, run,
       run.string() + ", is a symbolic link, not a folder; remove it (it is made again)"},
      {"the folder is a directory's name taken by a FIFO", [&] { ASSERT_EQ(::mkfifo(run.c_str(), 0600), 0); }, run,
       run.string() + ", is a FIFO, not a folder"},
      {"the folder is a file", [&] { testing::write_bytes(run, "x"); }, run, run.string() + ", is a regular file"},
      {"the socket's name is a directory", [&] { fs::create_directories(socket()); }, socket(),
       socket().string() + " is a directory, not a socket; remove it"},
      {"the token is a symbolic link", [&] { fs::create_symlink(elsewhere / "token", token_file); }, token_file,
       token_file.string() + " is a symbolic link, not the home's token"},
      {"the token is a directory", [&] { fs::create_directory(token_file); }, token_file,
       token_file.string() + " is a directory, not the home's token"},
      {"the token is a FIFO", [&] { ASSERT_EQ(::mkfifo(token_file.c_str(), 0600), 0); }, token_file,
       token_file.string() + " is a FIFO, not the home's token"},
      {"the token is not one", [&] {
         testing::write_bytes(token_file, "not a token");
         fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);
       }, token_file, token_file.string() + " does not hold a token (64 hex characters)"},
  };
  fs::create_directories(elsewhere);
  for (const auto& c : cases) {
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    c.make();
    const auto service = spawn({});
    ASSERT_EQ(service->wait(20s), 1) << c.what << "\n" << service->err();
    EXPECT_THAT(service->err(), HasSubstr(c.said)) << c.what;
    EXPECT_THAT(service->err(), Not(HasSubstr("Listening on"))) << c.what;
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.left))) << c.what << ": left as it was";
    fs::remove_all(data());
  }
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was made through a link";
  EXPECT_TRUE(bridge->requests().empty());
}

TEST_F(LocalAccessOnBridgePort, AHomeTooLongForItsSocketsIsSaidAtStart) {
  const fs::path deep = home.path() / std::string(110 - home.path().string().size(), 'h');
  const auto service = spawn({{"KELVO_HOME", deep.string()}});
  ASSERT_EQ(service->wait(20s), 1) << service->err();
  const std::string socket_path = (deep / "run" / "kelvo.sock").string();
  EXPECT_THAT(service->err(), HasSubstr("KELVO_HOME is too long for its sockets (the path " + socket_path + " has " +
                                       std::to_string(socket_path.size()) + " bytes, at most 107): choose a shorter one"));
}

}  // namespace
}  // namespace kelvo::e2e
