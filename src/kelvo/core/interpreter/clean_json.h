#pragma once
// clean_json_response: cuts the JSON object text out of a model answer. Three
// attempts, the first that succeeds gives the result:
//   1. the first fenced object: "```", optionally the tag "json" (lower case),
//      white space, the shortest "{...}" that white space and a closing "```"
//      follow; the capture is returned;
//   2. the text from the first "{" to the last "}" after it;
//   3. the whole text.
// The result is trimmed of white space (Unicode white space, as everywhere);
// "." crosses line breaks. Never fails; runs in time linear in the input.
// The result is not validated: the caller reads it as JSON.
// Bytes that are not valid UTF-8 read as U+FFFD.
#include <string>
#include <string_view>

namespace kelvo::core::interpreter {

std::string clean_json_response(std::string_view raw_text);

}  // namespace kelvo::core::interpreter
