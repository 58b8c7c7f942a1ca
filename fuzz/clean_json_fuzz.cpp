// Any bytes a model could send: clean_json_response must never crash, must
// return a part of a valid UTF-8 input, and the records built from whatever
// JSON comes out must fail only with SchemaError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/interpreter/clean_json.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/schema/ai_response.h"
#include "kelvo/schema/router_response.h"

namespace {

template <typename Record>
void build(const kelvo::Json& value) {
  try {
    (void)Record::from_json(value);
  } catch (const kelvo::schema::SchemaError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = kelvo::core::interpreter::clean_json_response(raw);
  if (kelvo::core::text::is_valid_utf8(raw) && raw.find(cleaned) == std::string_view::npos) std::abort();

  // Read as the engine reads it: nesting beyond the limit fails here, as input.
  const std::optional<kelvo::Json> parsed = kelvo::core::text::try_read_json(cleaned);
  if (parsed) {
    const kelvo::Json& value = *parsed;
    build<kelvo::schema::RouterResponse>(value);
    build<kelvo::schema::AIResponse>(value);
    if (value.is_object()) {
      try {
        for (const auto& action : kelvo::schema::AIResponse::from_json(value).actions) (void)to_map(action);
      } catch (const kelvo::schema::SchemaError&) {
      }
    }
  }
  return 0;
}
