#include "kelvo/core/http/server.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/http/server_answers.h"
#include "kelvo/core/http/server_connection.h"
#include "kelvo/core/logging/log.h"

namespace kelvo::core::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using error_code = boost::beast::error_code;

constexpr std::chrono::milliseconds ACCEPT_RETRY{50};
constexpr std::chrono::minutes CAP_WARNING_INTERVAL{1};

// Every connection is served by one of these threads; a few serve thousands.
std::size_t io_thread_count() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

// Room for the connections, the handlers' own files and the clients' sockets.
void make_room_for_files(std::size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t needed = connections + 256;
  if (limit.rlim_cur < needed) {
    rlimit raised = limit;
    raised.rlim_cur = std::min(limit.rlim_max, needed);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur < needed) {
    logging::warning(fmt::format("Open files are limited to {}, fewer than the {} connections the server keeps room for",
                                 limit.rlim_cur, connections));
  }
}

}  // namespace

std::chrono::milliseconds body_deadline(std::optional<std::uint64_t> length, std::uint64_t max_bytes,
                                        std::chrono::milliseconds base) {
  const std::uint64_t bytes = length.value_or(max_bytes);
  return base + std::chrono::milliseconds(bytes * 1000 / MIN_BODY_BYTES_PER_SECOND);
}

std::string_view RequestHead::field(std::string_view name) const {
  for (const Field& f : fields) {
    if (same_token(f.name, name)) return f.value;
  }
  return {};
}

Reply::Reply(std::function<void(ServerAnswer)> deliver) : deliver_(std::move(deliver)) {}

Reply::~Reply() {
  if (!deliver_) return;
  try {
    deliver_(detail_answer(500, "Internal Server Error"));
  } catch (...) {
    // Nothing more can be said to that client.
  }
}

Reply::Reply(Reply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    Reply dropped(std::move(*this));
    deliver_ = std::exchange(other.deliver_, nullptr);
  }
  return *this;
}

void Reply::operator()(ServerAnswer answer) {
  if (!deliver_) return;
  const auto deliver = std::exchange(deliver_, nullptr);
  deliver(std::move(answer));
}

std::function<void(ServerRequest, Reply)> answer_at_once(std::function<ServerAnswer(const ServerRequest&)> answer) {
  return [answer = std::move(answer)](const ServerRequest& request, Reply reply) { reply(answer(request)); };
}

ServerCore::ServerCore(std::vector<Route> all_routes, ServerLimits server_limits)
    : routes(std::move(all_routes)),
      limits(server_limits),
      pool(server_limits.blocking_threads, server_limits.blocking_queue),
      bodies(server_limits.max_body_bytes_in_flight, server_limits.max_connections) {}

const Route* ServerCore::find(std::string_view method, std::string_view path, std::string& allow) const {
  for (const Route& route : routes) {
    if (route.path != path) continue;
    if (route.method == method) return &route;
    allow += allow.empty() ? route.method : ", " + route.method;
  }
  return nullptr;
}

void ServerCore::connection_closed() {
  if (--open_connections > 0) return;
  std::lock_guard lock(drained_mutex_);
  drained_.notify_all();
}

bool ServerCore::wait_until_drained(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(drained_mutex_);
  return drained_.wait_until(lock, until, [this] { return open_connections.load() == 0; });
}

// One listening socket, TCP or Unix-domain; its connections go to the I/O threads.
template <typename P>
struct Listener {
  using Accepted = typename P::socket::template rebind_executor<Executor>::other;
  explicit Listener(asio::io_context& context) : acceptor(context), retry(context) {}
  asio::basic_socket_acceptor<P> acceptor;
  asio::steady_timer retry;
};

struct Server::Impl {
  Impl(std::vector<Route> routes, ServerLimits limits)
      : core(std::make_shared<ServerCore>(std::move(routes), limits)), threads(io_thread_count()) {}

  // Both listeners accept on the first I/O thread, which alone touches `next`.
  template <typename P>
  void accept(Listener<P>& listener, Transport transport) {
    IoThread& thread = threads[next];  // where the next connection is served
    listener.acceptor.async_accept(
        thread.context,
        [this, &listener, transport, &thread](const error_code& ec, typename Listener<P>::Accepted socket) {
          if (ec == asio::error::operation_aborted || !listener.acceptor.is_open()) return;
          if (!ec) return admit(listener, transport, thread, Socket(std::move(socket)));
          // Out of descriptors or memory: try again shortly instead of spinning.
          listener.retry.expires_after(ACCEPT_RETRY);
          listener.retry.async_wait([this, &listener, transport](const error_code& wait_ec) {
            if (!wait_ec && listener.acceptor.is_open()) accept(listener, transport);
          });
        });
  }

