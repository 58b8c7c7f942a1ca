// What the owner sends beyond plain text, through the built `kelvo serve`:
// pictures described by a fake vision model on loopback (each request
// checked as the provider takes it), PDFs read by the real media reader,
// other documents answered by their type, quoted replies, edits before and
// after their run, and the model's Markdown reaching the bridge, and the
// memory, in WhatsApp's formatting. The owner is "Sam" in the identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <mutex>

#include "e2e/serve_fixture.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/llm/llm_gateway.h"
#include "kelvo/core/media/picture.h"
#include "kelvo/core/prompts/messages.h"
#include "kelvo/core/prompts/templates.h"
#include "kelvo/core/storage/database.h"
#include "kelvo/core/text/percent_encoding.h"
#include "kelvo/routes/webhook_routes.h"
#include "kelvo/service/inbox.h"
#include "support/encodings.h"
#include "support/test_media.h"

namespace kelvo::e2e {
namespace {

namespace prompts = core::prompts;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PictureKind;

constexpr const char* VISION_MODEL = "meta-llama/llama-4-scout-17b-16e-instruct";
constexpr const char* DESCRIPTION = "A concert poster on a brick wall.\nText in the picture: JAZZ NIGHT, Friday 21:00";

// One request to the vision model as it arrived, and what is wrong with it
// for the provider ("" when nothing is).
struct SeenPicture {
  std::string problem;
  std::string type;   // of the data URL
  std::string bytes;  // decoded
  std::string prompt;
  std::string authorization;
  std::size_t request_bytes = 0;
};

// The checks of the provider: one user message of a text part and an
// image_url part holding a base64 data URL of a JPEG, PNG or WebP whose bytes
// are of that type; only "model" and "messages"; at most 4 MB in all.
SeenPicture seen_in(const httplib::Request& request) {
  SeenPicture seen;
  seen.request_bytes = request.body.size();
  seen.authorization = request.get_header_value("Authorization");
  const auto wrong = [&](const char* why) {
    seen.problem = why;
    return seen;
  };
  if (seen.request_bytes > core::llm::VISION_REQUEST_LIMIT_BYTES) return wrong("over the 4 MB a request may hold");
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || body.size() != 2 || !body.contains("messages")) return wrong("not just model and messages");
  const Json& messages = body["messages"];
  if (!messages.is_array() || messages.size() != 1 || messages[0].size() != 2 || messages[0].value("role", "") != "user")
    return wrong("not one user message");
  const Json& parts = messages[0]["content"];
  if (!parts.is_array() || parts.size() != 2) return wrong("not two content parts");
  if (parts[0].size() != 2 || parts[0].value("type", "") != "text" || !parts[0]["text"].is_string())
    return wrong("the first part is no text part");
  seen.prompt = parts[0]["text"];
  if (parts[1].size() != 2 || parts[1].value("type", "") != "image_url" || !parts[1]["image_url"].is_object() ||
      parts[1]["image_url"].size() != 1 || !parts[1]["image_url"]["url"].is_string())
    return wrong("the second part is no image_url part");
  const std::string url = parts[1]["image_url"]["url"];
  const std::size_t comma = url.find(',');
  if (!url.starts_with("data:") || comma == std::string::npos || !url.substr(0, comma).ends_with(";base64"))
    return wrong("no base64 data URL");
  seen.type = url.substr(5, comma - 5 - 7);
  seen.bytes = testing::decode_base64(std::string_view(url).substr(comma + 1));
  if (seen.bytes.empty()) return wrong("the data URL's base64 does not decode");
  if (core::media::picture_type(seen.bytes) != seen.type) return wrong("the bytes are not of the URL's type");
  return seen;
}

class MediaOnBridgePort : public ServeOnBridgePort {
 protected:
  MediaOnBridgePort() {
    model.on("POST", "/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      if (Json::parse(request.body).value("model", "") == VISION_MODEL) return describe(request, response);
      const Asked asked = asked_in(request.body);
      {
        std::lock_guard lock(mutex);
        chats.push_back(Json::parse(request.body));
      }
      if (asked.last_user.rfind("slow", 0) == 0) slow_model.wait();
      response.set_content(testing::chat_completion(model_reply(asked)), "application/json");
    });
  }
  // The model's handler uses this class's members: it ends before they do.
  ~MediaOnBridgePort() override {
    vision_gate.open();
    slow_model.open();
    model.stop();
  }

