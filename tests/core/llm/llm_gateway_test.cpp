/*
 * Runs an LlmGateway against a fake HTTP provider and checks what a caller gets, what is logged,
 * which requests arrive and where the key index ends. A test first gives the fake a table of
 * answers by API key, then builds a gateway over the fixture's HTTP client and makes a call; the
 * fake picks its answer from the bearer key, so failing over to another key shows as a different
 * answer. Chat, transcription and picture description share one key index in a gateway, so a
 * failure in one call decides the first key of the next. Expected warnings are compared as full
 * texts wherever the wording does not depend on the system. Handlers that hang on purpose must be
 * released before their test ends.
 */
#include "kelvo/core/llm/llm_gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include "kelvo/core/logging/log.h"
#include "kelvo/core/prompts/templates.h"
#include "kelvo/schema/ai_response.h"
#include "kelvo/version.h"
#include "support/encodings.h"
#include "support/log_capture.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace kelvo::core::llm {
namespace {

using logging::Level;
using schema::ChatMessage;

// What a call gave, as one text: the content, "<null>" for no content, or
// "<code name>" for a failure.
template <class T>
std::string given(const Result<T>& result) {
  // The angle brackets keep a failure apart from content in one comparison: a call that runs out
  // of keys gives "<unavailable>", a plain answer gives just its text.
  if (!result.ok()) return "<" + std::string(code_name(result.code())) + ">";
  // Transcripts and descriptions come as a plain string, chat content as an optional one. The
  // choice must be made at compile time, because std::string has no value_or and the other branch
  // would not compile for it.
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else {
    return result->value_or("<null>");
  }
}

const std::string CHAT_PATH = "/openai/v1/chat/completions";
const std::string AUDIO_PATH = "/openai/v1/audio/transcriptions";

// Takes Json rather than a string so that a test can put null in the content: chat_answer(nullptr)
// gives "content": null, which is not the same as an empty text.
std::string chat_answer(const Json& content) {
  Json answer = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"model", "test-model"},
      {"choices",
       Json::array(
           {{{"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  return answer.dump();
}

// The error shape whose inner message the gateway copies into its warning after the status, as in
// "HTTP 401: Invalid API Key".
std::string provider_error(const std::string& message) {
  return Json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump();
}

// Stays an aggregate, so a table row can be written {200, body} and is then JSON; a third value is
// needed for any other content type, which matters because the gateway reads a transcript
// differently by type.
struct Answer {
  int status;
  std::string body;
  std::string content_type = "application/json";
};

const std::vector<ChatMessage> MESSAGES{{"system", "You are Kelvo."}, {"user", "hi"}};

// GoogleTest builds a new fixture for each test, so the log, the received requests and the HTTP
// client start fresh. The order of the members is also the reverse order of their destruction.
class LlmGatewayTest : public ::testing::Test {
 protected:
  // The fake provider answers each key as the table says (500 for a key not in it).
  void answer_by_key(const std::string& path, std::map<std::string, Answer> answers) {
    // A second call for the same path replaces the table, which lets a test change the provider's
    // behaviour between two calls of one gateway. The table is moved into the handler because the
    // handler runs after this function has returned.
    provider.on(
        "POST", path, [answers = std::move(answers)](const httplib::Request& request, httplib::Response& response) {
          const std::string auth = request.get_header_value("Authorization");
          // "Bearer k0" is looked up as "k0". A header without that prefix is looked up whole, so
          // it finds no key and gets the 500 answer.
          const auto found = answers.find(auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : auth);
          const Answer answer = found != answers.end() ? found->second : Answer{500, provider_error("unknown key")};
          response.status = answer.status;
          response.set_content(answer.body, answer.content_type.c_str());
        });
  }

  // The gateway calls through the fixture's own client, which is why http.cancel() in a test
  // reaches a call already running. An empty key list is allowed and has its own result.
  LlmGateway gateway(std::vector<std::string> keys, Timeouts timeouts = {}) const {
    // A trailing "/" on the base must not double the slash.
    return LlmGateway(http, std::move(keys), "test-model", "whisper-test", provider.base_url() + "/openai/v1/",
                      timeouts, "vision-test");
  }

  // The keys of the requests the fake received, in order.
  std::vector<std::string> keys_seen() const {
    std::vector<std::string> keys;
    // Drops the 7 characters of "Bearer "; substr throws when a header is shorter than that, so
    // this is only for tests whose requests all carry a key.
    for (const auto& request : provider.requests()) keys.push_back(request.header("Authorization").substr(7));
    return keys;
  }

  std::string write_file(const std::string& name, const std::string& bytes) const {
    const auto path = dir.path() / name;
    // Binary mode writes the bytes as given, and the temporary stream is closed at the end of the
    // statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::latch answered{1};  // a hung handler waits for it; it outlives the fake
  testing::FakeHttpServer provider;
  http::HttpClient http;  // after the fake, so its kept connections close before the fake stops
  testing::TempDir dir;
  testing::LogCapture log;
};

// With no keys both calls end before the file or the network is touched, each with its own error
// text, and the index stays 0 though it points at no key.
TEST_F(LlmGatewayTest, NoKeysAnswersWithoutAnyRequest) {
  const auto gw = gateway({});
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "<no keys>");
  EXPECT_EQ(given(gw.transcribe_audio((dir.path() / "absent.ogg").string())), "<no keys>");
  EXPECT_EQ(log.messages(Level::Error), (std::vector<std::string>{"No Groq API keys configured.",
                                                                  "No Groq API keys configured for transcription."}));
  EXPECT_TRUE(log.messages(Level::Warning).empty());  // the absent file was never opened
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_EQ(gw.current_key_index(), 0u);
}

// With one key, the step to the next key wraps back to 0, so the index looks unmoved although the
// attempt failed.
TEST_F(LlmGatewayTest, SingleFailingKeyKeepsIndex) {
  answer_by_key(CHAT_PATH, {{"gsk-only", {401, provider_error("Invalid API Key")}}});
  const auto gw = gateway({"gsk-only"});
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "<unavailable>");
  EXPECT_EQ(log.messages(Level::Warning),
            (std::vector<std::string>{"Key index 0 (Chat) failed: HTTP 401: Invalid API Key"}));
  EXPECT_EQ(log.messages(Level::Error), (std::vector<std::string>{"All Groq API keys failed for Chat."}));
  EXPECT_EQ(gw.current_key_index(), 0u);
}

TEST_F(LlmGatewayTest, ThirdKeyAnswersAndStartsTheNextCall) {
  // An HTML error page is reported by its text without the tags: the 502 body for k1 becomes "Bad
  // Gateway" in the warning.
  answer_by_key(CHAT_PATH, {{"k0", {429, provider_error("Rate limit reached for model test-model")}},
                            {"k1", {502, "<html><body>Bad Gateway</body></html>", "text/html"}},
                            {"k2", {200, chat_answer("  answer with blanks\n")}}});
  const auto gw = gateway({"k0", "k1", "k2"});
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "  answer with blanks\n");  // unchanged, not trimmed
  EXPECT_EQ(log.messages(Level::Warning),
            (std::vector<std::string>{"Key index 0 (Chat) failed: HTTP 429: Rate limit reached for model test-model",
                                      "Key index 1 (Chat) failed: HTTP 502: Bad Gateway"}));
  EXPECT_TRUE(log.messages(Level::Error).empty());
  EXPECT_EQ(gw.current_key_index(), 2u);

  // The index stayed at 2 after the success, so this call asks k2 at once: four requests in all,
  // where starting over at k0 would make six.
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "  answer with blanks\n");
  EXPECT_EQ(keys_seen(), (std::vector<std::string>{"k0", "k1", "k2", "k2"}));
}

TEST_F(LlmGatewayTest, AllKeysFailingBringsIndexBackToWhereItBegan) {
  const auto gw = gateway({"k0", "k1", "k2"});
  answer_by_key(CHAT_PATH, {{"k1", {200, chat_answer("from k1")}}});  // k0 fails: the index moves to 1
  ASSERT_EQ(given(gw.get_response_with_system(MESSAGES)), "from k1");
  // An empty table makes each key fail with 500, also k1, which answered a moment ago.
  answer_by_key(CHAT_PATH, {});
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "<unavailable>");
  // The first warning belongs to the first call, where k0 failed before k1 answered. The other
  // three are the second call, which starts at 1 and wraps: k1, k2, k0.
  EXPECT_EQ(log.messages(Level::Warning),
            (std::vector<std::string>{"Key index 0 (Chat) failed: HTTP 500: unknown key",
                                      "Key index 1 (Chat) failed: HTTP 500: unknown key",
                                      "Key index 2 (Chat) failed: HTTP 500: unknown key",
                                      "Key index 0 (Chat) failed: HTTP 500: unknown key"}));
  EXPECT_EQ(log.messages(Level::Error), (std::vector<std::string>{"All Groq API keys failed for Chat."}));
  EXPECT_EQ(keys_seen(), (std::vector<std::string>{"k0", "k1", "k1", "k2", "k0"}));
  // Three failures move the index 1, 2, 0 and back to 1, so a call that fails on all keys leaves
  // the next one starting at the same key.
  EXPECT_EQ(gw.current_key_index(), 1u);
}

// The failed transcription with k0 moves the shared index to 1, and the chat then never asks k0.
// The transcript loses its outer blanks, unlike chat content.
TEST_F(LlmGatewayTest, TranscriptionFailoverMovesTheIndexChatThenUses) {
  answer_by_key(AUDIO_PATH,
                {{"k0", {401, provider_error("Invalid API Key")}}, {"k1", {200, " hello there \n", "text/plain"}}});
  answer_by_key(CHAT_PATH, {{"k1", {200, chat_answer("hi")}}});
  const auto gw = gateway({"k0", "k1"});
  EXPECT_EQ(given(gw.transcribe_audio(write_file("note.ogg", "OggS"))), "hello there");
  EXPECT_EQ(log.messages(Level::Warning),
            (std::vector<std::string>{"Key index 0 (Whisper) failed: HTTP 401: Invalid API Key"}));
  EXPECT_EQ(gw.current_key_index(), 1u);
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "hi");
  EXPECT_EQ(keys_seen(), (std::vector<std::string>{"k0", "k1", "k1"}));
}

