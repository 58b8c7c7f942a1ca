#pragma once
// A picture the owner sent, made ready for a vision model. Only JPEG, PNG
// and WebP are taken, known by their first bytes (the declared type is not
// trusted), at most MAX_PICTURE_BYTES. kelvo-media-reader (libvips, in a
// child process: media_reader.h) reads its size first; one of more than
// MAX_PICTURE_PIXELS is refused, and one of more than MODEL_PICTURE_PIXELS
// or more bytes than the model may take is shrunk to a JPEG that fits.
// Every failure is a MediaFailure; nothing is thrown.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/core/media/media_reader.h"

namespace kelvo::core::media {

inline constexpr std::size_t MAX_PICTURE_BYTES = std::size_t{5} << 20;
// What the model provider takes (33 megapixels), and what is refused
// outright rather than decoded: three times that.
inline constexpr std::size_t MODEL_PICTURE_PIXELS = 33'000'000;
inline constexpr std::size_t MAX_PICTURE_PIXELS = 3 * MODEL_PICTURE_PIXELS;

// "image/jpeg", "image/png" or "image/webp" from the picture's first bytes; nothing for anything else.
std::optional<std::string_view> picture_type(std::string_view bytes);

struct ModelPicture {
  std::string type;  // "image/jpeg", "image/png" or "image/webp"
  std::string bytes;
  std::size_t width = 0;
  std::size_t height = 0;
  bool shrunk = false;  // the bytes are a smaller JPEG made from the picture
};

// `max_bytes`: the most bytes the model's request can hold.
MediaResult<ModelPicture> picture_for_model(const MediaReader& reader, std::string bytes, std::size_t max_bytes);

}  // namespace kelvo::core::media
