// `kelvo doctor` over a table of set-ups: each row breaks one thing in an
// otherwise sound one, and the report must say so on that line (and only
// there), with the exit status that follows. No row may show a key in full.
#include "kelvo/doctor/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <date/date.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include "kelvo/core/storage/database.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/unicode.h"
#include "support/fake_http_server.h"
#include "support/fake_service_status.h"
#include "support/file_bytes.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kelvo::doctor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The keys end differently so that their masked forms can be told apart in a report: gsk_…fXYZ,
// gsk_…dcba and tvly-…cdef.
const std::string GROQ_KEY = "gsk_live_0123456789abcdefXYZ";
const std::string SECOND_KEY = "gsk_second_9876543210fedcba";
const std::string TAVILY_KEY = "tvly-live-0123456789abcdef";
// The path the fake provider sees: GROQ_BASE_URL ends in /openai/v1 and the doctor adds /models.
const std::string MODELS_PATH = "/openai/v1/models";

// The JSON body of a model list, reduced to what the rows need: an object whose data array has one
// entry per id.
std::string models_list(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return Json{{"object", "list"}, {"data", data}}.dump();
}

// A sound set-up, changed by a row before the doctor looks at it.
struct Situation {
  // Fills in the sound defaults. The members are initialised before this body runs, so home and
  // the ports of the fakes are known here. Nothing is written to disk yet: a row edits these
  // values first, and prepare turns them into files.
  Situation() {
    file = {{"MASTER_NUMBER", "+44 7700 900123"},
            {"GROQ_API_KEYS", {GROQ_KEY, SECOND_KEY}},
            {"TAVILY_API_KEY", TAVILY_KEY}};
    // The home and the two addresses come from the environment and the rest from the settings
    // file, so a sound set-up uses both sources.
    env = {{"KELVO_HOME", home.string()},
           {"GROQ_BASE_URL", provider.base_url() + "/openai/v1"},
           {"SERVER_PORT", std::to_string(service.port())}};
    // These are the three models that the report names for a sound set-up; the row that lacks the
    // chat model replies with the other two.
    provider.reply("GET", MODELS_PATH, 200, models_list({"llama-3.3-70b-versatile", "whisper-large-v3-turbo", "meta-llama/llama-4-scout-17b-16e-instruct"}));
  }

