// The Cloud API mode through the built binary: `kelvo bridge setup-cloud`,
// status, link and logout on a home in this mode, and end to end with the
// real `kelvo serve` (which supervises the bridge), a fake model and a fake
// Graph API: a signed text in, typing and the reply out (a long one in
// parts), for owners whose WhatsApp id is not their number as written too;
// the bridge program alone carrying media to a fake Kelvo. The suite named
// *OnBridgePort serves the bridge's constant port: ctest runs it alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "bridge/cloud/cloud_fixtures.h"
#include "e2e/serve_fixture.h"
#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/core/text/hex.h"
#include "support/file_bytes.h"
#include "support/raw_http.h"

#include <optional>
#include <sstream>

namespace kelvo::e2e {
namespace {

namespace f = bridge::cloud::fixtures;
using ::testing::HasSubstr;
using ::testing::Not;

class CloudHome : public ::testing::Test {
 protected:
  std::map<std::string, std::string> environment() const {
    return {{"KELVO_HOME", (home.path() / "data").string()},
            {"MASTER_NUMBER", master_number},
            {"GROQ_API_KEYS", "gsk_e2e_test_key_000001"},
            {"GROQ_BASE_URL", model.base_url() + "/v1"},
            {"SERVER_PORT", std::to_string(service_port)},
            {"WHATSAPP_GRAPH_BASE_URL", graph.base_url()},
            {"WHATSAPP_WEBHOOK_PORT", std::to_string(webhook_port)},
            {"LOG_LEVEL", "DEBUG"},
            {"TIMEZONE", "UTC"}};
  }
  std::unique_ptr<testing::ChildProcess> start(const std::vector<std::string>& arguments) {
    const fs::path logs = home.path() / ("logs" + std::to_string(++children));
    fs::create_directories(logs);
    return std::make_unique<testing::ChildProcess>(BINARY, arguments, environment(), logs);
  }
  // Runs a command to its end: its exit status, and its output in `said`.
  int run(const std::vector<std::string>& arguments) {
    auto child = start(arguments);
    const auto status = child->wait(30s);
    said = child->out() + child->err();
    return status.value_or(-2);
  }
  int set_up() {
    return run({"bridge", "setup-cloud", "--phone-number-id", f::PHONE_NUMBER_ID, "--access-token", f::ACCESS_TOKEN,
                "--app-secret", f::APP_SECRET, "--verify-token", f::VERIFY_TOKEN});
  }

