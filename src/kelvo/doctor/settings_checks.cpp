// The settings file, the data directory, the owner number and the keys.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelvo/core/files/private_directory.h"
#include "kelvo/core/text/secrets.h"
#include "kelvo/core/text/unicode.h"
#include "kelvo/doctor/checks.h"

namespace kelvo::doctor {
namespace {

namespace text = core::text;
namespace fs = std::filesystem;

// A number with exactly this many digits passes; nine bring the Warning.
constexpr size_t SAFE_DIGITS = 10;  // a country code and a national number
// The six permission bits of group and others: 0640 leaves 040 under this mask and is flagged,
// 0700 leaves 0.
constexpr mode_t GROUP_OR_OTHERS = 077;

// Drops the file type bits of st_mode but keeps setuid, setgid and sticky, so a file of mode 04600
// does not compare equal to 0600.
mode_t permissions(const struct stat& info) { return info.st_mode & 07777; }

}  // namespace

// Nothing is returned when the path exists but leads to no regular file; a caller must take that
// as no verdict here, not as Ok.
std::optional<Finding> check_settings_file(const fs::path& file) {
  const char* subject = "settings file";
  struct stat info {};
  // lstat examines the name itself, so a symbolic link whose target is gone does not count as a
  // missing file here; it falls through to the stat below.
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return Finding{Verdict::Problem, subject,
                     fmt::format("there is none at {}; write it with \"kelvo onboard\"", file.string())};
    }
    return Finding{Verdict::Problem, subject,
                   fmt::format("{} cannot be examined: {}", file.string(), std::strerror(errno))};
  }
  // stat follows a link and refills info, so the mode judged from here on is the target's, not the
  // link's own. A dangling link or a directory ends here without a finding.
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const mode_t mode = permissions(info);
  const std::string fix = "chmod 600 " + core::files::shell_word(file.string());
  // Must come before the comparison with 0600, or a readable 0644 would be reported as a mere
  // Warning.
  if ((mode & GROUP_OR_OTHERS) != 0) {
    return Finding{Verdict::Problem, subject,
                   fmt::format("{} has mode {:04o}, so other users can read or change it and the keys in it; fix: {}",
                               file.string(), mode, fix)};
  }
  // Reached with no bit set for group or others, so this catches modes such as 0400 or 0700:
  // unusual, but closed to other users.
  if (mode != 0600) {
    return Finding{Verdict::Warning, subject,
                   fmt::format("{} has mode {:04o}, where kelvo keeps 0600; fix: {}", file.string(), mode, fix)};
  }
  return Finding{Verdict::Ok, subject, fmt::format("{}, mode 0600", file.string())};
}

// The flag beside the finding is false with every Problem and true otherwise, including the case
// of a missing directory that can be created, which has no finding at all.
HomeCheck check_data_directory(const fs::path& home) {
  const char* subject = "data directory";
  const std::string fix = "set KELVO_HOME to a writable directory";
  struct stat info {};
  if (::stat(home.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return {Finding{Verdict::Problem, subject,
                      fmt::format("{} cannot be examined: {}", home.string(), std::strerror(errno))},
              false};
    }
    // Missing: kelvo onboard or kelvo serve creates it in its nearest existing parent.
    fs::path parent = home.parent_path();
    // Climbs to the nearest ancestor that exists: for /srv/a/b/kelvo with only /srv present, it
    // tries /srv/a/b, then /srv/a, and stops at /srv. The root is its own parent, so without the
    // root_path test the loop could fail to end.
    while (!parent.empty() && parent != parent.root_path() && ::access(parent.c_str(), F_OK) != 0) {
      parent = parent.parent_path();
    }
    // A relative path such as "kelvo" runs out of parents; it would be created in the working
    // directory, so that is what gets tested.
    if (parent.empty()) parent = ".";
    // Creating an entry in a directory takes both write and search permission on it.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      return {Finding{Verdict::Problem, subject,
                      fmt::format("{} does not exist and cannot be created: {} cannot be written ({}); {}",
                                  home.string(), parent.string(), std::strerror(errno), fix)},
              false};
    }
    return {std::nullopt, true};  // the settings file's line says there is none
  }
  // Tested before the mode, so a directory that is both unwritable and open to others is reported
  // as the Problem, not the Warning.
  if (::access(home.c_str(), W_OK | X_OK) != 0) {
    return {Finding{Verdict::Problem, subject,
                    fmt::format("{} cannot be written ({}), so kelvo serve cannot create or change kelvo.db there, "
                                "nor kelvo onboard the settings; {}",
                                home.string(), std::strerror(errno), fix)},
            false};
  }
  const mode_t mode = permissions(info);
  // Open permissions do not stop the service from working, so the flag stays true here: 0755 gives
  // 055 under the mask and a Warning.
  if ((mode & GROUP_OR_OTHERS) != 0) {
    return {Finding{Verdict::Warning, subject,
                    fmt::format("{} has mode {:04o}, so other users can look into it; fix: chmod 700 {}",
                                home.string(), mode, core::files::shell_word(home.string()))},
            true};
  }
  return {Finding{Verdict::Ok, subject, fmt::format("{}, mode {:04o}", home.string(), mode)}, true};
}

