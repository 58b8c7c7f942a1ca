// Neither the access token nor the app secret appears in anything the
// Cloud API mode writes or answers, even when the provider quotes them
// back: one row for every way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "bridge/cloud/cloud_fixtures.h"
#include "kelvo/bridge/cloud/cloud_bridge.h"
#include "kelvo/bridge/cloud/cloud_commands.h"
#include "kelvo/bridge/cloud/setup_cloud.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/local/local_token.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kelvo::bridge::cloud {
namespace {

namespace fs = std::filesystem;
namespace f = fixtures;
namespace http = core::http;
using ::testing::HasSubstr;
using ::testing::Not;

class SecretsInOutput : public ::testing::Test {
 protected:
  SecretsInOutput() {
    // A provider that quotes back what it was given, the token included.
    graph.on("POST", f::FakeGraph::messages_path(), echo);
    // Fetching the voice note is refused in the same way as sending, so the error path that runs
    // after Meta has its answer is covered as well.
    graph.on("GET", "/v23.0/media-1", echo);
    kelvo.reply("POST", "/whatsapp/incoming/audio", 200, "{}");
    kelvo.serve_on_socket(home.path() / "kelvo.sock");
    settings.KELVO_HOME = home.path();
    settings.MASTER_NUMBER = f::MASTER_NUMBER;
  }

  // The variables are copied into the returned function, so it may outlive the call. A KELVO_HOME
  // given by the caller is kept, since emplace does not replace an existing key; otherwise it is
  // the temporary home, and the real environment is never consulted.
  core::config::Environment env(std::map<std::string, std::string> variables = {}) const {
    variables.emplace("KELVO_HOME", home.path().string());
    return [variables](const std::string& name) -> std::optional<std::string> {
      const auto found = variables.find(name);
      return found == variables.end() ? std::nullopt : std::optional(found->second);
    };
  }
  // The prompts are written to out and so are searched for secrets along with the rest. The input
  // stream is held by reference and must live as long as the console; at its end the answer is
  // nullopt, not an empty line.
  onboarding::Console console(std::istream& in, bool interactive) {
    return onboarding::Console{[&](const std::string& prompt, bool) -> std::optional<std::string> {
                                 out << prompt;
                                 std::string line;
                                 if (!std::getline(in, line)) return std::nullopt;
                                 return line;
                               },
                               out, err, interactive};
  }
  // Joins the content of the regular files below bridge. The settings file is passed over because
  // it is the one place where the secrets have to be stored.
  std::string everything_written_beside_the_settings() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(home.path() / "bridge")) {
      if (entry.is_regular_file() && entry.path() != cloud_settings_file(home.path())) all += testing::read_bytes(entry.path());
    }
    return all;
  }

  // Quotes the Authorization header as it was received and adds the app secret, as the worst case
  // of an error message. Whatever the bridge passes on from this answer has to be masked first.
  static void echo(const httplib::Request& request, httplib::Response& response) {
    response.status = 400;
    response.set_content(Json{{"error", {{"message", "Malformed access token " + request.get_header_value("Authorization") +
                                                         " (app secret " + f::APP_SECRET + ")"}}}}
                             .dump(),
                         "application/json");
  }

  testing::TempDir home;
  testing::FakeHttpServer graph;
  testing::FakeHttpServer kelvo;
  core::config::Settings settings;
  std::ostringstream out;
  std::ostringstream err;
  http::HttpClient client;
};

