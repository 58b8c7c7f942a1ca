#pragma once
// The text of a PDF the owner sent, read by kelvo-media-reader (poppler) in
// a child process (media_reader.h), so that no PDF can crash or hang the
// service. At most MAX_PDF_BYTES are taken and the first MAX_PDF_PAGES
// pages read; the text is cut at MAX_PDF_TEXT_CHARACTERS, and the result
// says so. A broken, truncated or encrypted PDF, one without text (a scan),
// one too large, and a reader that fails or passes its deadline are each a
// MediaFailure; nothing is thrown.
#include <cstddef>
#include <string>
#include <string_view>

#include "kelvo/core/media/media_reader.h"

namespace kelvo::core::media {

inline constexpr std::size_t MAX_PDF_BYTES = std::size_t{10} << 20;
inline constexpr std::size_t MAX_PDF_PAGES = 50;
// About 3,000 tokens: the document travels in every later request of the
// conversation while it is in the history, beside prompts of up to about
// 5,000 tokens, so the requests stay far inside the model's context and
// within the per-minute token allowance of the provider's smaller plans.
inline constexpr std::size_t MAX_PDF_TEXT_CHARACTERS = 12'000;

struct PdfText {
  std::string text;       // valid UTF-8: pages in order, a blank line between them
  std::size_t pages = 0;  // the document's
  std::size_t pages_read = 0;
  bool text_cut = false;  // the text was cut at MAX_PDF_TEXT_CHARACTERS
};

MediaResult<PdfText> read_pdf_text(const MediaReader& reader, std::string_view pdf);

// What was left out, for whoever reads the text: "" when nothing was;
// otherwise "(Only the first 50 of 120 pages were read.)" or "(The text is
// cut at 12000 characters; the PDF has 120 pages.)".
std::string pdf_cut_note(const PdfText& pdf);

}  // namespace kelvo::core::media
