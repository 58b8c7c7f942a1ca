// `kelvo serve` as a user runs it: the built binary as a child process with
// its own KELVO_HOME and TMPDIR, the fake model and Tavily on loopback, and a
// fake bridge on the bridge's constant address (suites named *OnBridgePort
// run one at a time: see CMakeLists.txt).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "e2e/serve_fixture.h"

namespace kelvo::e2e {
namespace {

using ::testing::HasSubstr;

// MASTER_NUMBER is "+1 23" here, and the log check at the end shows it compared as 123, without
// plus or space. The sender 23, the tail of that number, is accepted, while 12, its head, and 124
// are refused. Refused and ignored messages still get HTTP 200; only the status in the body tells
// them apart.
TEST_F(ServeOnBridgePort, TheTextWebhookAnswersAsTheOwnerTableAndItsBodySay) {
  auto service = start();
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"sender": "123", "message": "one"})", R"({"status":"received","http":200})"},
      {R"({"sender": "+123", "message": "two"})", R"({"status":"received","http":200})"},
      {R"({"sender": "23", "message": "three"})", R"({"status":"received","http":200})"},
      {R"({"sender": "12", "message": "x"})", R"({"status":"unauthorized","http":200})"},
      {R"({"sender": "124", "message": "x"})", R"({"status":"unauthorized","http":200})"},
      {R"({"sender": "123@s.whatsapp.net", "message": "x"})", R"({"status":"unauthorized","http":200})"},
      {R"({"sender": "123"})", R"({"status":"ignored","reason":"Missing sender or message","http":200})"},
      {R"({"sender": "123", "message": null})", R"({"status":"ignored","reason":"Missing sender or message","http":200})"},
      {R"({"message": "hi", "extra": 1})", R"({"status":"ignored","reason":"Missing sender or message","http":200})"},
  };
  // text() appends the HTTP status as the last key, and comparing the dumped strings also pins the
  // order of the keys. If the service cannot be reached, text() returns an "unreachable" object,
  // so the row fails with the reason printed.
  for (const auto& c : cases) EXPECT_EQ(text(c.body).dump(), c.answer) << c.body;
  // Four ways a body can be unusable: JSON that is no object, no JSON at all, a byte that is not
  // valid UTF-8, and a sender of the wrong type. The third is an ordinary literal because a raw
  // string would not turn \xff into a single byte.
  for (const std::string& body : {std::string("[1, 2]"), std::string("not json"), std::string("{\"sender\": \"123\", \"message\": \"\xff\"}"),
                                 std::string(R"({"sender": 123, "message": "x"})")}) {
    const Json answer = text(body);
    EXPECT_EQ(answer["status"], "error") << body;
    EXPECT_FALSE(answer["message"].get<std::string>().empty()) << body;
  }
  // A webhook is answered before its reply is sent, so wait for the replies to the three accepted
  // rows before reading the bridge. The exact list then shows that no other row had been answered
  // by that point.
  ASSERT_TRUE(sent(3));
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Echo: one", "Echo: two", "Echo: three"}));
  const std::string log = service->err();
  EXPECT_THAT(log, HasSubstr("WARNING  | Unauthorized! Sender 124 does not match Master 123"));
  EXPECT_THAT(log, HasSubstr("ERROR    | Error processing Go bridge webhook: "));
}

TEST_F(ServeOnBridgePort, LoggedTextIsCutToThirtyCodePointsAndTranscriptsToForty) {
  auto service = start();
  // Each é takes two bytes in UTF-8, so this text is 59 bytes long: a cut that counted bytes would
  // fall well before the final 1.
  const std::string thirty = "ééééééééééééééééééééééééééééé1";  // 30 code points
  EXPECT_EQ(text(Json{{"sender", "123"}, {"message", thirty}}.dump())["status"], "received");
  EXPECT_EQ(text(Json{{"sender", "123"}, {"message", thirty + "X"}}.dump())["status"], "received");
  const std::string audio = "0123456789012345678901234567890123456789";  // transcript: "Transcript of " + this
  EXPECT_EQ(voice(audio, {"X-Sender: 123"})["status"], "received");
  ASSERT_TRUE(sent(3));
  const std::string log = service->err();
  EXPECT_THAT(log, HasSubstr("Processing text message from 123: '" + thirty + "...'"));
  EXPECT_EQ(log.find(thirty + "X"), std::string::npos) << "the 31st code point is never logged";
  // "Transcript of " takes 14 of the 40 code points, which leaves room for 26 of the 40 digits: 0
  // to 9 twice, then 0 to 5.
  EXPECT_THAT(log, HasSubstr("Successfully transcribed: 'Transcript of 01234567890123456789012345...'"));
}

