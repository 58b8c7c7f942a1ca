/*
 * Looks a name up in the date library's zone database and answers a failed lookup's exception with
 * UTC.
 */
#include "kelvo/core/time/zones.h"

#include <exception>

namespace kelvo::core::time {

const date::time_zone* zone_or_utc(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

}  // namespace kelvo::core::time
