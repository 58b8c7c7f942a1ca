/*
 * Maps each status code to a fixed text; the views point at string literals, so they stay valid
 * for the whole run.
 */
#include "kelvo/core/status/status.h"

namespace kelvo {

std::string_view code_name(Code code) {
  // Without a default, compilers can warn when a new enumerator has no name here.
  switch (code) {
    case Code::Ok: return "ok";
    case Code::InvalidInput: return "invalid input";
    case Code::NotFound: return "not found";
    case Code::PastTime: return "past time";
    case Code::LimitReached: return "limit reached";
    case Code::NoKeys: return "no keys";
    case Code::Unavailable: return "unavailable";
    case Code::Cancelled: return "cancelled";
    case Code::Busy: return "busy";
    case Code::IoError: return "I/O error";
    case Code::Corrupt: return "corrupt";
    case Code::Unsupported: return "unsupported";
    case Code::Internal: return "internal";
  }
  return "unknown";
}

}  // namespace kelvo