TEST_F(LlmGatewayTest, MissingAudioFileFailsEveryKeyWithoutARequest) {
  // Both keys would answer with 200, so a request sent in spite of the missing file would show up
  // as the content "never".
  answer_by_key(AUDIO_PATH, {{"k0", {200, "never"}}, {"k1", {200, "never"}}});
  const std::string path = (dir.path() / "gone.ogg").string();
  const auto gw = gateway({"k0", "k1"});
  EXPECT_EQ(given(gw.transcribe_audio(path)), "<unavailable>");
  const std::string error = "failed: cannot read audio file " + path + ": No such file or directory";
  // The unreadable file counts as a failed attempt for each key in turn, so it is logged twice and
  // the index goes 0, 1 and back to 0.
  EXPECT_EQ(log.messages(Level::Warning),
            (std::vector<std::string>{"Key index 0 (Whisper) " + error, "Key index 1 (Whisper) " + error}));
  EXPECT_EQ(log.messages(Level::Error), (std::vector<std::string>{"All Groq API keys failed for Whisper."}));
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_EQ(gw.current_key_index(), 0u);
}

TEST_F(LlmGatewayTest, TranscriptIsTrimmedOfUnicodeWhiteSpace) {
  const auto gw = gateway({"k0"});
  const std::string file = write_file("n.ogg", "OggS");
  // The trimming works on whole characters, not on ASCII blanks alone: U+3000, U+00A0 and U+2028
  // go, the blank inside "two words" stays. A transcript of nothing but blanks is an empty
  // success, so no key is blamed and no warning is logged.
  for (const auto& [body, expected] : std::vector<std::pair<std::string, std::string>>{
           {" hello\n", "hello"}, {"\u3000 two words \u00a0\u2028", "two words"}, {" \n\t ", ""}, {"", ""}}) {
    answer_by_key(AUDIO_PATH, {{"k0", {200, body, "text/plain"}}});
    EXPECT_EQ(given(gw.transcribe_audio(file)), expected) << body;
  }
  EXPECT_TRUE(log.messages(Level::Warning).empty());
}

