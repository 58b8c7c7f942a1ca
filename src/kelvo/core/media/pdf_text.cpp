#include "kelvo/core/media/pdf_text.h"

#include <fmt/format.h>

#include "kelvo/core/media/reader_protocol.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::media {

MediaResult<PdfText> read_pdf_text(const MediaReader& reader, std::string_view pdf) {
  if (pdf.size() > MAX_PDF_BYTES) {
    return MediaFailure{MediaProblem::TooLarge,
                        fmt::format("the PDF has {} bytes, more than {} MiB", pdf.size(), MAX_PDF_BYTES >> 20)};
  }
  if (pdf.empty()) return MediaFailure{MediaProblem::Unreadable, "the PDF is empty"};
  // Four bytes at most for each character, and room for the header.
  auto answer = reader.run(std::string(PDF_TEXT_COMMAND), {}, pdf, MAX_PDF_TEXT_CHARACTERS * 4 + 4096);
  if (auto* failure = std::get_if<MediaFailure>(&answer)) return std::move(*failure);
  ReaderAnswer& read = std::get<ReaderAnswer>(answer);
  PdfText result;
  result.pages = read.header.value("pages", std::size_t{0});
  result.pages_read = read.header.value("pages_read", std::size_t{0});
  result.text_cut = read.header.value("text_cut", false);
  // The reader already wrote valid UTF-8 within the limit; a reader gone wrong is held to it all the same.
  result.text = text::first_code_points(text::to_valid_utf8(read.payload), MAX_PDF_TEXT_CHARACTERS);
  return result;
}

std::string pdf_cut_note(const PdfText& pdf) {
  if (pdf.text_cut) {
    return fmt::format("(The text is cut at {} characters; the PDF has {} pages.)", MAX_PDF_TEXT_CHARACTERS, pdf.pages);
  }
  if (pdf.pages_read < pdf.pages)
    return fmt::format("(Only the first {} of {} pages were read.)", pdf.pages_read, pdf.pages);
  return "";
}

}  // namespace kelvo::core::media
