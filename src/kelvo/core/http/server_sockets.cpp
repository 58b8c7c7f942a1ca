#include "kelvo/core/http/server_sockets.h"

#include <sys/socket.h>

namespace kelvo::core::http {

void use_system_sockets(httplib::Server& server) {
  server.set_tcp_nodelay(true);
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

}  // namespace kelvo::core::http
