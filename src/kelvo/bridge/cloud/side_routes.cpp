/*
 * Turns HTTP requests into calls on the two side objects and their results into answers. A POST
 * meets its head check first: an answer from it ends the request, nothing lets the body be read
 * and handed to the handler. The handlers hold the sides by reference and keep no state of their
 * own; only Kelvo's routes share something, the throttles of their caller check.
 */
#include "kelvo/bridge/cloud/side_routes.h"

#include <memory>
#include <optional>

#include "kelvo/bridge/cloud/signature.h"
#include "kelvo/core/text/percent_encoding.h"

namespace kelvo::bridge::cloud {
namespace {

namespace http = core::http;

// The handler returns its Answer directly, so answer_at_once wraps it for the server;
// Dispatch::Blocking is what allows it to wait on the provider or the disk.
http::Route blocking_post(std::string path, std::uint64_t max_body_bytes,
                          std::function<std::optional<http::ServerAnswer>(const http::RequestHead&)> check_head,
                          std::function<Answer(const http::ServerRequest&)> answer) {
  http::Route route;
  route.method = "POST";
  route.path = std::move(path);
  route.max_body_bytes = max_body_bytes;
  route.check_head = std::move(check_head);
  route.handle = http::answer_at_once(std::move(answer));
  route.dispatch = http::Dispatch::Blocking;
  return route;
}

}  // namespace

std::string query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return "";
  std::string_view query = target.substr(question + 1);
  // Each turn cuts one pair off the front, and the first pair with the name wins, even when its
  // value is empty or cannot be decoded.
  while (!query.empty()) {
    // find gives npos for the last pair; the min turns that into the length left.
    const auto end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    const auto equals = std::min(pair.find('='), pair.size());
    // The name is decoded before comparing, so "hub%2Emode" matches "hub.mode"; a name that cannot
    // be decoded matches nothing.
    if (core::text::form_decoded(pair.substr(0, equals)) == std::string(name)) {
      return core::text::form_decoded(equals < pair.size() ? pair.substr(equals + 1) : std::string_view()).value_or("");
    }
    // The "&" goes too, except after the last pair: with "a=1" left, end is 3 and min(4, 3)
    // removes 3, since removing more than is there is undefined.
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return "";
}

std::vector<http::Route> kelvo_side_routes(const KelvoSide& side, core::local::LocalTrust trust) {
  // Shared because check_caller is copied into both routes: the copies count against the same
  // throttles, which live as long as a route does.
  const auto throttles = std::make_shared<core::local::Throttles>();
  const auto check_caller = [trust = std::move(trust), throttles](const http::RequestHead& head) {
    return core::local::check_local_caller(head, trust, *throttles);
  };
  return {
      blocking_post("/send", MAX_KELVO_BODY_BYTES, check_caller,
                    [&side](const http::ServerRequest& request) {
                      return side.send(request.body, request.head.field("Idempotency-Key"));
                    }),
      blocking_post("/presence", MAX_KELVO_BODY_BYTES, check_caller,
                    [&side](const http::ServerRequest& request) { return side.presence(request.body); }),
  };
}

std::vector<http::Route> meta_side_routes(MetaSide& side) {
  http::Route verify;
  verify.method = "GET";
  verify.path = std::string(WEBHOOK_PATH);
  verify.handle = http::answer_at_once([&side](const http::ServerRequest& request) {
    const std::string& target = request.head.target;
    return side.verify(query_value(target, "hub.mode"), query_value(target, "hub.verify_token"),
                       query_value(target, "hub.challenge"));
  });
  return {
      verify,
      // The signature is looked at once the body is whole; one that is not
      // there at all spares reading it.
      blocking_post(
          std::string(WEBHOOK_PATH), MAX_WEBHOOK_BODY_BYTES,
          [&side](const http::RequestHead& head) -> std::optional<http::ServerAnswer> {
            // An empty header counts as missing. One with any content passes here and is judged in
            // event(), which gets it with the raw body.
            if (!head.field(SIGNATURE_HEADER).empty()) return std::nullopt;
            return side.unsigned_post();
          },
          [&side](const http::ServerRequest& request) {
            return side.event(request.head.field(SIGNATURE_HEADER), request.body);
          }),
  };
}

}  // namespace kelvo::bridge::cloud
