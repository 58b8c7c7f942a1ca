/*
 * Translates media problems to and from the words of an answer, and lets a reader process put
 * limits on itself. Both translations scan the same table, so a word written from a problem reads
 * back as that problem. The process limits are meant for the reader's own process: they act on
 * whoever calls, and an unprivileged process cannot raise a hard limit again once it is lowered.
 */
#include "kelvo/core/media/reader_protocol.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace kelvo::core::media {
namespace {

constexpr std::array<std::pair<MediaProblem, std::string_view>, 8> WORDS = {{
    {MediaProblem::TooLarge, "too_large"},
    {MediaProblem::WrongType, "wrong_type"},
    {MediaProblem::Unreadable, "unreadable"},
    {MediaProblem::Encrypted, "encrypted"},
    {MediaProblem::NoText, "no_text"},
    {MediaProblem::TooManyPixels, "too_many_pixels"},
    {MediaProblem::TooSlow, "too_slow"},
    {MediaProblem::ReaderFailed, "reader_failed"},
}};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

Status limit(int resource, rlim_t soft, rlim_t hard, const char* what) {
  const rlimit value{soft, hard};
  if (setrlimit(resource, &value) != 0) {
    return Status::internal(std::string("cannot limit the reader's ") + what + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

std::string_view outcome_word(MediaProblem problem) {
  for (const auto& [known, word] : WORDS) {
    if (known == problem) return word;
  }
  return "reader_failed";
}

std::optional<MediaProblem> problem_from_word(std::string_view word) {
  for (const auto& [problem, known] : WORDS) {
    if (known == word) return problem;
  }
  // An unknown word gives nullopt rather than ReaderFailed, so the caller can tell it from a real
  // "reader_failed".
  return std::nullopt;
}

Status limit_reader_process() {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Status::internal(std::string("cannot set up the reader process: ") + std::strerror(errno));
  }
  // The death signal set above covers only a parent that dies after the call. A reader already
  // adopted by PID 1 would never get it, so it stops here.
  if (getppid() == 1) return Status::cancelled("the service that started the reader has gone");
  close_range(3, ~0U, 0);
  // The braced list makes all four calls, left to right, before the loop looks at the first
  // result; the loop then returns the earliest failure. The file size limit of zero applies to
  // regular files, so an answer can still be written to a pipe.
  for (const Status& set : {limit(RLIMIT_CPU, READER_CPU_SECONDS, READER_CPU_SECONDS + 1, "CPU time"),
                            limit(RLIMIT_FSIZE, 0, 0, "file writes"), limit(RLIMIT_CORE, 0, 0, "core dumps"),
                            limit(RLIMIT_NOFILE, READER_OPEN_FILES, READER_OPEN_FILES, "open files")}) {
    if (!set.ok()) return set;
  }
  if (!SANITIZED) return limit(RLIMIT_AS, READER_ADDRESS_SPACE_BYTES, READER_ADDRESS_SPACE_BYTES, "address space");
  return {};
}

}  // namespace kelvo::core::media