  void describe(const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex);
      pictures.push_back(seen_in(request));
    }
    if (vision_hangs) vision_gate.wait();
    response.status = vision_status;
    response.set_content(vision_status == 200 ? testing::chat_completion(description)
                                              : R"({"error": {"message": "Internal error", "type": "server_error"}})",
                         "application/json");
  }

  // The service, with the identity's owner named Sam and the settings changed as given.
  std::unique_ptr<testing::ChildProcess> start_for_sam(const std::map<std::string, std::string>& changed = {}) {
    const fs::path data = home.path() / "data";
    EXPECT_TRUE(core::files::prepare_private_directory(data).ok());
    {
      core::storage::Database database(core::storage::database_file(data));
      core::identity::IdentityStore(database).update_identity(Json{{"owner", "Sam"}});
    }
    fs::create_directories(logs);
    auto environment_now = environment();
    for (const auto& [name, value] : changed) environment_now[name] = value;
    auto service = std::make_unique<testing::ChildProcess>(BINARY, std::vector<std::string>{"serve"}, environment_now, logs);
    EXPECT_TRUE(service->wait_for_err("Listening on http://127.0.0.1:" + std::to_string(port))) << service->err();
    return service;
  }

  // A media webhook's answer as {"http": status, ...body}.
  Json media(const std::string& path, const std::string& bytes, std::vector<std::string> headers,
             const std::string& content_type) const {
    headers.emplace_back("X-Sender: 123");
    const auto result = post(path, bytes, std::move(headers), content_type);
    if (!result.ok()) return Json{{"unreachable", result.status().message()}};
    Json answer = Json::parse(result->body);
    answer["http"] = result->status;
    return answer;
  }
  Json picture(const std::string& bytes, const std::string& caption = "", const std::string& type = "image/jpeg") const {
    std::vector<std::string> headers = {"X-Message-Id: P" + std::to_string(++posted)};
    if (!caption.empty()) headers.push_back("X-Caption: " + core::text::percent_encoded(caption));
    return media("/whatsapp/incoming/image", bytes, headers, type);
  }
  Json document(const std::string& bytes, const std::string& file_name, const std::string& type,
                const std::string& caption = "") const {
    std::vector<std::string> headers = {"X-Message-Id: D" + std::to_string(++posted),
                                        "X-File-Name: " + core::text::percent_encoded(file_name)};
    if (!caption.empty()) headers.push_back("X-Caption: " + core::text::percent_encoded(caption));
    return media("/whatsapp/incoming/document", bytes, headers, type);
  }

  std::vector<SeenPicture> seen_pictures() {
    std::lock_guard lock(mutex);
    return pictures;
  }
  std::vector<Json> chat_requests() {
    std::lock_guard lock(mutex);
    return chats;
  }
  // The last reply the fake bridge was sent, once there are `count`.
  std::string reply(std::size_t count) const {
    if (!sent(count)) return "<no reply " + std::to_string(count) + ">";
    return sent_texts().at(count - 1);
  }
  static std::string sams(const std::string& reply, std::vector<std::pair<std::string, std::string>> values) {
    values.emplace_back("owner", "Sam");
    return prompts::fill_placeholders(reply, values);
  }

  mutable int posted = 0;
  std::mutex mutex;
  std::vector<SeenPicture> pictures;
  std::vector<Json> chats;  // the requests of the chat model (the runs)
  int vision_status = 200;
  std::string description = DESCRIPTION;  // what the vision model answers
  bool vision_hangs = false;
  testing::Gate vision_gate;
};