  // On the acceptor's thread. At the cap, the I/O thread whose first
  // connection gives way first (server_fairness.h) closes it to make room
  // for the newcomer, and the listener's next accept waits until it has (so
  // each choice sees the rosters as they are); when none may give way, the
  // newcomer is closed at once.
  template <typename P>
  void admit(Listener<P>& listener, Transport transport, IoThread& thread, Socket socket) {
    if (core->open_connections.load() < core->limits.max_connections) {
      serve(thread, std::move(socket), transport);
      return accept(listener, transport);
    }
    IoThread* giving_way = thread_giving_way();
    warn_at_cap(giving_way != nullptr);
    if (giving_way == nullptr) {
      error_code ignored;
      socket.close(ignored);
      return accept(listener, transport);
    }
    if (giving_way == &threads[0]) {  // the acceptor's own
      make_room(*giving_way);
      serve(thread, std::move(socket), transport);
      return accept(listener, transport);
    }
    asio::post(giving_way->context, [this, giving_way, &listener, transport, &thread, socket = std::move(socket)]() mutable {
      make_room(*giving_way);
      asio::post(threads[0].context, [this, &listener, transport, &thread, socket = std::move(socket)]() mutable {
        if (!listener.acceptor.is_open()) return;  // stopped meanwhile: the socket closes with this
        serve(thread, std::move(socket), transport);
        accept(listener, transport);
      });
    });
  }

  void serve(IoThread& thread, Socket socket, Transport transport) {
    next = (next + 1) % threads.size();
    auto connection = std::make_shared<Connection>(core, thread, std::move(socket), transport);
    asio::post(thread.context, [connection] { connection->start(); });
  }

  // The thread whose first connection gives way first; nullptr when none may.
  IoThread* thread_giving_way() {
    IoThread* chosen = nullptr;
    for (IoThread& thread : threads) {
      if (thread.roster.best() == Roster::NONE) continue;
      if (chosen == nullptr || thread.roster.best() < chosen->roster.best()) chosen = &thread;
    }
    return chosen;
  }

  // The first newcomer at the cap says so; a flood adds a line a minute at most.
  void warn_at_cap(bool made_room) {
    ++(made_room ? made_room_at_cap : refused_at_cap);
    const auto now = std::chrono::steady_clock::now();
    if (last_cap_warning && now - *last_cap_warning < CAP_WARNING_INTERVAL) return;
    logging::warning(fmt::format(
        "{} connections are open, the most this server keeps: a new one takes the place of the one idle longest, "
        "else of the one whose request has been arriving longest ({} closed so far to make room; {} new ones "
        "closed because every connection was being answered)",
        core->limits.max_connections, made_room_at_cap, refused_at_cap));
    last_cap_warning = now;
  }

  // The I/O threads, once the first listener is open.
  void run_threads() {
    if (!runners.empty()) return;
    make_room_for_files(core->limits.max_connections);
    for (IoThread& thread : threads) {
      guards.push_back(asio::make_work_guard(thread.context));
      runners.emplace_back([&thread] {
        while (true) {
          try {
            thread.context.run();
            return;
          } catch (...) {
            // A handler's failure ends only what it was doing; the thread goes on.
          }
        }
      });
    }
  }

  // The socket file, unless another file took its place since it was bound.
  void remove_socket_file() {
    if (socket_path.empty()) return;
    struct stat info {};
    if (::lstat(socket_path.c_str(), &info) == 0 && info.st_dev == socket_file.st_dev &&
        info.st_ino == socket_file.st_ino) {
      ::unlink(socket_path.c_str());
    }
    socket_path.clear();
  }

  // Runs `work` on every I/O thread and waits until each has.
  void on_each_thread(const std::function<void(IoThread&)>& work) {
    std::vector<std::future<void>> done;
    for (IoThread& thread : threads) {
      auto finished = std::make_shared<std::promise<void>>();
      done.push_back(finished->get_future());
      asio::post(thread.context, [&work, &thread, finished] {
        work(thread);
        finished->set_value();
      });
    }
    for (auto& future : done) future.wait();
  }

