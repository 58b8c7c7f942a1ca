// Not a CommonMark parser (cmark and the like) with a printer of its own:
// those build a tree and print it anew, which changes what the model wrote
// outside the few constructs converted here (escapes, entities, indentation,
// list numbers, line breaks, a paragraph made a heading by the "---" under
// it), and their tree does not tell *x* from _x_, which WhatsApp reads apart.
// Here every byte outside those constructs is copied as it came.
#include "kelvo/core/text/whatsapp_markup.h"

#include <optional>
#include <vector>

#include "kelvo/core/text/unicode.h"
#include "kelvo/core/text/whatsapp_inline.h"

namespace kelvo::core::text {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view line, std::size_t from = 0) {
  while (from < line.size() && is_blank(line[from])) ++from;
  return from;
}

std::size_t run_length(std::string_view line, std::size_t from, char marker) {
  std::size_t end = from;
  while (end < line.size() && line[end] == marker) ++end;
  return end - from;
}

struct Fence {
  char marker;
  std::size_t length;
};

// ``` or ~~~ (three or more) after any indentation; a backtick fence's info
// text holds no backtick (```x``` on one line is a code span).
std::optional<Fence> fence_opening(std::string_view line) {
  const std::size_t start = skip_blanks(line);
  if (start == line.size() || (line[start] != '`' && line[start] != '~')) return std::nullopt;
  const Fence fence{line[start], run_length(line, start, line[start])};
  if (fence.length < 3) return std::nullopt;
  if (fence.marker == '`' && line.find('`', start + fence.length) != std::string_view::npos) return std::nullopt;
  return fence;
}

bool closes(std::string_view line, const Fence& fence) {
  const std::size_t start = skip_blanks(line);
  const std::size_t length = run_length(line, start, fence.marker);
  return length >= fence.length && skip_blanks(line, start + length) == line.size();
}

// The cells of a table row: the row trimmed, one outer "|" at each end dropped,
// split at every "|" that no backslash escapes ("\|" is a "|" in its cell).
// Nothing when the row holds no such "|".
std::optional<std::vector<std::string>> table_cells(std::string_view line) {
  std::vector<std::string> cells(1);
  bool split = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cells.back() += '|';
      ++i;
    } else if (line[i] == '|') {
      cells.emplace_back();
      split = true;
    } else {
      cells.back() += line[i];
    }
  }
  if (!split) return std::nullopt;
  for (std::string& cell : cells) cell = trim(cell);
  if (cells.front().empty()) cells.erase(cells.begin());
  if (!cells.empty() && cells.back().empty()) cells.pop_back();
  return cells;
}

// |---|:--:|--:| with as many cells as the header.
bool is_delimiter_row(std::string_view line, std::size_t header_cells) {
  const auto cells = table_cells(line);
  if (!cells || cells->size() != header_cells) return false;
  for (const std::string& cell : *cells) {
    std::string_view dashes = cell;
    if (dashes.starts_with(':')) dashes.remove_prefix(1);
    if (dashes.ends_with(':')) dashes.remove_suffix(1);
    if (dashes.empty() || dashes.find_first_not_of('-') != std::string_view::npos) return false;
  }
  return true;
}

// The length of a line's indentation, quote markers and list marker, which are kept as written.
std::size_t prefix_length(std::string_view line) {
  std::size_t p = skip_blanks(line);
  while (p < line.size() && line[p] == '>') p = skip_blanks(line, p + 1);
  if (p + 1 < line.size() && (line[p] == '-' || line[p] == '*' || line[p] == '+') && is_blank(line[p + 1])) {
    return p + 2;
  }
  std::size_t digits = p;
  while (digits < line.size() && digits - p < 9 && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits > p && digits < line.size() && (line[digits] == '.' || line[digits] == ')') &&
      (digits + 1 == line.size() || is_blank(line[digits + 1]))) {
    return digits + 1;
  }
  return p;
}

