/*
 * Builds PDFs and pictures in memory and returns their bytes as strings. The PDF side collects
 * object bodies in a list whose order fixes their numbers, then writes them out while recording
 * the offset of each for the cross-reference table. The picture side starts libvips once, draws
 * one band, repeats it into colour bands and encodes the result. A failed libvips call becomes an
 * exception through check().
 */
#include "support/test_media.h"

#include <fmt/format.h>
#include <vips/vips.h>

#include <memory>
#include <stdexcept>

namespace kelvo::testing {
namespace {

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Takes the return code of a libvips call, zero for success. The error buffer is shared and
// accumulates, so it is copied and then cleared, or the next failure would repeat this text.
void check(int failed) {
  if (failed != 0) {
    const std::string why = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error("libvips: " + why);
  }
}

void start_vips() {
  // The static initialiser runs once even with several threads; if it throws, the next call tries
  // again.
  static const bool started = [] {
    check(VIPS_INIT("kelvo_tests"));
    return true;
  }();
  (void)started;
}

}  // namespace

std::string make_pdf(const std::vector<std::string>& page_texts) {
  const std::size_t pages = page_texts.size();
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Objects 1 to 3 are the catalog, page tree and font, so pages start at 4. With two pages, the
  // pages are 4 and 5 and their contents 6 and 7.
  for (std::size_t i = 0; i < pages; ++i) kids += fmt::format("{}{} 0 R", i == 0 ? "" : " ", 4 + i);
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages; ++i) {
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                    ">> >> /Contents {} 0 R >>",
                    4 + pages + i));
  }
  for (const std::string& text : page_texts) {
    // Lines of up to 80 characters, one below the other.
    std::string stream = "BT /F1 10 Tf 12 TL 36 750 Td";
    // A text of 200 characters gives pieces of 80, 80 and 40; T* then moves down by the 12 points
    // set with TL.
    for (std::size_t at = 0; at < text.size(); at += 80) stream += " (" + text.substr(at, 80) + ") Tj T*";
    stream += " ET";
    if (text.empty()) stream.clear();
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  // Entry 0 heads the list of free objects, hence one entry more than there are objects.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, including the space before the newline. The first object
  // follows the 9-byte header, so its entry starts 0000000009.
  for (const std::size_t offset : offsets) pdf += fmt::format("{:010d} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

std::string make_picture(PictureKind kind, int width, int height, bool noise, bool alpha) {
  start_vips();
  VipsImage* made = nullptr;
  if (noise) {
    check(vips_gaussnoise(&made, width, height, "mean", 128.0, "sigma", 60.0, nullptr));
  } else {
    check(vips_black(&made, width, height, nullptr));
  }
  Image image(made);
  VipsImage* converted = nullptr;
  // Noise comes as floating point; the cast clips it to 0..255.
  check(vips_cast_uchar(image.get(), &converted, nullptr));
  image.reset(converted);
  // Three bands (and a fourth, alpha, if asked), so every format takes it as colour.
  VipsImage* bands[4] = {image.get(), image.get(), image.get(), image.get()};
  VipsImage* joined = nullptr;
  // The fourth band repeats the same pixels, so a black picture with alpha has alpha 0 throughout.
  check(vips_bandjoin(bands, &joined, alpha ? 4 : 3, nullptr));
  image.reset(joined);
  void* buffer = nullptr;
  std::size_t length = 0;
  switch (kind) {
    case PictureKind::Jpeg:
      check(vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 95, nullptr));
      break;
    case PictureKind::Png:
      check(vips_pngsave_buffer(image.get(), &buffer, &length, "compression", 9, nullptr));
      break;
    case PictureKind::Webp:
      check(vips_webpsave_buffer(image.get(), &buffer, &length, nullptr));
      break;
  }
  // The length is passed because encoded bytes may contain zeros.
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

}  // namespace kelvo::testing
