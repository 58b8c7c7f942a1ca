#pragma once
// What kelvo-media-reader writes back: the header line's members and the
// payload (reader_protocol.h), or a failure with its one-line detail.
#include <string>
#include <string_view>

#include "kelvo/core/media/media_reader.h"
#include "kelvo/core/text/json.h"

namespace kelvo::media_reader {

struct Answer {
  Json header;
  std::string payload;
};

Answer failure(core::media::MediaProblem problem, std::string_view detail);

}  // namespace kelvo::media_reader
