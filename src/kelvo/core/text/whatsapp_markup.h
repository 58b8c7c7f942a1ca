#pragma once
// A model's Markdown turned into the formatting WhatsApp renders, for every
// text a model wrote before it is sent. What changes, and nothing else:
//   **x**, __x__            -> *x*      (WhatsApp's bold)
//   ***x***, ___x___        -> *_x_*
//   *x* as italics          -> _x_      only where the text writes its bold as
//                                       ** or __; in a text that does not, *x*
//                                       is WhatsApp's own bold and stays
//   ~~x~~                   -> ~x~
//   # Heading (1 to 6 #)    -> *Heading* on its line (bold inside dropped)
//   [text](url), ![alt](url) -> text (url); just url when the text is the url
//   <https://...>           -> https://...
//   a table (header row, |---| row, rows) -> one line per row, cells joined by
//                              " | ", the header's cells in bold
// Kept exactly: code spans and fenced blocks (``` or ~~~, to their closing
// fence), bare URLs, backslash escapes, "- ", "* ", "+ ", "1. " and "1) "
// lists, "> " quotes (their contents converted), _x_ and ~x~ (WhatsApp's
// own), and every asterisk or underscore that does not pair ("5 * 3", "**"
// alone, snake_case, "2*3"). A pair counts only on one line, with each
// marker touching the text it encloses and not inside a word, which is
// also what WhatsApp needs to render the converted markers.
// Never fails: bytes that are not UTF-8 are copied as they are and no
// sequence is cut (every marker is ASCII). Time is linear in the text; no
// recursion deeper than a link's text inside its line.
#include <string>
#include <string_view>

namespace kelvo::core::text {

std::string to_whatsapp_markup(std::string_view markdown);

}  // namespace kelvo::core::text
