/*
 * Runs a real server inside the test process and talks to it over raw TCP and Unix sockets,
 * comparing its answers and whether it closes the connection. In the fixture, handlers run on the
 * server's threads and share one mutex and one condition variable with the test. A handler records
 * that it has a request, the test waits for that record, and then it answers or opens the gate;
 * this replaces sleeping until a state is probably reached. A test calls serve() before it uses
 * the port, and many end with a probe on a fresh connection to show that the server still works.
 */
#include "kelvo/core/http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace kelvo::core::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

ServerAnswer text_answer(std::string body) { return {200, std::move(body), "text/plain"}; }

// A server in this process with small routes that show what it does:
//   POST /echo     answers "echo:" + the body at once (at most 1,000 bytes)
//   POST /later    keeps its reply for the test to call (held())
//   POST /slow     runs on the handler threads until the test opens the gate
//   POST /guarded  its head check refuses a request without "X-Key: yes"
//   POST /drop     drops its reply;  POST /throw throws
class ServerTest : public ::testing::Test {
 protected:
  // May be called more than once in a test: emplace() destroys the server before it and port then
  // names the new one. A failed ASSERT in here ends serve() itself, not the test that called it.
  void serve(ServerLimits limits = {}) {
    // answer_at_once turns a function that returns an answer into a handler with a reply; /echo
    // and /guarded share this one.
    auto echo = answer_at_once([](const ServerRequest& request) { return text_answer("echo:" + request.body); });
    std::vector<Route> routes = {
        {"POST", "/echo", 1000, nullptr, echo},
        {"POST", "/later", 1000, nullptr,
         [this](ServerRequest, Reply reply) {
           // Moving the reply out keeps the request open after the handler has returned. It ends
           // when the test calls the reply or destroys it.
           std::lock_guard lock(mutex);
           held_replies.push_back(std::move(reply));
           changed.notify_all();
         }},
        {"POST", "/slow", 1000, nullptr,
         [this](ServerRequest request, Reply reply) {
           {
             // The lock lives in a block of its own, so the mutex is free again by the time the
             // reply is called.
             std::unique_lock lock(mutex);
             // Counted before the wait, so slow_running() can tell that a handler thread is
             // occupied while the gate is still shut.
             ++slow_started;
             changed.notify_all();
             // The gate is a flag that stays set, so a request arriving after open_gate() passes
             // without waiting.
             changed.wait(lock, [this] { return gate_open; });
           }
           reply(text_answer("slow:" + request.body));
         },
         Dispatch::Blocking},
        {"POST", "/guarded", 1000,
         [](const RequestHead& head) -> std::optional<ServerAnswer> {
           // nullopt lets the request go on to its body and handler. The name is asked for in
           // lower case although the tests send X-Key.
           if (head.field("x-key") == "yes") return std::nullopt;
           return ServerAnswer{403, R"({"detail":"Forbidden"})"};
         },
         echo},
        {"POST", "/drop", 1000, nullptr, [](ServerRequest, Reply) {}},
        {"POST", "/throw", 1000, nullptr, [](ServerRequest, Reply) { throw std::runtime_error("boom"); }},
    };
    server.emplace(std::move(routes), limits);
    // Port 0 lets the kernel choose a free port, so no fixed port has to be free on the machine.
    ASSERT_EQ(server->start("127.0.0.1", 0), std::nullopt);
    port = server->port();
  }
  ~ServerTest() override {
    // First the gate: a /slow handler still waiting there would keep its thread from ending while
    // the server is destroyed.
    open_gate();
    // The server has to go before the mutex, the condition variable and the kept replies, which
    // its handlers use. It is declared ahead of them, so without this line it would be destroyed
    // after them.
    server.reset();
  }

  // The replies /later kept, once `count` are there.
  std::vector<Reply> held(size_t count) {
    // Hands over the whole list and leaves it empty, so a later held(1) waits for a new request
    // rather than returning an old one. After 10 s it returns whatever is there, perhaps fewer
    // than asked for.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return held_replies.size() >= count; });
    return std::move(held_replies);
  }
  // The count runs from the start of the test and is never reset. False means that 10 s passed
  // without reaching it.
  bool slow_running(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return slow_started >= count; });
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    // Set under the mutex, so a handler that has just found the gate shut cannot miss the
    // notification.
    gate_open = true;
    changed.notify_all();
  }
  // The probe: a fresh connection is still served.
  std::string probe() const {
    // Failure comes back as text too, so a comparison with "200 echo:probe" shows what went wrong.
    const auto answer = testing::exchange(port, testing::post_request("/echo", "probe"));
    return answer ? answer->summary() : "no answer";
  }

  // Empty until serve(), because each test chooses its own limits.
  std::optional<Server> server;
  int port = 0;
  // Guards held_replies, slow_started and gate_open, which handlers and the test both touch.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Reply> held_replies;
  int slow_started = 0;
  bool gate_open = false;
};

