#pragma once
// A zone's offsets in every year, as Python's zoneinfo reads the same zone
// files: the transitions a file lists (the date library's own reading), and
// after the last of them (2037 in Debian's files) the rule in the file's
// footer, which the date library does not apply. ICU would, but with zone
// data of its own release that may differ from the system's. Never throws:
// a footer that cannot be read leaves the listed transitions alone in force.
#include <date/tz.h>

#include <optional>

#include "kelvo/core/schedules/posix_tz_rule.h"

namespace kelvo::core::schedules {

// Where the date library and Python's zoneinfo read the zone files on Debian.
inline constexpr const char* ZONEINFO_DIRECTORY = "/usr/share/zoneinfo";

class ZoneRules {
 public:
  // The rules of `zone` (null: UTC), read once for the whole process and
  // kept; safe to call from any thread.
  static const ZoneRules& of(const date::time_zone* zone);

  date::sys_info info(date::sys_seconds instant) const;
  // Unique, ambiguous (first: the earlier reading) or nonexistent (first:
  // the period before the jump), as the date library reports them.
  date::local_info info(date::local_seconds wall) const;

 private:
  explicit ZoneRules(const date::time_zone* zone);

  const date::time_zone* zone_;
  std::optional<PosixTzRule> footer_;
  date::sys_seconds footer_from_{};  // the last listed transition
};

}  // namespace kelvo::core::schedules
