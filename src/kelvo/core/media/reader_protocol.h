#pragma once
// What the service and kelvo-media-reader agree on: the commands, the words
// of an answer's "outcome", and the limits the reader puts on itself.
//
// An answer is one JSON line, {"outcome": "ok", ...} or {"outcome": WORD,
// "detail": ...}, then the payload. The reader exits 0 once it has written
// it, whatever the outcome; any other exit is its own failure.
#include <cstddef>
#include <optional>
#include <string_view>

#include "kelvo/core/media/media_reader.h"
#include "kelvo/core/status/status.h"

namespace kelvo::core::media {

// Standard input: a PDF. Answer: "pages" (the document's), "pages_read",
// "text_cut" (the text was cut at MAX_PDF_TEXT_CHARACTERS); the text as payload.
inline constexpr std::string_view PDF_TEXT_COMMAND = "pdf-text";
// Standard input: a picture; one argument, the most bytes a picture for the
// model may have. Answer: "type", "width", "height", "shrunk"; the payload is
// the shrunk picture (a JPEG), or nothing when the input fits as it is.
inline constexpr std::string_view PICTURE_COMMAND = "picture";

inline constexpr std::string_view OK_OUTCOME = "ok";

// "too_large", "wrong_type", "unreadable", ...
std::string_view outcome_word(MediaProblem problem);
std::optional<MediaProblem> problem_from_word(std::string_view word);

// The limits of a reader process, which it sets on itself first thing.
inline constexpr unsigned READER_CPU_SECONDS = 10;
inline constexpr std::size_t READER_ADDRESS_SPACE_BYTES = std::size_t{1} << 30;
inline constexpr unsigned READER_OPEN_FILES = 64;

// CPU time (SIGXCPU, then SIGKILL a second later), address space (left out
// in sanitizer builds, whose shadow memory needs terabytes of it), no file
// written, no core dump, few descriptors, no new privileges, and death
// with the parent. Every descriptor above standard error is closed.
Status limit_reader_process();

}  // namespace kelvo::core::media