// A provider that echoes the key cut short: no run of twelve or more of its
// characters reaches the log.
TEST_F(ServeOnBridgePort, AKeyAProviderEchoesInPartIsMaskedInTheLog) {
  // The echoed key lacks the last two digits of the configured one, so searching the log text for
  // the whole key would not find it. The reply is set before start(), so the service's first chat
  // request already meets it.
  model.reply("POST", "/v1/chat/completions", 401,
              R"({"error": {"message": "Invalid API Key: gsk_e2e_test_key_0000...", "code": "invalid_api_key"}})");
  auto service = start();
  EXPECT_EQ(text(R"({"sender": "123", "message": "hi"})")["status"], "received");
  // The owner is sent a message even though the model refused the request.
  ASSERT_TRUE(sent(1));
  // The ellipsis character is the mask; the three dots after it come from the provider's own
  // message.
  ASSERT_TRUE(service->wait_for_err("Key index 0 (Chat) failed: HTTP 401: Invalid API Key: gsk_…..."))
      << service->err();
  // This piece is exactly twelve characters long, the shortest run that must be masked.
  EXPECT_EQ(service->err().find("e2e_test_key"), std::string::npos);
}

TEST_F(ServeOnBridgePort, TheVoiceWebhookChecksFirstAndLeavesNoFileBehind) {
  auto service = start();
  const std::string big_form(20000, 'a');  // form-encoded bodies over 8 KiB must still arrive
  // The first row spells the header name in lower case, since header names are case-insensitive.
  // The "silence" row relies on the fake transcriber in the fixture, which answers that audio with
  // an empty text.
  const struct {
    std::string audio;
    std::vector<std::string> headers;
    std::string content_type;
    std::string answer;
  } cases[] = {
      {"hello", {"x-sender: 123"}, "audio/ogg", R"({"status":"received"})"},
      {"hello", {}, "audio/ogg", R"({"status":"ignored","reason":"Missing X-Sender header"})"},
      {"hello", {"X-Sender: 999"}, "audio/ogg", R"({"status":"unauthorized"})"},
      {"", {"X-Sender: 123"}, "audio/ogg", R"({"status":"ignored","reason":"Empty audio body"})"},
      {"silence", {"X-Sender: 123"}, "audio/ogg", R"({"status":"ignored","reason":"Transcription failed"})"},
      {big_form, {"X-Sender: +123"}, "application/x-www-form-urlencoded", R"({"status":"received"})"},
  };
  for (const auto& c : cases) {
    // Only the start of the audio is printed on a failure, as one row carries 20000 characters.
    EXPECT_EQ(voice(c.audio, c.headers, c.content_type).dump(), c.answer) << c.audio.substr(0, 10);
    // The answer already depends on the transcription, as the "Transcription failed" row shows, so
    // the file must be gone by the time the answer arrives. Checking after each row tells which
    // one left it.
    EXPECT_TRUE(voice_files().empty()) << "a voice file was left behind";
  }
  // Three messages come from two "received" rows and the silent one, which is answered "ignored"
  // but still sends the owner an apology.
  ASSERT_TRUE(sent(3));
  const auto texts = sent_texts();
  EXPECT_THAT(texts, ::testing::Contains("Echo: Transcript of hello"));
  EXPECT_THAT(texts, ::testing::Contains("I could not make out your voice note, Boss. Please try again or type it."))
      << "the owner hears that the silence was not understood";
  EXPECT_THAT(service->err(), HasSubstr("WARNING  | Whisper transcription returned empty string or failed."));
}

