#include "media_reader/picture_reader.h"

#include <fmt/format.h>
#include <vips/vips.h>

// After vips.h, which it needs.
#include <vips/vector.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "kelvo/core/media/picture.h"
#include "kelvo/core/text/terminal_text.h"

namespace kelvo::media_reader {
namespace {

using core::media::MediaProblem;

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// libvips's last error as one line, then cleared.
std::string vips_failure() {
  std::string why = core::text::terminal_line(vips_error_buffer(), 200);
  vips_error_clear();
  return why.empty() ? "libvips failed" : why;
}

constexpr int JPEG_QUALITY = 85;
constexpr int SHRINK_ATTEMPTS = 6;

struct Jpeg {
  std::string bytes;
  int width;
  int height;
};

// The picture within `width` x `height` (its EXIF turn applied), without
// transparency (flattened on white, as JPEG has none), as a JPEG.
std::optional<Jpeg> shrunk_jpeg(std::string_view bytes, int width, int height, std::string& why) {
  VipsImage* made = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &made, width, "height", height, "size",
                            VIPS_SIZE_DOWN, nullptr) != 0) {
    why = vips_failure();
    return std::nullopt;
  }
  Image image(made);
  if (vips_image_hasalpha(image.get())) {
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    VipsImage* flat = nullptr;
    const int failed = vips_flatten(image.get(), &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed != 0) {
      why = vips_failure();
      return std::nullopt;
    }
    image.reset(flat);
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", JPEG_QUALITY, "strip", TRUE, nullptr) != 0) {
    why = vips_failure();
    return std::nullopt;
  }
  Jpeg jpeg{std::string(static_cast<const char*>(buffer), length), vips_image_get_width(image.get()),
            vips_image_get_height(image.get())};
  g_free(buffer);
  return jpeg;
}

Json picture_header(std::string_view type, int width, int height, bool shrunk) {
  return Json{{"outcome", "ok"}, {"type", type}, {"width", width}, {"height", height}, {"shrunk", shrunk}};
}

}  // namespace

bool start_vips(const char* program, std::string& why) {
  // Only the loaders built into libvips are wanted: with no modules found
  // (they live under VIPSHOME), ImageMagick, poppler and the rest stay out.
  setenv("VIPSHOME", "/nonexistent/kelvo-media-reader", 1);
  if (VIPS_INIT(program) != 0) {
    why = vips_failure();
    return false;
  }
  vips_concurrency_set(1);
  // No run-time code generation (ORC writes its code to a file, which this process may not).
  vips_vector_set_enabled(FALSE);
  vips_cache_set_max(0);
  vips_block_untrusted_set(TRUE);
  vips_operation_block_set("VipsForeignLoad", TRUE);
  for (const char* loader : {"VipsForeignLoadJpegBuffer", "VipsForeignLoadPngBuffer", "VipsForeignLoadWebpBuffer"}) {
    vips_operation_block_set(loader, FALSE);
  }
  return true;
}

Answer read_picture(std::string_view bytes, std::size_t max_bytes) {
  const auto type = core::media::picture_type(bytes);
  if (!type) return failure(MediaProblem::WrongType, "not a JPEG, PNG or WebP");
  if (bytes.size() > core::media::MAX_PICTURE_BYTES)
    return failure(MediaProblem::TooLarge, "larger than the reader takes");

  // The header only: nothing is decoded yet.
  Image header(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) return failure(MediaProblem::Unreadable, vips_failure());
  const int width = vips_image_get_width(header.get());
  const int height = vips_image_get_height(header.get());
  const double pixels = static_cast<double>(width) * height;
  if (width <= 0 || height <= 0) return failure(MediaProblem::Unreadable, "the picture has no pixels");
  if (pixels > static_cast<double>(core::media::MAX_PICTURE_PIXELS)) {
    return failure(MediaProblem::TooManyPixels, fmt::format("{} x {} pixels", width, height));
  }
  if (pixels <= static_cast<double>(core::media::MODEL_PICTURE_PIXELS) && bytes.size() <= max_bytes) {
    return {picture_header(*type, width, height, false), ""};
  }

  // Down to the model's pixels, then smaller until the JPEG fits.
  double scale = std::min(1.0, std::sqrt(static_cast<double>(core::media::MODEL_PICTURE_PIXELS) / pixels));
  for (int attempt = 0; attempt < SHRINK_ATTEMPTS; ++attempt) {
    const int target_width = std::max(1, static_cast<int>(width * scale));
    const int target_height = std::max(1, static_cast<int>(height * scale));
    std::string why;
    auto jpeg = shrunk_jpeg(bytes, target_width, target_height, why);
    if (!jpeg) return failure(MediaProblem::Unreadable, why);
    if (jpeg->bytes.size() <= max_bytes) {
      return {picture_header("image/jpeg", jpeg->width, jpeg->height, true), std::move(jpeg->bytes)};
    }
    scale *= std::sqrt(static_cast<double>(max_bytes) / static_cast<double>(jpeg->bytes.size())) * 0.9;
  }
  return failure(MediaProblem::TooLarge, "the picture cannot be shrunk to fit the model's request");
}

}  // namespace kelvo::media_reader