TEST(ServerStart, ANameListensOnItsIpv4AddressAndATakenPortIsAnError) {
  Server named({{"POST", "/echo", 10, nullptr, answer_at_once([](const ServerRequest&) { return text_answer("hi"); })}});
  // start() returns nothing on success and the error text otherwise, so nullopt is the good result
  // throughout.
  ASSERT_EQ(named.start("localhost", 0), std::nullopt);
  const auto answer = testing::exchange(named.port(), testing::post_request("/echo", ""));  // to 127.0.0.1
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->summary(), "200 hi");
  // The first server is still listening, so a second one on the same port must report the system's
  // error.
  EXPECT_EQ(Server({}).start("127.0.0.1", named.port()), "Address already in use");
}

// A route that answers how the request came: "tcp PEER" or "local PEER".
std::vector<Route> who_routes() {
  return {{"POST", "/who", 10, nullptr, answer_at_once([](const ServerRequest& request) {
             const bool local = request.head.transport == Transport::Local;
             return text_answer(std::string(local ? "local " : "tcp ") + request.head.peer);
           })}};
}

TEST(ServerLocal, TheSameRoutesOnTcpAndOnTheSocketWhichTheHeadTells) {
  const testing::TempDir dir;
  const auto socket = dir.path() / "s.sock";
  Server server(who_routes());
  ASSERT_EQ(server.start("127.0.0.1", 0), std::nullopt);
  // Both listeners belong to one server object and so share its routes; the transport in the
  // request head tells them apart.
  ASSERT_EQ(server.start_local(socket), std::nullopt);
  // Just the owner may read or write the socket.
  EXPECT_EQ(testing::mode_of(socket), 0600u);
  const auto by_tcp = testing::exchange(server.port(), testing::post_request("/who", ""));
  const auto by_socket = testing::exchange(socket, testing::post_request("/who", ""));
  ASSERT_TRUE(by_tcp && by_socket);
  EXPECT_EQ(by_tcp->summary(), "200 tcp 127.0.0.1");
  // The blank at the end is meant: a local request has an empty peer.
  EXPECT_EQ(by_socket->summary(), "200 local ");
  const auto unknown = testing::exchange(socket, testing::post_request("/nowhere", ""));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << "the same server answers, with its own answers";
  server.stop(1s);
  // symlink_status looks at the entry itself, so even a dangling link left at this path would
  // count as still there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket))) << "removed at stop";
}

TEST(ServerLocal, AStaleSocketIsReplacedAndAnyOtherFileRefusedAndKept) {
  const testing::TempDir dir;
  const auto path = dir.path() / "s.sock";
  {
    // A socket whose process ended without removing it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays zero-terminated.
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    // bind() creates the file, and closing the descriptor does not remove it. That leaves a socket
    // file nobody listens on, which start_local() must replace.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    Server server(who_routes());
    ASSERT_EQ(server.start_local(path), std::nullopt);
    const auto answer = testing::exchange(path, testing::post_request("/who", ""));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->summary(), "200 local ");
    // Another file took its place meanwhile: the stop leaves it.
    std::filesystem::remove(path);
    // The server is destroyed at the end of this block, after the swap. It must then see that the
    // file at its path is no longer its socket.
    testing::write_bytes(path, "someone else's");
  }
  EXPECT_EQ(testing::read_bytes(path), "someone else's");
  EXPECT_EQ(Server(who_routes()).start_local(path), path.string() + " is a regular file, not a socket; remove it");
  EXPECT_EQ(testing::read_bytes(path), "someone else's");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(Server(who_routes()).start_local(path), path.string() + " is a directory, not a socket; remove it");
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(Server(who_routes()).start_local(path), path.string() + " is a FIFO, not a socket; remove it");
  std::filesystem::remove(path);
  // The link points to a name that does not exist. Following it could create a socket there, which
  // the check after the refusal rules out.
  std::filesystem::create_symlink(dir.path() / "elsewhere.sock", path);
  EXPECT_EQ(Server(who_routes()).start_local(path), path.string() + " is a symbolic link, not a socket; remove it");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.sock"));

  // 5 characters of "/tmp/" and 103 more make 108. On Linux sun_path has room for 108 bytes
  // including the final zero, hence at most 107.
  const std::string too_long = "/tmp/" + std::string(103, 'x');
  EXPECT_EQ(Server(who_routes()).start_local(too_long),
            "the socket path " + too_long + " has 108 bytes, at most 107");
  EXPECT_EQ(Server(who_routes()).start_local(dir.path() / "missing" / "s.sock"),
            "cannot bind " + (dir.path() / "missing" / "s.sock").string() + ": No such file or directory");
}