TEST_F(SecretsInOutput, NoWayOutShowsTheAccessTokenOrTheAppSecret) {
  const testing::LogCapture log;  // the lines as the code words them, before any sink masks them
  const SetupCloudAnswers flags{.phone_number_id = f::PHONE_NUMBER_ID, .access_token = f::ACCESS_TOKEN,
                                .app_secret = f::APP_SECRET, .verify_token = f::VERIFY_TOKEN,
                                .graph_base_url = graph.base_url()};
  struct Row {
    const char* way_out;
    std::function<std::string()> output;
  };
  // The order of the rows is part of the test: the first stores the settings that the questions,
  // the status and the bridge then read, and the bridge has to run before the files of its state
  // are examined. Logging out comes last.
  const Row rows[] = {
      {"setup-cloud with flags", [&] {
         std::istringstream none;
         EXPECT_EQ(run_setup_cloud(flags, env(), console(none, false)), 0);
         return out.str() + err.str();
       }},
      {"setup-cloud's questions over the stored values", [&] {
         // Pressing Enter at each question keeps the stored value, so the secrets are offered here
         // as defaults, which is where a prompt could show them.
         std::istringstream enter("\n\n\n\n\n\n\n\n");
         EXPECT_EQ(run_setup_cloud({}, env(), console(enter, true)), 0);
         return out.str() + err.str();
       }},
      {"kelvo bridge status", [&] {
         EXPECT_EQ(show_cloud_status(settings, env(), 4242, {}, out, err), 0);
         return out.str() + err.str();
       }},
      {"kelvo bridge run refusing a token from the environment",
       [&] {
         // The blank between the two secrets makes the token invalid, so reading the settings
         // fails and the command returns without serving. The message about the bad value must
         // contain neither part of it.
         run_cloud_bridge(settings, env({{"WHATSAPP_ACCESS_TOKEN", std::string(f::ACCESS_TOKEN) + " " + f::APP_SECRET}}), err);
         return err.str();
       }},
      {"the answers of both sides and the log while the provider quotes the token back", [&] {
         CloudBridge bridge(settings, read_cloud_settings(home.path(), env()), home.path() / "kelvo.sock",
                            core::time::system_clock());
         // Port 0 lets the system choose free ports for both sides; the real ones are read from
         // ports() afterwards.
         EXPECT_TRUE(bridge.start({0, 0}).ok());
         const std::string token = "Authorization: Bearer " + core::local::read_local_token(home.path()).value();
         const std::string body = f::messages_event(Json::array({f::audio_message("wamid.A1", "media-1")})).dump();
         std::string answers;
         for (const auto& [port, path, text] : std::vector<std::tuple<int, std::string, std::string>>{
                  {bridge.ports().meta_side, "/webhook", body},
                  {bridge.ports().kelvo_side, "/presence", R"({"to": "15550001111@s.whatsapp.net", "state": "composing"})"},
                  {bridge.ports().kelvo_side, "/send", R"({"to": "15550001111@s.whatsapp.net", "text": "hi"})"}}) {
           // The three posts carry the same two headers. The signature covers the webhook body and
           // is meant for Meta's side, the local token for Kelvo's side.
           const auto answer = f::post(client, port, path, text,
                                       {std::string("X-Hub-Signature-256: ") + signature_for(f::APP_SECRET, body), token});
           // A post that fails outright adds its error message, so this text is searched too.
           answers += answer.ok() ? answer->body : answer.status().message();
         }
         // The voice note's fetch fails (the provider refuses it) and is set aside with an ERROR.
         EXPECT_TRUE(graph.wait_for("/v23.0/media-1", 1));
         bridge.stop();
         // Proves that the provider's quotation did reach an answer, with the token cut down to an
         // ellipsis. Without this the row would also pass if the answer never carried the
         // provider's words.
         EXPECT_THAT(answers, HasSubstr("Malformed access token Bearer …"));
         std::string lines;
         for (const auto& record : log.records()) lines += record.message + "\n";
         EXPECT_THAT(lines, HasSubstr("Voice note wamid.A1 from 15550001111 cannot be fetched from WhatsApp (HTTP 400"));
         return answers + lines;
       }},
      {"the files of the bridge's state", [&] { return everything_written_beside_the_settings(); }},
      {"kelvo bridge logout", [&] {
         EXPECT_EQ(cloud_logout(settings, env(), out, err), 0);
         return out.str() + err.str();
       }},
  };
  for (const auto& row : rows) {
    // Rows return the whole of both streams, so these are emptied first; otherwise a finding would
    // be blamed on a later row as well.
    out.str("");
    err.str("");
    const std::string output = row.output();
    // An empty output contains no secret either. This keeps a row that printed nothing from
    // passing unnoticed.
    EXPECT_FALSE(output.empty()) << row.way_out;
    EXPECT_THAT(output, Not(HasSubstr(f::ACCESS_TOKEN))) << row.way_out;
    EXPECT_THAT(output, Not(HasSubstr(f::APP_SECRET))) << row.way_out;
  }
}

}  // namespace
}  // namespace kelvo::bridge::cloud
