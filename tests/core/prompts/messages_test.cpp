/*
 * Checks the texts that are filled in and sent to the owner, and the frames put around outside
 * text before it enters the conversation. Most tests pass a message constant through
 * fill_placeholders or for_owner and compare the whole result, so a changed word fails as much as
 * a wrong value does. Helpers such as picture_name and left_out_size produce parts of a sentence,
 * which are then passed in as values of a larger reply. The last test pins down the rules of
 * fill_placeholders that the others rely on, above all that an inserted value is not filled again.
 */
#include "kelvo/core/prompts/messages.h"

#include <gtest/gtest.h>

namespace kelvo::core::prompts {
namespace {

TEST(FixedReplies, PastTimeRefusalCarriesTheOwnersNameAndNothingElseChanges) {
  struct Case {
    const char* owner;
    const char* expected;
  };
  // "Boss" is what the caller passes when the identity has no owner key.
  for (const Case& c : {
           Case{"Chief", "I apologize, Chief, but I cannot schedule a task for a time that has already passed."},
           Case{"Boss", "I apologize, Boss, but I cannot schedule a task for a time that has already passed."},
       }) {
    EXPECT_EQ(fill_placeholders(PAST_TIME_ERROR_MESSAGE, {{"owner", c.owner}}), c.expected);
  }
}

TEST(FixedReplies, TheOwnerIsAddressedByTheIdentitysName) {
  // A present owner key is used as it is, and a missing one becomes "Boss". A key that holds null
  // counts as present, which is why it does not fall back to "Boss".
  EXPECT_EQ(owner_name(Json{{"owner", "Sam"}}), "Sam");
  EXPECT_EQ(owner_name(Json{{"bot_name", "Kelvo"}}), "Boss");
  EXPECT_EQ(owner_name(Json{{"owner", nullptr}}), "None");  // a value in its text form, as in the prompts
  EXPECT_EQ(for_owner(STORAGE_FAILED_MESSAGE, Json{{"owner", "Sam"}}),
            "I could not save your message, Sam: my storage is failing. Please try again in a while.");
  EXPECT_EQ(for_owner(PAST_TIME_ERROR_MESSAGE, Json::object()),
            "I apologize, Boss, but I cannot schedule a task for a time that has already passed.");
}

// The replies this system added name the identity's owner, and what was
// sent: a picture by the start of its caption, a document by its file name.
TEST(FixedReplies, MediaRepliesNameTheOwnerAndWhatWasSent) {
  // Takes its values by copy, so the owner can be added to them. The owner goes last, and the
  // first of two equal names wins, so a case could still pass an owner of its own.
  const auto filled = [](const std::string& reply, std::vector<std::pair<std::string, std::string>> values) {
    values.emplace_back("owner", "Sam");
    return fill_placeholders(reply, values);
  };
  EXPECT_EQ(for_owner(VOICE_NOT_UNDERSTOOD_MESSAGE, Json{{"owner", "Sam"}}),
            "I could not make out your voice note, Sam. Please try again or type it.");
  // With no caption the name is just "your picture", without empty quotes, so the sentence still
  // reads well.
  EXPECT_EQ(filled(PICTURE_NOT_DESCRIBED_MESSAGE, {{"picture", picture_name("")}, {"reason", MEDIA_DAMAGED_REASON}}),
            "I could not make out your picture, Sam: it seems to be damaged or cut short.");
  EXPECT_EQ(filled(UNSUPPORTED_PICTURE_MESSAGE, {{"picture", picture_name("Receipt from the café")}}),
            "I cannot look at your picture \"Receipt from the café\", Sam: I take pictures in JPEG, PNG or WebP.");
  // The caption has 41 characters but 43 bytes. The cut keeps the 39 x and one é, 40 characters in
  // all, and then adds the ellipsis; a cut at 40 bytes would split the first é.
  EXPECT_EQ(picture_name(std::string(39, 'x') + "éé"), "your picture \"" + std::string(39, 'x') + "é…\"")
      << "cut at 40 characters, never inside one";
  EXPECT_EQ(filled(DOCUMENT_NOT_READ_MESSAGE, {{"document", document_name("tax.pdf")}, {"reason", PDF_ENCRYPTED_REASON}}),
            "I could not read your document \"tax.pdf\", Sam: it is protected by a password.");
  EXPECT_EQ(filled(UNSUPPORTED_DOCUMENT_MESSAGE, {{"document", document_name("")}}),
            "I cannot read your document, Sam: I read PDFs, pictures, voice notes and text.");
  // Here the caption is part of the text being filled, so its {owner} is replaced. When the name
  // is passed as a value, as in the cases above, the braces of a caption stay as they were
  // written.
  EXPECT_EQ(filled(picture_name("{owner}"), {}), "your picture \"Sam\"") << "filled in one pass by the caller";
}

// A medium the bridge left out is told by its size in MiB, rounded up to a
// tenth so that one over a bound never reads as the bound, and a picture
// type by the name people know it by.
TEST(FixedReplies, ALeftOutMediumIsToldByItsSizeOrType) {
  constexpr std::uint64_t MIB = 1u << 20;
  // An unknown size gives no text at all, while a known size of zero is still told. 7549747 bytes
  // is a fraction of a byte under 7.2 MiB and rounds up to it, and 10 MiB less one byte rounds up
  // to a plain 10. The largest 64-bit value comes out as 2 to the 44th MiB, so rounding up must
  // not overflow.
  const std::pair<std::optional<std::uint64_t>, const char*> sizes[] = {
      {std::nullopt, ""},           {0, " (0 MiB)"},           {1, " (0.1 MiB)"},
      {5 * MIB, " (5 MiB)"},        {5 * MIB + 1, " (5.1 MiB)"}, {7549747, " (7.2 MiB)"},
      {10 * MIB - 1, " (10 MiB)"},  {900 * MIB, " (900 MiB)"},
      {UINT64_MAX, " (17592186044416 MiB)"},
  };
  for (const auto& [bytes, said] : sizes) EXPECT_EQ(left_out_size(bytes), said) << bytes.value_or(0);
  EXPECT_EQ(picture_type_name("image/gif"), "a GIF");
  EXPECT_EQ(picture_type_name("image/avif"), "an AVIF");
  // No name comes back for JPEG, which is a type the replies say is taken, nor for a type that is
  // not known.
  EXPECT_EQ(picture_type_name("image/jpeg"), std::nullopt);
  EXPECT_EQ(picture_type_name("image/x-other"), std::nullopt);
  // The reason has placeholders of its own and is filled first, then passed as a value, because
  // the outer call does not look inside values. The size brings its own leading space and
  // brackets, so an unknown size leaves no gap in the sentence.
  EXPECT_EQ(fill_placeholders(PICTURE_LEFT_OUT_MESSAGE,
                              {{"picture", picture_name("")},
                               {"reason", fill_placeholders(PICTURE_TOO_LARGE_REASON,
                                                            {{"size", left_out_size(7549747)}, {"limit", "5 MiB"}})},
                               {"owner", "Sam"}}),
            "I cannot look at your picture, Sam: it is too large (7.2 MiB); I take pictures up to 5 MiB.");
}

// What enters the conversation: the outside text inside its fixed frame,
// the caption only when there is one, and no placeholder of the outside
// text filled.
TEST(Frames, HoldTheOutsideTextAndOnlyTheLinesThatApply) {
  // The frames are built as the table is, one call per row. For document_frame the numbers are the
  // pages read and the pages in total, and the two texts after the document name and pages are a
  // note for the heading and the document's text. An empty note, name or caption drops its part
  // together with its surrounding words.
  const struct {
    const char* name;
    std::string framed;
    const char* expected;
  } cases[] = {
      {"a picture", picture_frame("A poster.\nText in the picture: JAZZ 21:00", ""),
       "[The owner sent a picture. A vision model describes it:]\nA poster.\nText in the picture: JAZZ 21:00"},
      {"a picture with its caption", picture_frame("A receipt.", "remind me to claim {this}"),
       "[The owner sent a picture. A vision model describes it:]\nA receipt.\n[The owner's caption:]\n"
       "remind me to claim {this}"},
      {"a PDF read whole", document_frame("notes.pdf", 2, 2, "", "Page one\n\nPage two", ""),
       "[The owner sent the PDF \"notes.pdf\": 2 of 2 pages read. Its text:]\nPage one\n\nPage two\n"
       "[End of the document.]"},
      {"a PDF cut, without a name, with a caption",
       document_frame("", 50, 120, "(Only the first 50 of 120 pages were read.)", "{caption}", "summarise"),
       "[The owner sent a PDF: 50 of 120 pages read. (Only the first 50 of 120 pages were read.) Its text:]\n"
       "{caption}\n[End of the document.]\n[The owner's caption:]\nsummarise"},
      {"a quoted reply", quoted_frame("Dentist on 3 May at 10:00", "remind me about this"),
       "[Replying to this earlier message:]\nDentist on 3 May at 10:00\n[The reply:]\nremind me about this"},
      {"an edit", edited_frame("meet at 5"), "(edited) meet at 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.framed, c.expected) << c.name;
}

TEST(FixedReplies, ComplexTaskReplyIsTwoLinesAndHasNothingToFill) {
  const std::string& text = COMPLEX_TASK_MESSAGE;
  const size_t line_break = text.find('\n');
  ASSERT_NE(line_break, std::string::npos);
  EXPECT_EQ(text.substr(0, line_break),
            "I apologize, Sir, but this task appears to be too complex for me to handle in one go.");
  // Comparing all that follows the first line break also rules out a third line.
  EXPECT_EQ(text.substr(line_break + 1), "Could you please simplify your request?");
  // Without an opening brace the text can be sent as it stands, with no filling step.
  EXPECT_EQ(text.find('{'), std::string::npos);
}

TEST(FixedReplies, FirstMessageFillsAllThreeValues) {
  EXPECT_EQ(fill_placeholders(FIRST_MESSAGE_TEMPLATE,
                              {{"owner", "Chief"}, {"bot_name", "Nova"}, {"tone", "Friendly"}}),
            "🔋 *Powered up, Chief.*\n\nNova reporting in. I've been set to _Friendly_ tone.\n\nAt your service.");
}

TEST(FillPlaceholders, ReplacesOnlyTheGivenNamesInOnePass) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> values;
    const char* expected;
  };
  // Doubled braces have no special meaning here: in "{{owner}}" the inner {owner} is replaced and
  // the outer pair stays, giving "{X}". An unknown name, an unclosed brace and JSON braces pass
  // through unchanged.
  const Case cases[] = {
      {"every occurrence", "{owner} and {owner}", {{"owner", "Chief"}}, "Chief and Chief"},
      {"unknown name kept", "{owner} at {current_time}", {{"owner", "Chief"}}, "Chief at {current_time}"},
      {"no values", "Hi {owner}", {}, "Hi {owner}"},
      {"value not expanded again", "{owner}", {{"owner", "{tone}"}, {"tone", "Calm"}}, "{tone}"},
      {"json braces kept", R"({"a": {"b": 1}} {owner})", {{"owner", "X"}}, R"({"a": {"b": 1}} X)"},
      {"doubled braces kept around a name", "{{owner}}", {{"owner", "X"}}, "{X}"},
      {"unclosed brace", "tail {owner", {{"owner", "X"}}, "tail {owner"},
      {"empty braces kept", "{} {owner}", {{"owner", "X"}}, "{} X"},
      {"empty value", "a{owner}b", {{"owner", ""}}, "ab"},
      {"first of a name given twice", "{owner}", {{"owner", "A"}, {"owner", "B"}}, "A"},
      {"emoji and text around", "🔋 {owner} ✅", {{"owner", "Chief"}}, "🔋 Chief ✅"},
      {"empty text", "", {{"owner", "X"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, c.values), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::core::prompts
