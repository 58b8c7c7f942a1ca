#pragma once
// Media made at test time: PDFs written object by object (so a test shows
// exactly what the file holds), and pictures drawn with libvips.
#include <cstddef>
#include <string>
#include <vector>

namespace kelvo::testing {

// A PDF with one page per text (Helvetica, ASCII; an empty text is a page
// without any), its cross-reference table at the offsets it has.
std::string make_pdf(const std::vector<std::string>& page_texts);

enum class PictureKind { Jpeg, Png, Webp };

// A picture of `width` x `height`: noise (which compresses badly, so the
// bytes grow with the pixels) or black, with an alpha channel if asked.
std::string make_picture(PictureKind kind, int width, int height, bool noise, bool alpha = false);

}  // namespace kelvo::testing