// A picture is described by one request as the provider takes it, and its
// frame, the caption in it, is what the run is about; the type is the
// bytes' own whatever the header says; one too large for the request is
// shrunk to a JPEG that fits; a description beyond its bound is cut. The log holds no caption and no more of the
// description than its first 40 characters.
TEST_F(MediaOnBridgePort, APictureIsDescribedAndItsFrameRunsWithTheCaption) {
  const std::string png = testing::make_picture(PictureKind::Png, 64, 48, true);
  const std::string webp = testing::make_picture(PictureKind::Webp, 40, 30, true);
  // Grey noise barely compresses: some 4.6 MB, within the 5 MiB posted, too large for a 4 MB request.
  const std::string large = testing::make_picture(PictureKind::Png, 1800, 1800, true);
  ASSERT_GT(large.size(), core::llm::VISION_REQUEST_LIMIT_BYTES);
  ASSERT_LE(large.size(), core::media::MAX_PICTURE_BYTES);
  const struct {
    const char* name;
    const std::string& bytes;
    std::string declared;
    std::string caption;
    std::string sent_as;
    bool shrunk;
  } cases[] = {
      {"a PNG with a caption", png, "image/png", "Remind me of this on Friday, café at 20:30 {owner}", "image/png", false},
      {"a WebP sent as a JPEG", webp, "image/jpeg", "", "image/webp", false},
      {"a PNG too large for the request", large, "image/png", "", "image/jpeg", true},
  };
  auto service = start_for_sam();
  std::size_t replies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picture(c.bytes, c.caption, c.declared).dump(), R"({"status":"received","http":200})");
    EXPECT_EQ(reply(++replies), "Echo: " + prompts::picture_frame(DESCRIPTION, c.caption));
    const SeenPicture seen = seen_pictures().back();
    EXPECT_EQ(seen.problem, "");
    EXPECT_EQ(seen.type, c.sent_as);
    EXPECT_EQ(seen.authorization, "Bearer gsk_e2e_test_key_000001");
    EXPECT_EQ(seen.prompt, std::string(prompts::PICTURE_DESCRIPTION_PROMPT));
    if (c.shrunk) {
      EXPECT_LE(seen.request_bytes, core::llm::VISION_REQUEST_LIMIT_BYTES);
    } else {
      EXPECT_EQ(seen.bytes, c.bytes) << "sent as it came";
    }
  }
  EXPECT_EQ(chat_requests().back()["messages"].back()["content"], prompts::picture_frame(DESCRIPTION, ""))
      << "the run's history ends with the frame";
  description = std::string(routes::MAX_DESCRIPTION_CODE_POINTS, 'd') + " and on and on";
  EXPECT_EQ(picture(png).dump(), R"({"status":"received","http":200})");
  EXPECT_EQ(reply(++replies),
            "Echo: " + prompts::picture_frame(std::string(routes::MAX_DESCRIPTION_CODE_POINTS, 'd'), ""))
      << "a description is cut at its bound";
  const std::string log = service->err();
  EXPECT_THAT(log, HasSubstr("Describing picture from 123 using Groq vision (image/png, 64x48)..."));
  EXPECT_THAT(log, HasSubstr("Describing picture from 123 using Groq vision (image/jpeg, "));
  EXPECT_THAT(log, HasSubstr(", shrunk to fit)..."));
  EXPECT_THAT(log, HasSubstr("Successfully described: 'A concert poster on a brick wall.\\nText i...'"));
  EXPECT_THAT(log, Not(HasSubstr("JAZZ")));
  EXPECT_THAT(log, Not(HasSubstr("café")));
}

