// The text rules and writers take any bytes a model, the bridge or a stored
// profile can hold: none of them may crash, and the writers' output must stay
// valid UTF-8 and (for the JSON writer) read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo/core/text/json_writer.h"
#include "kelvo/core/text/text_form.h"
#include "kelvo/core/text/unicode.h"

namespace text = kelvo::core::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& out : {text::to_lower(input), text::to_upper(input), text::to_label(input), text::trim(input),
                          text::keep_digits(input), text::first_code_points(input, 30)}) {
    if (!text::is_valid_utf8(out)) std::abort();
  }
  const kelvo::Json value = kelvo::Json::parse(input, nullptr, false);
  if (!value.is_discarded()) {
    const std::string written = text::to_json_text(value);
    if (kelvo::Json::parse(written, nullptr, false).is_discarded()) std::abort();
    if (!text::is_valid_utf8(text::to_text(value))) std::abort();
  }
  return 0;
}
