// Any JSON a stored profile or the schedule registry could hand over: the two
// owner reports must never crash, and must return valid UTF-8 or fail with
// ReportError. A map is tried as a profile and as a one-job list. The reader
// refuses bad UTF-8, so the raw bytes are also planted as texts, as a stored
// value could hold them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvo/core/interpreter/reports.h"
#include "kelvo/core/text/json_reader.h"
#include "kelvo/core/text/unicode.h"

namespace {

template <typename Format>
void check(Format format, const kelvo::Json& value) {
  try {
    if (!kelvo::core::text::is_valid_utf8(format(value))) std::abort();
  } catch (const kelvo::core::interpreter::ReportError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace interpreter = kelvo::core::interpreter;
  const std::string raw(reinterpret_cast<const char*>(data), size);
  check(interpreter::format_identity_report, kelvo::Json{{"bot_name", raw}, {raw, raw}});
  for (const char* type : {"date", "interval", "weekly"}) {
    check(interpreter::format_schedules_report, kelvo::Json::array({{{"id", raw},
                                                                     {"title", raw},
                                                                     {"trigger_type", type},
                                                                     {"trigger_args", raw},
                                                                     {"next_run_time", raw},
                                                                     {"end_date", raw},
                                                                     {"fetch_module", raw}}}));
  }
  const auto value = kelvo::core::text::try_read_json(raw);
  if (!value) return 0;
  check(interpreter::format_identity_report, *value);
  check(interpreter::format_schedules_report, *value);
  if (value->is_object()) check(interpreter::format_schedules_report, kelvo::Json::array({*value}));
  return 0;
}
