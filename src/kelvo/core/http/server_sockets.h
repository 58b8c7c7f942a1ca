#pragma once
// How the cpp-httplib servers listen (kelvo chat's stand-in for the bridge,
// the tests' fakes; the service has a server of its own, server.h):
//  - TCP_NODELAY, else a kept-alive exchange waits about 40 ms for a delayed
//    ACK on loopback;
//  - SO_REUSEADDR instead of the library's SO_REUSEPORT, which lets a second
//    server start silently on a taken port and cannot bind a port that
//    closed connections left in TIME_WAIT.
#include <httplib.h>

namespace kelvo::core::http {

void use_system_sockets(httplib::Server& server);

}  // namespace kelvo::core::http