  std::string master_number = f::MASTER_NUMBER;
  testing::TempDir home;
  testing::FakeHttpServer model;
  f::FakeGraph graph;
  int service_port = testing::unused_loopback_port();
  int webhook_port = testing::unused_loopback_port();
  int children = 0;
  std::string said;
};

using CloudCommands = CloudHome;

TEST_F(CloudCommands, SetUpStatusLinkAndLogoutActOnTheCloudMode) {
  ASSERT_EQ(set_up(), 0) << said;
  EXPECT_THAT(said, HasSubstr("WhatsApp Cloud API settings written to " +
                              (home.path() / "data" / "bridge" / "cloud" / "settings.json").string()));
  EXPECT_EQ(testing::mode_of(home.path() / "data" / "bridge" / "cloud" / "settings.json"), 0600u);

  ASSERT_EQ(run({"bridge", "status"}), 0) << said;
  EXPECT_THAT(said, HasSubstr("Mode: WhatsApp Cloud API, phone number id 106540352242922"));
  EXPECT_THAT(said, HasSubstr("Webhook: Meta posts to http://127.0.0.1:" + std::to_string(webhook_port) + "/webhook"));
  EXPECT_THAT(said, HasSubstr("Running: no"));

  EXPECT_EQ(run({"bridge", "link"}), 1);
  EXPECT_THAT(said, HasSubstr("this home uses the WhatsApp Cloud API"));

  ASSERT_EQ(run({"bridge", "logout"}), 0) << said;
  EXPECT_THAT(said, HasSubstr("The WhatsApp Cloud API settings of this home are removed (phone number id 106540352242922)"));
  EXPECT_FALSE(fs::exists(home.path() / "data" / "bridge" / "cloud"));
  for (const std::string secret : {f::ACCESS_TOKEN, f::APP_SECRET}) EXPECT_THAT(said, Not(HasSubstr(secret)));
}

TEST_F(CloudCommands, HelpAndBadFlags) {
  ASSERT_EQ(run({"bridge", "setup-cloud", "--help"}), 0);
  EXPECT_THAT(said, HasSubstr("--template-name"));
  EXPECT_EQ(run({"bridge", "setup-cloud", "--webhook-port", "0"}), 2);
  EXPECT_EQ(run({"bridge", "setup-cloud", "--phone-number-id", "12ab"}), 2);
  EXPECT_THAT(said, HasSubstr("--phone-number-id must be the digits of the phone number id"));
}

TEST_F(CloudCommands, ServeLeavesABridgeWhoseSettingsCannotBeUsedStopped) {
  ASSERT_EQ(set_up(), 0) << said;
  bridge::cloud::write_cloud_settings(home.path() / "data", Json{{"WHATSAPP_PHONE_NUMBER_ID", f::PHONE_NUMBER_ID}});
  auto service = start({"serve"});
  ASSERT_TRUE(service->wait_for_err("The WhatsApp Cloud API settings cannot be used")) << service->err();
  EXPECT_THAT(service->err(), HasSubstr("Bridge: kelvo bridge run: the WhatsApp Cloud API settings lack WHATSAPP_ACCESS_TOKEN"));
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(15s), 0) << service->err();
  const std::string err = service->err();
  std::size_t starts = 0;
  for (std::size_t at = 0; (at = err.find("Started the WhatsApp bridge", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 1u);
}

class CloudServeOnBridgePort : public CloudHome {
 protected:
  CloudServeOnBridgePort() {
    model.on("POST", "/v1/chat/completions", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(testing::chat_completion(model_answer(asked_in(request.body))), "application/json");
    });
  }
  Result<http::Response> webhook(const std::string& body, const std::string& signature) const {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(webhook_port) + "/webhook";
    request.body = body;
    request.headers = {"X-Hub-Signature-256: " + signature};
    request.timeout = 10s;
    return client.post(request);
  }
  http::HttpClient client;
};

TEST_F(CloudServeOnBridgePort, ASignedTextInTypingAndTheReplyOutThroughTheGraphApi) {
  ASSERT_EQ(set_up(), 0) << said;
  auto service = start({"serve"});
  ASSERT_TRUE(service->wait_for_err("Bridge: Bridge (WhatsApp Cloud API, phone number id 106540352242922) listening"))
      << service->err();

  const std::string forged = f::messages_event(Json::array({f::text_message("wamid.F1", "forged")})).dump();
  const auto refused = webhook(forged, "sha256=" + std::string(64, 'a'));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);

  const std::string body = f::messages_event(Json::array({f::text_message("wamid.E2E1", "hello there")})).dump();
  const auto answered = webhook(body, bridge::cloud::signature_for(f::APP_SECRET, body));
  ASSERT_TRUE(answered.ok()) << answered.status().message();
  EXPECT_EQ(answered->status, 200);
  ASSERT_TRUE(graph.server.wait_until([](const auto& requests) {
    return std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.body.find("Echo:") != std::string::npos; });
  })) << service->err();
  const auto posted = graph.posted();
  ASSERT_EQ(posted.size(), 2u) << service->err();
  EXPECT_EQ(posted[0], Json::parse(R"({"messaging_product": "whatsapp", "status": "read", "message_id": "wamid.E2E1",
                                       "typing_indicator": {"type": "text"}})"));
  EXPECT_EQ(posted[1], Json::parse(R"({"messaging_product": "whatsapp", "to": "15550001111", "type": "text",
                                       "text": {"body": "Echo: hello there"}})"));
  for (const auto& request : graph.server.requests()) {
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + f::ACCESS_TOKEN);
  }
  // The model was asked once: the forged post reached nobody.
  EXPECT_EQ(model.requests().size(), 1u);

  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(20s), 0) << service->err();
  const std::string err = service->err();
  EXPECT_LT(err.find("Received SIGTERM; stopping"), err.find("Bridge: Bridge stopped"));
  for (const std::string secret : {f::ACCESS_TOKEN, f::APP_SECRET}) EXPECT_THAT(err, Not(HasSubstr(secret)));
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("| Bridge: ") != std::string::npos) {
      EXPECT_THAT(line, Not(HasSubstr("hello there")));  // the bridge logs no message's text
    }
  }
}