TEST_F(ServeOnBridgePort, TheInternalConfigurationIsReadLiveInFullAndInOrder) {
  fs::create_directories(home.path() / "data");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the service starts. The fixture's environment() sets no Tavily key, which makes this
  // file the source of the value expected below.
  std::ofstream(home.path() / "data" / "config.json") << R"({"TAVILY_API_KEY": "tvly-first-key-0000000001"})";
  auto service = start();
  auto config = [&] {
    httplib::Client client("127.0.0.1", port);
    auto answer = client.Get("/internal/config");
    return answer ? answer->body : std::string("unreachable");
  };
  // The raw body is compared, so the order of the keys counts. MASTER_NUMBER appears as
  // configured, with its plus and space, unlike in the sender check.
  EXPECT_EQ(config(), R"({"MASTER_NUMBER":"+1 23","GROQ_API_KEYS":["gsk_e2e_test_key_000001"],"TAVILY_API_KEY":"tvly-first-key-0000000001"})");
  // Overwrites the file while the service runs; the next request must show the new key without a
  // restart.
  std::ofstream(home.path() / "data" / "config.json") << R"({"TAVILY_API_KEY": "tvly-second-key-000000002"})";
  EXPECT_THAT(config(), HasSubstr(R"("TAVILY_API_KEY":"tvly-second-key-000000002")"));
}

TEST_F(ServeOnBridgePort, AWebhookIsAnsweredWhileARunWaitsOnASlowModel) {
  auto service = start();
  EXPECT_EQ(text(R"({"sender": "123", "message": "slow one"})")["status"], "received");
  // Without this wait the second message could be posted before the first run reached the model,
  // and the test would prove nothing about a run that is blocked.
  ASSERT_TRUE(slow_model.await_waiters(1));
  // The model holds the run until the gate opens: this answer cannot have waited for it.
  EXPECT_EQ(text(R"({"sender": "123", "message": "quick two"})")["status"], "received");
  EXPECT_TRUE(sent_texts().empty()) << "the slow run is still waiting";
  slow_model.open();
  ASSERT_TRUE(sent(2));
  // The quick message was answered at once but had to wait for its run: the replies keep the order
  // of arrival.
  EXPECT_EQ(sent_texts(), (std::vector<std::string>{"Echo: slow one", "Echo: quick two"}));
}