// Grades the number by what is left once it is reduced to its digits; the messages quote it as it
// was entered, so the owner recognises it.
Finding check_owner_number(const core::config::Settings& settings) {
  const char* subject = "owner number";
  const std::string& number = settings.MASTER_NUMBER;
  const std::string fix =
      "set it with \"kelvo onboard --master-number NUMBER\", the full international number with "
      "country code";
  const std::string digits = text::keep_digits(number);
  // An unset number also has no digits, so it must be caught first to get its own message rather
  // than a quoted empty string.
  if (number.empty()) {
    return {Verdict::Problem, subject, "not set (MASTER_NUMBER), so every sender is refused; " + fix};
  }
  if (digits.empty()) {
    return {Verdict::Problem, subject,
            fmt::format("\"{}\" holds no digit, so every sender is refused; {}", number, fix)};
  }
  // Counts characters, not bytes: a digit outside ASCII takes two or more bytes in UTF-8, so
  // size() could lift a short number over SAFE_DIGITS.
  const size_t count = text::code_point_count(digits);
  if (count < SAFE_DIGITS) {
    return {Verdict::Warning, subject,
            fmt::format("\"{}\" has only {} digits; the owner check takes every sender whose number ends with them, "
                        "so a short number lets others in: {}",
                        number, count, fix)};
  }
  return {Verdict::Ok, subject, fmt::format("{} ({} digits)", number, count)};
}

// Checks presence alone: no key is tried against the service, so Ok means at least one entry is
// set.
Finding check_groq_keys(const core::config::Settings& settings) {
  const char* subject = "Groq keys";
  const auto& keys = settings.GROQ_API_KEYS;
  if (keys.empty()) {
    return {Verdict::Problem, subject,
            "none set (GROQ_API_KEYS), so every message gets the set-up advice instead of an answer; add one with "
            "\"kelvo onboard --groq-key KEY\""};
  }
  std::vector<std::string> masked;
  masked.reserve(keys.size());
  // Each key is masked before it reaches the message, so the finding can be printed without
  // showing a key in full.
  for (const auto& key : keys) masked.push_back(text::mask_secret(key));
  return {Verdict::Ok, subject, fmt::format("{} set: {}", keys.size(), fmt::join(masked, ", "))};
}

// A missing key is a Warning here where a missing Groq key is a Problem, since it costs web
// searches and not every answer.
Finding check_tavily_key(const core::config::Settings& settings) {
  const char* subject = "Tavily key";
  if (settings.TAVILY_API_KEY.empty()) {
    return {Verdict::Warning, subject,
            "not set (TAVILY_API_KEY), so web searches fail; add one with \"kelvo onboard --tavily-key KEY\""};
  }
  return {Verdict::Ok, subject, "set: " + text::mask_secret(settings.TAVILY_API_KEY)};
}

}  // namespace kelvo::doctor
