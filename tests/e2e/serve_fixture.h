#pragma once
// The fixture of the `kelvo serve` end-to-end tests: the built binary as a
// child process with its own KELVO_HOME and TMPDIR, the fake model and
// Tavily on loopback, and a fake bridge on the bridge's constant address
// (suites named *OnBridgePort run one at a time: see CMakeLists.txt).
#include <date/date.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/core/http/http_client.h"
#include "kelvo/core/text/json.h"
#include "kelvo/whatsapp/bridge_client.h"
#include "support/child_process.h"
#include "support/waits.h"
#include "support/fake_http_server.h"
#include "support/fake_model.h"
#include "support/temp_dir.h"

namespace kelvo::e2e {

namespace fs = std::filesystem;
namespace http = core::http;
using namespace std::chrono_literals;

inline const std::string BINARY = KELVO_BINARY;

// The last user message of a chat request, and which prompt it came with.
struct Asked {
  std::string system;
  std::string last_user;
};

inline Asked asked_in(const std::string& body) {
  const Json request = Json::parse(body);
  Asked asked{request["messages"][0]["content"], ""};
  for (const Json& message : request["messages"]) {
    if (message["role"] == "user") asked.last_user = message["content"];
  }
  return asked;
}

// The model: "remind ..." goes to the schedules worker, which adds a task;
// anything else is answered "Echo: " + the message. (A message starting
// "slow" waits at the fixture's gate first: see ServeOnBridgePort.)
inline std::string model_answer(const Asked& asked) {
  if (asked.system.find("### ⏰ Schedules Module") != std::string::npos) {
    return R"({"thought": "add", "reply": "Scheduled, Boss.", "status": "done", "actions": [{"module": "schedules", "command": "add", "args": {"title": "New Year", "mode": "direct", "fixed_content": "Happy new year!", "trigger_type": "date", "trigger_args": {"run_date": "2031-01-01 00:00:00"}}}]})";
  }
  if (asked.last_user.rfind("remind", 0) == 0) return R"({"thought": "time", "module": "schedules", "response": ""})";
  return Json{{"thought", "chat"}, {"module", nullptr}, {"response", "Echo: " + asked.last_user}}.dump();
}

// The model as above, but its schedules worker adds "Time to stretch!" for
// `after` from now (TIMEZONE is UTC), to the second.
inline std::function<std::string(const Asked&)> stretch_reminder_in(std::chrono::seconds after) {
  const auto due = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + after;
  const std::string run_date = date::format("%Y-%m-%d %H:%M:%S", due);
  return [run_date](const Asked& asked) {
    if (asked.system.find("### ⏰ Schedules Module") == std::string::npos) return model_answer(asked);
    return Json{{"thought", "add"}, {"reply", "Set, Boss."}, {"status", "done"},
                {"actions", Json::array({{{"module", "schedules"}, {"command", "add"},
                                          {"args", {{"title", "Stretch"}, {"mode", "direct"},
                                                    {"fixed_content", "Time to stretch!"}, {"trigger_type", "date"},
                                                    {"trigger_args", {{"run_date", run_date}}}}}}})}}
        .dump();
  };
}

class ServeOnBridgePort : public ::testing::Test {
 protected:
  ServeOnBridgePort() {
    fs::create_directories(tmp_dir);
    open_bridge();
    model.on("POST", "/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
      const Asked asked = asked_in(request.body);
      if (asked.last_user.rfind("slow", 0) == 0) slow_model.wait();  // the model thinks until the test opens it
      response.set_content(testing::chat_completion(model_reply(asked)), "application/json");
    });
    model.on("POST", "/v1/audio/transcriptions", [](const httplib::Request& request, httplib::Response& response) {
      const std::string audio = request.get_file_value("file").content;
      response.set_content(audio == "silence" ? "" : "Transcript of " + audio, "text/plain");
    });
  }

  ~ServeOnBridgePort() override { slow_model.open(); }  // before the fakes stop: none may hang at it

  void open_bridge() {
    bridge = std::make_unique<testing::FakeHttpServer>(whatsapp::BRIDGE_PORT);
    bridge->reply("POST", "/send", 200, R"({"ok": true})");
    bridge->reply("POST", "/presence", 200, R"({"ok": true})");
  }

  std::unique_ptr<testing::ChildProcess> start() {
    fs::create_directories(logs);
    auto service = std::make_unique<testing::ChildProcess>(BINARY, std::vector<std::string>{"serve"}, environment(), logs);
    EXPECT_TRUE(service->wait_for_err("Listening on http://127.0.0.1:" + std::to_string(port))) << service->err();
    return service;
  }

  std::map<std::string, std::string> environment() const {
    return {{"KELVO_HOME", (home.path() / "data").string()},
            {"TMPDIR", tmp_dir.string()},
            {"MASTER_NUMBER", "+1 23"},
            {"GROQ_API_KEYS", "gsk_e2e_test_key_000001"},
            {"GROQ_BASE_URL", model.base_url() + "/v1"},
            {"TAVILY_BASE_URL", tavily.base_url()},
            {"SERVER_PORT", std::to_string(port)},
            {"LOG_LEVEL", "DEBUG"},
            {"TIMEZONE", "UTC"}};
  }

  Result<http::Response> post(const std::string& path, std::string body, std::vector<std::string> headers = {},
                              const std::string& content_type = "application/json") const {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.content_type = content_type;
    request.timeout = 10s;
    return http_client.post(request);
  }
  // The answer of the text webhook as {"http": status, ...body}.
  Json text(const std::string& body) const {
    const auto result = post("/whatsapp/incoming/text", body);
    if (!result.ok()) return Json{{"unreachable", result.status().message()}};
    Json answer = Json::parse(result->body);
    answer["http"] = result->status;
    return answer;
  }
  Json voice(const std::string& audio, std::vector<std::string> headers,
             const std::string& content_type = "audio/ogg") const {
    const auto result = post("/whatsapp/incoming/audio", audio, std::move(headers), content_type);
    if (!result.ok()) return Json{{"unreachable", result.status().message()}};
    return Json::parse(result->body);
  }
  std::vector<std::string> sent_texts() const { return texts_of(bridge->requests()); }
  // The texts of the /send requests among `requests`, in order.
  static std::vector<std::string> texts_of(const std::vector<testing::RecordedRequest>& requests) {
    std::vector<std::string> texts;
    for (const auto& request : requests) {
      if (request.path == "/send") texts.push_back(Json::parse(request.body)["text"]);
    }
    return texts;
  }
  bool sent(size_t count) const { return bridge->wait_for("/send", count); }
  std::vector<fs::path> voice_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(tmp_dir)) files.push_back(entry.path());
    return files;
  }

  // What the fake model answers; a test may set its own before start().
  std::function<std::string(const Asked&)> model_reply = model_answer;
  testing::Gate slow_model;  // before the fakes: a hung handler waits at it
  testing::TempDir home;
  fs::path tmp_dir = home.path() / "tmp";
  fs::path logs = home.path() / "logs";
  int port = testing::unused_loopback_port();
  // On the bridge's constant port; a test may take it down (reset()) and bring it back (open_bridge()).
  std::unique_ptr<testing::FakeHttpServer> bridge;
  testing::FakeHttpServer model;
  testing::FakeHttpServer tavily;
  http::HttpClient http_client;  // after the fakes: its kept connections close first
};

}  // namespace kelvo::e2e