TEST_F(ServeOnBridgePort, AHundredMessagesAtOnceAreAllAnsweredAndEachRunsOnceNeverOverlapping) {
  auto service = start();
  std::vector<std::thread> posters;
  // Atomic because all the posting threads increment it.
  std::atomic<int> received{0};
  for (int i = 0; i < 100; ++i) {
    posters.emplace_back([&, i] {
      if (text(Json{{"sender", "123"}, {"message", "m" + std::to_string(i)}}.dump())["status"] == "received") ++received;
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(received.load(), 100);
  ASSERT_TRUE(sent(100));
  std::vector<std::string> texts = sent_texts();
  // The posters race, so the order of the replies is not fixed. Sorting puts equal texts side by
  // side, which std::unique needs to find a duplicate.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end()) << "a message ran twice";
  // One run at a time: each start is followed by its delivery before the next start.
  std::istringstream log(service->err());
  // Holds which of the two marker lines must come next; other log lines are skipped. Two starts in
  // a row would mean overlapping runs. A last start without its end is accepted, since the bridge
  // can have the final reply before the service logs its delivery.
  std::string expected = "start";
  for (std::string line; std::getline(log, line);) {
    const bool starts = line.find("STARTING CONVERSATION") != std::string::npos;
    const bool ends = line.find("General response delivered.") != std::string::npos;
    if (!starts && !ends) continue;
    ASSERT_EQ(starts ? "start" : "end", expected) << line;
    expected = starts ? "end" : "start";
  }
}

// Each post waits for its answer before the next is made, so the order of arrival is known here,
// unlike with the concurrent posters above.
TEST_F(ServeOnBridgePort, MessagesRunInTheOrderTheyArrived) {
  auto service = start();
  std::vector<std::string> posted;
  for (int i = 0; i < 100; ++i) {
    posted.push_back("Echo: n" + std::to_string(i));
    ASSERT_EQ(text(Json{{"sender", "123"}, {"message", "n" + std::to_string(i)}}.dump())["status"], "received");
  }
  ASSERT_TRUE(sent(100));
  EXPECT_EQ(sent_texts(), posted);
}

TEST_F(ServeOnBridgePort, HistoryAndSchedulesSurviveARestart) {
  {
    // The inner scope ends the first service before the second starts; both use the fixture's one
    // home directory. "remember me" is merely echoed, while "remind ..." makes the fake model add
    // a schedule.
    auto service = start();
    EXPECT_EQ(text(R"({"sender": "123", "message": "remember me"})")["status"], "received");
    EXPECT_EQ(text(R"({"sender": "123", "message": "remind me on new year"})")["status"], "received");
    // Both runs must have replied before the signal, so that the history and the schedule exist
    // when the service stops.
    ASSERT_TRUE(sent(2));
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 0);
  }
  auto service = start();
  EXPECT_EQ(text(R"({"sender": "123", "message": "/s"})")["status"], "received");
  // The fake bridge outlives the restart and keeps counting, so the first reply of the second
  // service is number three, at index 2.
  ASSERT_TRUE(sent(3));
  EXPECT_THAT(sent_texts()[2], HasSubstr("*1.* New Year"));
  EXPECT_THAT(sent_texts()[2], HasSubstr("Runs at: `2031-01-01 00:00:00`"));
  EXPECT_EQ(text(R"({"sender": "123", "message": "and now?"})")["status"], "received");
  ASSERT_TRUE(sent(4));
  // The model's latest request belongs to "and now?". It must carry the earlier message and its
  // reply, which the new process can only have read from disk.
  const std::string last_request = model.requests().back().body;
  EXPECT_THAT(last_request, HasSubstr("remember me"));
  EXPECT_THAT(last_request, HasSubstr("Echo: remember me"));
}

TEST_F(ServeOnBridgePort, SigtermLetsTheRunUnderWayFinishAndExitsCleanly) {
  auto service = start();
  EXPECT_EQ(text(R"({"sender": "123", "message": "slow goodbye"})")["status"], "received");
  ASSERT_TRUE(slow_model.await_waiters(1));
  service->signal(SIGTERM);
  // The gate opens only after the signal has been logged. Opened earlier, the run could finish
  // before the stop began, and nothing would show that a stop waits for it.
  ASSERT_TRUE(service->wait_for_err("Received SIGTERM; stopping"));
  slow_model.open();
  EXPECT_EQ(service->wait(), 0) << service->err();
  EXPECT_EQ(sent_texts(), std::vector<std::string>{"Echo: slow goodbye"});
  EXPECT_THAT(service->err(), HasSubstr("INFO     | Stopped"));
  EXPECT_TRUE(fs::exists(home.path() / "data" / "kelvo.db.stopped-cleanly"));
}

TEST_F(ServeOnBridgePort, ATakenPortIsOneErrorAndExitStatusOne) {
  auto service = start();
  auto elsewhere = environment();
  // A home of its own keeps the one-service-per-home rule out of play, so the shared port is the
  // only conflict.
  elsewhere["KELVO_HOME"] = (home.path() / "other").string();
  testing::ChildProcess second(BINARY, {"serve"}, elsewhere, home.path());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.err(), HasSubstr("ERROR    | Cannot listen on 127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(text(R"({"sender": "123", "message": "still here"})")["status"], "received");
}

// A hard limit on open files below what the server keeps room for is said
// once at start (the soft limit is raised as far as the hard one allows).
TEST_F(ServeOnBridgePort, TooFewOpenFilesAreSaid) {
  // The shell lowers both the soft and the hard limit, so the service cannot raise it again. The
  // argument after the script becomes $0, here the binary, and exec puts the service in the
  // shell's place, so the signal and the exit status below are the service's own.
  testing::ChildProcess service("/bin/sh", {"-c", "ulimit -n 512 && exec \"$0\" serve", BINARY}, environment(),
                                home.path());
  ASSERT_TRUE(service.wait_for_err("Listening on")) << service.err();
  EXPECT_THAT(service.err(), HasSubstr("WARNING  | Open files are limited to 512, fewer than the "));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}

// One service per home: a second one would fire the same reminders and
// answer the same messages, so it exits, naming the running one.
TEST_F(ServeOnBridgePort, ASecondServiceOnTheSameHomeIsRefused) {
  auto service = start();
  auto other_port = environment();
  // A free port of its own leaves the shared home as the only reason to refuse the second service.
  other_port["SERVER_PORT"] = std::to_string(testing::unused_loopback_port());
  testing::ChildProcess second(BINARY, {"serve"}, other_port, home.path());
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.err(), HasSubstr("ERROR    | Another kelvo serve (PID " + std::to_string(service->pid()) +
                                      ") runs for KELVO_HOME " + (home.path() / "data").string()));
  EXPECT_EQ(text(R"({"sender": "123", "message": "still here"})")["status"], "received");
  // The refused service must not have disturbed the running one, which still answers, stops with
  // status 0 and leaves its clean-stop marker.
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(), 0);
  EXPECT_TRUE(fs::exists(home.path() / "data" / "kelvo.db.stopped-cleanly"));
}

}  // namespace
}  // namespace kelvo::e2e