// Kelvo's answer is longer than the Cloud API takes: the bridge sends it in
// parts, in order, cut at the paragraph.
TEST_F(CloudServeOnBridgePort, ALongReplyArrivesInPartsInOrder) {
  ASSERT_EQ(set_up(), 0) << said;
  auto service = start({"serve"});
  ASSERT_TRUE(service->wait_for_err("Bridge: Bridge (WhatsApp Cloud API")) << service->err();
  std::string first, second;
  for (int i = 0; i < 3000; ++i) first += "ж";
  for (int i = 0; i < 1500; ++i) second += "ы";
  const std::string body = f::messages_event(Json::array({f::text_message("wamid.LONG1", first + "\n\n" + second)})).dump();
  const auto answered = webhook(body, bridge::cloud::signature_for(f::APP_SECRET, body));
  ASSERT_TRUE(answered.ok()) << answered.status().message();
  EXPECT_EQ(answered->status, 200);
  ASSERT_TRUE(graph.server.wait_until([](const auto& requests) { return requests.size() >= 3; })) << service->err();
  ASSERT_TRUE(service->wait_for_err("(part 2 of 2)")) << service->err();
  const auto posted = graph.posted();
  ASSERT_EQ(posted.size(), 3u) << service->err();
  EXPECT_EQ(posted[0]["message_id"], "wamid.LONG1");
  EXPECT_EQ(posted[1]["text"]["body"], "Echo: " + first);
  EXPECT_EQ(posted[2]["text"]["body"], second);
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(20s), 0) << service->err();
}

// The bridge as its own program, before Kelvo's routes for media exist: a
// fake Kelvo on the home's socket gets the owner's picture and PDF with
// their bytes, and a .docx without them, each with its headers; a sticker
// reaches no one.
TEST_F(CloudServeOnBridgePort, TheBridgeRunCarriesPicturesAndDocumentsToKelvosSocket) {
  ASSERT_EQ(set_up(), 0) << said;
  auto bridge_run = start({"bridge", "run"});
  ASSERT_TRUE(bridge_run->wait_for_err("Bridge (WhatsApp Cloud API")) << bridge_run->err();
  testing::FakeHttpServer kelvo;
  for (const std::string path : {"/whatsapp/incoming/text", "/whatsapp/incoming/image", "/whatsapp/incoming/document"}) {
    kelvo.reply("POST", path, 200, R"({"status": "received"})");
  }
  kelvo.serve_on_socket(home.path() / "data" / "run" / "kelvo.sock");
  const std::string photo = "\x89PNG\r\n\x1A\n a screenshot", pdf = "%PDF-1.7 the lease";
  const auto digest_of = [](const std::string& bytes) {
    const auto digest = bridge::cloud::sha256(bytes);
    return core::text::to_hex(digest->data(), digest->size());
  };
  graph.serve_medium("801", photo, "image/png", photo.size());
  graph.serve_medium("802", pdf, "application/pdf", pdf.size());
  const std::string body =
      f::messages_event(Json::array({f::image_message("wamid.M1", "801", "image/png", digest_of(photo), "my flight"),
                                     f::sticker_message("wamid.M2", "803"),
                                     f::document_message("wamid.M3", "802", "application/pdf", "Lease.pdf", digest_of(pdf)),
                                     f::document_message("wamid.M4", "804", "application/msword", "Notes.doc", "")}))
          .dump();
  const auto answered = webhook(body, bridge::cloud::signature_for(f::APP_SECRET, body));
  ASSERT_TRUE(answered.ok()) << answered.status().message();
  EXPECT_EQ(answered->status, 200);
  ASSERT_TRUE(kelvo.wait_for("/whatsapp/incoming/document", 2)) << bridge_run->err();
  const auto requests = kelvo.requests();
  ASSERT_EQ(requests.size(), 3u) << bridge_run->err();
  EXPECT_EQ(requests[0].path, "/whatsapp/incoming/image");
  EXPECT_EQ(requests[0].body, photo);
  EXPECT_EQ(requests[0].header("X-Caption"), "my flight");
  EXPECT_EQ(requests[0].header("Content-Type"), "image/png");
  EXPECT_EQ(requests[1].body, pdf);
  EXPECT_EQ(requests[1].header("X-File-Name"), "Lease.pdf");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/msword");
  EXPECT_EQ(requests[2].header("X-Message-Id"), "wamid.M4");
  for (const auto& request : requests) EXPECT_EQ(request.header("X-Sender"), f::OWNER);
  const auto fetched = graph.fetched();
  EXPECT_EQ(fetched, (std::vector<std::string>{"/v23.0/801", "/download/801", "/v23.0/802", "/download/802"}));
  EXPECT_THAT(bridge_run->err(), HasSubstr("Not forwarded to Kelvo: a sticker (message wamid.M2"));
  bridge_run->signal(SIGTERM);
  ASSERT_EQ(bridge_run->wait(20s), 0) << bridge_run->err();
  EXPECT_THAT(bridge_run->err(), Not(HasSubstr("my flight")));
  EXPECT_THAT(bridge_run->err(), Not(HasSubstr("Lease")));
}

