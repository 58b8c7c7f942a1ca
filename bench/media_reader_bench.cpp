// What reading a medium in kelvo-media-reader costs the service, per
// medium, wall time (the child's work is not this thread's CPU time): a
// three-page PDF's text; a 300 KiB photo that goes to the model as it is
// (the child only reads its size); a 4 MiB one that is shrunk to fit the
// model's request (about 3 MB). Run from the build directory's programs, beside the reader.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo/core/media/pdf_text.h"
#include "kelvo/core/media/picture.h"
#include "support/test_media.h"

namespace {

namespace media = kelvo::core::media;
using kelvo::testing::make_picture;
using kelvo::testing::PictureKind;

constexpr std::size_t MODEL_BYTES = 2'990'000;

const media::MediaReader& reader() {
  static const media::MediaReader beside(media::MediaReader::beside_this_program());
  return beside;
}

void BM_PdfText(benchmark::State& state) {
  const std::string pdf = kelvo::testing::make_pdf(
      {"Invoice 2026-117, Kelvo Ltd", "Item 1: Consulting, 12 hours, 960 EUR", "Total due: 960 EUR by 31 January"});
  for (auto _ : state) {
    auto result = media::read_pdf_text(reader(), pdf);
    if (!std::holds_alternative<media::PdfText>(result)) state.SkipWithError("the PDF was not read");
  }
}
BENCHMARK(BM_PdfText)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Picture(benchmark::State& state) {
  // Noise, which JPEG cannot make small: about one byte a pixel.
  const std::string bytes =
      make_picture(PictureKind::Jpeg, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true);
  state.counters["picture_bytes"] = static_cast<double>(bytes.size());
  bool shrunk = false;
  for (auto _ : state) {
    auto result = media::picture_for_model(reader(), bytes, MODEL_BYTES);
    if (!std::holds_alternative<media::ModelPicture>(result)) {
      state.SkipWithError("the picture was not taken");
      break;
    }
    shrunk = std::get<media::ModelPicture>(result).shrunk;
  }
  state.counters["shrunk"] = shrunk ? 1 : 0;
}
BENCHMARK(BM_Picture)->Args({650, 490})->Args({2400, 1750})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