// Some OpenAI-compatible servers answer JSON whatever response_format says:
// the transcript is then its "text", never the JSON text itself.
TEST_F(LlmGatewayTest, ATranscriptAnsweredAsJsonIsItsTextMember) {
  const std::string file = write_file("n.ogg", "OggS");
  // The content type decides how a body is read. application/json, with or without a charset, and
  // a type ending in "+json" are parsed for "text"; the same body sent as text/plain is kept as it
  // stands. A body declared as JSON that gives no usable "text" is a failed attempt despite its
  // 200, so k1 is asked next.
  const struct {
    Answer answer;
    std::string transcript;
    std::string warning;  // after "Key index 0 (Whisper) failed: ", when k0's answer is refused
  } cases[] = {
      {{200, R"({"text": " Hello there.", "x_groq": {"id": "req_1"}})"}, "Hello there.", ""},
      {{200, R"({"text": "Hi"})", "application/json; charset=utf-8"}, "Hi", ""},
      {{200, R"({"text": "Hi"})", "application/vnd.api+json"}, "Hi", ""},
      {{200, R"({"text": "Hi"})", "text/plain"}, R"({"text": "Hi"})", ""},  // asked for text, answered text
      {{200, R"({"task": "transcribe"})"}, "from k1", "HTTP 200 but the JSON answer has no \"text\""},
      {{200, R"({"text": 5})"}, "from k1", "HTTP 200 but the JSON answer has no \"text\""},
      {{200, "Hello"}, "from k1", "HTTP 200 but the JSON answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    // Each row has its own capture, so the warnings of earlier rows do not count in its
    // comparison.
    testing::LogCapture attempt;
    const auto gw = gateway({"k0", "k1"});  // each starts at k0
    answer_by_key(AUDIO_PATH, {{"k0", c.answer}, {"k1", {200, "from k1", "text/plain"}}});
    EXPECT_EQ(given(gw.transcribe_audio(file)), c.transcript) << c.answer.body;
    // An empty warning in the row stands for no warning at all, not for one with an empty reason.
    const std::vector<std::string> warnings =
        c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{"Key index 0 (Whisper) failed: " + c.warning};
    EXPECT_EQ(attempt.messages(Level::Warning), warnings) << c.answer.body;
  }
}

// The extension is matched without regard to case, so "NOTE.OGG" is audio/ogg. An unknown or
// missing extension falls back to application/octet-stream instead of failing.
TEST(AudioContentType, FollowsTheExtensionOfTheFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"kelvo-voice-Ab12Cd.ogg", "audio/ogg"}, {"NOTE.OGG", "audio/ogg"},  {"a.opus", "audio/ogg"},
      {"a.mp3", "audio/mpeg"},                 {"a.m4a", "audio/mp4"},     {"a.wav", "audio/wav"},
      {"a.webm", "audio/webm"},                {"a.flac", "audio/flac"},   {"a.txt", "application/octet-stream"},
      {"no-extension", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(audio_content_type(name), type) << name;
}

TEST_F(LlmGatewayTest, ChatRequestIsExactlyModelAndMessages) {
  answer_by_key(CHAT_PATH, {{"gsk-a", {200, chat_answer("ok")}}});
  // Quotes, a line break, a letter outside ASCII and one outside the 16-bit range must all survive
  // the JSON encoding, and the message with empty content must still be sent in its place.
  const std::vector<ChatMessage> messages{{"system", "You are Kelvo."},
                                          {"user", "h\u00e9llo \"Boss\"\nline two \U0001F600"},
                                          {"assistant", ""},
                                          {"user", "second"}};
  EXPECT_EQ(given(gateway({"gsk-a"}).get_response_with_system(messages)), "ok");
  const auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, CHAT_PATH);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer gsk-a");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("kelvo/") + VERSION);
  const Json body = Json::parse(seen[0].body);
  // Comparing the whole object makes any additional member of the request, such as a sampling
  // setting, fail the test.
  EXPECT_EQ(body, (Json{{"model", "test-model"}, {"messages", schema::to_json(messages)}}));  // nothing else
}

