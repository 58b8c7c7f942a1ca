// `kelvo chat` as a user runs it: in front of the built `kelvo serve` (with
// a fake model), fed through a pipe, and at a (pseudo-)terminal. The suites
// named *OnBridgePort listen on the bridge's constant port, so ctest runs
// them one at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "kelvo/core/http/http_client.h"
#include "kelvo/core/local/home_sockets.h"
#include "kelvo/core/text/json.h"
#include "kelvo/routes/endpoints.h"
#include "kelvo/whatsapp/bridge_client.h"
#include "support/child_process.h"
#include "support/fake_http_server.h"
#include "support/fake_service_status.h"
#include "support/fake_model.h"
#include "support/file_bytes.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/terminal_session.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string BINARY = KELVO_BINARY;

// A home whose settings point the service at a fake model and a free port.
struct Home {
  explicit Home(const std::string& model_url) {
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    fs::create_directories(tmp);
    const Json settings = {{"MASTER_NUMBER", "+44 7700 900123"},
                           {"GROQ_API_KEYS", {"gsk_test_0123456789abcdef"}},
                           {"GROQ_BASE_URL", model_url},
                           {"SERVER_PORT", port}};
    testing::write_bytes(home / "config.json", settings.dump());
    fs::permissions(home / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::map<std::string, std::string> env() const { return {{"KELVO_HOME", home.string()}, {"TMPDIR", tmp.string()}}; }
  std::string env_words() const { return "env KELVO_HOME='" + home.string() + "' TMPDIR='" + tmp.string() + "'"; }

  const testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path tmp = dir.path() / "tmp";
  const int port = testing::unused_loopback_port();
};

TEST(ChatOnBridgePort, OneExchangeThroughAPipe) {
  testing::FakeHttpServer model;
  const Json router = {
      {"thought", "a greeting"}, {"module", nullptr}, {"response", "Hello from the fake model, Boss."}};
  model.reply("POST", "/openai/v1/chat/completions", 200, testing::chat_completion(router.dump()));
  const Home home(model.base_url() + "/openai/v1");
  const testing::ChildProcess serve(BINARY, {"serve"}, home.env(), home.dir.path());
  ASSERT_TRUE(serve.wait_for_err("Listening on http://127.0.0.1:" + std::to_string(home.port))) << serve.err();

  const auto chat =
      testing::run_command("printf 'hello there\\n' | " + home.env_words() + " timeout 60 " + BINARY + " chat");

  EXPECT_EQ(chat.exit_code, 0) << chat.err;
  EXPECT_THAT(chat.out, HasSubstr("\n» Hello from the fake model, Boss.\n")) << chat.out;
  EXPECT_THAT(chat.out, HasSubstr("\n… typing\n"));
  EXPECT_EQ(chat.err, "");
  const auto asked = model.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0].body, HasSubstr("hello there"));
  EXPECT_THAT(serve.err(), HasSubstr("Message delivered to 447700900123@s.whatsapp.net via Go bridge"));
}

// What the service's run would send, posted to the chat as a bridge client
// of another make would, on TCP.
void reply_to_owner(const std::string& text) {
  core::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(whatsapp::BRIDGE_PORT) + "/send";
  request.body = Json{{"to", "447700900123@s.whatsapp.net"}, {"text", text}}.dump();
  const auto result = core::http::HttpClient().post(request);
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_EQ(result->status, 200);
}

// At a terminal: a reply that arrives while a line is being typed is drawn
// on a line of its own, the prompt and the line as typed so far below it;
// control characters typed go nowhere; Ctrl-D ends the session once the
// service says its runs are over.
TEST(ChatTerminalOnBridgePort, AReplyIsDrawnAboveTheLineBeingTyped) {
  testing::FakeHttpServer service;
  service.reply("POST", "/whatsapp/incoming/text", 200, R"({"status": "received"})");
  testing::answer_service_status(service, "447700900123", "/h");
  const Home home("http://127.0.0.1:1");
  ASSERT_TRUE(core::local::prepare_run_folder(home.home).ok());
  service.serve_on_socket(core::local::service_socket(home.home));  // where the chat finds kelvo serve
  auto posted = [&service] {
    std::vector<std::string> messages;
    for (const auto& request : service.requests()) {
      if (request.method == "POST") messages.push_back(Json::parse(request.body)["message"]);
    }
    return messages;
  };

  const auto result = testing::run_in_terminal(
      "exec " + home.env_words() + " " + BINARY + " chat",
      {{"> ", "I am typing somethi"},
       {"I am typing somethi", "", [] { reply_to_owner("Reminder: look up"); }},
       {"» Reminder: look up", "ng\x16\x07\n"},  // Ctrl-V Ctrl-G puts a bell into the line
       {"something",
        "",
        [&] {
          ASSERT_TRUE(service.wait_for(std::string(routes::TEXT_WEBHOOK), 1));
          reply_to_owner("Noted, Boss.");
        }},
       {"» Noted, Boss.\r\n> ", "\x04"}});  // once the prompt is back: the editor reads Ctrl-D

  EXPECT_EQ(result.exit_code, 0) << result.screen;
  EXPECT_THAT(result.screen, HasSubstr("» Reminder: look up\r\n> I am typing somethi")) << result.screen;
  EXPECT_EQ(result.screen.find("somethi»"), std::string::npos) << result.screen;
  EXPECT_THAT(posted(), ::testing::ElementsAre("I am typing something"));
  EXPECT_TRUE(result.echo_on) << "the terminal was left in the editor's mode";
}

// Refusals that come before the bridge port is taken: one line, exit 2.
TEST(ChatCommand, BadSettingsOrNoSenderIsOneLine) {
  const Home home("http://127.0.0.1:1");
  testing::write_bytes(home.home / "config.json", "{\"SERVER_PORT\": \"eighty\"}");
  const auto broken = testing::run_command(home.env_words() + " " + BINARY + " chat");
  EXPECT_EQ(broken.exit_code, 2);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "kelvo chat: " + (home.home / "config.json").string() +
                            ": setting SERVER_PORT must be an integer from 1 to 65535, got a text\n");

  testing::write_bytes(home.home / "config.json", "{}");
  const auto no_sender = testing::run_command(home.env_words() + " " + BINARY + " chat");
  EXPECT_EQ(no_sender.exit_code, 2);
  EXPECT_EQ(no_sender.out, "");
  EXPECT_THAT(no_sender.err, ::testing::StartsWith("kelvo chat: no owner number is set"));
  EXPECT_EQ(std::count(no_sender.err.begin(), no_sender.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace kelvo