TEST(BodyDeadline, TenSecondsPlusTheTimeAtTheMinimumRate) {
  constexpr std::uint64_t MAX = 32u << 20;
  EXPECT_EQ(body_deadline(0, MAX), 10s);
  EXPECT_EQ(body_deadline(MAX, MAX), 60s);
  // The maximum adds 50 s to the base of 10 s, so half of it adds 25 s and gives 35 s.
  EXPECT_EQ(body_deadline(MAX / 2, MAX), 35s);
  EXPECT_EQ(body_deadline(std::nullopt, MAX), 60s) << "chunked: the time of the route's maximum";
  // The third argument replaces the base of 10 s; a length of 0 adds nothing to it.
  EXPECT_EQ(body_deadline(0, MAX, 200ms), 200ms);
}

// Each request alone on a fresh connection: its exact answer, and whether the
// connection was closed after it.
TEST_F(ServerTest, FramingAndMethodsAreAnsweredExactly) {
  serve();
  // The value alone is as long as the limit, so the name and line end push the header over it.
  const std::string huge_field = "X-Big: " + std::string(MAX_HEADER_BYTES, 'a') + "\r\n";
  std::string many_fields;
  // Runs up to and including the limit, which makes one line too many.
  for (size_t i = 0; i <= MAX_HEADER_LINES; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  std::string just_enough_fields;
  // Makes MAX_HEADER_LINES - 1 lines. The row using it adds Host, so the request carries
  // MAX_HEADER_LINES fields and must still be accepted.
  for (size_t i = 0; i + 1 < MAX_HEADER_LINES; ++i) just_enough_fields += "X-" + std::to_string(i) + ": v\r\n";
  // Shared by the rows whose body length cannot be settled. Even two equal lengths are refused
  // rather than merged.
  const std::string BAD_LENGTH =
      R"(400 {"detail":"Bad Request: the body's length is given twice, malformed, or in conflicting ways"})";
  const struct {
    const char* name;
    std::string request;
    std::string answer;
    // True where the body's end is unknown or the body is left unread, since the bytes that follow
    // could not be told from a next request. So the unknown path closes the connection when a body
    // comes with it and keeps it when there is none. The body rows send 1,001 bytes, one over the
    // route's 1,000; 3e9 is that number in hexadecimal.
    bool closed;
  } cases[] = {
      {"no length is an empty body", "POST /echo HTTP/1.1\r\nHost: h\r\n\r\n", "200 echo:", false},
      {"a length", testing::post_request("/echo", "abc"), "200 echo:abc", false},
      {"chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "200 echo:abcde", false},
      {"chunked in capitals", "POST /echo HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", "200 echo:z", false},
      {"two different lengths", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       BAD_LENGTH, true},
      {"two equal lengths", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       BAD_LENGTH, true},
      {"a length list", "POST /echo HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc",
       BAD_LENGTH, true},
      {"a length that is no number", "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       BAD_LENGTH, true},
      {"a negative length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       BAD_LENGTH, true},
      {"length and chunked", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       BAD_LENGTH, true},
      {"chunked and length", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       BAD_LENGTH, true},
      {"a coding that is not chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       BAD_LENGTH, true},
      {"chunked twice", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       BAD_LENGTH, true},
      {"a coding before chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       R"(501 {"detail":"Not Implemented: only the chunked transfer coding is understood"})", true},
      {"a body over the route's maximum", testing::post_request("/echo", std::string(1001, 'x')),
       R"(413 {"detail":"Request body too large"})", true},
      {"a chunked body over it", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') + "\r\n0\r\n\r\n",
       R"(413 {"detail":"Request body too large"})", true},
      {"a wrong method", "GET /echo HTTP/1.1\r\n\r\n", R"(405 {"detail":"Method Not Allowed"})", false},
      {"an unknown path", "GET /nowhere HTTP/1.1\r\n\r\n", R"(404 {"detail":"Not Found"})", false},
      {"an unknown path with a body", testing::post_request("/nowhere", "abc"), R"(404 {"detail":"Not Found"})", true},
      {"a query string", testing::post_request("/echo?x=1", "q"), "200 echo:q", false},
      {"too many header lines", "POST /echo HTTP/1.1\r\n" + many_fields + "\r\n",
       R"(431 {"detail":"Request Header Fields Too Large"})", true},
      {"one line fewer than the limit", "POST /echo HTTP/1.1\r\nHost: h\r\n" + just_enough_fields + "\r\n", "200 echo:", false},
      {"too many header bytes", "POST /echo HTTP/1.1\r\n" + huge_field + "\r\n",
       R"(431 {"detail":"Request Header Fields Too Large"})", true},
      {"another HTTP version", "GET /echo HTTP/2.0\r\n\r\n", R"(400 {"detail":"Bad Request: bad version"})", true},
      {"not HTTP at all", "hello there\r\n\r\n", R"(400 {"detail":"Bad Request: bad target"})", true},
  };
  for (const auto& c : cases) {
    // A connection for each row, so bytes left over from a refused request cannot reach the next
    // one.
    RawConnection connection(port);
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    const auto answer = connection.read_answer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->summary(), c.answer) << c.name;
    // Compares both ways: a row also fails if the server announces a close it was not expected to
    // make.
    EXPECT_EQ(answer->field("Connection") == "close", c.closed) << c.name;
    if (c.closed) {
      // The header is a promise; this checks that the close really follows.
      EXPECT_TRUE(connection.wait_closed()) << c.name;
    }
    if (answer->status == 405) {
      // A 405 has to name the methods the path does take, here just one.
      EXPECT_EQ(answer->field("Allow"), "POST");
    }
    EXPECT_EQ(answer->field("Keep-Alive"), "") << "no hint: Node's fetch takes 2 s off any";
  }
  EXPECT_EQ(probe(), "200 echo:probe");
}

TEST_F(ServerTest, ConnectionTokensAreReadInAnyCase) {
  serve();
  const struct {
    // Whole header lines with their line ends, put into the request as they are.
    std::string fields;
    const char* version;
    // HTTP/1.1 keeps the connection unless close is among the tokens, also within a list such as
    // "TE, close". HTTP/1.0 closes it unless keep-alive is asked for.
    bool kept;
  } cases[] = {
      {"", "1.1", true},
      {"Connection: close\r\n", "1.1", false},
      {"Connection: Close\r\n", "1.1", false},
      {"Connection: CLOSE\r\n", "1.1", false},
      {"Connection: TE, close\r\n", "1.1", false},
      {"", "1.0", false},
      {"Connection: Keep-Alive\r\n", "1.0", true},
      {"Connection: keep-alive\r\n", "1.1", true},
  };
  for (const auto& c : cases) {
    RawConnection connection(port);
    const std::string request = std::string("POST /echo HTTP/") + c.version + "\r\n" + c.fields + "Content-Length: 1\r\n\r\nx";
    ASSERT_TRUE(connection.send(request));
    const auto first = connection.read_answer();
    ASSERT_TRUE(first) << c.fields;
    EXPECT_EQ(first->summary(), "200 echo:x");
    EXPECT_EQ(first->field("Connection") != "close", c.kept) << c.fields << c.version;
    if (!c.kept) {
      EXPECT_TRUE(connection.wait_closed()) << c.fields;
      continue;
    }
    // That the connection was kept is shown by using it: a second request on it must be answered.
    ASSERT_TRUE(connection.send(testing::post_request("/echo", "again")));
    const auto second = connection.read_answer();
    ASSERT_TRUE(second) << c.fields;
    EXPECT_EQ(second->summary(), "200 echo:again");
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderWhateverTheirHandler) {
  serve();
  // Opened beforehand, so the /slow requests do not block. They still run on the handler threads,
  // and their answers have to be put in line with those of /echo.
  open_gate();
  std::string burst;
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    const std::string body = std::to_string(i);
    // Requests 1, 4 and 7 go to /slow and the rest to /echo, so each slow one has quick ones
    // queued behind it.
    burst += testing::post_request(i % 3 == 1 ? "/slow" : "/echo", body);
    expected.push_back(std::string("200 ") + (i % 3 == 1 ? "slow:" : "echo:") + body);
  }
  RawConnection connection(port);
  ASSERT_TRUE(connection.send(burst));  // one write
  std::vector<std::string> answers;
  for (int i = 0; i < 10; ++i) {
    const auto answer = connection.read_answer();
    // Stops rather than fails, so the comparison below shows which answers did arrive.
    if (!answer) break;
    answers.push_back(answer->summary());
  }
  EXPECT_EQ(answers, expected);
}

TEST_F(ServerTest, RepliesMayComeLaterFromAnyThreadAndADroppedOneIs500) {
  serve();
  RawConnection first(port), second(port);
  ASSERT_TRUE(first.send(testing::post_request("/later", "1")));
  // Waiting here before the second request is sent fixes the order: replies[0] belongs to the
  // first connection.
  std::vector<Reply> replies = held(1);
  ASSERT_TRUE(second.send(testing::post_request("/later", "2")));
  // held() emptied the list the first time, so this is the second connection's reply.
  replies.push_back(std::move(held(1).at(0)));
  EXPECT_EQ(probe(), "200 echo:probe") << "a pending reply holds up no one";
  // Joined at once, so the call on the next line is certain to be the second one.
  std::thread([&] { replies[0](text_answer("later")); }).join();
  replies[0](text_answer("twice"));  // a second call does nothing
  replies.pop_back();                // dropped
  const auto a = first.read_answer(), b = second.read_answer();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->summary() + " | " + b->summary(), R"(200 later | 500 {"detail":"Internal Server Error"})");
  // /drop lets its reply be destroyed when the handler returns; /throw leaves by an exception. The
  // client must get the same answer from both.
  for (const char* path : {"/drop", "/throw"}) {
    const auto answer = testing::exchange(port, testing::post_request(path, ""));
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->summary(), R"(500 {"detail":"Internal Server Error"})") << path;
  }
  // An answer that came late from another thread leaves the connection as usable as any other.
  EXPECT_EQ(first.send(testing::post_request("/echo", "kept")) ? first.read_answer()->summary() : "", "200 echo:kept");
}

TEST_F(ServerTest, TheHeadCheckAnswersBeforeAnyOfTheBody) {
  serve();
  {
    // The body is announced and never sent: the answer comes anyway, then the close.
    RawConnection connection(port);
    // 900 is within the route's 1,000, so the refusal comes from the head check and not from the
    // size.
    ASSERT_TRUE(connection.send("POST /guarded HTTP/1.1\r\nContent-Length: 900\r\n\r\n"));
    const auto answer = connection.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->summary(), R"(403 {"detail":"Forbidden"})");
    EXPECT_EQ(answer->field("Connection"), "close");
    EXPECT_TRUE(connection.wait_closed());
  }
  {
    // curl's Expect: a refused client is told before it sends; an accepted one is asked for the body.
    RawConnection refused(port), accepted(port);
    ASSERT_TRUE(refused.send("POST /guarded HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(refused.read_answer()->status, 403);
    // With the key the head check passes, so the server asks for the body instead of refusing it.
    ASSERT_TRUE(accepted.send("POST /guarded HTTP/1.1\r\nX-Key: yes\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    const auto interim = accepted.read_answer();
    ASSERT_TRUE(interim);
    // The interim answer arrives as a head of its own; the final answer is read after the body has
    // been sent.
    EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(accepted.send("abcde"));
    EXPECT_EQ(accepted.read_answer()->summary(), "200 echo:abcde");
  }
  // The key is right, so this time the size decides. The length does not fit in 32 bits and must
  // be refused from the head alone, as no body follows.
  const auto declared_too_large = testing::exchange(port, "POST /guarded HTTP/1.1\r\nX-Key: yes\r\nContent-Length: 5000000000\r\n\r\n");
  ASSERT_TRUE(declared_too_large);
  EXPECT_EQ(declared_too_large->summary(), R"(413 {"detail":"Request body too large"})");
  EXPECT_EQ(probe(), "200 echo:probe");
}

TEST_F(ServerTest, SlowHeadsSlowBodiesAndIdleConnectionsAreClosedWhileOthersAreServed) {
  // All three limits are short so the test is quick, and each of the three kinds of connection
  // below runs into a different one.
  serve({.head_deadline = 300ms, .body_base_deadline = 300ms, .idle_timeout = 300ms});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    // A head that never ends, a body that never ends, a connection that never speaks.
    const std::string start[] = {"POST /echo HTTP/1.1\r\nX-Drip: ", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", ""};
    // The 20 connections split into 7 unfinished heads, 7 bodies with 2 of their 10 bytes, and 6
    // that send nothing.
    ASSERT_TRUE(slow.back()->send(start[i % 3]));
  }
  RawConnection kept(port);
  ASSERT_TRUE(kept.send(testing::post_request("/echo", "once")));
  ASSERT_TRUE(kept.read_answer());
  // Asked while the slow connections have just been opened, to show that they hold up no one.
  EXPECT_EQ(probe(), "200 echo:probe");
  for (auto& connection : slow) {
    std::string rest;
    EXPECT_TRUE(connection->wait_closed(10s, &rest));
    // rest collects what came before the close; an error answer would show up here.
    EXPECT_EQ(rest, "") << "closed without an answer";
  }
  std::string rest;
  EXPECT_TRUE(kept.wait_closed(10s, &rest)) << "idle after its answer";
  EXPECT_EQ(rest, "");
  EXPECT_EQ(probe(), "200 echo:probe");
}

// At the cap a newcomer is served in the place of a connection that gives
// way (server_fairness.h): an idle one before any whose request is still
// arriving; among those, one of them. The others are served as usual.
TEST_F(ServerTest, AtTheCapANewcomerTakesThePlaceOfAnIdleOrSlowConnection) {
  enum Kind { Idle, Head, Body };
  // For the two arriving kinds the halves join into one valid request. An idle connection has
  // nothing pending, so its second half is a complete request.
  const std::map<Kind, std::pair<std::string, std::string>> requests = {
      // How each begins, and how it ends once the newcomer was served.
      {Idle, {"", testing::post_request("/echo", "idle")}},
      {Head, {"POST /echo HTTP/1.1\r\nX-Drip: ", "a\r\nContent-Length: 4\r\n\r\nhead"}},
      {Body, {"POST /echo HTTP/1.1\r\nContent-Length: 4\r\n\r\nbo", "dy"}},
  };
  const std::map<Kind, std::string> answers = {{Idle, "200 echo:idle"}, {Head, "200 echo:head"}, {Body, "200 echo:body"}};
  const struct {
    const char* name;
    std::vector<Kind> open;
    // Positions in open. Where several are listed, the test leaves it open which of them is
    // chosen.
    std::set<size_t> may_give_way;  // exactly one of these does
  } cases[] = {
      {"an idle one before older heads and bodies", {Head, Body, Idle, Head}, {2}},
      {"only requests arriving", {Head, Body, Head, Body}, {0, 1, 2, 3}},
      {"the one idle longest", {Idle, Idle, Idle, Idle}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    serve({.max_connections = 4});  // a server of its own: the last case's connections may still be counted
    std::vector<std::unique_ptr<RawConnection>> open;
    for (const Kind kind : c.open) {
      open.push_back(std::make_unique<RawConnection>(port));
      if (kind == Idle) {
        // Served once, then idle, like a kept-alive client.
        ASSERT_TRUE(open.back()->send(testing::post_request("/echo", "first")));
        // Reading the answer makes sure that the connection is past its request before the next
        // one is opened.
        ASSERT_TRUE(open.back()->read_answer()) << c.name;
      } else {
        ASSERT_TRUE(open.back()->send(requests.at(kind).first));
      }
    }
    // With four connections open at a cap of four, the probe is the fifth and needs one of them to
    // give way.
    EXPECT_EQ(probe(), "200 echo:probe") << c.name << ": the newcomer is served";
    std::vector<size_t> gave_way;
    for (size_t i = 0; i < open.size(); ++i) {
      // The result of sending is ignored: a send can succeed although the other side has closed.
      // The missing answer is what marks the one that gave way.
      open[i]->send(requests.at(c.open[i]).second);
      const auto answer = open[i]->read_answer();
      if (!answer) {
        gave_way.push_back(i);
        continue;
      }
      EXPECT_EQ(answer->summary(), answers.at(c.open[i])) << c.name << " " << i;
    }
    // Together with the set this checks two things: no more than one was closed, and it was a
    // permitted one.
    ASSERT_EQ(gave_way.size(), 1u) << c.name;
    EXPECT_TRUE(c.may_give_way.contains(gave_way[0])) << c.name << ": " << gave_way[0] << " gave way";
  }
}

TEST_F(ServerTest, AtTheCapWithEveryRequestWithItsHandlerANewcomerIsClosedAtOnce) {
  serve({.max_connections = 4});
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(open.back()->send(testing::post_request("/later", "held")));
  }
  // All four must have reached their handler before the newcomer connects. One still arriving
  // could give way, and the newcomer would then be served.
  std::vector<Reply> replies = held(4);
  ASSERT_EQ(replies.size(), 4u);
  RawConnection beyond(port);
  ASSERT_TRUE(beyond.connected()) << "the kernel accepts; the server closes";
  std::string rest;
  EXPECT_TRUE(beyond.wait_closed(10s, &rest));
  EXPECT_EQ(rest, "");
  for (Reply& reply : replies) reply(text_answer("answered"));
  for (size_t i = 0; i < open.size(); ++i) {
    const auto answer = open[i]->read_answer();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->summary(), "200 answered") << "no reply is lost to make room";
  }
  // The four are still open and at the cap, but idle after their answers, so now one of them can
  // give way to the probe.
  EXPECT_EQ(probe(), "200 echo:probe");
}

TEST_F(ServerTest, BlockingHandlersWaitInABoundedQueueAndStallNoOne) {
  serve({.blocking_threads = 1, .blocking_queue = 1});
  RawConnection running(port);
  ASSERT_TRUE(running.send(testing::post_request("/slow", "a")));
  // Waits until the single handler thread is taken by a; otherwise b or c could get the thread and
  // nobody would be refused.
  ASSERT_TRUE(slow_running(1));
  // Two more: whichever is handed over first takes the queue's one place, the other is refused.
  RawConnection b(port), c(port);
  ASSERT_TRUE(b.send(testing::post_request("/slow", "b")));
  ASSERT_TRUE(c.send(testing::post_request("/slow", "c")));
  std::optional<testing::RawAnswer> busy;
  std::string queued;
  // Which of the two was refused is not known, so both are asked in turn, 25 ms each, for up to 20
  // s in all. The other one must then be in the queue.
  for (int attempt = 0; attempt < 400 && !busy; ++attempt) {
    if ((busy = b.read_answer(std::chrono::milliseconds(25)))) queued = "c";
    else if ((busy = c.read_answer(std::chrono::milliseconds(25)))) queued = "b";
  }
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->summary(), R"(503 {"detail":"Service Unavailable"})");
  // /echo does not use the handler threads, so it answers although the only one is blocked.
  EXPECT_EQ(probe(), "200 echo:probe");
  open_gate();
  EXPECT_EQ(running.read_answer()->summary(), "200 slow:a");
  // The queued request was delayed, not lost: it runs once a has finished.
  EXPECT_EQ((queued == "b" ? b : c).read_answer()->summary(), "200 slow:" + queued);
}

TEST_F(ServerTest, BodiesHeldAtOnceAreBoundedInBytes) {
  serve({.max_body_bytes_in_flight = 1500});
  RawConnection first(port);
  // This body is complete and with its handler, so its 1,000 bytes cannot be cut to make room.
  // Another 600 would make 1,600 of 1,500, which leaves refusing the newcomer.
  ASSERT_TRUE(first.send(testing::post_request("/later", std::string(1000, 'a'))));
  std::vector<Reply> replies = held(1);
  const auto refused = testing::exchange(port, testing::post_request("/echo", std::string(600, 'b')));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->summary(), R"(503 {"detail":"Service Unavailable"})");
  EXPECT_EQ(probe(), "200 echo:probe") << "a small one still fits";
  // Destroying the reply ends the request with a 500. That answer is read before the 600 bytes are
  // sent again, and this time they must fit.
  replies.clear();
  EXPECT_EQ(first.read_answer()->status, 500);
  const auto fits = testing::exchange(port, testing::post_request("/echo", std::string(600, 'b')));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200) << "released with the answer";
}

// A declared length takes nothing; bytes that would go over the total cut
// the request holding the most unfinished body bytes, or are refused when
// that is the request they belong to.
TEST_F(ServerTest, BodySpaceIsCountedAsBytesArriveAndTheLargestUnfinishedBodyMakesRoom) {
  serve({.max_body_bytes_in_flight = 1500});
  // Opens a request that declares 1,000 bytes but sends just some of them, so its body stays
  // unfinished and can be cut.
  const auto begin = [this](size_t sent) {
    auto connection = std::make_unique<RawConnection>(port);
    EXPECT_TRUE(connection->send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(sent, 'x')));
    return connection;
  };
  std::vector<std::unique_ptr<RawConnection>> declared;
  for (int i = 0; i < 4; ++i) declared.push_back(begin(10));
  // If declared lengths counted, 4,000 would already be over the 1,500. Counted as they arrived,
  // 40 and 600 make 640.
  EXPECT_EQ(testing::exchange(port, testing::post_request("/echo", std::string(600, 'p')))->status, 200)
      << "four heads declaring 4,000 bytes hold 40";
  declared.clear();

  // Two of 900 do not fit: the second to arrive is refused.
  auto first = begin(900), second = begin(900);
  std::unique_ptr<RawConnection>* kept = nullptr;
  // Asks both in turn for 50 ms each, up to about 10 s, and keeps the one that was not refused.
  for (int attempt = 0; attempt < 100 && kept == nullptr; ++attempt) {
    for (auto* connection : {&first, &second}) {
      if (const auto answer = (*connection)->read_answer(50ms)) {
        EXPECT_EQ(answer->summary(), R"(503 {"detail":"Service Unavailable"})");
        EXPECT_TRUE((*connection)->wait_closed());
        kept = connection == &first ? &second : &first;
      }
    }
  }
  ASSERT_NE(kept, nullptr) << "one of the two was refused";
  // A smaller one cuts the 900 held, which is closed without an answer.
  const auto smaller = testing::exchange(port, testing::post_request("/echo", std::string(700, 's')));
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->status, 200);
  std::string rest;
  EXPECT_TRUE((*kept)->wait_closed(10s, &rest));
  EXPECT_EQ(rest, "");
  EXPECT_EQ(probe(), "200 echo:probe");
}