TEST_F(LlmGatewayTest, TranscriptionRequestIsExactlyFileModelAndFormat) {
  answer_by_key(AUDIO_PATH, {{"gsk-a", {200, "transcript", "text/plain"}}});
  // The length 9 is given because the literal holds a zero byte, where a constructor without a
  // length would stop. The bytes "\r\n" and 0xff would show any line-end or text conversion on the
  // way.
  std::string bytes("OggS\0\xff\x01\r\n", 9);
  // 7 is odd, so each run of 256 steps produces every byte value once; with the 9 bytes before it
  // the file has 20,009 bytes.
  for (int i = 0; i < 20000; ++i) bytes += static_cast<char>(i * 7);
  const std::string path = write_file("voice-note.ogg", bytes);
  EXPECT_EQ(given(gateway({"gsk-a"}).transcribe_audio(path)), "transcript");
  const auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, AUDIO_PATH);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer gsk-a");
  EXPECT_EQ(seen[0].header("Content-Type").rfind("multipart/form-data", 0), 0u);
  EXPECT_EQ(seen[0].header("User-Agent"), std::string("kelvo/") + VERSION);
  using Part = std::tuple<std::string, std::string, std::string>;  // file name, content type, content
  std::map<std::string, Part> fields;
  for (const auto& [name, field] : seen[0].files) fields[name] = {field.filename, field.content_type, field.content};
  // Only the file part has a file name and a content type; the name sent is the last part of the
  // path, without the directory. The two other parts are plain form fields.
  EXPECT_EQ(fields, (std::map<std::string, Part>{{"file", {"voice-note.ogg", "audio/ogg", bytes}},
                                                 {"model", {"", "", "whisper-test"}},
                                                 {"response_format", {"", "", "text"}}}));
  std::ifstream again(path, std::ios::binary);  // only read, never changed
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), bytes);
}

