#pragma once
// Hostile media (a PDF, a picture) is read by a child process, never by the
// service itself: kelvo-media-reader, built beside kelvo, links the parsers
// (poppler, libvips) that kelvo does not. A crash, a hang or a memory
// blow-up of a parser ends that child, and the caller gets a MediaFailure.
//
// One run: the input goes to the child's standard input (an unnamed memory
// file, so nothing lands on disk), its answer comes back on standard output
// as one JSON line and the payload after it; standard error is discarded. The
// child gets no environment but the sanitizers' options (no key reaches it),
// no descriptor but the three, its own process group, and dies with the
// service. It limits its own CPU time, address space, file writes and
// descriptors before it reads the input (reader_protocol.h); the service
// kills it at the deadline.
// Thread-safe and blocking: call it from a blocking task, not an I/O thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo/core/text/json.h"

namespace kelvo::core::media {

enum class MediaProblem {
  TooLarge,       // over the bytes (or, for a picture, the size) this kind may have
  WrongType,      // not one of the kinds read
  Unreadable,     // broken, truncated, or not what it claims to be
  Encrypted,      // a PDF that needs a password
  NoText,         // a PDF without a text layer (a scan)
  TooManyPixels,  // a picture too large to shrink safely
  TooSlow,        // the reader passed its deadline or CPU time
  ReaderFailed,   // the reader could not start, crashed or answered nonsense
};

// "too large", "wrong type", ...: for log lines.
std::string_view problem_name(MediaProblem problem);

struct MediaFailure {
  MediaProblem problem;
  std::string detail;  // one line for the log; never the media's content
};

template <class T>
using MediaResult = std::variant<T, MediaFailure>;

struct ReaderAnswer {
  Json header;          // the JSON line; its "outcome" is "ok"
  std::string payload;  // what followed the line
};

class MediaReader {
 public:
  static constexpr std::chrono::milliseconds DEADLINE{20'000};

  explicit MediaReader(std::filesystem::path program, std::chrono::milliseconds deadline = DEADLINE);

  // kelvo-media-reader in the directory of the running program.
  static std::filesystem::path beside_this_program();

  // Runs `program command arguments...` on `input`: the answer when its
  // outcome is "ok", else the failure its outcome names (with its
  // "detail"). An answer longer than `max_answer_bytes` is ReaderFailed; so
  // is one whose header is no JSON object or names no known outcome, and an
  // exit other than 0 after the header.
  MediaResult<ReaderAnswer> run(const std::string& command, const std::vector<std::string>& arguments,
                                std::string_view input, std::size_t max_answer_bytes) const;

  const std::filesystem::path& program() const { return program_; }

 private:
  std::filesystem::path program_;
  std::chrono::milliseconds deadline_;
};

}  // namespace kelvo::core::media