  // What the running service says it bound; unless a row says otherwise, what the settings hold.
  void serve_status(const std::string& owner_digits, const std::string& kelvo_home) {
    // Tells prepare that the row has chosen the status itself, so that it does not put the default
    // answer in its place.
    status_given = true;
    // Passes service_health on as it stands at this call. Rows that set the figures leave the call
    // to prepare, which runs after them; a row that calls this itself would have to set them
    // first.
    testing::answer_service_status(service, owner_digits, kelvo_home, service_health);
  }
  // What the bridge says of itself in status.json, as a bridge that runs (this process's PID).
  void bridge_says(const std::string& state, std::chrono::hours since_then, const std::string& command = "run") {
    // Rows call this before prepare has made the home, so the parent directories are created here
    // too. prepare accepts a home that already exists and then sets its mode.
    fs::create_directories(home / "bridge");
    // Whole milliseconds, because the precision of the time point decides how many decimals of the
    // seconds the format below writes.
    const auto since = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now() - since_then);
    testing::write_bytes(home / "bridge" / "status.json",
                         Json{{"pid", ::getpid()}, {"command", command}, {"state", state},
                              {"since", date::format("%FT%TZ", since)}}
                             .dump());
  }

  // Writes the files as the row left them.
  void prepare() {
    // By default the service is given the owner number that the settings hold, with the
    // environment going before the file. "+44 7700 900123" becomes 447700900123. Because this is
    // worked out after the row's change, a row with a short or absent number does not also get a
    // mismatch on the service line. A value that is not text counts as no number.
    if (!status_given) {
      const auto number = env.count("MASTER_NUMBER") != 0 ? Json(env["MASTER_NUMBER"]) : file.value("MASTER_NUMBER", Json(""));
      serve_status(core::text::keep_digits(number.is_string() ? number.get<std::string>() : ""), home.string());
    }
    // With a regular file in the home's place there is nowhere to put settings, socket or
    // database, so the rest is left out.
    if (home_is_file) {
      testing::write_bytes(home, "not a directory");
      return;
    }
    fs::create_directories(home);
    // Set explicitly because the mode a new directory gets depends on the umask of whoever runs
    // the tests, while the report quotes the exact mode.
    fs::permissions(home, static_cast<fs::perms>(home_mode));
    if (service_on_socket) {
      // create_directory makes one level, so this has to come after the home exists.
      fs::create_directory(home / "run");
      fs::permissions(home / "run", fs::perms::owner_all);
      // The fake then answers on the socket as well as on its TCP port, which env gives as
      // SERVER_PORT.
      service.serve_on_socket(home / "run" / "kelvo.sock");
    }
    if (write_file) {
      // raw_file lets a row write bytes that no Json value could produce, such as a document cut
      // off in the middle.
      testing::write_bytes(settings, raw_file.value_or(file.dump()));
      // The mode comes after the writing: a file already at 0400 could not be opened for writing
      // by an ordinary user.
      fs::permissions(settings, static_cast<fs::perms>(file_mode));
    }
    // An empty function means no database at all, which is how rows ask for a home where the
    // service has not started yet.
    if (make_database) make_database(home / "kelvo.db");
  }

  // Writes the files, runs the doctor once and returns its exit status with the full report. A
  // status of -1 is no verdict of the doctor: it says that the read-only home could not be set up,
  // and the report then holds the reason.
  std::pair<int, std::string> examine() {
    prepare();
    if (read_only_home) return examine_on_a_read_only_home();
    std::ostringstream out;
    DoctorOptions options;
    // The port is handed over as an option, so an in-process run looks at the fake bridge, or at
    // the unused port that a row has put there.
    options.bridge_port = bridge_port;
    // Settings are looked up in env alone, and a name that is not there is reported as unset.
    // Variables of the test process therefore do not reach the doctor through this lookup.
    const int code = run_doctor(
        [this](const std::string& name) -> std::optional<std::string> {
          const auto found = env.find(name);
          return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
        },
        http, out, options);
    return {code, out.str()};
  }

  // The command, with the home a read-only file system of its own (in a
  // mount namespace of the command's, so nothing else sees it).
  std::string command_line() const {
    // Builds one command line that sets the variables through env and then runs the program. The
    // variables are added to the inherited ones, which stay in place.
    std::string command = "env";
    // Single quotes keep spaces and signs such as the + of a number intact; a value must not
    // contain a single quote itself.
    for (const auto& [name, value] : env) command += " " + name + "='" + value + "'";
    return command + " " KELVO_BINARY " doctor";
  }
  // Runs the real program instead of calling run_doctor, since the read-only mount applies to the
  // command's own namespace and not to this process.
  std::pair<int, std::string> examine_on_a_read_only_home() {
    const auto result = testing::run_on_read_only(home, command_line());
    // Not a failure of the doctor: the caller turns -1 into a skipped test with this text as its
    // reason.
    if (!result) return {-1, "mount namespaces are not allowed here"};
    EXPECT_EQ(result->err, "");
    return {result->exit_code, result->out};
  }

  // The order of these members matters, as they are initialised from top to bottom: home is built
  // from dir, settings from home, and bridge_port from bridge. Destruction runs the other way, so
  // the directory outlives the fakes that may have a socket in it.
  const testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path settings = home / "config.json";
  testing::FakeHttpServer provider;
  testing::FakeHttpServer bridge;
  testing::FakeHttpServer service;
  const core::http::HttpClient http;  // after the fakes: its kept connections close first
  int bridge_port = bridge.port();
  Json file;
  bool status_given = false;
  bool service_on_socket = true;  // the service answers on the home's socket
  std::optional<health::HealthFigures> service_health;  // what the running service tells of the channel
  bool home_is_file = false;
  bool read_only_home = false;  // examined by the command: bridge_port is then the bridge's own
  bool write_file = true;
  std::optional<std::string> raw_file;  // config.json's bytes when not `file`
  mode_t file_mode = 0600;
  mode_t home_mode = 0700;
  std::map<std::string, std::string> env;
  // The temporary Database is closed again at once, so what the doctor finds is a finished file
  // with no connection of the test's open on it.
  std::function<void(const fs::path&)> make_database = [](const fs::path& db) { core::storage::Database{db}; };
};

// A moment that long before now, as the running service would tell it.
health::TimePoint ago(std::chrono::hours before) {
  return std::chrono::floor<std::chrono::seconds>(core::time::system_clock().now() - before);
}

// Overwrites the file's second page: a table's root, so the check cannot miss it.
void damage_second_page(const fs::path& db) {
  // Starts from a real database, so that the damage is the one thing wrong with it.
  core::storage::Database{db};
  std::string bytes = testing::read_bytes(db);
  // The check wants three pages of 4096 bytes, so that the second page lies wholly inside the
  // file. A failed ASSERT leaves just this function; the test is marked as failed but goes on.
  ASSERT_GE(bytes.size(), 3 * 4096u);
  // Overwrites bytes 4096 to 8191. The first page, where SQLite keeps its file header, stays as it
  // was, so the file is still recognised as a database and the fault must be found by the
  // integrity check.
  std::fill(bytes.begin() + 4096, bytes.begin() + 2 * 4096, '\xab');
  testing::write_bytes(db, bytes);
}

