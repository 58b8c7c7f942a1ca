#pragma once
// The time zone a setting names, for whatever shows or reads a wall time.
#include <date/tz.h>

#include <string>

namespace kelvo::core::time {

// The zone of that IANA name, or UTC when this system does not know it.
// Never throws.
const date::time_zone* zone_or_utc(const std::string& name);

}  // namespace kelvo::core::time
