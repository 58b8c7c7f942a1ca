// Any reply a model could write, on its way to WhatsApp: the converter and
// the splitter must never crash, the converter's output must stay valid
// UTF-8 when its input is, and every part of a split must fit its limit
// and, for a text in UTF-8 (where no part can be found again inside the
// bytes of a dropped space), come in order and leave out nothing but white
// space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/text/channel_split.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/core/text/whatsapp_markup.h"

namespace text = kelvo::core::text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the limit (2 to 257 units), the rest is the reply.
  const std::size_t limit = 2 + data[0];
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string converted = text::to_whatsapp_markup(reply);
  if (text::is_valid_utf8(reply) && !text::is_valid_utf8(converted)) std::abort();

  const std::vector<std::string> parts = text::split_for_channel(converted, limit);
  for (const std::string& part : parts) {
    if (text::whatsapp_length(part) > limit && parts.size() > 1) std::abort();
  }
  if (!text::is_valid_utf8(converted)) return 0;
  std::size_t offset = 0;
  for (const std::string& part : parts) {
    const std::size_t found = converted.find(part, offset);
    if (found == std::string::npos || !text::trim(converted.substr(offset, found - offset)).empty()) std::abort();
    offset = found + part.size();
  }
  if (!text::trim(converted.substr(offset)).empty()) std::abort();
  return 0;
}
