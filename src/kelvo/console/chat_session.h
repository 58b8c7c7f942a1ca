#pragma once
// `kelvo chat`: the console plays the messaging bridge, so the assistant can
// be tried without WhatsApp.
//  - It serves the bridge's /send and /presence on the home's run/bridge.sock
//    and 127.0.0.1:bridge_port (bridge_stand_in.h), and shows each text as
//    the owner reads it ("» " before it) and presence as "… typing". Text
//    from outside is shown with bad bytes and control characters replaced,
//    so it cannot drive the terminal. It does not start while a bridge
//    answers on run/bridge.sock.
//  - Each line read is posted to the text webhook of the running service
//    (on the home's run/kelvo.sock) as {"sender", "message"}; "/voice FILE" posts
//    the file's bytes to the voice webhook with "X-Sender". Blank lines are
//    skipped; a line over MAX_LINE_BYTES is not sent. Any answer but
//    "received" (a refusal, "busy", a service that is not running) is one
//    problem line, and the session goes on.
//  - Control characters typed (but tabs) are dropped before a line is sent.
//  - When an accepted message has had no reply for `still_waiting`, one line
//    says "… still waiting for the model...".
//  - At start, a service whose owner number (from /internal/status) refuses
//    the owner's digits is said, with the advice to restart it.
//  - At end of input it waits for the replies to what the service accepted:
//    until the service's /internal/status tells no run is waiting or under
//    way (a reply to the sender's chat having come after the last accepted
//    post; else that is said). A service that does not tell is waited for
//    until such a reply came and `quiet` passed without a bridge call for
//    that chat. Either way at most `longest_wait` (said as a problem). Calls
//    for other chats are shown ("(to CHAT)") but not waited for. When it has
//    to wait, the console's notice says once for what, for how long at most,
//    and that Ctrl-C quits at once.
// Normal output goes to the console's show(), every problem to complain();
// never throws.
#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "kelvo/console/chat_console.h"
#include "kelvo/core/config/settings.h"
#include "kelvo/core/http/http_client.h"
#include "kelvo/core/time/clock.h"
#include "kelvo/whatsapp/bridge_client.h"

namespace kelvo::console {

struct ChatTiming {
  std::chrono::milliseconds quiet{std::chrono::seconds(2)};
  std::chrono::milliseconds longest_wait{std::chrono::seconds(150)};
  std::chrono::milliseconds still_waiting{std::chrono::seconds(10)};
};

struct ChatOptions {
  std::optional<std::string> sender = std::nullopt;  // --sender; else the digits of MASTER_NUMBER
  int bridge_port = whatsapp::BRIDGE_PORT;           // tests serve the bridge on a free port
  ChatTiming timing = {};
  const core::time::Clock* clock = &core::time::system_clock();  // tests move a manual one
};

// The process exit status: 0 at end of input once the replies came (or none
// was awaited); 1 when a bridge runs, the bridge's port or socket cannot be
// bound, or the replies did not come; 2 when there is no sender (no --sender, no digit in MASTER_NUMBER) or
// --sender is empty or not plain text.
int run_chat(const core::config::Settings& settings, const ChatOptions& options, const core::http::HttpClient& http,
             ChatConsole& console);

// The same on a StreamConsole: lines from `in`, output to `out`, problems to `err`.
int run_chat(const core::config::Settings& settings, const ChatOptions& options, const core::http::HttpClient& http,
             std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kelvo::console
