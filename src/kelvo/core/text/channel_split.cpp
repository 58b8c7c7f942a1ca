/*
 * Cuts a long UTF-8 text into parts whose size is measured in UTF-16 units while every position is
 * a byte offset. The splitting loop finds how far the limit reaches, asks Breaks for the best cut
 * up to there, trims white space around the cut and goes on behind it. Breaks lists the
 * white-space runs up front, asks Spans whether a cut would tear formatting, and creates ICU's
 * iterators on first need, keeping them for later parts. These helpers hold views or offsets into
 * the caller's text, which must outlive them.
 */
#include "kelvo/core/text/channel_split.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "kelvo/core/text/unicode.h"
#include "kelvo/core/text/whatsapp_inline.h"

namespace kelvo::core::text {
namespace {

struct Decoded {
  char32_t c;
  std::size_t next;  // the byte after it
};

// Needs `pos` < text.size(). U8_NEXT moves at least one byte even on malformed input, where it
// gives a negative value that becomes U+FFFD, so loops that continue at `next` always end. Offsets
// pass through int32_t, which bounds the text to what that type can index.
Decoded decode(std::string_view text, std::size_t pos) {
  auto at = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
  return {c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::size_t>(at)};
}

// Code points from U+10000 up take a surrogate pair in UTF-16: U+1F600 counts 2, while U+00E9
// counts 1 although it is two bytes here.
std::size_t units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// White space a line may break at: not the no-break spaces.
bool is_break_space(char32_t c) { return is_white_space(c) && c != 0xa0 && c != 0x2007 && c != 0x202f; }

// [begin, end) in bytes: a span of WhatsApp's formatting, outermost only.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The recorded spans are in ascending order and never overlap, because the scan resumes behind
// each closer; inside() relies on that for its binary search. In "*bold* x" the span is [0, 6): a
// cut at 3 is inside, cuts at 0 and 6 are not.
class Spans {
 public:
  explicit Spans(std::string_view text) {
    std::array<std::vector<std::size_t>, 4> closers;  // where each marker can close, in order
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto marker = marker_index(text[i]);
      if (marker && (text[i] == '`' || can_close(text, i))) closers[*marker].push_back(i);
    }
    // One cursor per marker into its list of closers. As `i` only grows, a closer once passed is
    // never needed again, so the cursors never move back.
    std::array<std::size_t, 4> cursors{};
    std::size_t line_end = 0;
    for (std::size_t i = 0; i < text.size();) {
      if (i >= line_end) {
        line_end = text.find('\n', i);
        if (line_end == std::string_view::npos) line_end = text.size();
      }
      // Tested before the single markers, since a block may run over line ends while the other
      // spans must close before `line_end`. Without a closing fence, the backtick is handled as an
      // ordinary marker below.
      if (text.substr(i).starts_with("```")) {
        const std::size_t close = text.find("```", i + 3);
        if (close != std::string_view::npos) {
          spans_.push_back({i, close + 3});
          i = close + 3;
          continue;
        }
      }
      const auto marker = marker_index(text[i]);
      if (marker && (text[i] == '`' || can_open(text, i))) {
        std::vector<std::size_t>& candidates = closers[*marker];
        std::size_t& cursor = cursors[*marker];
        while (cursor < candidates.size() && candidates[cursor] <= i) ++cursor;
        if (cursor < candidates.size() && candidates[cursor] < line_end) {
          spans_.push_back({i, candidates[cursor] + 1});
          i = candidates[cursor] + 1;
          continue;
        }
      }
      ++i;
    }
  }

  // Whether a cut at `pos` falls inside a span.
  bool inside(std::size_t pos) const {
    // Finds the first span that begins after `pos`; the one before it is the only span that can
    // contain `pos`.
    const auto after = std::upper_bound(spans_.begin(), spans_.end(), pos,
                                        [](std::size_t at, const Span& span) { return at < span.begin; });
    return after != spans_.begin() && pos > std::prev(after)->begin && pos < std::prev(after)->end;
  }

 private:
  // 0 to 3 for the markers of a span, in a fixed order.
  static std::optional<std::size_t> marker_index(char c) {
    const std::size_t at = std::string_view("*_~`").find(c);
    return at == std::string_view::npos ? std::nullopt : std::optional<std::size_t>(at);
  }