// While kelvo serve restarts, a process that took SERVER_PORT and answers
// as Kelvo gets none of the owner's messages: the bridge posts on the home's
// socket alone, keeps the message while no service answers there (also
// while the squatter keeps kelvo serve from starting), and delivers it once
// the service is back. While the bridge restarts, a process that took its
// port 45051 gets none of the service's replies, which go to the bridge's
// socket alone.
TEST_F(CloudServeOnBridgePort, SquattersOnThePortsGetNothingAndTheMessageWaitsForTheService) {
  ASSERT_EQ(set_up(), 0) << said;
  auto bridge_run = start({"bridge", "run"});
  ASSERT_TRUE(bridge_run->wait_for_err("Bridge (WhatsApp Cloud API")) << bridge_run->err();
  auto signed_text = [this](const std::string& id, const std::string& text) {
    const std::string body = f::messages_event(Json::array({f::text_message(id, text)})).dump();
    const auto answer = webhook(body, bridge::cloud::signature_for(f::APP_SECRET, body));
    return answer.ok() ? answer->status : 0;
  };
  const auto replied = [this](const std::string& text) {
    return graph.server.wait_until([&text](const auto& requests) {
      return std::any_of(requests.begin(), requests.end(),
                         [&text](const auto& r) { return r.body.find(text) != std::string::npos; });
    });
  };

  std::optional<testing::FakeHttpServer> squatter;
  squatter.emplace(service_port);
  for (const std::string path : {"/whatsapp/incoming/text", "/whatsapp/incoming/audio"}) {
    squatter->reply("POST", path, 200, R"({"status": "received"})");
  }
  ASSERT_EQ(signed_text("wamid.SQ1", "my bank PIN is 4321"), 200);
  ASSERT_TRUE(bridge_run->wait_for_err("Kelvo cannot take message wamid.SQ1 yet")) << bridge_run->err();
  auto refused = start({"serve", "--no-bridge"});
  ASSERT_EQ(refused->wait(20s), 1) << "the port is taken: " << refused->err();
  EXPECT_TRUE(squatter->requests().empty()) << "the squatter got nothing";
  squatter.reset();

  auto service = start({"serve", "--no-bridge"});
  ASSERT_TRUE(service->wait_for_err("Listening on http://")) << service->err();
  ASSERT_TRUE(replied("Echo: my bank PIN is 4321")) << bridge_run->err() << service->err();
  ASSERT_EQ(model.requests().size(), 1u) << "taken once";

  // The bridge restarts; meanwhile another process holds its port.
  bridge_run->signal(SIGTERM);
  ASSERT_EQ(bridge_run->wait(20s), 0) << bridge_run->err();
  testing::FakeHttpServer bridge_squatter(whatsapp::BRIDGE_PORT);
  bridge_squatter.reply("POST", "/send", 200, R"({"status": "sent"})");
  bridge_squatter.reply("POST", "/presence", 200, R"({"status": "composing"})");
  http::Request direct;  // a message as the bridge posts it, on the service's socket
  direct.url = "http://localhost/whatsapp/incoming/text";
  direct.unix_socket = (home.path() / "data" / "run" / "kelvo.sock").string();
  direct.body = R"({"sender": "15550001111", "message": "while the bridge restarts", "id": "wamid.SQ2"})";
  const auto taken = client.post(direct);
  ASSERT_TRUE(taken.ok()) << taken.status().message();
  EXPECT_EQ(taken->body, R"({"status":"received"})");
  ASSERT_TRUE(service->wait_for_err("Error calling Go bridge: ")) << service->err();
  EXPECT_TRUE(bridge_squatter.requests().empty()) << "the squatter on the bridge's port got nothing";
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(20s), 0) << service->err();
}