// Each step that can fail says so to the owner in a fixed reply naming the
// picture, answers "ignored", and runs nothing: a type the reader does not
// take (whatever the header says), a picture whose head is damaged, a
// model that fails;
// an empty body is ignored quietly, one over 5 MiB refused from its head.
TEST_F(MediaOnBridgePort, APictureThatCannotBeDescribedGetsAReplyNamingItAndNothingRuns) {
  const std::string png = testing::make_picture(PictureKind::Png, 64, 48, true);
  auto service = start_for_sam();
  const std::string named = prompts::picture_name("The receipt");
  EXPECT_EQ(picture("GIF89a\x01\x00\x01\x00" + std::string(40, '\0'), "The receipt", "image/png").dump(),
            R"({"status":"ignored","reason":"Unsupported image type","http":200})");
  EXPECT_EQ(reply(1), sams(prompts::UNSUPPORTED_PICTURE_MESSAGE, {{"picture", named}}));
  EXPECT_EQ(picture("\x89PNG\r\n\x1A\n" + std::string(200, '\x93'), "The receipt", "image/png").dump(),
            R"({"status":"ignored","reason":"Image not described","http":200})");
  EXPECT_EQ(reply(2),
            sams(prompts::PICTURE_NOT_DESCRIBED_MESSAGE, {{"picture", named}, {"reason", prompts::MEDIA_DAMAGED_REASON}}));
  EXPECT_TRUE(seen_pictures().empty()) << "the reader refused both before the model";
  vision_status = 500;
  EXPECT_EQ(picture(png).dump(), R"({"status":"ignored","reason":"Image not described","http":200})");
  EXPECT_EQ(reply(3), sams(prompts::PICTURE_NOT_DESCRIBED_MESSAGE,
                           {{"picture", "your picture"}, {"reason", prompts::VISION_UNAVAILABLE_REASON}}));
  EXPECT_EQ(seen_pictures().size(), 1u);
  EXPECT_EQ(picture("").dump(), R"({"status":"ignored","reason":"Empty image body","http":200})");
  httplib::Client client("127.0.0.1", port);
  const auto too_large = client.Post("/whatsapp/incoming/image", {{"X-Sender", "123"}},
                                     std::string(core::media::MAX_PICTURE_BYTES + 1, '\xFF'), "image/jpeg");
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(text(R"({"sender": "123", "message": "and now?"})")["status"], "received");
  EXPECT_EQ(reply(4), "Echo: and now?") << "no other reply came between";
  EXPECT_EQ(chat_requests().size(), 1u) << "nothing ran for the pictures";
  EXPECT_THAT(service->err(), HasSubstr("The picture from 123 cannot be read: unreadable: "));
  EXPECT_THAT(service->err(), HasSubstr("Picture description failed: "));
}

TEST_F(MediaOnBridgePort, WithoutAKeyAPictureGetsTheSetUpAdvice) {
  auto service = start_for_sam({{"GROQ_API_KEYS", ""}});
  EXPECT_EQ(picture(testing::make_picture(PictureKind::Jpeg, 32, 32, true)).dump(),
            R"({"status":"ignored","reason":"Image not described","http":200})");
  EXPECT_EQ(reply(1), sams(prompts::PICTURE_NOT_DESCRIBED_MESSAGE,
                           {{"picture", "your picture"}, {"reason", prompts::VISION_NO_KEYS_REASON}}));
  EXPECT_TRUE(seen_pictures().empty());
}

// A full inbox, and a stop that cuts the model short, are 503 busy: the
// bridge keeps the picture and posts it again.
TEST_F(MediaOnBridgePort, APictureTheInboxCannotTakeOrAStopCutsShortIsBusy) {
  const std::string jpeg = testing::make_picture(PictureKind::Jpeg, 32, 32, true);
  auto service = start_for_sam();
  ASSERT_EQ(text(R"({"sender": "123", "message": "slow one"})")["status"], "received");
  ASSERT_TRUE(slow_model.await_waiters(1));
  // The inbox's bytes filled to within a few of its bound: no frame fits.
  const std::string mebibyte(1u << 20, 'x');
  for (int n = 1; n < 64; ++n) ASSERT_EQ(text(Json{{"sender", "123"}, {"message", mebibyte}}.dump())["status"], "received");
  const std::size_t held = 3 + 8 + 63 * (3 + mebibyte.size());
  const std::string rest(service::MAX_WAITING_BYTES - held - 3 - 10, 'y');
  ASSERT_EQ(text(Json{{"sender", "123"}, {"message", rest}}.dump())["status"], "received");
  EXPECT_EQ(picture(jpeg).dump(), R"({"status":"busy","http":503})");
  EXPECT_EQ(seen_pictures().size(), 1u) << "described, then refused by the inbox";

  vision_hangs = true;
  Json cut_short;
  std::thread poster([&] { cut_short = picture(jpeg); });
  ASSERT_TRUE(model.wait_until([](const auto& requests) { return requests.size() >= 3; })) << "the second picture";
  service->signal(SIGTERM);
  ASSERT_TRUE(service->wait_for_err("Received SIGTERM; stopping"));
  service->signal(SIGTERM);  // at once: what waits is cancelled
  poster.join();
  EXPECT_EQ(cut_short.dump(), R"({"status":"busy","http":503})");
  EXPECT_EQ(service->wait(), 0) << service->err();
  EXPECT_THAT(service->err(), HasSubstr("The description was cut short by the stop; the picture is refused (busy)"));
  slow_model.open();
}

