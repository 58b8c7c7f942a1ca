/*
 * Turns a PDF held in memory into one text plus a header of counts, or into a failure that names
 * the reason. The document is checked first (size, opening, password, page count), then its pages
 * are read in order, each tidied and joined to the last by a blank line. Reading stops at the page
 * limit or as soon as the text passes its character limit.
 */
#include "media_reader/pdf_reader.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "kelvo/core/media/pdf_text.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::media_reader {
namespace {

using core::media::MAX_PDF_PAGES;
using core::media::MAX_PDF_TEXT_CHARACTERS;
using core::media::MediaProblem;

// A page's text for a reader: valid UTF-8, control characters but line
// breaks and tabs as spaces, no white space at a line's end, at most one
// blank line in a row, none at either end.
std::string tidy(std::string_view raw) {
  // Must come before the loop below: in valid UTF-8 a byte under 0x20 or equal to 0x7f is a whole
  // character, so replacing single bytes cannot break a longer one.
  std::string text = core::text::to_valid_utf8(raw);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) c = ' ';
  }
  std::string out;
  bool blank_before = false;
  // `<=` gives the text after the last line break its own pass, even when it is empty; `start`
  // then becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) {
      // Blank lines are only remembered, and written once text follows, so none lead or trail: "A
      // \n\n\nB" becomes "A\n\nB".
      blank_before = !out.empty();
    } else {
      if (!out.empty()) out += blank_before ? "\n\n" : "\n";
      out += line;
      blank_before = false;
    }
    start = end + 1;
  }
  return core::text::trim(out);
}

}  // namespace

Answer read_pdf(std::string_view pdf) {
  // The INT_MAX test guards the cast to int below.
  if (pdf.size() > core::media::MAX_PDF_BYTES || pdf.size() > static_cast<std::size_t>(INT_MAX)) {
    return failure(MediaProblem::TooLarge, "the PDF is larger than the reader takes");
  }
  // poppler reports every oddity of a broken file on standard error; none of it is wanted.
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
  // poppler reads the caller's bytes in place, so `pdf` must stay alive as long as `document`.
  const std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(pdf.size())));
  if (!document) return failure(MediaProblem::Unreadable, "poppler cannot open it as a PDF");
  if (document->is_locked()) return failure(MediaProblem::Encrypted, "the PDF needs a password");
  const int pages = document->pages();
  if (pages <= 0) return failure(MediaProblem::Unreadable, "the PDF has no pages");

  std::string text;
  std::size_t pages_read = 0;
  bool cut = false;
  const auto last = std::min<std::size_t>(static_cast<std::size_t>(pages), MAX_PDF_PAGES);
  while (pages_read < last && !cut) {
    const std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(pages_read)));
    // Counted before the null check, so a page that cannot be opened is passed over instead of
    // being tried forever.
    ++pages_read;
    if (!page) continue;
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
    const std::string words = tidy(std::string_view(utf8.data(), utf8.size()));
    if (words.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += words;
    // The count includes the blank lines between pages: under a limit of 10, "abcd" and "efgh"
    // just fit (4 + 2 + 4).
    if (core::text::code_point_count(text) > MAX_PDF_TEXT_CHARACTERS) {
      text = core::text::first_code_points(text, MAX_PDF_TEXT_CHARACTERS);
      cut = true;
    }
  }
  if (text.empty()) return failure(MediaProblem::NoText, "no page has text: it may be a scan or pictures only");
  // `pages` is the document's total, so a `pages_read` below it shows a partial read even when
  // `text_cut` is false.
  return {Json{{"outcome", "ok"}, {"pages", pages}, {"pages_read", pages_read}, {"text_cut", cut}}, std::move(text)};
}

}  // namespace kelvo::media_reader
