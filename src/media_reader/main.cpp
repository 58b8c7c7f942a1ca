// kelvo-media-reader: reads one medium that came from outside (a PDF's text,
// a picture's size and a smaller copy) for kelvo serve, which starts it as
// a child for each one (kelvo/core/media/media_reader.h): whatever the
// parsers do with a hostile file stays in this process. It limits itself
// before it reads anything, takes the medium on standard input and answers
// on standard output (kelvo/core/media/reader_protocol.h).
//
//   kelvo-media-reader pdf-text < file.pdf
//   kelvo-media-reader picture MAX_BYTES < picture.jpg
//
// Exit 0 once an answer is written, whatever it says; 2 for a wrong command
// line; 1 when not even a failure could be written.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "kelvo/core/files/io.h"
#include "kelvo/core/media/pdf_text.h"
#include "kelvo/core/media/picture.h"
#include "kelvo/core/media/reader_protocol.h"
#include "kelvo/core/text/json_writer.h"
#include "media_reader/answer.h"
#include "media_reader/pdf_reader.h"
#include "media_reader/picture_reader.h"

namespace {

namespace media = kelvo::core::media;
using kelvo::media_reader::Answer;
using media::MediaProblem;

constexpr int WRITTEN = 0;
constexpr int NOT_WRITTEN = 1;
constexpr int BAD_USAGE = 2;

int write_answer(const Answer& answer) {
  const std::string line = kelvo::core::text::to_json_text(answer.header) + "\n";
  const bool written = !kelvo::core::files::write_all(STDOUT_FILENO, line) &&
                       !kelvo::core::files::write_all(STDOUT_FILENO, answer.payload);
  return written ? WRITTEN : NOT_WRITTEN;
}

// Standard input, up to one byte more than `limit` (so an input too large shows as such).
std::optional<std::string> read_input(std::size_t limit) {
  std::string bytes;
  if (kelvo::core::files::read_up_to(STDIN_FILENO, limit, bytes)) return std::nullopt;
  return bytes;
}

Answer answer(std::string_view command, const char* program, int argc, char** argv) {
  if (command == media::PDF_TEXT_COMMAND) {
    const auto pdf = read_input(media::MAX_PDF_BYTES);
    if (!pdf) return kelvo::media_reader::failure(MediaProblem::ReaderFailed, "cannot read standard input");
    return kelvo::media_reader::read_pdf(*pdf);
  }
  std::size_t max_bytes = 0;
  const std::string_view limit = argc > 2 ? argv[2] : "";
  const auto [end, error] = std::from_chars(limit.data(), limit.data() + limit.size(), max_bytes);
  if (error != std::errc() || end != limit.data() + limit.size() || max_bytes == 0) {
    return kelvo::media_reader::failure(MediaProblem::ReaderFailed, "the picture command needs its byte limit");
  }
  const auto bytes = read_input(media::MAX_PICTURE_BYTES);
  if (!bytes) return kelvo::media_reader::failure(MediaProblem::ReaderFailed, "cannot read standard input");
  std::string why;
  if (!kelvo::media_reader::start_vips(program, why))
    return kelvo::media_reader::failure(MediaProblem::ReaderFailed, why);
  return kelvo::media_reader::read_picture(*bytes, max_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (argc < 2 || (command != media::PDF_TEXT_COMMAND && command != media::PICTURE_COMMAND)) {
    std::fputs(
        "usage: kelvo-media-reader pdf-text < file.pdf\n"
        "       kelvo-media-reader picture MAX_BYTES < picture\n"
        "(kelvo serve runs it for each PDF and picture the owner sends)\n",
        stderr);
    return BAD_USAGE;
  }
  try {
    if (const kelvo::Status limited = media::limit_reader_process(); !limited.ok()) {
      return write_answer(kelvo::media_reader::failure(MediaProblem::ReaderFailed, limited.message()));
    }
    return write_answer(answer(command, argv[0], argc, argv));
  } catch (const std::bad_alloc&) {
    return write_answer(kelvo::media_reader::failure(MediaProblem::TooLarge, "the reader ran out of memory"));
  } catch (const std::exception& e) {
    return write_answer(kelvo::media_reader::failure(MediaProblem::ReaderFailed, e.what()));
  } catch (...) {
    return write_answer(kelvo::media_reader::failure(MediaProblem::ReaderFailed, "unexpected failure"));
  }
}