TEST_F(CloudServeOnBridgePort, OwnersWhoseWhatsAppIdIsAnotherFormAreAnsweredThere) {
  struct Case {
    const char* master_number;
    const char* from;  // the id Meta gives the owner
  };
  const Case cases[] = {
      {"+55 11 98765 4321", "551187654321"},   // Brazil: an id from before the ninth digit
      {"+52 55 1234 5678", "5215512345678"},   // Mexico: the mobile 1
  };
  ASSERT_EQ(set_up(), 0) << said;
  int n = 0;
  for (const auto& c : cases) {
    master_number = c.master_number;
    const std::size_t before = graph.posted().size();
    auto service = start({"serve"});
    ASSERT_TRUE(service->wait_for_err("Bridge: Bridge (WhatsApp Cloud API")) << service->err();
    const std::string id = "wamid.OWNER" + std::to_string(++n);
    const std::string text = "hello from " + std::string(c.from);
    const std::string body = f::messages_event(Json::array({f::text_message(id, text, std::nullopt, c.from)})).dump();
    const auto answered = webhook(body, bridge::cloud::signature_for(f::APP_SECRET, body));
    ASSERT_TRUE(answered.ok()) << answered.status().message();
    EXPECT_EQ(answered->status, 200);
    ASSERT_TRUE(graph.server.wait_until([&](const auto& requests) {
      return std::any_of(requests.begin(), requests.end(),
                         [&](const auto& r) { return r.body.find("Echo: " + text) != std::string::npos; });
    })) << service->err();
    auto posted = graph.posted();
    posted.erase(posted.begin(), posted.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(posted.size(), 2u) << service->err();
    EXPECT_EQ(posted[0]["message_id"], id) << c.from;
    EXPECT_EQ(posted[1], Json({{"messaging_product", "whatsapp"}, {"to", c.from}, {"type", "text"},
                               {"text", {{"body", "Echo: " + text}}}}))
        << c.from;
    EXPECT_THAT(service->err(), Not(HasSubstr("Unauthorized")));
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait(20s), 0) << service->err();
  }
}

// Posts from anyone with a forged signature, each declaring 4 MiB and
// sending 1 MiB, then stalling: Meta's side holds 32 MiB of unverified
// bodies at most, so about half of them are cut (closed without an answer,
// or refused as busy when their own bytes did not fit), and Meta's signed
// post is taken and answered as ever.
TEST_F(CloudServeOnBridgePort, ForgedLargePostsAreCutAndMetasSignedPostIsTaken) {
  testing::make_room_for_sockets();
  ASSERT_EQ(set_up(), 0) << said;
  auto service = start({"serve"});
  ASSERT_TRUE(service->wait_for_err("Bridge: Bridge (WhatsApp Cloud API, phone number id 106540352242922) listening"))
      << service->err();
  const std::string forged_head = "POST /webhook HTTP/1.1\r\nHost: kelvo.example.org\r\nX-Hub-Signature-256: sha256=" +
                                  std::string(64, 'a') + "\r\nContent-Length: 4194304\r\n\r\n";
  const std::string part(1u << 20, ' ');
  std::vector<std::unique_ptr<testing::RawConnection>> forged;
  for (int i = 0; i < 64; ++i) {
    forged.push_back(std::make_unique<testing::RawConnection>(webhook_port));
    forged.back()->send(forged_head);
    forged.back()->send(part);
  }
  const std::string body = f::messages_event(Json::array({f::text_message("wamid.FLOOD1", "through the flood")})).dump();
  const auto answered = webhook(body, bridge::cloud::signature_for(f::APP_SECRET, body));
  ASSERT_TRUE(answered.ok()) << answered.status().message();
  EXPECT_EQ(answered->status, 200);
  ASSERT_TRUE(graph.server.wait_until([](const auto& requests) {
    return std::any_of(requests.begin(), requests.end(),
                       [](const auto& r) { return r.body.find("Echo: through the flood") != std::string::npos; });
  })) << service->err();
  std::size_t cut = 0;
  for (auto& connection : forged) {
    std::string rest;
    if (connection->wait_closed(100ms, &rest)) {  // a cut one closed long before
      ++cut;
      EXPECT_THAT(rest, ::testing::AnyOf("", HasSubstr("HTTP/1.1 503 "))) << "cut, or refused as busy for its own bytes";
    }
  }
  EXPECT_GE(cut, 32u) << "64 MiB sent, 32 MiB held";
  EXPECT_EQ(model.requests().size(), 1u) << "nothing forged reached Kelvo";
  forged.clear();
  service->signal(SIGTERM);  // the bridge it supervises lets go of the bridge's port
  EXPECT_EQ(service->wait(20s), 0) << service->err();
}

}  // namespace
}  // namespace kelvo::e2e
