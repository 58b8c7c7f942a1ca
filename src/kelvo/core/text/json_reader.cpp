#include "kelvo/core/text/json_reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvo::core::text {
namespace {

// Thrown from the parser's callback; unwinds the parser, which owns nothing raw.
class TooDeep : public Error {
 public:
  TooDeep() : Error(Code::InvalidInput, "too deep") {}
};

// "line L, column C" of the 1-based byte offset `byte`.
std::string position(std::string_view text, std::size_t byte) {
  const std::size_t end = std::min(byte, text.size());
  const auto consumed = text.substr(0, end == 0 ? 0 : end - 1);
  const std::size_t line_start = consumed.rfind('\n');
  const auto line = static_cast<std::size_t>(std::count(consumed.begin(), consumed.end(), '\n')) + 1;
  const std::size_t column = line_start == std::string_view::npos ? end : end - line_start - 1;
  return fmt::format("line {}, column {}", line, std::max<std::size_t>(column, 1));
}

// The 1-based offset of the bracket that opens one level too many. Only
// called after the parser refused that level, so everything before it is
// well-formed and the brackets inside texts are the only ones to skip.
std::size_t too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_text = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return 0;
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
  std::string member;  // the top-level member whose value is being read
  auto watch = [&member](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= MAX_JSON_DEPTH) throw TooDeep{};
    if (depth == 1) {
      if (event == Event::key) {
        member = parsed.get<std::string>();
      } else if (event == Event::value || event == Event::object_end || event == Event::array_end) {
        member.clear();
      }
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), watch);
  } catch (const TooDeep&) {
    const std::size_t byte = too_deep_at(text);
    throw JsonReadError(fmt::format("nesting deeper than {} levels at {}", MAX_JSON_DEPTH, position(text, byte)), byte,
                        member);
  } catch (const Json::parse_error& e) {
    throw JsonReadError(fmt::format("syntax error at {}: {}", position(text, e.byte), problem_of(e)), e.byte, member);
  } catch (const Json::out_of_range&) {
    throw JsonReadError("a number too large to represent", 0, member);
  } catch (const Json::exception&) {
    throw JsonReadError("invalid JSON", 0, member);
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
