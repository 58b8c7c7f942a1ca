/*
 * Recognises a picture by its leading bytes and has a child reader fit it to a byte budget. The
 * size and type tests need no child, so a picture they refuse never starts one. The reader's
 * "shrunk" flag then decides whether its payload or the caller's own bytes go into the result, and
 * either choice is measured against max_bytes once more.
 */
#include "kelvo/core/media/picture.h"

#include <fmt/format.h>

#include "kelvo/core/media/reader_protocol.h"

namespace kelvo::core::media {

std::optional<std::string_view> picture_type(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  // RIFF also wraps other formats, WAV audio among them, so the name at offset 8 has to match too.
  // The length test comes first because substr throws when its start lies past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

MediaResult<ModelPicture> picture_for_model(const MediaReader& reader, std::string bytes, std::size_t max_bytes) {
  if (bytes.size() > MAX_PICTURE_BYTES) {
    return MediaFailure{MediaProblem::TooLarge, fmt::format("the picture has {} bytes, more than {} MiB", bytes.size(),
                                                            MAX_PICTURE_BYTES >> 20)};
  }
  const auto type = picture_type(bytes);
  if (!type) return MediaFailure{MediaProblem::WrongType, "the picture is not a JPEG, PNG or WebP"};
  auto answer = reader.run(std::string(PICTURE_COMMAND), {std::to_string(max_bytes)}, bytes, max_bytes + 4096);
  if (auto* failure = std::get_if<MediaFailure>(&answer)) return std::move(*failure);
  ReaderAnswer& read = std::get<ReaderAnswer>(answer);
  ModelPicture picture;
  picture.width = read.header.value("width", std::size_t{0});
  picture.height = read.header.value("height", std::size_t{0});
  picture.shrunk = read.header.value("shrunk", false);
  if (picture.shrunk) {
    if (read.payload.size() > max_bytes || picture_type(read.payload) != "image/jpeg") {
      return MediaFailure{MediaProblem::ReaderFailed, "the reader's shrunk picture is no JPEG that fits"};
    }
    picture.type = "image/jpeg";
    picture.bytes = std::move(read.payload);
  } else {
    // Without shrinking, the original bytes are returned, so it is their size that must fit, not
    // the payload's.
    if (bytes.size() > max_bytes)
      return MediaFailure{MediaProblem::ReaderFailed, "the reader kept a picture that does not fit"};
    picture.type = std::string(*type);
    picture.bytes = std::move(bytes);
  }
  return picture;
}

}  // namespace kelvo::core::media
