#pragma once
// A PDF's text with poppler: the first MAX_PDF_PAGES pages, laid out as
// printed, in valid UTF-8, cut at MAX_PDF_TEXT_CHARACTERS (pdf_text.h).
// Runs only inside kelvo-media-reader: poppler never sees a PDF in kelvo.
#include <string_view>

#include "media_reader/answer.h"

namespace kelvo::media_reader {

Answer read_pdf(std::string_view pdf);

}  // namespace kelvo::media_reader