// One answer that must be refused, with the reason expected in the log. The name becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores.
struct BadAnswer {
  const char* name;
  Answer answer;
  std::string warning;  // the whole warning after "Key index 0 (Chat) failed: "
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadAnswer; without it a failing row would be printed as raw bytes.
void PrintTo(const BadAnswer& c, std::ostream* os) { *os << c.name; }

class LlmGatewayBadAnswer : public LlmGatewayTest, public ::testing::WithParamInterface<BadAnswer> {};

// Whatever is wrong with k0's answer must cost exactly one warning and one step of the index, and
// the caller still gets the answer of k1.
TEST_P(LlmGatewayBadAnswer, IsOneFailedAttempt) {
  answer_by_key(CHAT_PATH, {{"k0", GetParam().answer}, {"k1", {200, chat_answer("from k1")}}});
  const auto gw = gateway({"k0", "k1"});
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "from k1");
  EXPECT_EQ(log.messages(Level::Warning),
            (std::vector<std::string>{"Key index 0 (Chat) failed: " + GetParam().warning}));
  EXPECT_EQ(gw.current_key_index(), 1u);
}

// The rows go from bodies that do not parse, through JSON that lacks an expected member, to error
// statuses. In a warning, HTML loses its tags, an empty body is named as such, and an "error" that
// is a plain string is used directly. A body of 300 characters is cut to 200 and "...", while the
// 40 characters of the truncated answer are shown whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, LlmGatewayBadAnswer,
    ::testing::Values(
        BadAnswer{"html",
                  {200, "<html>maintenance</html>", "text/html"},
                  "HTTP 200 but the answer is not JSON: maintenance"},
        BadAnswer{"truncated_json",
                  {200, chat_answer("ok").substr(0, 40)},
                  "HTTP 200 but the answer is not JSON: " + chat_answer("ok").substr(0, 40)},
        BadAnswer{"empty_choices", {200, R"({"id": "x", "choices": []})"}, "HTTP 200 but the answer has no choices"},
        BadAnswer{"no_choices", {200, R"({"id": "x"})"}, "HTTP 200 but the answer has no choices"},
        BadAnswer{"not_an_object", {200, R"([1, 2])"}, "HTTP 200 but the answer is not a JSON object"},
        BadAnswer{"choice_without_message",
                  {200, R"({"choices": [{"index": 0}]})"},
                  "HTTP 200 but the first choice has no message"},
        BadAnswer{"content_not_text",
                  {200, R"({"choices": [{"message": {"content": 5}}]})"},
                  "HTTP 200 but the message content is not text"},
        BadAnswer{"empty_error_body", {503, ""}, "HTTP 503: (empty body)"},
        BadAnswer{"error_text", {400, R"({"error": "model_not_found"})"}, "HTTP 400: model_not_found"},
        BadAnswer{
            "long_body_cut", {500, std::string(300, 'x'), "text/plain"}, "HTTP 500: " + std::string(200, 'x') + "..."}),
    [](const auto& row) { return std::string(row.param.name); });