TEST_F(ServerTest, StopClosesTheListenerAndIdleConnectionsAndLetsRequestsFinish) {
  serve();
  RawConnection idle(port), busy(port);
  ASSERT_TRUE(idle.send(testing::post_request("/echo", "x")));
  // Read first, so this connection is truly idle when the stop begins.
  ASSERT_TRUE(idle.read_answer());
  ASSERT_TRUE(busy.send(testing::post_request("/later", "y")));
  std::vector<Reply> replies = held(1);
  // stop() waits for the open request, so it runs on a thread of its own while the test goes on to
  // answer that request.
  auto stopped = std::async(std::launch::async, [this] { server->stop(10s); });
  // Seeing the idle connection close shows that the stop is under way before a new connection is
  // tried.
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_FALSE(RawConnection(port).connected()) << "no new connections";
  replies[0](text_answer("finished"));
  const auto answer = busy.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->summary(), "200 finished");
  // The request may finish, but its connection is not kept for another one.
  EXPECT_EQ(answer->field("Connection"), "close");
  busy.close();  // else the server reads what it might still send for a while
  stopped.wait();
}

TEST_F(ServerTest, StopAbortsWhatIsLeftAfterTheGrace) {
  serve();
  RawConnection busy(port);
  ASSERT_TRUE(busy.send(testing::post_request("/later", "y")));
  std::vector<Reply> replies = held(1);
  // Called directly: it has to return by itself although the reply is still held and nobody has
  // answered.
  server->stop(100ms);
  std::string rest;
  EXPECT_TRUE(busy.wait_closed(10s, &rest));
  // The client sees a close and no part of an answer.
  EXPECT_EQ(rest, "");
  // The reply outlives the connection it belonged to, so the handler's side may still call it
  // after the stop.
  replies[0](text_answer("too late"));  // goes nowhere
}

}  // namespace
}  // namespace kelvo::core::http
