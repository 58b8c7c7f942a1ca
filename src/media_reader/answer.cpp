#include "media_reader/answer.h"

#include "kelvo/core/media/reader_protocol.h"
#include "kelvo/core/text/terminal_text.h"

namespace kelvo::media_reader {

Answer failure(core::media::MediaProblem problem, std::string_view detail) {
  // The detail may come from a library or an exception: one printable line.
  return {Json{{"outcome", core::media::outcome_word(problem)}, {"detail", core::text::terminal_line(detail)}}, ""};
}

}  // namespace kelvo::media_reader