// A heading's words: "## Title ##" -> "Title"; nothing when `rest` is no heading.
std::optional<std::string_view> heading_text(std::string_view rest) {
  const std::size_t level = run_length(rest, 0, '#');
  if (level == 0 || level > 6 || (level < rest.size() && !is_blank(rest[level]))) return std::nullopt;
  std::string_view words = rest.substr(level);
  words.remove_prefix(skip_blanks(words));
  while (!words.empty() && is_blank(words.back())) words.remove_suffix(1);
  const std::size_t closing = words.find_last_not_of('#');
  if (closing == std::string_view::npos) return std::string_view();
  if (closing + 1 < words.size() && is_blank(words[closing])) {
    words = words.substr(0, closing);
    while (!words.empty() && is_blank(words.back())) words.remove_suffix(1);
  }
  return words;
}

class Converter {
 public:
  explicit Converter(bool single_star_is_italic) : style_{.single_star_is_italic = single_star_is_italic} {}

  void convert(std::string_view markdown) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
      const std::size_t end = markdown.find('\n', start);
      lines.push_back(markdown.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    std::optional<Fence> fence;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out_ += '\n';
      std::string_view line = lines[i];
      const bool carriage_return = line.ends_with('\r');
      if (carriage_return) line.remove_suffix(1);
      if (fence) {
        out_ += line;
        if (closes(line, *fence)) fence.reset();
      } else if ((fence = fence_opening(line))) {
        out_ += line;
      } else if (const std::size_t rows = table_rows(lines, i); rows > 0) {
        i = table(lines, i, rows);
        continue;
      } else {
        plain_line(line);
      }
      if (carriage_return) out_ += '\r';
    }
  }

  bool met_markdown_bold() const { return markdown_bold_; }
  std::string& text() { return out_; }

 private:
  // How many lines from `first` form a table: a header row, its delimiter
  // row, and every following row with a "|"; 0 when `first` starts none.
  static std::size_t table_rows(const std::vector<std::string_view>& lines, std::size_t first) {
    if (first + 1 >= lines.size()) return 0;
    const auto header = table_cells(lines[first]);
    if (!header || header->empty() || !is_delimiter_row(lines[first + 1], header->size())) return 0;
    std::size_t end = first + 2;
    while (end < lines.size() && trim(lines[end]).size() > 0 && table_cells(lines[end])) ++end;
    return end - first;
  }

  // Writes the table's rows one per line and returns the index of its last line.
  std::size_t table(const std::vector<std::string_view>& lines, std::size_t first, std::size_t rows) {
    for (std::size_t i = first; i < first + rows; ++i) {
      if (i == first + 1) continue;  // the delimiter row
      if (i > first) out_ += '\n';
      const std::vector<std::string> cells = *table_cells(lines[i]);
      InlineStyle style = style_;
      style.inside_bold = i == first;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (c > 0) out_ += " | ";
        std::string cell;
        markdown_bold_ |= convert_inline(cells[c], style, cell);
        if (style.inside_bold && !cell.empty()) {
          out_ += '*' + cell + '*';
        } else {
          out_ += cell;
        }
      }
    }
    return first + rows - 1;
  }

  void plain_line(std::string_view line) {
    const std::size_t prefix = prefix_length(line);
    out_ += line.substr(0, prefix);
    const std::string_view rest = line.substr(prefix);
    if (const auto heading = heading_text(rest)) {
      if (heading->empty()) return;
      InlineStyle style = style_;
      style.inside_bold = true;
      out_ += '*';
      markdown_bold_ |= convert_inline(*heading, style, out_);
      out_ += '*';
      return;
    }
    markdown_bold_ |= convert_inline(rest, style_, out_);
  }

  InlineStyle style_;
  bool markdown_bold_ = false;
  std::string out_;
};

}  // namespace

std::string to_whatsapp_markup(std::string_view markdown) {
  // First as if single asterisks were WhatsApp's bold; again, reading them
  // as italics, only when the text turns out to write its bold the Markdown way.
  Converter whatsapp_bold(false);
  whatsapp_bold.convert(markdown);
  if (!whatsapp_bold.met_markdown_bold()) return std::move(whatsapp_bold.text());
  Converter markdown_bold(true);
  markdown_bold.convert(markdown);
  return std::move(markdown_bold.text());
}

}  // namespace kelvo::core::text