  static std::optional<char32_t> before(std::string_view text, std::size_t pos) {
    if (pos == 0) return std::nullopt;
    auto at = static_cast<int32_t>(pos);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, at, c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
  }

  static std::optional<char32_t> after(std::string_view text, std::size_t pos) {
    if (pos + 1 >= text.size()) return std::nullopt;
    return decode(text, pos + 1).c;
  }

  // The marker touches the text after it and does not follow a letter, or the reverse.
  static bool can_open(std::string_view text, std::size_t pos) {
    const auto next = after(text, pos);
    const auto previous = before(text, pos);
    // The next character must differ from the marker, so the first asterisk of "**" does not open
    // a span, though the second may.
    return next && !is_white_space(*next) && *next != static_cast<unsigned char>(text[pos]) &&
           !(previous && is_word_letter(*previous));
  }
  static bool can_close(std::string_view text, std::size_t pos) {
    const auto next = after(text, pos);
    const auto previous = before(text, pos);
    return previous && !is_white_space(*previous) && !(next && is_word_letter(*next));
  }

  std::vector<Span> spans_;
};

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const Decoded d = decode(text, pos);
    if (!is_break_space(d.c)) break;
    pos = d.next;
  }
  return pos;
}

// The breaks a text offers, ICU's lazily (most texts are never cut).
class Breaks {
 public:
  // In "a\n\nb c" the run at 1 holds two line ends and enters all three lists, while the run at 4
  // enters only `spaces_`. Scanning forwards leaves the lists sorted, as last_listed() needs.
  explicit Breaks(std::string_view text) : text_(text), spans_(text) {
    // The start of every run of white space, by what the run holds.
    for (std::size_t i = 0; i < text.size();) {
      const Decoded first = decode(text, i);
      if (!is_break_space(first.c)) {
        i = first.next;
        continue;
      }
      std::size_t newlines = 0;
      std::size_t end = i;
      for (Decoded d = first; is_break_space(d.c); d = decode(text, end)) {
        if (d.c == '\n') ++newlines;
        end = d.next;
        if (end >= text.size()) break;
      }
      if (newlines >= 2) paragraphs_.push_back(i);
      if (newlines >= 1) lines_.push_back(i);
      spaces_.push_back(i);
      i = end;
    }
  }

  // The end of the next part, which starts at `pos` and may reach `end`.
  std::size_t cut(std::size_t pos, std::size_t end) {
    // Leading white space does not count as content, so a break within it is refused: the part
    // would be empty after trimming.
    const std::size_t content = std::min(skip_space(text_, pos), end);
    // The first pass tries every kind of break outside formatting, down to the bare limit; only if
    // all fail does the second accept breaks inside a span.
    for (const bool avoid_spans : {true, false}) {
      for (const std::vector<std::size_t>* list : {&paragraphs_, &lines_}) {
        if (const auto b = last_listed(*list, content, end, avoid_spans)) return *b;
      }
      if (const auto b = last_boundary(Kind::Sentence, content, end, avoid_spans)) return *b;
      if (const auto b = last_listed(spaces_, content, end, avoid_spans)) return *b;
      for (const Kind kind : {Kind::Word, Kind::Character}) {
        if (const auto b = last_boundary(kind, content, end, avoid_spans)) return *b;
      }
      if (end > content && (!avoid_spans || !spans_.inside(end))) return end;
    }
    return end;
  }

 private:
  enum class Kind { Sentence, Word, Character };

  // A cut at `b` leaves the part some text: `content` is where the part's text begins.
  bool usable(std::size_t content, std::size_t b, bool avoid_spans) const {
    return b > content && !(avoid_spans && spans_.inside(b));
  }

