/*
 * Checks how a multipart/form-data Content-Type is recognised and how the first file part is cut
 * out of a request body. The body cases are rows of one table: each pairs a Content-Type and a raw
 * body with one expected string, which is either the part's four fields joined by bars or the
 * parser's error text. A single loop runs the rows, so a new case needs just a new row.
 */
#include "kelvo/core/http/multipart.h"

#include <gtest/gtest.h>

namespace kelvo::core::http {
namespace {

TEST(Multipart, TheMediaTypeIsReadWithoutItsParametersInAnyCase) {
  EXPECT_TRUE(is_multipart_form("multipart/form-data; boundary=x"));
  // A blank before the type, capitals, and a blank before the semicolon must not matter.
  EXPECT_TRUE(is_multipart_form(" Multipart/Form-Data ;boundary=x"));
  // Sharing the multipart/ prefix is not enough: the subtype has to match too.
  EXPECT_FALSE(is_multipart_form("multipart/mixed; boundary=x"));
  EXPECT_FALSE(is_multipart_form("audio/ogg"));
  EXPECT_FALSE(is_multipart_form(""));
}

// Bodies as clients write them: the file part found (name, file name, type,
// content) or why there is none.
TEST(Multipart, TheFirstFilePartIsTakenAsSent) {
  const std::string type = "multipart/form-data; boundary=B0und";
  // This head ends with its own blank line, so a row puts the content straight after it. In the
  // empty-file row the next line break already belongs to the closing delimiter, which leaves a
  // content of zero bytes.
  const std::string file = "Content-Disposition: form-data; name=\"file\"; filename=\"v.ogg\"\r\nContent-Type: audio/ogg\r\n\r\n";
  const struct {
    const char* name;
    // The boundary is read from here, not guessed from the body. RFC 2046 allows it at most 70
    // characters, so the row with 71 is refused before its empty body matters.
    std::string content_type;
    std::string body;
    std::string found;  // "name|filename|type|content", or the error
  } cases[] = {
      {"one file part", type, "--B0und\r\n" + file + "OggS\r\n--B0und--\r\n", "file|v.ogg|audio/ogg|OggS"},
      {"a preamble, a text part first", type,
       "ignored\r\n--B0und\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext\r\n--B0und\r\n" + file +
           "x\r\n--B0und--",
       "file|v.ogg|audio/ogg|x"},
      {"line breaks and a boundary-like run in the audio", type,
       "--B0und\r\n" + file + "a\r\nb--B0und\r\n\r\n--B0und--\r\n", "file|v.ogg|audio/ogg|a\r\nb--B0und\r\n"},
      {"two file parts", type, "--B0und\r\n" + file + "first\r\n--B0und\r\n" + file + "second\r\n--B0und--",
       "file|v.ogg|audio/ogg|first"},
      {"a quoted boundary, an escaped quote, no part type", "multipart/form-data; boundary=\"B0und\"",
       "--B0und\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\\\"b.ogg\"\r\n\r\nz\r\n--B0und--",
       "f|a\"b.ogg||z"},
      {"an empty file", type, "--B0und\r\n" + file + "\r\n--B0und--", "file|v.ogg|audio/ogg|"},
      {"no file part", type, "--B0und\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext\r\n--B0und--",
       "the multipart/form-data body holds no file part"},
      {"a file name outside form-data", type,
       "--B0und\r\nContent-Disposition: attachment; filename=\"v.ogg\"\r\n\r\nx\r\n--B0und--",
       "the multipart/form-data body holds no file part"},
      {"no boundary", "multipart/form-data", "--B0und\r\n" + file + "x\r\n--B0und--",
       "the multipart/form-data Content-Type has no usable boundary"},
      {"a boundary of 71 characters", "multipart/form-data; boundary=" + std::string(71, 'b'), "",
       "the multipart/form-data Content-Type has no usable boundary"},
      {"no delimiter", type, "just bytes", "the multipart/form-data body holds no part"},
      {"no closing delimiter", type, "--B0und\r\n" + file + "OggS",
       "the multipart/form-data body ends before its closing boundary"},
      {"a head that never ends", type, "--B0und\r\nContent-Disposition: form-data",
       "the multipart/form-data body ends before its closing boundary"},
  };
  for (const auto& c : cases) {
    const FilePartResult result = first_file_part(c.content_type, c.body);
    // The error is compared when there is no part. An absent field leaves nothing between two
    // bars: a part without its own Content-Type reads f|a"b.ogg||z.
    const std::string found = result.part ? result.part->name + "|" + result.part->filename + "|" +
                                                result.part->content_type + "|" + result.part->content
                                          : result.error;
    EXPECT_EQ(found, c.found) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::core::http
