/*
 * Checks how a picture is recognised by its first bytes and made ready for a model.
 * picture_for_model returns the bytes untouched when they fit both the byte limit it is given and
 * the pixel limit, a smaller JPEG when they do not, and a MediaFailure when the picture cannot be
 * taken at all. The pictures are generated, as noise where the size in bytes matters and in plain
 * black where only the pixels do.
 */
#include "kelvo/core/media/picture.h"

#include <gtest/gtest.h>

#include "support/test_media.h"

namespace kelvo::core::media {
namespace {

using testing::make_picture;
using testing::PictureKind;

// One reader for all tests of this file, made on first use from the path the build provides.
const MediaReader& reader() {
  static const MediaReader real(KELVO_MEDIA_READER);
  return real;
}

// The byte limit for the tests in which the size of the request is not the point.
constexpr std::size_t MODEL_BYTES = 3'000'000;

TEST(Picture, KnowsTheThreeKindsByTheirFirstBytes) {
  EXPECT_EQ(picture_type(make_picture(PictureKind::Jpeg, 8, 8, true)), "image/jpeg");
  EXPECT_EQ(picture_type(make_picture(PictureKind::Png, 8, 8, true)), "image/png");
  EXPECT_EQ(picture_type(make_picture(PictureKind::Webp, 8, 8, true)), "image/webp");
  EXPECT_EQ(picture_type("GIF89a\x01\x00\x01\x00"), std::nullopt);
  EXPECT_EQ(picture_type("RIFF\x10\x00\x00\x00WAVEfmt "), std::nullopt);
  EXPECT_EQ(picture_type(""), std::nullopt);
}

// Even at four bytes a pixel, 640 x 480 is about 1.2 MB, well below the limit, so nothing forces a
// change. The bytes must come back identical, not encoded again.
TEST(Picture, APictureThatFitsGoesAsItIs) {
  for (const PictureKind kind : {PictureKind::Jpeg, PictureKind::Png, PictureKind::Webp}) {
    // The last argument asks for transparency, which JPEG does not have.
    const std::string bytes = make_picture(kind, 640, 480, true, kind != PictureKind::Jpeg);
    const auto result = picture_for_model(reader(), bytes, MODEL_BYTES);
    ASSERT_TRUE(std::holds_alternative<ModelPicture>(result)) << std::get<MediaFailure>(result).detail;
    const ModelPicture& picture = std::get<ModelPicture>(result);
    EXPECT_FALSE(picture.shrunk);
    EXPECT_EQ(picture.bytes, bytes);
    EXPECT_EQ(picture.type, picture_type(bytes));
    EXPECT_EQ(picture.width, 640u);
    EXPECT_EQ(picture.height, 480u);
  }
}

TEST(Picture, APictureTooLargeForTheRequestIsShrunkToAJpegThatFits) {
  // About 1.3 MB of noise with transparency, for a request that holds 300 kB.
  const std::string bytes = make_picture(PictureKind::Png, 1200, 800, true, true);
  // Makes sure the picture really is too large; if it fitted, the test would say nothing about
  // shrinking.
  ASSERT_GT(bytes.size(), 300'000u);
  const auto result = picture_for_model(reader(), bytes, 300'000);
  ASSERT_TRUE(std::holds_alternative<ModelPicture>(result)) << std::get<MediaFailure>(result).detail;
  const ModelPicture& picture = std::get<ModelPicture>(result);
  EXPECT_TRUE(picture.shrunk);
  // A PNG went in and a JPEG comes out. The type is checked twice, as stated and as found in the
  // bytes.
  EXPECT_EQ(picture.type, "image/jpeg");
  EXPECT_EQ(picture_type(picture.bytes), "image/jpeg");
  EXPECT_LE(picture.bytes.size(), 300'000u);
  EXPECT_LT(picture.width, 1200u);
  // 1200 / 800 is 1.5. The sides are whole pixels, so the ratio may be off a little after
  // shrinking.
  EXPECT_NEAR(static_cast<double>(picture.width) / static_cast<double>(picture.height), 1.5, 0.02);
}

TEST(Picture, APictureOfMorePixelsThanTheModelTakesIsShrunk) {
  // One colour compresses to very little, so it is the 7000 x 6000 pixels and not the bytes that
  // call for shrinking.
  const std::string bytes = make_picture(PictureKind::Png, 7000, 6000, false);  // 42 megapixels of black
  const auto result = picture_for_model(reader(), bytes, MODEL_BYTES);
  ASSERT_TRUE(std::holds_alternative<ModelPicture>(result)) << std::get<MediaFailure>(result).detail;
  const ModelPicture& picture = std::get<ModelPicture>(result);
  EXPECT_TRUE(picture.shrunk);
  EXPECT_LE(picture.width * picture.height, MODEL_PICTURE_PIXELS);
}

TEST(Picture, PicturesThatCannotBeTakenAreFailureValues) {
  const std::string jpeg = make_picture(PictureKind::Jpeg, 64, 64, true);
  struct Case {
    const char* what;
    std::string bytes;
    MediaProblem problem;
  };
  // The row over 5 MiB starts with a JPEG signature, so its type is accepted and its size is what
  // fails, by three bytes. The truncated JPEG and the PNG signature with garbage are recognised
  // too and fail only when decoded. 12000 x 9000 is 108 megapixels, beyond the 99 allowed, and is
  // refused where 42 megapixels were shrunk.
  const std::vector<Case> cases = {
      {"a GIF", "GIF89a\x01\x00\x01\x00\x80\x00\x00", MediaProblem::WrongType},
      {"more than 5 MiB", std::string("\xFF\xD8\xFF") + std::string(MAX_PICTURE_BYTES, '\0'), MediaProblem::TooLarge},
      {"a truncated JPEG", jpeg.substr(0, 20), MediaProblem::Unreadable},
      {"a PNG signature and garbage", "\x89PNG\r\n\x1A\n" + std::string(2000, '\x55'), MediaProblem::Unreadable},
      {"more than 99 megapixels", make_picture(PictureKind::Png, 12000, 9000, false), MediaProblem::TooManyPixels},
  };
  for (const Case& c : cases) {
    const auto result = picture_for_model(reader(), c.bytes, MODEL_BYTES);
    ASSERT_TRUE(std::holds_alternative<MediaFailure>(result)) << c.what;
    EXPECT_EQ(std::get<MediaFailure>(result).problem, c.problem)
        << c.what << ": " << std::get<MediaFailure>(result).detail;
  }
}

}  // namespace
}  // namespace kelvo::core::media