// A PDF's text enters in its frame (the pages read, the cut said, the
// caption); a PDF that cannot be read, and any other type (sent without its
// bytes), get a fixed reply naming the file, and nothing runs. The log
// holds no text of a document.
TEST_F(MediaOnBridgePort, APdfIsReadIntoItsFrameAndAnyOtherDocumentGetsAReplyByItsType) {
  const auto encrypted =
      core::files::read_whole_file(fs::path(KELVO_SOURCE_DIR) / "tests/data/pdf/encrypted.pdf", 1 << 20);
  ASSERT_TRUE(encrypted.ok());
  std::vector<std::string> many(51, "Clause.");
  auto service = start_for_sam();
  constexpr const char* PDF = "application/pdf";
  constexpr const char* DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

  EXPECT_EQ(document(testing::make_pdf({"Dentist on 3 May at 10:00", "Bring the referral letter"}),
                     "Appointment letter.pdf", PDF, "When is it?")
                .dump(),
            R"({"status":"received","http":200})");
  EXPECT_EQ(reply(1), "Echo: " + prompts::document_frame("Appointment letter.pdf", 2, 2, "",
                                                         "Dentist on 3 May at 10:00\n\nBring the referral letter",
                                                         "When is it?"));
  EXPECT_EQ(document(testing::make_pdf(many), "contract.pdf", "Application/PDF; name=contract.pdf").dump(),
            R"({"status":"received","http":200})");
  EXPECT_THAT(reply(2), HasSubstr("50 of 51 pages read. (Only the first 50 of 51 pages were read.) Its text:]"));

  const struct {
    const char* name;
    std::string bytes;
    std::string file_name;
    std::string type;
    const char* answer;
    std::string reply;
  } refused[] = {
      {"a PDF with a password", *encrypted, "tax.pdf", PDF, R"({"status":"ignored","reason":"Document not read","http":200})",
       sams(prompts::DOCUMENT_NOT_READ_MESSAGE,
            {{"document", prompts::document_name("tax.pdf")}, {"reason", prompts::PDF_ENCRYPTED_REASON}})},
      {"a scan without text", testing::make_pdf({""}), "scan.pdf", PDF,
       R"({"status":"ignored","reason":"Document not read","http":200})",
       sams(prompts::DOCUMENT_NOT_READ_MESSAGE,
            {{"document", prompts::document_name("scan.pdf")}, {"reason", prompts::PDF_WITHOUT_TEXT_REASON}})},
      {"a .docx, as the bridges send it", "", "report.docx", DOCX,
       R"({"status":"ignored","reason":"Unsupported document type","http":200})",
       sams(prompts::UNSUPPORTED_DOCUMENT_MESSAGE, {{"document", prompts::document_name("report.docx")}})},
      {"a .docx with its bytes", "PK\x03\x04 word/document.xml", "report.docx", DOCX,
       R"({"status":"ignored","reason":"Unsupported document type","http":200})",
       sams(prompts::UNSUPPORTED_DOCUMENT_MESSAGE, {{"document", prompts::document_name("report.docx")}})},
      {"a .docx sent as a PDF", "PK\x03\x04 word/document.xml", "report\n.pdf", PDF,
       R"({"status":"ignored","reason":"Unsupported document type","http":200})",
       sams(prompts::UNSUPPORTED_DOCUMENT_MESSAGE, {{"document", prompts::document_name("report .pdf")}})},
  };
  std::size_t replies = 2;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document(c.bytes, c.file_name, c.type).dump(), c.answer);
    EXPECT_EQ(reply(++replies), c.reply);
  }
  EXPECT_EQ(document("", "empty.pdf", PDF).dump(), R"({"status":"ignored","reason":"Empty document body","http":200})");
  EXPECT_EQ(chat_requests().size(), 2u) << "only the two PDFs read ran";
  const std::string log = service->err();
  EXPECT_THAT(log, HasSubstr("Reading PDF 'Appointment letter.pdf...' from 123 ("));
  EXPECT_THAT(log, HasSubstr("Successfully read: 2 of 2 pages, 52 characters"));
  EXPECT_THAT(log, HasSubstr("The PDF from 123 cannot be read: protected by a password: "));
  EXPECT_THAT(log, Not(HasSubstr("referral")));
}

