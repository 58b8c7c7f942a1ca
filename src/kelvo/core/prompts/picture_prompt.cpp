// The request that goes with a picture the owner sent to the vision model.
#include "kelvo/core/prompts/templates.h"

namespace kelvo::core::prompts {

const std::string_view PICTURE_DESCRIPTION_PROMPT =
    "Describe this picture for someone who cannot see it. First say in two or three plain sentences what it "
    "shows. Then write \"Text in the picture:\" and copy every piece of text that appears in it, exactly as "
    "written, in its own language and in reading order: signs, labels, headings, dates, times, prices, names, "
    "numbers, handwriting. When it holds no text, write \"Text in the picture: none\". Plain text only, no "
    "Markdown.";

}  // namespace kelvo::core::prompts
