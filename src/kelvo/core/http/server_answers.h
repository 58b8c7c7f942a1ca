#pragma once
// How the server words its answers on the wire. Internal to the server.
#include <string>
#include <string_view>

#include "kelvo/core/http/server.h"

namespace kelvo::core::http {

// {"detail":"..."} with that status: the server's own answers.
ServerAnswer detail_answer(int status, std::string_view detail);

// The status line, Content-Type, Content-Length, the answer's own fields,
// "Connection: close" when `close`, and the body. No Keep-Alive hint: Node's
// fetch takes 2 s off any hint, and without one reuses the connection.
std::string wire_form(const ServerAnswer& answer, bool close);

}  // namespace kelvo::core::http
