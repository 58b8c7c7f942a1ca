/*
 * Reads PDFs through the real reader program and checks what comes back: the text with its page
 * counts, or a MediaFailure. The PDFs are made in memory with the pages each test needs, except an
 * encrypted one that is read from the test data. Two limits are tried apart from each other, the
 * number of pages and the length of the text, and each has its own words in pdf_cut_note.
 */
#include "kelvo/core/media/pdf_text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kelvo/core/files/io.h"
#include "kelvo/core/text/unicode.h"
#include "support/test_media.h"

namespace kelvo::core::media {
namespace {

// Built on the first call and shared by the tests of this file. KELVO_MEDIA_READER comes from the
// build and is the path of the program.
const MediaReader& reader() {
  static const MediaReader real(KELVO_MEDIA_READER);
  return real;
}

// Numbers the pages from 1, so the text itself tells which page was the last one read.
std::vector<std::string> numbered_pages(int count) {
  std::vector<std::string> pages;
  for (int i = 1; i <= count; ++i) pages.push_back("Page " + std::to_string(i) + " of the report.");
  return pages;
}

TEST(PdfText, ReadsThePagesInOrder) {
  const auto result = read_pdf_text(reader(), testing::make_pdf({"Invoice 2026-117", "", "Total due: 240 EUR"}));
  // The detail is fetched only when the assertion fails, and then the variant does hold a
  // MediaFailure, so the get cannot throw on success.
  ASSERT_TRUE(std::holds_alternative<PdfText>(result)) << std::get<MediaFailure>(result).detail;
  const PdfText& pdf = std::get<PdfText>(result);
  // Pages are joined by a newline, and the empty second page still takes its place, which gives
  // two in a row.
  EXPECT_EQ(pdf.text, "Invoice 2026-117\n\nTotal due: 240 EUR");
  EXPECT_EQ(pdf.pages, 3u);
  EXPECT_EQ(pdf.pages_read, 3u);
  EXPECT_FALSE(pdf.text_cut);
  EXPECT_EQ(pdf_cut_note(pdf), "");
}

// The 400 short pages stay far below the text limit once cut to 50, so only the page limit
// applies. The count of all pages is still reported, since the note needs it.
TEST(PdfText, ReadsAtMostFiftyPagesAndSaysSo) {
  const auto result = read_pdf_text(reader(), testing::make_pdf(numbered_pages(400)));
  ASSERT_TRUE(std::holds_alternative<PdfText>(result)) << std::get<MediaFailure>(result).detail;
  const PdfText& pdf = std::get<PdfText>(result);
  EXPECT_EQ(pdf.pages, 400u);
  EXPECT_EQ(pdf.pages_read, MAX_PDF_PAGES);
  EXPECT_NE(pdf.text.find("Page 50 of the report."), std::string::npos);
  EXPECT_EQ(pdf.text.find("Page 51 "), std::string::npos);
  EXPECT_EQ(pdf_cut_note(pdf), "(Only the first 50 of 400 pages were read.)");
}

TEST(PdfText, CutsTheTextAtItsLimitAndSaysSo) {
  // 30 pages of 600 characters: 18,000 in all, more than the limit.
  std::vector<std::string> pages(30, std::string(600, 'x'));
  // 30 pages are fewer than the 50 allowed, so here it is the text limit alone that cuts.
  const auto result = read_pdf_text(reader(), testing::make_pdf(pages));
  ASSERT_TRUE(std::holds_alternative<PdfText>(result)) << std::get<MediaFailure>(result).detail;
  const PdfText& pdf = std::get<PdfText>(result);
  EXPECT_TRUE(pdf.text_cut);
  // The limit counts code points and not bytes, so text outside ASCII is not cut sooner.
  EXPECT_EQ(text::code_point_count(pdf.text), MAX_PDF_TEXT_CHARACTERS);
  EXPECT_EQ(pdf_cut_note(pdf), "(The text is cut at 12000 characters; the PDF has 30 pages.)");
}

TEST(PdfText, BrokenEncryptedEmptyOrHugePdfsAreFailureValues) {
  // Two pages with text, so the truncated row fails for its missing half and nothing else.
  const std::string good = testing::make_pdf({"Hello page one", "Second page here"});
  const auto encrypted =
      files::read_whole_file(std::filesystem::path(KELVO_SOURCE_DIR) / "tests/data/pdf/encrypted.pdf", 1 << 20);
  ASSERT_TRUE(encrypted.ok());
  struct Case {
    const char* what;
    std::string bytes;
    MediaProblem problem;
  };
  // Blank pages are a well-formed PDF and get NoText, apart from Unreadable. The last row is one
  // byte over the limit and holds only spaces; it must be TooLarge, so the size is judged before
  // the contents.
  const std::vector<Case> cases = {
      {"encrypted with a password", *encrypted, MediaProblem::Encrypted},
      {"truncated", good.substr(0, good.size() / 2), MediaProblem::Unreadable},
      {"a header and garbage", "%PDF-1.7\n" + std::string(5000, '\x93'), MediaProblem::Unreadable},
      {"not a PDF at all", "Dear Sam, the meeting is at 10.", MediaProblem::Unreadable},
      {"empty", "", MediaProblem::Unreadable},
      {"pages without text (a scan)", testing::make_pdf({"", ""}), MediaProblem::NoText},
      {"larger than 10 MiB", std::string(MAX_PDF_BYTES + 1, ' '), MediaProblem::TooLarge},
  };
  for (const Case& c : cases) {
    const auto result = read_pdf_text(reader(), c.bytes);
    ASSERT_TRUE(std::holds_alternative<MediaFailure>(result)) << c.what;
    EXPECT_EQ(std::get<MediaFailure>(result).problem, c.problem)
        << c.what << ": " << std::get<MediaFailure>(result).detail;
  }
}

}  // namespace
}  // namespace kelvo::core::media