// The subjects the table test walks through. A line about a subject that is not listed here is not
// compared with anything, so a new check of the doctor needs an entry here.
const std::vector<std::string> SUBJECTS = {"settings file", "data directory", "settings",     "owner number",
                                            "Groq keys",     "provider",       "Tavily key",   "database",
                                            "bridge port",   "service port",   "deliveries",   "incoming messages"};

// One demand on the line of one subject. Several demands with the same subject all apply to the
// same line, which lets a row skip over parts that vary, such as a time or a system error text.
struct Expect {
  std::string subject;
  // "VERDICT words..." starts the line; other words are somewhere in it; nothing: no line at all.
  std::optional<std::string> line;
};

// One set-up with its expected report. change receives the sound Situation before anything is
// written, and expect lists the lines that differ from a sound report. In the table the exit
// status is 1 where a PROBLEM is expected and 0 where there are at most warnings.
struct Row {
  const char* name;
  std::function<void(Situation&)> change;
  std::vector<Expect> expect;  // every other subject but "settings" has an OK line
  int exit_code;
};
// GoogleTest finds this by its name and argument types and uses it to print a parameter; otherwise
// it would print the bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// No text at all means that the line must not be in the report, as opposed to a line with other
// words.
Expect absent(const std::string& subject) { return {subject, std::nullopt}; }
// The settings cannot be read: the checks that need them are left out.
std::vector<Expect> unreadable_settings(const std::string& words, bool file_line) {
  // Seven subjects go away together with the settings. Data directory, database and bridge port
  // are not listed, so the test still demands an OK line for them: those checks must run even when
  // the settings cannot be read.
  std::vector<Expect> expect = {{"settings", "PROBLEM " + words},
                                absent("owner number"),
                                absent("Groq keys"),
                                absent("provider"),
                                absent("Tavily key"),
                                absent("service port"),
                                absent("deliveries"),
                                absent("incoming messages")};
  // When config.json is a directory or a FIFO, the settings line alone tells of it. When its
  // content or a variable is wrong, the file itself is in order and its own line must still say
  // OK.
  if (!file_line) expect.push_back(absent("settings file"));  // reading says what it is
  return expect;
}

// The settings in the environment alone, for a home without a settings file.
void settings_in_environment(Situation& s) {
  // The same owner number and keys as in the file, except that one Groq key is given instead of
  // two.
  s.write_file = false;
  s.env["MASTER_NUMBER"] = "+44 7700 900123";
  s.env["GROQ_API_KEYS"] = GROQ_KEY;
  s.env["TAVILY_API_KEY"] = TAVILY_KEY;
}