// A picture or a PDF the bridge left out for its size or type (an empty
// body, X-Left-Out) gets the owner a reply in their name that says why,
// once per bridge id: a repost, after a restart too, is answered "ignored"
// without a second reply. Nothing runs for them.
TEST_F(MediaOnBridgePort, APictureOrPdfTheBridgeLeftOutIsToldToTheOwnerOnce) {
  const auto left_out = [this](const std::string& path, const std::string& id, std::vector<std::string> headers,
                               const std::string& type) {
    headers.push_back("X-Message-Id: " + id);
    return media(path, "", std::move(headers), type).dump();
  };
  const std::string picture_ignored = R"({"status":"ignored","reason":"Picture left out by the bridge","http":200})";
  const std::string document_ignored = R"({"status":"ignored","reason":"Document left out by the bridge","http":200})";
  const std::vector<std::string> poster = {"X-Left-Out: too-large", "X-Size: 7549747", "X-Caption: the%20poster"};
  auto service = start_for_sam();
  EXPECT_EQ(left_out("/whatsapp/incoming/image", "L1", poster, "image/jpeg"), picture_ignored);
  EXPECT_EQ(reply(1), "I cannot look at your picture \"the poster\", Sam: it is too large (7.2 MiB); I take pictures up "
                      "to 5 MiB.");
  EXPECT_EQ(left_out("/whatsapp/incoming/image", "L1", poster, "image/jpeg"), picture_ignored) << "posted again";
  EXPECT_EQ(left_out("/whatsapp/incoming/document", "L2",
                     {"X-Left-Out: too-large", "X-Size: 12582913", "X-File-Name: scan.pdf"}, "application/pdf"),
            document_ignored);
  EXPECT_EQ(reply(2), "I cannot read your document \"scan.pdf\", Sam: it is too large (12.1 MiB); I read PDFs up to 10 MiB.");
  EXPECT_EQ(left_out("/whatsapp/incoming/image", "L3", {"X-Left-Out: unsupported-type"}, "image/gif"), picture_ignored);
  EXPECT_EQ(reply(3), "I cannot look at your picture, Sam: it is a GIF; I take pictures in JPEG, PNG or WebP.");
  // A document Kelvo does not read is told once too, however often it is posted.
  const std::string docx_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(left_out("/whatsapp/incoming/document", "D1", {"X-File-Name: notes.docx"}, docx_type),
              R"({"status":"ignored","reason":"Unsupported document type","http":200})");
  }
  ASSERT_TRUE(bridge->wait_for("/send", 4));
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(), 0) << service->err();

  service = start_for_sam();
  EXPECT_EQ(left_out("/whatsapp/incoming/image", "L1", poster, "image/jpeg"), picture_ignored) << "after a restart";
  EXPECT_EQ(text(R"({"sender": "123", "message": "and now?"})")["status"], "received");
  EXPECT_EQ(reply(5), "Echo: and now?") << "no other reply came between";
  EXPECT_EQ(sent_texts().size(), 5u);
  EXPECT_EQ(chat_requests().size(), 1u) << "nothing ran for what was left out";
  EXPECT_TRUE(seen_pictures().empty());
  EXPECT_THAT(service->err(), HasSubstr("The bridge left out the picture from 123 (too-large, 7549747 bytes, image/jpeg); "
                                        "the owner was told already"));
}

