#include "kelvo/core/text/whatsapp_inline.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kelvo/core/text/unicode.h"

namespace kelvo::core::text {
namespace {

// The emphasis markers that can pair, by marker and run length.
enum class Pair { Star1, Star2, Star3, Under2, Under3, Tilde2 };
constexpr std::size_t PAIR_KINDS = 6;

std::optional<Pair> pair_of(char marker, std::size_t length) {
  switch (marker) {
    case '*':
      if (length == 1) return Pair::Star1;
      if (length == 2) return Pair::Star2;
      if (length == 3) return Pair::Star3;
      return std::nullopt;
    case '_':
      // A single underscore is WhatsApp's italic already.
      if (length == 2) return Pair::Under2;
      if (length == 3) return Pair::Under3;
      return std::nullopt;
    case '~':
      // A single tilde is WhatsApp's strike already.
      if (length == 2) return Pair::Tilde2;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool is_markdown_bold(Pair pair) { return pair != Pair::Star1 && pair != Pair::Tilde2; }

std::string_view opening_marker(Pair pair, const InlineStyle& style) {
  switch (pair) {
    case Pair::Star1:
      if (style.single_star_is_italic) return "_";
      return style.inside_bold ? "" : "*";
    case Pair::Star2:
    case Pair::Under2:
      return style.inside_bold ? "" : "*";
    case Pair::Star3:
    case Pair::Under3:
      return style.inside_bold ? "_" : "*_";
    case Pair::Tilde2:
      return "~";
  }
  return "";
}

std::string_view closing_marker(Pair pair, const InlineStyle& style) {
  if (pair == Pair::Star3 || pair == Pair::Under3) return style.inside_bold ? "_" : "_*";
  return opening_marker(pair, style);
}

enum class Kind { Verbatim, Run, Link };

struct Token {
  Kind kind = Kind::Verbatim;
  std::string_view text;    // Verbatim: the bytes copied; Run: its markers
  Pair pair = Pair::Star1;  // Run
  bool opens = false;       // Run
  bool closes = false;      // Run
  std::string_view label;   // Link
  std::string_view url;     // Link

  static Token copied(std::string_view bytes) {
    Token token;
    token.text = bytes;
    return token;
  }
  static Token markers(std::string_view run, Pair pair, bool opens, bool closes) {
    Token token;
    token.kind = Kind::Run;
    token.text = run;
    token.pair = pair;
    token.opens = opens;
    token.closes = closes;
    return token;
  }
  static Token link(std::string_view label, std::string_view url) {
    Token token;
    token.kind = Kind::Link;
    token.label = label;
    token.url = url;
    return token;
  }
};

// The code point that ends before `pos`, or the one that starts at it; none at the line's ends.
std::optional<char32_t> code_point_before(std::string_view line, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  auto at = static_cast<int32_t>(pos);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(line.data()), 0, at, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::optional<char32_t> code_point_at(std::string_view line, std::size_t pos) {
  if (pos >= line.size()) return std::nullopt;
  auto at = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(line.data()), at, static_cast<int32_t>(line.size()), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool starts_url(std::string_view rest) { return rest.starts_with("https://") || rest.starts_with("http://"); }

// Splits one line into tokens; every byte of the line lands in exactly one.
class Scanner {
 public:
  Scanner(std::string_view line, bool links) : line_(line), links_(links) { index_line(); }

  std::vector<Token> tokens() {
    std::size_t i = 0;
    while (i < line_.size()) {
      const std::size_t next = token_at(i);
      if (next == i) {
        ++i;  // plain text: it joins the pending verbatim stretch
      } else {
        i = next;
      }
    }
    flush(line_.size());
    return std::move(tokens_);
  }

 private:
  struct BacktickRun {
    std::size_t pos;
    std::size_t length;
    std::size_t next_equal;  // index of the next run of the same length, or npos
  };

  void index_line() {
    for (std::size_t i = 0; i < line_.size();) {
      if (line_[i] == '`') {
        std::size_t end = i;
        while (end < line_.size() && line_[end] == '`') ++end;
        backticks_.push_back({i, end - i, std::string_view::npos});
        i = end;
        continue;
      }
      if (line_[i] == ']') close_brackets_.push_back(i);
      ++i;
    }
    std::unordered_map<std::size_t, std::size_t> later;  // length -> index of the nearest later run
    for (std::size_t r = backticks_.size(); r-- > 0;) {
      const auto found = later.find(backticks_[r].length);
      if (found != later.end()) backticks_[r].next_equal = found->second;
      later[backticks_[r].length] = r;
    }
  }

  // Emits what starts at `i` and returns where it ends; `i` itself when it is plain text.
  std::size_t token_at(std::size_t i) {
    const char c = line_[i];
    if (c == '\\' && i + 1 < line_.size() && is_ascii_punctuation(line_[i + 1])) return verbatim(i, i + 2);
    if (c == '`') return code_span(i);
    if (c == '<') return autolink(i);
    if (c == 'h' && starts_url(line_.substr(i))) return bare_url(i);
    if (links_ && (c == '[' || (c == '!' && i + 1 < line_.size() && line_[i + 1] == '['))) return link(i);
    if (c == '*' || c == '_' || c == '~') return run(i);
    return i;
  }

  void flush(std::size_t upto) {
    if (upto > text_start_) tokens_.push_back(Token::copied(line_.substr(text_start_, upto - text_start_)));
    text_start_ = upto;
  }

  std::size_t verbatim(std::size_t begin, std::size_t end) {
    flush(begin);
    tokens_.push_back(Token::copied(line_.substr(begin, end - begin)));
    text_start_ = end;
    return end;
  }

  // A run of n backticks up to the next run of exactly n, copied whole; alone, the run is text.
  std::size_t code_span(std::size_t i) {
    while (backtick_cursor_ < backticks_.size() && backticks_[backtick_cursor_].pos < i) ++backtick_cursor_;
    if (backtick_cursor_ == backticks_.size() || backticks_[backtick_cursor_].pos != i) {
      // The rest of a run whose first backtick was escaped.
      std::size_t end = i;
      while (end < line_.size() && line_[end] == '`') ++end;
      return verbatim(i, end);
    }
    const BacktickRun& opening = backticks_[backtick_cursor_];
    if (opening.next_equal == std::string_view::npos) return verbatim(i, i + opening.length);
    const BacktickRun& closing = backticks_[opening.next_equal];
    return verbatim(i, closing.pos + closing.length);
  }

  // <https://...> or <mailto:...>: the address without its brackets.
  std::size_t autolink(std::size_t i) {
    const std::string_view rest = line_.substr(i + 1);
    if (!starts_url(rest) && !rest.starts_with("mailto:")) return i;
    std::size_t end = i + 1;
    while (end < line_.size() && line_[end] != '>' && line_[end] != '<' && line_[end] != ' ' && line_[end] != '\t')
      ++end;
    if (end == line_.size() || line_[end] != '>') return i;
    flush(i);
    tokens_.push_back(Token::copied(line_.substr(i + 1, end - i - 1)));
    text_start_ = end + 1;
    return end + 1;
  }

  // A bare address is copied as it is (its underscores and asterisks are not markers), up to
  // white space, less the punctuation that ends a sentence or closes a span after it.
  std::size_t bare_url(std::size_t i) {
    if (const auto before = code_point_before(line_, i); before && is_word_letter(*before)) return i;
    std::size_t end = i;
    while (end < line_.size() && !is_url_stop(line_[end])) ++end;
    auto trailing = [&](char last) {
      return std::string_view(".,;:!?'\"*_~").find(last) != std::string_view::npos ||
             (last == ')' && unbalanced_close(line_.substr(i, end - i)));
    };
    while (end > i && trailing(line_[end - 1])) --end;
    return verbatim(i, end);
  }

  static bool is_url_stop(char c) { return c == ' ' || c == '\t' || c == '<' || c == '>' || c == '`' || c == '['; }

  static bool unbalanced_close(std::string_view url) {
    std::size_t opened = 0;
    std::size_t closed = 0;
    for (const char c : url) {
      if (c == '(') ++opened;
      if (c == ')') ++closed;
    }
    return closed > opened;
  }

  // [label](destination "title"); a "[" that starts none is text.
  std::size_t link(std::size_t i) {
    const std::size_t open = line_[i] == '!' ? i + 1 : i;
    while (bracket_cursor_ < close_brackets_.size() && close_brackets_[bracket_cursor_] <= open) ++bracket_cursor_;
    if (bracket_cursor_ == close_brackets_.size()) return i;
    const std::size_t close = close_brackets_[bracket_cursor_];
    if (close != tried_close_) {
      tried_close_ = close;
      tried_ = destination(close + 1);
    }
    if (!tried_) return i;
    flush(i);
    tokens_.push_back(Token::link(line_.substr(open + 1, close - open - 1), tried_->url));
    text_start_ = tried_->end;
    return tried_->end;
  }

  struct Destination {
    std::string_view url;
    std::size_t end;  // after the closing parenthesis
  };

  // "(url)", "(<url>)" or either with a quoted title, starting at `i`. The scan stops at a
  // "[" (a later link's text), so no byte is scanned for two links.
  std::optional<Destination> destination(std::size_t i) const {
    const std::size_t size = line_.size();
    if (i >= size || line_[i] != '(') return std::nullopt;
    std::size_t j = skip_blanks(i + 1);
    std::size_t url_begin = j;
    std::size_t url_end = j;
    if (j < size && line_[j] == '<') {
      url_begin = j + 1;
      while (j < size && line_[j] != '>' && line_[j] != '<' && line_[j] != '[') ++j;
      if (j == size || line_[j] != '>') return std::nullopt;
      url_end = j++;
    } else {
      std::size_t depth = 0;
      while (j < size && line_[j] != ' ' && line_[j] != '\t' && line_[j] != '[') {
        if (line_[j] == '(') ++depth;
        if (line_[j] == ')') {
          if (depth == 0) break;
          --depth;
        }
        j += line_[j] == '\\' && j + 1 < size ? 2 : 1;
      }
      url_end = std::min(j, size);
    }
    j = skip_blanks(j);
    if (j < size && (line_[j] == '"' || line_[j] == '\'')) {
      const char quote = line_[j];
      ++j;
      while (j < size && line_[j] != quote && line_[j] != '[') ++j;
      if (j == size || line_[j] != quote) return std::nullopt;
      j = skip_blanks(j + 1);
    }
    if (j >= size || line_[j] != ')') return std::nullopt;
    return Destination{line_.substr(url_begin, url_end - url_begin), j + 1};
  }

  std::size_t skip_blanks(std::size_t j) const {
    while (j < line_.size() && (line_[j] == ' ' || line_[j] == '\t')) ++j;
    return j;
  }

  // A run of one marker; a pairing kind gets whether it can open (touching the text after it,
  // not after a letter or digit) and close (touching the text before it, not before one).
  std::size_t run(std::size_t i) {
    std::size_t end = i;
    while (end < line_.size() && line_[end] == line_[i]) ++end;
    const auto pair = pair_of(line_[i], end - i);
    if (!pair) return verbatim(i, end);
    const auto before = code_point_before(line_, i);
    const auto after = code_point_at(line_, end);
    flush(i);
    tokens_.push_back(Token::markers(line_.substr(i, end - i), *pair,
                                     after && !is_white_space(*after) && !(before && is_word_letter(*before)),
                                     before && !is_white_space(*before) && !(after && is_word_letter(*after))));
    text_start_ = end;
    return end;
  }

  std::string_view line_;
  bool links_;
  std::vector<Token> tokens_;
  std::size_t text_start_ = 0;
  std::vector<BacktickRun> backticks_;
  std::size_t backtick_cursor_ = 0;
  std::vector<std::size_t> close_brackets_;
  std::size_t bracket_cursor_ = 0;
  std::size_t tried_close_ = std::string_view::npos;
  std::optional<Destination> tried_;
};

// "https://example.com/" and "example.com" name the same place in a link's text.
std::string_view bare_address(std::string_view url) {
  for (const std::string_view scheme : {"https://", "http://", "mailto:"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  if (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

bool convert_tokens(std::string_view line, const InlineStyle& style, bool links, std::string& out);

void emit_link(const Token& link, const InlineStyle& style, bool& markdown_bold, std::string& out) {
  std::string label;
  markdown_bold |= convert_tokens(link.label, style, false, label);
  if (link.url.empty()) {
    out += label;
    return;
  }
  if (trim(label).empty() || bare_address(link.label) == bare_address(link.url)) {
    out += link.url;
    return;
  }
  out += label;
  out += " (";
  out += link.url;
  out += ')';
}

bool convert_tokens(std::string_view line, const InlineStyle& style, bool links, std::string& out) {
  const std::vector<Token> tokens = Scanner(line, links).tokens();
  // For each kind of pair, the tokens that can close it, in order, with a cursor that only moves on.
  std::array<std::vector<std::size_t>, PAIR_KINDS> closers;
  std::array<std::size_t, PAIR_KINDS> cursors{};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == Kind::Run && tokens[i].closes) closers[static_cast<std::size_t>(tokens[i].pair)].push_back(i);
  }
  bool markdown_bold = false;
  std::vector<std::size_t> open_until;  // the closing token of each open pair, innermost last
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.kind == Kind::Verbatim) {
      out += token.text;
      continue;
    }
    if (token.kind == Kind::Link) {
      emit_link(token, style, markdown_bold, out);
      continue;
    }
    if (!open_until.empty() && open_until.back() == i) {
      out += closing_marker(token.pair, style);
      open_until.pop_back();
      continue;
    }
    if (token.opens && open_until.size() < MAX_NESTING) {
      const auto kind = static_cast<std::size_t>(token.pair);
      const std::vector<std::size_t>& candidates = closers[kind];
      std::size_t& cursor = cursors[kind];
      while (cursor < candidates.size() && candidates[cursor] <= i) ++cursor;
      const std::size_t bound = open_until.empty() ? tokens.size() : open_until.back();
      if (cursor < candidates.size() && candidates[cursor] < bound) {
        out += opening_marker(token.pair, style);
        open_until.push_back(candidates[cursor]);
        markdown_bold |= is_markdown_bold(token.pair);
        continue;
      }
    }
    out += token.text;
  }
  return markdown_bold;
}

}  // namespace

bool is_word_letter(char32_t c) {
  if (u_isalnum(static_cast<UChar32>(c)) == 0) return false;
  const auto line_break = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_LINE_BREAK);
  return line_break != U_LB_IDEOGRAPHIC && line_break != U_LB_CONDITIONAL_JAPANESE_STARTER &&
         line_break != U_LB_COMPLEX_CONTEXT;
}

bool convert_inline(std::string_view line, const InlineStyle& style, std::string& out) {
  return convert_tokens(line, style, true, out);
}

}  // namespace kelvo::core::text
