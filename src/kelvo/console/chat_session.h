#pragma once
// `kelvo chat`: the console plays the messaging bridge, so the assistant can
// be tried without WhatsApp.
//  - It serves the bridge's /send and /presence on 127.0.0.1:bridge_port
//    (bridge_stand_in.h) and shows each text as the owner reads it ("» "
//    before it) and presence as "… typing". Text from outside is shown with
//    bad bytes and control characters replaced, so it cannot drive the terminal.
//  - Each line read is posted to the text webhook of the running service
//    (SERVER_HOST:SERVER_PORT) as {"sender", "message"}; "/voice FILE" posts
//    the file's bytes to the voice webhook with "X-Sender". Blank lines are
//    skipped; a line over MAX_LINE_BYTES is not sent. Any answer but
//    "received" (a refusal, "busy", a service that is not running) is one
//    line on `err`, and the session goes on.
//  - At end of input it waits for the replies to what the service accepted:
//    until a /send to the sender's chat came after the last accepted post and
//    then `quiet` passed without a bridge call for that chat, or
//    `longest_wait` passed (said on `err`). Calls for other chats are shown
//    ("(to CHAT)") but not waited for.
// Normal output goes to `out`, every problem to `err`; never throws.
#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

#include "kelvo/core/config/settings.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::console {

inline constexpr std::size_t MAX_LINE_BYTES = 256u << 10;

struct ChatTiming {
  std::chrono::milliseconds quiet{std::chrono::seconds(2)};
  std::chrono::milliseconds longest_wait{std::chrono::seconds(150)};
};

struct ChatOptions {
  std::optional<std::string> sender = std::nullopt;  // --sender; else the digits of MASTER_NUMBER
  int bridge_port = whatsapp::BRIDGE_PORT;           // tests serve the bridge on a free port
  ChatTiming timing = {};
};

// The process exit status: 0 at end of input once the replies came (or none
// was awaited); 1 when the bridge port cannot be bound or the replies did not
// come in time; 2 when there is no sender (no --sender, no digit in
// MASTER_NUMBER) or --sender is empty or not plain text.
int run_chat(const core::config::Settings& settings, const ChatOptions& options, const core::http::HttpClient& http,
             std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kelvo::console