  std::optional<std::size_t> last_listed(const std::vector<std::size_t>& list, std::size_t content, std::size_t end,
                                         bool avoid_spans) const {
    // upper_bound keeps a break exactly at `end` eligible: "hello world" with limit 5 is cut at 5.
    for (auto it = std::upper_bound(list.begin(), list.end(), end); it != list.begin();) {
      --it;
      if (*it <= content) break;
      if (usable(content, *it, avoid_spans)) return *it;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> last_boundary(Kind kind, std::size_t content, std::size_t end, bool avoid_spans) {
    icu::BreakIterator* breaks = iterator(kind);
    if (breaks == nullptr) return std::nullopt;
    auto b = static_cast<int32_t>(end);
    // preceding() looks strictly before its argument, so `end` itself has to be tested first.
    if (!breaks->isBoundary(b)) b = breaks->preceding(b);
    for (; b != icu::BreakIterator::DONE && static_cast<std::size_t>(b) > content; b = breaks->preceding(b)) {
      if (usable(content, static_cast<std::size_t>(b), avoid_spans)) return static_cast<std::size_t>(b);
    }
    return std::nullopt;
  }

  // Returns null once ICU has failed, unless this kind was already set up; callers then go on to
  // the next kind of break. The UText reads the UTF-8 in place and reports byte offsets, so
  // boundaries compare directly with `content` and `end`. The root locale keeps the rules
  // independent of the machine's settings.
  icu::BreakIterator* iterator(Kind kind) {
    auto& slot = iterators_[static_cast<std::size_t>(kind)];
    if (slot || failed_) return slot.get();
    UErrorCode status = U_ZERO_ERROR;
    if (!utext_) {
      utext_.reset(utext_openUTF8(nullptr, text_.data(), static_cast<int64_t>(text_.size()), &status));
    }
    const icu::Locale& root = icu::Locale::getRoot();
    switch (kind) {
      case Kind::Sentence:
        slot.reset(icu::BreakIterator::createSentenceInstance(root, status));
        break;
      case Kind::Word:
        slot.reset(icu::BreakIterator::createWordInstance(root, status));
        break;
      case Kind::Character:
        slot.reset(icu::BreakIterator::createCharacterInstance(root, status));
        break;
    }
    if (slot && U_SUCCESS(status)) slot->setText(utext_.get(), status);
    if (U_FAILURE(status)) {
      // Without ICU's rules the cut falls to the breaks listed here and to code points.
      failed_ = true;
      slot.reset();
    }
    return slot.get();
  }

  struct CloseText {
    void operator()(UText* text) const { utext_close(text); }
  };

  std::string_view text_;
  Spans spans_;
  std::vector<std::size_t> paragraphs_;
  std::vector<std::size_t> lines_;
  std::vector<std::size_t> spaces_;
  // Declared before `iterators_` so that it is destroyed after the iterators that were given it.
  std::unique_ptr<UText, CloseText> utext_;
  std::array<std::unique_ptr<icu::BreakIterator>, 3> iterators_;
  bool failed_ = false;
};

// Needed because not every cut lies at the start of white space: ICU's sentence boundary in "One.
// Two" is at 5, behind the space, and trimming back to 4 gives "One.". Never goes below `begin`,
// and stops at a malformed byte.
std::size_t trim_space_back(std::string_view text, std::size_t begin, std::size_t end) {
  while (end > begin) {
    auto at = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(begin), at, c);
    if (c < 0 || !is_break_space(static_cast<char32_t>(c))) break;
    end = static_cast<std::size_t>(at);
  }
  return end;
}

}  // namespace

std::size_t whatsapp_length(std::string_view utf8) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Decoded d = decode(utf8, i);
    length += units(d.c);
    i = d.next;
  }
  return length;
}

std::vector<std::string> split_for_channel(std::string_view text, std::size_t limit) {
  // With a limit of 1 a character of two units would never fit, `end` would stay at `pos` and the
  // loop would not advance.
  limit = std::max<std::size_t>(limit, 2);
  // An empty text also returns here, as one empty part.
  if (whatsapp_length(text) <= limit) return {std::string(text)};
  Breaks breaks(text);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // As far as the limit reaches from `pos`.
    std::size_t end = pos;
    std::size_t length = 0;
    while (end < text.size()) {
      const Decoded d = decode(text, end);
      // With limit 5, four letters and an emoji make 6, so the part ends before the emoji instead
      // of splitting it.
      if (length + units(d.c) > limit) break;
      length += units(d.c);
      end = d.next;
    }
    if (end == text.size()) {
      parts.emplace_back(text.substr(pos));
      break;
    }
    const std::size_t cut = breaks.cut(pos, end);
    const std::size_t part_end = trim_space_back(text, pos, cut);
    // Nothing is left when white space at the start fills the whole limit; an overlong text of
    // nothing but such space therefore yields no parts.
    if (part_end > pos) parts.emplace_back(text.substr(pos, part_end - pos));
    pos = skip_space(text, cut);
  }
  return parts;
}

}  // namespace kelvo::core::text
