#include "kelvo/core/text/json_reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvo::core::text {
namespace {

// Thrown from the parser's callback; unwinds the parser, which owns nothing raw.
struct TooDeep {};

// "line L, column C" of the 1-based byte offset `byte`.
std::string position(std::string_view text, std::size_t byte) {
  const std::size_t end = std::min(byte, text.size());
  const auto consumed = text.substr(0, end == 0 ? 0 : end - 1);
  const std::size_t line_start = consumed.rfind('\n');
  const auto line = static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n')) + 1;
  const std::size_t column = line_start == std::string_view::npos ? end : end - line_start - 1;
  return fmt::format("line {}, column {}", line, std::max<std::size_t>(column, 1));
}

// The parser's own kind of problem without its "last read: '...'" quote of the input.
std::string problem_of(const Json::parse_error& e) {
  std::string what = e.what();
  if (const auto quote = what.find("; last read: '"); quote != std::string::npos) what.erase(quote);
  const auto dash = what.find(" - ");
  return dash == std::string::npos ? "invalid JSON" : what.substr(dash + 3);
}

}  // namespace

Json read_json(std::string_view text) {
  auto refuse_deep = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), refuse_deep);
  } catch (const TooDeep&) {
    throw JsonReadError(fmt::format("nesting deeper than {} levels", MAX_JSON_DEPTH), 0);
  } catch (const Json::parse_error& e) {
    throw JsonReadError(fmt::format("syntax error at {}: {}", position(text, e.byte), problem_of(e)), e.byte);
  } catch (const Json::out_of_range&) {
    throw JsonReadError("a number too large to represent", 0);
  } catch (const Json::exception&) {
    throw JsonReadError("invalid JSON", 0);
  }
}

std::optional<Json> try_read_json(std::string_view text) {
  try {
    return read_json(text);
  } catch (const JsonReadError&) {
    return std::nullopt;
  }
}

}  // namespace kelvo::core::text