// Null content and a missing content member are both a valid answer without text, unlike the
// number 5, which is a failure. So k1 is not asked, the index stays 0 and nothing is logged at any
// level.
TEST_F(LlmGatewayTest, NullOrMissingContentIsNoTextAndNoFailure) {
  for (const std::string& body :
       {chat_answer(nullptr), std::string(R"({"choices": [{"message": {"role": "assistant"}}]})")}) {
    answer_by_key(CHAT_PATH, {{"k0", {200, body}}});
    const auto gw = gateway({"k0", "k1"});
    EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "<null>") << body;
    EXPECT_EQ(gw.current_key_index(), 0u);
  }
  EXPECT_TRUE(log.records().empty());
}

TEST_F(LlmGatewayTest, WarningNeverHoldsAKey) {
  const std::string key = "gsk_live_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
  // The provider repeats the key in its own error message, so the key reaches the warning through
  // the answer and not through the gateway's own text.
  answer_by_key(CHAT_PATH, {{key, {401, provider_error("Invalid API Key: " + key)}}});
  gateway({key}).get_response_with_system(MESSAGES);
  const auto warnings = log.messages(Level::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  // The key is shortened to its first four characters, an ellipsis and its last four, while the
  // words around it stay readable.
  EXPECT_EQ(warnings[0],
            "Key index 0 (Chat) failed: HTTP 401: Invalid API Key: gsk_\u2026" + key.substr(key.size() - 4));
}

// A body is cut to 200 characters for the warning; a key across the cut must
// not show its first characters.
TEST_F(LlmGatewayTest, AKeyInABodyThatIsNotJsonIsMaskedBeforeTheCutAtEveryOffset) {
  const std::string key = "gsk_live_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijkl";
  const auto gw = gateway({key});
  // The key has 57 characters, so in the raw body the 200 mark falls inside it for the offsets 150
  // to 198; at 198 only two of its characters come before the mark. From 201 on the key starts
  // after it.
  for (size_t offset = 150; offset <= 210; offset += 3) {
    answer_by_key(CHAT_PATH, {{key, {200, std::string(offset, '<') + key + ">", "text/html"}}});
    EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "<unavailable>");
  }
  for (const std::string& warning : log.messages(Level::Warning)) {
    // The shortened form may still begin with "gsk_", so the search is for a longer start; the
    // second search finds a piece of the key whose start is gone.
    EXPECT_EQ(warning.find("gsk_live"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("ABCD"), std::string::npos) << warning;
  }
}

TEST_F(LlmGatewayTest, UnreachableProviderIsAFailedAttempt) {
  // Nothing listens on this port, so the connection fails before there is any HTTP status. The
  // audio file does exist, so the transcription also gets as far as connecting.
  const LlmGateway gw(http, {"k0"}, "m", "w", "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()));
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "<unavailable>");
  EXPECT_EQ(given(gw.transcribe_audio(write_file("a.ogg", "x"))), "<unavailable>");
  const auto warnings = log.messages(Level::Warning);
  ASSERT_EQ(warnings.size(), 2u);
  // Only the beginning is compared, because the rest of the text describes the connection error
  // and can differ between systems.
  EXPECT_EQ(warnings[0].rfind("Key index 0 (Chat) failed: cannot reach the provider: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("Key index 0 (Whisper) failed: cannot reach the provider: ", 0), 0u) << warnings[1];
}

TEST_F(LlmGatewayTest, SilentProviderTimesOut) {
  provider.on("POST", CHAT_PATH, [this](const httplib::Request&, httplib::Response& response) {
    answered.wait();  // until the client has given up
    response.set_content(chat_answer("too late"), "application/json");
  });
  // All three limits are short, so the call gives up after a fraction of a second instead of the
  // default 60 seconds for a chat.
  const Timeouts quick{std::chrono::milliseconds(100), std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
  EXPECT_EQ(given(gateway({"k0"}, quick).get_response_with_system(MESSAGES)), "<unavailable>");
  // Must come after the call: released earlier, the handler could answer in time. Without it the
  // handler would stay blocked in its wait.
  answered.count_down();
  EXPECT_TRUE(log.contains(Level::Warning, "Key index 0 (Chat) failed: cannot reach the provider: "))
      << log.records().size();
}

// A chat attempt waits as the provider's own SDK does; a transcription or a
// picture gets that plus its upload on a slow line.
TEST(LlmTimeouts, FitAChatAndGrowWithTheUpload) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const Timeouts defaults;
  EXPECT_EQ(defaults.connect, seconds(5));
  EXPECT_EQ(defaults.chat, seconds(60));
  // The upload adds one second for each 256 KiB: 384 KiB gives 1.5 seconds, so 61.5 in all, and 32
  // MiB is 128 times 256 KiB, so 188 seconds. Parts of a second count and are not rounded away.
  const struct {
    std::size_t bytes;
    milliseconds limit;
  } rows[] = {{0, seconds(60)}, {256u << 10, seconds(61)}, {(256u << 10) + (128u << 10), milliseconds(61'500)},
              {32u << 20, seconds(60 + 128)}};
  for (const auto& row : rows) {
    EXPECT_EQ(with_upload_time(defaults.transcription, defaults, row.bytes), row.limit) << row.bytes;
    EXPECT_EQ(with_upload_time(defaults.vision, defaults, row.bytes), row.limit) << row.bytes;
  }
}

TEST_F(LlmGatewayTest, CancellingTheClientEndsAHungCallAndFailsNoKey) {
  // Tells the stopper that the request has reached the provider, so that the cancel hits a call
  // that is really waiting and not one still to begin. It may be counted down only once, which
  // holds because no second request arrives.
  std::latch asked(1);
  provider.on("POST", CHAT_PATH, [this, &asked](const httplib::Request&, httplib::Response& response) {
    asked.count_down();
    answered.wait();
    response.set_content(chat_answer("too late"), "application/json");
  });
  const auto gw = gateway({"k0", "k1"});
  std::thread stopper([&] {
    asked.wait();
    http.cancel();
  });
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "<cancelled>");
  stopper.join();
  // The handler is released only after the call has returned, so "<cancelled>" cannot be the
  // effect of a late answer.
  answered.count_down();
  // A cancel is not the fault of a key: the index does not move, k1 is not tried and no warning is
  // logged.
  EXPECT_EQ(gw.current_key_index(), 0u);
  EXPECT_TRUE(log.messages(Level::Warning).empty());
  EXPECT_EQ(given(gw.get_response_with_system(MESSAGES)), "<cancelled>");  // and every later call
  EXPECT_EQ(provider.requests().size(), 1u);
}

// Every byte value, so the base64 text covers each of its 64 characters.
std::string picture_bytes(std::size_t size) {
  // The bytes depend only on the size, so a test can build the same picture again to compare. 131
  // is odd, so the values 7, 138, 13 and so on repeat only after 256 bytes; a shorter picture
  // holds just some of them.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
  return bytes;
}

TEST_F(LlmGatewayTest, VisionRequestIsOneUserMessageOfThePromptAndThePictureAsADataUrl) {
  answer_by_key(CHAT_PATH, {{"gsk-a", {200, chat_answer("  A concert poster.\nText in the picture: JAZZ NIGHT 21:00\n")}}});
  const std::string bytes = picture_bytes(10'000);
  // The description is trimmed at both ends, its inner line break kept, whereas a chat answer is
  // returned with its blanks.
  EXPECT_EQ(given(gateway({"gsk-a"}).describe_image(bytes, "image/png")),
            "A concert poster.\nText in the picture: JAZZ NIGHT 21:00");
  const auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, CHAT_PATH);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer gsk-a");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  const Json body = Json::parse(seen[0].body);
  // The prompt must be the first content part and the picture the second; the lookups below rely
  // on that order.
  const std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  // Decoding the text and comparing bytes also checks the end of the base64, where 10,000 bytes
  // leave one over after groups of three.
  EXPECT_EQ(testing::decode_base64(url.substr(prefix.size())), bytes);
  const Json expected = Json::parse(R"({"model": "vision-test", "messages": [{"role": "user", "content": [
      {"type": "text", "text": ""}, {"type": "image_url", "image_url": {"url": ""}}]}]})");
  Json shape = body;  // the same members, nothing else, once the two texts are set aside
  shape["messages"][0]["content"][0]["text"] = "";
  shape["messages"][0]["content"][1]["image_url"]["url"] = "";
  EXPECT_EQ(shape, expected);
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], std::string(prompts::PICTURE_DESCRIPTION_PROMPT));
}