// A reply that quotes a message runs, and stays in the history, with the
// quoted text in its frame before the owner's. An edit of a message still
// waiting replaces it there (the run sees only the new text); an edit of
// one already answered runs once as "(edited) ...", however often it is
// posted.
TEST_F(MediaOnBridgePort, QuotedRepliesAndEditsBeforeAndAfterTheirRun) {
  auto service = start_for_sam();
  const std::string quoting = prompts::quoted_frame("Dentist on 3 May at 10:00", "remind me about this");
  ASSERT_EQ(text(Json{{"sender", "123"}, {"message", "remind me about this"}, {"id", "Q1"},
                      {"quoted", "Dentist on 3 May at 10:00"}}
                     .dump())["status"],
            "received");
  EXPECT_EQ(reply(1), "Echo: " + quoting);
  // The worker is busy on a slow message while the next one is edited.
  ASSERT_EQ(text(R"({"sender": "123", "message": "slow one", "id": "S1"})")["status"], "received");
  ASSERT_TRUE(slow_model.await_waiters(1));
  ASSERT_EQ(text(R"({"sender": "123", "message": "meet at 4", "id": "A1"})")["status"], "received");
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_EQ(text(R"({"sender": "123", "message": "meet at 5", "id": "E1", "edits": "A1"})")["status"], "received");
  }
  slow_model.open();
  EXPECT_EQ(reply(3), "Echo: meet at 5");
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_EQ(text(R"({"sender": "123", "message": "meet at 6", "id": "E2", "edits": "A1"})")["status"], "received");
  }
  EXPECT_EQ(reply(4), "Echo: (edited) meet at 6");
  ASSERT_EQ(text(R"({"sender": "123", "message": "done", "id": "Z1"})")["status"], "received");
  EXPECT_EQ(reply(5), "Echo: done");
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Echo: " + quoting, "Echo: slow one", "Echo: meet at 5",
                                                    "Echo: (edited) meet at 6", "Echo: done"}));
  std::vector<std::string> history;
  const std::vector<Json> runs = chat_requests();
  for (const Json& message : runs.back()["messages"]) {
    if (message["role"] == "user") history.push_back(message["content"]);
  }
  EXPECT_EQ(history, (std::vector<std::string>{quoting, "slow one", "meet at 5", "(edited) meet at 6", "done"}))
      << "stored as they ran";
}

// The model's Markdown reaches the bridge in WhatsApp's formatting, and the
// memory keeps it so: the next run reads back what the owner saw. A voice
// note that cannot be made out is answered by the owner's name.
TEST_F(MediaOnBridgePort, TheModelsMarkdownArrivesAndIsStoredFormatted) {
  model_reply = [](const Asked& asked) {
    if (asked.last_user != "plan?") return model_answer(asked);
    return Json{{"thought", "chat"},
                {"module", nullptr},
                {"response", "## Plan\n**Call** the [dentist](https://d.example) ~~today~~\n| Day | Time |\n|---|---|\n"
                             "| Mon | 10:00 |"}}
        .dump();
  };
  const std::string formatted = "*Plan*\n*Call* the dentist (https://d.example) ~today~\n*Day* | *Time*\nMon | 10:00";
  auto service = start_for_sam();
  ASSERT_EQ(text(R"({"sender": "123", "message": "plan?"})")["status"], "received");
  EXPECT_EQ(reply(1), formatted);
  ASSERT_EQ(text(R"({"sender": "123", "message": "thanks"})")["status"], "received");
  EXPECT_EQ(reply(2), "Echo: thanks");
  const std::vector<Json> runs = chat_requests();
  const Json& history = runs.back()["messages"];
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history[history.size() - 2], (Json{{"role", "assistant"}, {"content", formatted}}));
  EXPECT_EQ(voice("silence", {"X-Sender: 123"})["status"], "ignored");
  EXPECT_EQ(reply(3), "I could not make out your voice note, Sam. Please try again or type it.");
}

}  // namespace
}  // namespace kelvo::e2e