// Texts in braces are placeholders, filled in by the test once the set-up is known: {home},
// {provider}, {bridge} and {service}. The first row changes nothing and expects nothing special,
// which demands an OK line from every subject but "settings".
const Row ROWS[] = {
    {"sound", [](Situation&) {}, {}, 0},
    {"no settings file",
     settings_in_environment,
     {{"settings file", "PROBLEM there is none at {home}/config.json; write it with \"kelvo onboard\""}},
     1},
    {"settings readable by others",
     [](Situation& s) { s.file_mode = 0644; },
     {{"settings file",
       "PROBLEM {home}/config.json has mode 0644, so other users can read or change it and the keys "
       "in it; fix: chmod 600 {home}/config.json"}},
     1},
    {"settings read-only for the owner",
     [](Situation& s) { s.file_mode = 0400; },
     {{"settings file", "WARNING {home}/config.json has mode 0400, where kelvo keeps 0600; fix: chmod 600"}},
     0},
    {"a shared data directory",
     [](Situation& s) { s.home_mode = 0755; },
     {{"data directory", "WARNING {home} has mode 0755, so other users can look into it; fix: chmod 700 {home}"}},
     0},
    {"KELVO_HOME is a file",
     [](Situation& s) { s.home_is_file = true; },
     {{"data directory",
       "PROBLEM KELVO_HOME ({home}) is a regular file, not a directory; set KELVO_HOME to a directory (it is created "
       "when missing), or unset it to use ~/.kelvo; the checks that need it were skipped"},
      absent("settings file"), absent("owner number"), absent("Groq keys"), absent("provider"), absent("Tavily key"),
      absent("database"), absent("service port"), absent("deliveries"), absent("incoming messages")},
     1},
    {"a read-only empty home",
     [](Situation& s) {
       s.read_only_home = true;
       // The home is empty in this row, so there is no database, and none can be created on a
       // read-only file system; the report then has no database line.
       s.make_database = nullptr;
       settings_in_environment(s);
       s.service_on_socket = false;  // no service can run there
       // The service fake still listens on its TCP port. Without another SERVER_PORT the doctor
       // would find that port taken and report a PROBLEM where this row wants a WARNING.
       s.env["SERVER_PORT"] = std::to_string(testing::unused_loopback_port());
     },
     {{"settings file", "PROBLEM there is none at {home}/config.json"},
      {"data directory",
       "PROBLEM {home} cannot be written (Read-only file system), so kelvo serve cannot create or change kelvo.db "
       "there, nor kelvo onboard the settings; set KELVO_HOME to a writable directory"},
      absent("database"), {"bridge port", ""},
      {"service port", "WARNING kelvo serve is not answering on {home}/run/kelvo.sock"}},
     1},
    {"a home that cannot be created",
     [](Situation& s) {
       s.read_only_home = true;
       settings_in_environment(s);
       // Points two levels below the read-only home. The directories on the way do not exist, so
       // the report has to name the nearest one that does as the cause. The socket and database
       // made in s.home are not looked at, since the doctor goes by this path.
       s.env["KELVO_HOME"] = s.home.string() + "/deeper/home";
       s.env["SERVER_PORT"] = std::to_string(testing::unused_loopback_port());
     },
     {{"settings file", "PROBLEM there is none at {home}/deeper/home/config.json"},
      {"data directory",
       "PROBLEM {home}/deeper/home does not exist and cannot be created: {home} cannot be written (Read-only file "
       "system); set KELVO_HOME to a writable directory"},
      absent("database"), {"bridge port", ""},
      {"service port", "WARNING kelvo serve is not answering on {home}/deeper/home/run/kelvo.sock"}},
     1},
    {"config.json is a directory",
     [](Situation& s) {
       // Keeps prepare from writing the settings, as it would try to write to the directory made
       // on the next line.
       s.write_file = false;
       fs::create_directories(s.settings);
     },
     unreadable_settings(
         "{home}/config.json: is a directory, not a settings file; it was left alone; correct the file by "
         "hand",
         false),
     1},
    {"config.json is a FIFO",
     [](Situation& s) {
       s.write_file = false;
       // The FIFO is created before prepare has run, so its parent directory has to be made here.
       fs::create_directories(s.home);
       // Opening a FIFO for reading waits until something writes to it, and nothing does here. The
       // kind of file must be found out before reading, or this row would hang.
       ASSERT_EQ(::mkfifo(s.settings.c_str(), 0600), 0);
     },
     unreadable_settings("{home}/config.json: is a FIFO, not a settings file; it was left alone", false), 1},
    {"config.json cut short in a key", [](Situation& s) { s.raw_file = "{\"GROQ_API_KEYS\": [\"" + GROQ_KEY; },
     unreadable_settings("{home}/config.json: not valid JSON, in setting GROQ_API_KEYS: syntax error", true), 1},
    {"a wrong value in the environment", [](Situation& s) { s.env["SERVER_PORT"] = "eighty"; },
     unreadable_settings("environment variable SERVER_PORT: must be an integer from 1 to 65535, got \"eighty\"; "
                         "correct the variable, or unset it to use the settings file",
                         true),
     1},
    {"no owner number",
     [](Situation& s) { s.file.erase("MASTER_NUMBER"); },
     {{"owner number",
       "PROBLEM not set (MASTER_NUMBER), so every sender is refused; set it with \"kelvo onboard "
       "--master-number NUMBER\", the full international number with country code"}},
     1},
    {"an owner number without digits",
     [](Situation& s) { s.file["MASTER_NUMBER"] = "the \x1b[Hboss\x07"; },
     {{"owner number", "PROBLEM \"the \uFFFD[Hboss\uFFFD\" holds no digit, so every sender is refused"}},
     1},
    {"a short owner number",
     [](Situation& s) { s.file["MASTER_NUMBER"] = "+1 555 0100"; },
     {{"owner number",
       "WARNING \"+1 555 0100\" has only 8 digits; the owner check takes every sender whose number "
       "ends with them"}},
     0},
    {"no Groq key",
     [](Situation& s) { s.file.erase("GROQ_API_KEYS"); },
     {{"Groq keys",
       "PROBLEM none set (GROQ_API_KEYS), so every message gets the set-up advice instead of an answer; "
       "add one with \"kelvo onboard --groq-key KEY\""},
      absent("provider")},
     1},
    {"the provider refuses the key and echoes it",
     [](Situation& s) {
       // Echoes the Authorization header back, so that the whole key stands in the provider's
       // answer. The report must show it masked, as Bearer gsk_…fXYZ.
       s.provider.on("GET", MODELS_PATH, [](const httplib::Request& request, httplib::Response& response) {
         response.status = 401;
         response.set_content(
             Json{{"error", {{"message", "Invalid API Key: " + request.get_header_value("Authorization")}}}}.dump(),
             "application/json");
       });
     },
     {{"provider",
       "PROBLEM {provider} refused the first key (HTTP 401: Invalid API Key: Bearer gsk_…fXYZ); check "
       "it, or set a working one with \"kelvo onboard --groq-key KEY\""}},
     1},
    {"the provider is unreachable",
     [](Situation& s) {
       // A loopback port without a listener refuses the connection at once, so the row does not
       // wait for a timeout. The system's own words for the failure vary, which is why the row
       // checks the text before and after them.
       s.env["GROQ_BASE_URL"] = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
     },
     {{"provider", "PROBLEM cannot reach the provider: "},
      {"provider", "; check the network, and GROQ_BASE_URL ({provider})"}},
     1},
    {"the provider fails and echoes the key in plain text",
     [](Situation& s) {
       // The same echo outside JSON: the key has to be masked in a body that is quoted as plain
       // text as well.
       s.provider.on("GET", MODELS_PATH, [](const httplib::Request& request, httplib::Response& response) {
         response.status = 500;
         response.set_content("upstream down for " + request.get_header_value("Authorization"), "text/plain");
       });
     },
     {{"provider",
       "PROBLEM {provider} answered HTTP 500: upstream down for Bearer gsk_…fXYZ; check GROQ_BASE_URL, "
       "or try again later"}},
     1},
    {"the provider answers an HTML page",
     [](Situation& s) {
       // The page says "501 Not Implemented" in its title and again in its heading. The report is
       // to show it once, without the tags and the server's name.
       s.provider.reply("GET", MODELS_PATH, 501,
                        "<html>\r\n<head><title>501 Not Implemented</title></head>\r\n<body>\r\n<center><h1>501 Not "
                        "Implemented</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n",
                        "text/html");
     },
     {{"provider", "PROBLEM {provider} answered HTTP 501: 501 Not Implemented; check GROQ_BASE_URL, or try again later"}},
     1},
    {"the provider lacks the chat model",
     [](Situation& s) {
       // The two other models are still offered, so the warning names the chat model alone and
       // counts 2 models to choose from.
       s.provider.reply("GET", MODELS_PATH, 200,
                        models_list({"whisper-large-v3-turbo", "meta-llama/llama-4-scout-17b-16e-instruct"}));
     },
     {{"provider",
       "WARNING {provider} takes the first key but does not offer llama-3.3-70b-versatile; choose among "
       "its 2 models"}},
     0},
    {"the provider lists no models",
     [](Situation& s) { s.provider.reply("GET", MODELS_PATH, 200, "ok"); },
     {{"provider", "OK {provider} takes the first key"}},
     0},
    {"no Tavily key",
     [](Situation& s) { s.file.erase("TAVILY_API_KEY"); },
     {{"Tavily key",
       "WARNING not set (TAVILY_API_KEY), so web searches fail; add one with \"kelvo onboard "
       "--tavily-key KEY\""}},
     0},
    {"no database yet",
     [](Situation& s) { s.make_database = nullptr; },
     {{"database", "OK {home}/kelvo.db does not exist yet; kelvo serve creates it when it starts"}},
     0},
    {"a damaged database",
     [](Situation& s) { s.make_database = damage_second_page; },
     {{"database", "PROBLEM {home}/kelvo.db"},
      {"database",
       "; restore it from a backup, or move it away so that kelvo "
       "serve starts a new one"}},
     1},
    {"not a database",
     [](Situation& s) {
       // Two pages' worth of the letter x: big enough for a small database but without the header
       // SQLite looks for, so it must be told apart from a damaged one.
       s.make_database = [](const fs::path& db) { testing::write_bytes(db, std::string(8192, 'x')); };
     },
     {{"database", "PROBLEM {home}/kelvo.db: is not a SQLite database; the file was left unchanged; restore it"}},
     1},
    {"nothing on the bridge port",
     [](Situation& s) { s.bridge_port = testing::unused_loopback_port(); },
     {{"bridge port",
       "WARNING nothing listens on 127.0.0.1:{bridge}, so replies cannot reach WhatsApp; start the "
       "messaging bridge, or try the assistant in a console with \"kelvo chat\""}},
     0},
    {"the service is not running",
     [](Situation& s) {
       // Both ways to the service are closed: no socket in the home, and a SERVER_PORT where
       // nothing listens. With the port still taken by the fake, the verdict would be that of
       // another program on it.
       s.service_on_socket = false;
       s.env["SERVER_PORT"] = std::to_string(testing::unused_loopback_port());
     },
     {{"service port", "WARNING kelvo serve is not answering on {home}/run/kelvo.sock ("}},
     0},
    {"the service runs with another owner number",
     [](Situation& s) { s.serve_status("923001234567", s.home.string()); },
     {{"service port",
       "PROBLEM kelvo serve (PID 4242) on {home}/run/kelvo.sock was started with the owner number 923001234567, but "
       "the settings now hold 447700900123; restart kelvo serve (Ctrl-C in its terminal, then \"kelvo serve\") to "
       "use the new settings"}},
     1},
    {"the service started before the owner number was set",
     [](Situation& s) { s.serve_status("", s.home.string()); },
     {{"service port",
       "PROBLEM kelvo serve (PID 4242) on {home}/run/kelvo.sock was started with the owner number (none), but the "
       "settings now hold 447700900123; restart kelvo serve"}},
     1},
    {"the service of another home",
     [](Situation& s) { s.serve_status("447700900123", "/elsewhere/.kelvo"); },
     {{"service port",
       "PROBLEM kelvo serve (PID 4242) on {home}/run/kelvo.sock belongs to another set-up: its KELVO_HOME is "
       "/elsewhere/.kelvo, not {home}; stop it"}},
     1},
    {"something else on the service port",
     [](Situation& s) {
       s.service_on_socket = false;  // and the fake listens on SERVER_PORT
       // Set by hand because the reply is given directly below; otherwise prepare would answer the
       // status request as a sound service does.
       s.status_given = true;
       s.service.reply("GET", "/internal/status", 404, "Not Found", "text/plain");
     },
     {{"service port",
       "PROBLEM something listens on 127.0.0.1:{service}, but kelvo serve does not answer on {home}/run/kelvo.sock: "
       "another program holds the port, so kelvo serve cannot listen there; stop it, or set SERVER_PORT to a free "
       "port"}},
     1},
    {"something else on the home's socket",
     [](Situation& s) {
       s.status_given = true;
       // Here the socket does answer, but with a refusal instead of a status, so the doctor must
       // not take it for kelvo serve.
       s.service.reply("GET", "/internal/status", 403, R"({"detail": "Forbidden"})");
     },
     {{"service port",
       "PROBLEM something else answers on {home}/run/kelvo.sock (HTTP 403: Forbidden), not kelvo serve; stop it "
       "(kelvo serve makes its socket anew when it starts)"}},
     1},
    {"deliveries failed in the last 24 hours",
     [](Situation& s) { s.service_health = health::HealthFigures{ago(1h), ago(2h), 3, 1, 0}; },
     {{"deliveries",
       "WARNING 3 tries the bridge did not take, 1 message given up in the last 24 h (the last reply was delivered "},
      {"deliveries", "; what was given up never reached the owner"},
      {"deliveries", "Is the bridge running and connected? Check `kelvo bridge status`"}},
     0},
    {"nothing arrived for 8 days while the linked device is connected",
     [](Situation& s) {
       // The figures begin with the last message from the owner, the last reply delivered, the
       // tries that failed and the messages given up. Eight days of silence is over the default
       // limit of seven.
       s.service_health = health::HealthFigures{ago(8 * 24h), ago(8 * 24h), 0, 0, 0};
       // Connected for 10 days, thus longer than the 8 days of silence: a connection problem does
       // not explain the quiet, and that is what makes it worth a warning.
       s.bridge_says("connected", 10 * 24h);
     },
     {{"incoming messages", "WARNING nothing arrived from the owner since "},
      {"incoming messages", " (8 d 0 h ago), longer than QUIET_WARNING_DAYS (7 days), while the bridge says it is "
                            "connected (since "},
      {"incoming messages", "). Is the phone of the linked number offline, or was this linked device logged out"}},
     0},
    {"8 quiet days are within a QUIET_WARNING_DAYS of 10",
     [](Situation& s) {
       // The same eight days as in the row before, with the limit raised to ten, so the verdict
       // goes from WARNING to OK.
       s.env["QUIET_WARNING_DAYS"] = "10";
       s.service_health = health::HealthFigures{ago(8 * 24h), std::nullopt, 0, 0, 0};
       s.bridge_says("connected", 10 * 24h);
     },
     {{"incoming messages", "OK the last message from the owner arrived "}},
     0},
    {"8 quiet days while the bridge is not connected",
     [](Situation& s) {
       s.service_health = health::HealthFigures{ago(8 * 24h), std::nullopt, 0, 0, 0};
       // A bridge that is not connected explains the silence by itself, so the incoming line stays
       // OK.
       s.bridge_says("connecting", 1h);
     },
     {{"incoming messages", "OK the last message from the owner arrived "}},
     0},
    {"8 quiet days while a link, not a bridge, says it is connected",
     [](Situation& s) {
       s.service_health = health::HealthFigures{ago(8 * 24h), std::nullopt, 0, 0, 0};
       // The status was written by the link command. Its state is "connected" too, but it does not
       // come from a running bridge, so it must not lead to the warning.
       s.bridge_says("connected", 10 * 24h, "link");
     },
     {{"incoming messages", "OK the last message from the owner arrived "}},
     0},
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the placeholder is
  // not replaced again. from must not be empty, since an empty text is found at every position and
  // the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "PROBLEM  owner number: words" -> {"owner number", "PROBLEM words"}.
std::map<std::string, std::string> lines_by_subject(const std::string& report) {
  // Takes the report apart by columns: the verdict is padded to nine characters, so the subject
  // starts at index 9 and ends at the first ": ". For "PROBLEM  owner number: words" the verdict
  // ends at 7, the colon is at 21, and 12 characters from 9 on give the subject.
  std::map<std::string, std::string> lines;
  std::istringstream stream(report);
  for (std::string line; std::getline(stream, line);) {
    const size_t verdict_end = line.find(' ');
    const size_t colon = line.find(": ");
    // Passes over lines that are no check, such as the closing "Everything is OK.", which has no
    // colon and whose first word is longer than a verdict.
    if (verdict_end == std::string::npos || colon == std::string::npos || verdict_end > 8) continue;
    const std::string subject = line.substr(9, colon - 9);
    EXPECT_EQ(lines.count(subject), 0u) << "one line per check: " << subject;
    // Joins verdict and words with a single space in place of the padding, so the table can be
    // written without counting columns.
    lines[subject] = line.substr(0, verdict_end) + " " + line.substr(colon + 2);
  }
  return lines;
}

class DoctorSituation : public ::testing::TestWithParam<Row> {};

TEST_P(DoctorSituation, IsReportedOnItsLine) {
  const Row& row = GetParam();
  // Each row gets its own directory, fakes and ports, so nothing a row breaks carries over to the
  // next.
  Situation s;
  // The change must come before examine, which writes the files and runs the doctor in one go.
  row.change(s);
  const auto [code, report] = s.examine();
  if (code == -1) GTEST_SKIP() << report;

  // Fills the placeholders from the situation as the row left it: where a row has changed the
  // provider's address or the bridge port, the changed value is expected.
  auto filled = [&](const std::string& text) {
    std::string out = replace_all(text, "{home}", s.home.string());
    out = replace_all(out, "{provider}", s.env["GROQ_BASE_URL"]);
    out = replace_all(out, "{bridge}", std::to_string(s.bridge_port));
    return replace_all(out, "{service}", s.env["SERVER_PORT"]);
  };
  const auto lines = lines_by_subject(report);
  for (const std::string& subject : SUBJECTS) {
    std::vector<const Expect*> wanted;
    for (const Expect& expect : row.expect) {
      // Pointers into the row itself, which lives as long as the test does.
      if (expect.subject == subject) wanted.push_back(&expect);
    }
    const auto found = lines.find(subject);
    // A subject the row does not mention must look as in a sound set-up. This is what catches a
    // fault that is reported on a second line as well.
    if (wanted.empty()) {
      if (subject == "settings") {
        EXPECT_EQ(found, lines.end()) << report;
      } else {
        // ASSERT here, because the next line reads through the iterator and must not be reached
        // when the line is absent.
        ASSERT_NE(found, lines.end()) << subject << "\n" << report;
        EXPECT_THAT(found->second, ::testing::StartsWith("OK ")) << report;
      }
      continue;
    }
    for (const Expect* expect : wanted) {
      if (!expect->line) {
        EXPECT_EQ(found, lines.end()) << subject << "\n" << report;
        continue;
      }
      ASSERT_NE(found, lines.end()) << subject << "\n" << report;
      const std::string line = filled(*expect->line);
      // The first word decides how strict the comparison is. "PROBLEM cannot reach the provider: "
      // must start the line, while "; check the network, and ..." has ";" as its first word and
      // may stand anywhere in it.
      const std::string verdict = line.substr(0, line.find(' '));
      if (verdict == "OK" || verdict == "WARNING" || verdict == "PROBLEM") {
        EXPECT_THAT(found->second, ::testing::StartsWith(line)) << report;
      } else {
        EXPECT_THAT(found->second, HasSubstr(line)) << report;
      }
    }
  }
  EXPECT_EQ(code, row.exit_code) << report;
  // Warnings leave the exit status at 0 but still change the last line: "Everything is OK." needs
  // both a status of 0 and a report without WARNING.
  EXPECT_THAT(report,
              ::testing::EndsWith(code == 0 && report.find("WARNING") == std::string::npos ? "Everything is OK.\n"
                                                                                           : " found.\n"));
  for (const std::string& key : {GROQ_KEY, SECOND_KEY, TAVILY_KEY}) {
    // Looks for 14 characters from the middle of the key, so a key shown in part is caught too.
    // For the first key they are "ive_0123456789"; the masked form shows the prefix and the last
    // four characters and does not contain them.
    EXPECT_EQ(report.find(key.substr(5, 14)), std::string::npos) << "a key shown in full:\n" << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DoctorSituation, ::testing::ValuesIn(ROWS), [](const auto& row) {
  std::string name;
  // GoogleTest allows letters, digits and underscores in these names, so "no settings file"
  // becomes no_settings_file. Two rows whose names differ just in other characters would clash.
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // have.
  for (const char c : std::string(row.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// The sound set-up in full: what each line says, and what the doctor sent.
TEST(Doctor, ASoundSetUpInFullAndWhatItSends) {
  Situation s;
  const auto [code, report] = s.examine();
  const std::string home = s.home.string();
  EXPECT_EQ(code, 0);
  // Compared as one text, so the order of the lines, the padding and the masked keys count as
  // well. The table test checks lines one by one and would not notice a changed order.
  EXPECT_EQ(report, "OK       settings file: " + home +
                        "/config.json, mode 0600\n"
                        "OK       data directory: " +
                        home +
                        ", mode 0700\n"
                        "OK       owner number: +44 7700 900123 (12 digits)\n"
                        "OK       Groq keys: 2 set: gsk_…fXYZ, gsk_…dcba\n"
                        "OK       provider: " +
                        s.env["GROQ_BASE_URL"] +
                        " takes the first key and offers llama-3.3-70b-versatile, whisper-large-v3-turbo and "
                        "meta-llama/llama-4-scout-17b-16e-instruct\n"
                        "OK       Tavily key: set: tvly-…cdef\n"
                        "OK       database: " +
                        home + "/kelvo.db opens (schema version " +
                        std::to_string(core::storage::schema_migrations().size()) +
                        ") and passes the integrity check\n"
                        "OK       bridge port: something listens on 127.0.0.1:" +
                        std::to_string(s.bridge_port) +
                        " (the messaging bridge, or kelvo chat), so replies can be delivered\n"
                        "OK       service port: kelvo serve (PID 4242) on " +
                        home +
                        "/run/kelvo.sock answers, with the owner number of the settings\n"
                        "OK       deliveries: none failed in the last 24 h; no reply is recorded as delivered yet\n"
                        "OK       incoming messages: no message from the owner is recorded yet\n"
                        "Everything is OK.\n");
  const auto asked = s.provider.requests();
  // One request in total: the second key is not tried, and the model list serves both to test the
  // key and to look for the models.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].path, MODELS_PATH);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + GROQ_KEY) << "the first key";
  const auto probed = s.service.requests();
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].method, "GET");
  EXPECT_EQ(probed[0].path, "/internal/status") << "no message sent: no run, no log line";
  EXPECT_TRUE(s.bridge.requests().empty()) << "the bridge is only connected to, never sent anything";
}

// The command as a user runs it: the report on standard output, nothing on
// standard error (not the library's warnings either), the exit status.
TEST(Doctor, TheCommandReportsOnStandardOutput) {
  // Two runs of the program, one on a sound home and one with two faults, to see both exit
  // statuses.
  for (const bool sound : {true, false}) {
    Situation s;
    if (!sound) {
      // The shared directory alone would be a warning and leave the status at 0; the owner number
      // on the next line is what makes it 1.
      s.home_mode = 0755;
      s.file["MASTER_NUMBER"] = "";
    }
    // Called directly since examine would run the doctor inside this process. The files have to be
    // there before the command starts.
    s.prepare();
    // The command line carries no bridge port, so the bridge line depends on what runs on the
    // machine. It is not compared here, and a warning there does not change the exit status.
    const auto result = testing::run_command(s.command_line());
    EXPECT_EQ(result.exit_code, sound ? 0 : 1) << result.out;
    EXPECT_THAT(result.out, HasSubstr("OK       database: "));
    // The report is searched as printed, so the padding after the verdict has to match: seven
    // spaces after OK, two after PROBLEM.
    EXPECT_THAT(result.out, HasSubstr(sound ? "OK       owner number: " : "PROBLEM  owner number: "));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.find(GROQ_KEY.substr(5, 14)), std::string::npos) << result.out;
  }
}

}  // namespace
}  // namespace kelvo::doctor
