#pragma once
// A picture's size with libvips, and a smaller JPEG when the model could not
// take it as it is (picture.h). Only the JPEG, PNG and WebP loaders can run.
// Runs only inside kelvo-media-reader: libvips never decodes in kelvo.
#include <cstddef>
#include <string_view>

#include "media_reader/answer.h"

namespace kelvo::media_reader {

// Once per process, before read_picture; false (with why) when libvips cannot start.
bool start_vips(const char* program, std::string& why);

Answer read_picture(std::string_view bytes, std::size_t max_bytes);

}  // namespace kelvo::media_reader