TEST_F(LlmGatewayTest, APictureThatFillsTheRequestIsSentAndOneByteMoreIsRefusedUnsent) {
  // The fake applies the size limit itself, so a largest_picture_bytes() that is even slightly too
  // high would bring a 413 and a warning instead of "a picture".
  provider.on("POST", CHAT_PATH, [](const httplib::Request& request, httplib::Response& response) {
    const bool fits = request.body.size() <= VISION_REQUEST_LIMIT_BYTES;
    response.status = fits ? 200 : 413;
    response.set_content(fits ? chat_answer("a picture") : provider_error("Request Entity Too Large"), "application/json");
  });
  const auto gw = gateway({"k0"});
  const std::size_t largest = gw.largest_picture_bytes();
  // Guards against a limit that is correct but needlessly small: base64 turns 3 bytes into 4
  // characters, so 2.9 million bytes already take about 3.87 million characters of the request.
  EXPECT_GT(largest, 2'900'000u);
  EXPECT_EQ(given(gw.describe_image(picture_bytes(largest), "image/jpeg")), "a picture");
  EXPECT_EQ(given(gw.describe_image(picture_bytes(largest + 1), "image/jpeg")), "<invalid input>");
  // Ten bytes are far below the limit, so only the type can be the reason for the refusal.
  EXPECT_EQ(given(gw.describe_image(picture_bytes(10), "image/gif")), "<invalid input>");
  // Built without the last argument, the vision model; such a gateway refuses pictures as invalid
  // input before it sends anything.
  const LlmGateway without_vision_model(http, {"k0"}, "m", "w", provider.base_url());
  EXPECT_EQ(given(without_vision_model.describe_image(picture_bytes(10), "image/jpeg")), "<invalid input>");
  // Only the first picture was sent. The three refusals cost no request and no warning, since
  // another key could not help with them.
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_LE(provider.requests()[0].body.size(), VISION_REQUEST_LIMIT_BYTES);
  EXPECT_TRUE(log.messages(Level::Warning).empty());
}