  void stop(std::chrono::milliseconds grace) {
    std::lock_guard lock(stop_mutex);
    if (runners.empty()) return;
    const auto until = std::chrono::steady_clock::now() + grace;
    core->stopping = true;
    remove_socket_file();  // no one finds the socket from here on
    asio::post(threads[0].context, [this] {
      error_code ignored;
      if (tcp_listener) {
        tcp_listener->acceptor.close(ignored);
        tcp_listener->retry.cancel();
      }
      if (local_listener) {
        local_listener->acceptor.close(ignored);
        local_listener->retry.cancel();
      }
    });
    on_each_thread([](IoThread& thread) {
      const std::vector<Connection*> open(thread.connections.begin(), thread.connections.end());
      for (Connection* connection : open) connection->close_if_idle();
    });
    if (!core->wait_until_drained(until)) {
      on_each_thread([](IoThread& thread) {
        const std::vector<Connection*> open(thread.connections.begin(), thread.connections.end());
        for (Connection* connection : open) connection->close();
      });
    }
    for (auto& guard : guards) guard.reset();
    for (IoThread& thread : threads) thread.context.stop();
    for (auto& runner : runners) runner.join();
    runners.clear();
  }

  // After the handler threads are done: what replies they posted is run, so
  // every connection is released before the contexts go.
  void release_connections() {
    {
      std::lock_guard lock(core->reply_mutex);
      core->finished = true;
    }
    for (IoThread& thread : threads) {
      thread.context.restart();
      while (thread.context.poll() > 0) {
      }
    }
  }

  std::shared_ptr<ServerCore> core;
  std::vector<IoThread> threads;
  std::optional<Listener<tcp>> tcp_listener;
  std::optional<Listener<local>> local_listener;
  std::filesystem::path socket_path;  // the Unix-domain socket's file, while it is ours
  struct stat socket_file {};
  std::size_t next = 0;
  std::uint64_t made_room_at_cap = 0;
  std::uint64_t refused_at_cap = 0;
  std::optional<std::chrono::steady_clock::time_point> last_cap_warning;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> runners;
  std::mutex stop_mutex;
  int port = 0;
};

Server::Server(std::vector<Route> routes, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(routes), limits)) {}

Server::~Server() {
  impl_->stop(std::chrono::milliseconds(0));
  impl_->core->pool.shutdown();
  impl_->release_connections();
}

std::optional<std::string> Server::start(const std::string& host, int port) {
  Impl& impl = *impl_;
  if (impl.tcp_listener) return "the server listens on TCP already";
  error_code ec;
  tcp::resolver resolver(impl.threads[0].context);
  const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return fmt::format("cannot resolve {}: {}", host, ec ? ec.message() : "no address");
  // A name such as "localhost" may give both families: its IPv4 address is
  // where the bridge and kelvo chat call.
  tcp::endpoint endpoint = found.begin()->endpoint();
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  impl.tcp_listener.emplace(impl.threads[0].context);
  auto& acceptor = impl.tcp_listener->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl.tcp_listener.reset();
    return ec.message();
  }
  impl.port = acceptor.local_endpoint().port();
  impl.run_threads();
  asio::post(impl.threads[0].context, [&impl] { impl.accept(*impl.tcp_listener, Transport::Tcp); });
  return std::nullopt;
}

std::optional<std::string> Server::start_local(const std::filesystem::path& socket_path) {
  Impl& impl = *impl_;
  if (impl.local_listener) return "the server listens on a socket already";
  const std::string& path = socket_path.native();
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    return fmt::format("the socket path {} has {} bytes, at most {}", path, path.size(),
                       sizeof(sockaddr_un::sun_path) - 1);
  }
  // A socket left by a process that ended goes; any other kind of file stays.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return fmt::format("{} is {}, not a socket; remove it", path, files::file_type_name(info.st_mode));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fmt::format("the old socket {} cannot be removed: {}", path, std::strerror(errno));
    }
  } else if (errno != ENOENT) {
    return fmt::format("{} cannot be examined: {}", path, std::strerror(errno));
  }
  impl.local_listener.emplace(impl.threads[0].context);
  auto& acceptor = impl.local_listener->acceptor;
  error_code ec;
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(path), ec);
  if (ec) {
    impl.local_listener.reset();
    return fmt::format("cannot bind {}: {}", path, ec.message());
  }
  // Private before anyone can connect: a socket accepts only once it listens.
  const bool made_private = ::chmod(path.c_str(), 0600) == 0 && ::lstat(path.c_str(), &impl.socket_file) == 0;
  if (made_private) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!made_private || ec) {
    const std::string why = made_private ? ec.message() : std::strerror(errno);
    impl.local_listener.reset();
    ::unlink(path.c_str());
    return fmt::format("cannot listen on {}: {}", path, why);
  }
  impl.socket_path = socket_path;
  impl.run_threads();
  asio::post(impl.threads[0].context, [&impl] { impl.accept(*impl.local_listener, Transport::Local); });
  return std::nullopt;
}

int Server::port() const { return impl_->port; }

void Server::stop(std::chrono::milliseconds grace) { impl_->stop(grace); }

}  // namespace kelvo::core::http