TEST_F(LlmGatewayTest, VisionFailsOverAsChatDoesAndAnEmptyDescriptionFailsNoKey) {
  answer_by_key(CHAT_PATH, {{"k0", {429, provider_error("Rate limit reached")}}, {"k1", {200, chat_answer("a cat")}}});
  const auto gw = gateway({"k0", "k1"});
  EXPECT_EQ(given(gw.describe_image(picture_bytes(100), "image/webp")), "a cat");
  EXPECT_EQ(log.messages(Level::Warning),
            (std::vector<std::string>{"Key index 0 (Vision) failed: HTTP 429: Rate limit reached"}));
  EXPECT_EQ(gw.current_key_index(), 1u);
  // Null or blank content leaves the caller without a description, so the result is
  // "<unavailable>", where chat would return the content as it is. The key did answer, though, so
  // the index stays at 1 and the one warning is still that of k0.
  for (const Json& content : {Json(nullptr), Json(" \n ")}) {
    answer_by_key(CHAT_PATH, {{"k1", {200, chat_answer(content)}}});
    EXPECT_EQ(given(gw.describe_image(picture_bytes(100), "image/webp")), "<unavailable>") << content;
    EXPECT_EQ(gw.current_key_index(), 1u);
  }
  EXPECT_EQ(log.messages(Level::Warning).size(), 1u);

  answer_by_key(CHAT_PATH, {});
  EXPECT_EQ(given(gw.describe_image(picture_bytes(100), "image/webp")), "<unavailable>");
  // Exactly one error is expected here, which also shows that the two empty descriptions before it
  // logged none.
  EXPECT_EQ(log.messages(Level::Error), (std::vector<std::string>{"All Groq API keys failed for Vision."}));
  EXPECT_EQ(given(gateway({}).describe_image(picture_bytes(100), "image/webp")), "<no keys>");
  // This gateway without keys writes to the same log, after the error above, so the text is
  // searched for instead of comparing the whole list.
  EXPECT_TRUE(log.contains(Level::Error, "No Groq API keys configured for vision."));
}

}  // namespace
}  // namespace kelvo::core::llm
