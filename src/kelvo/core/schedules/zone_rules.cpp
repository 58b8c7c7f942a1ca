#include "kelvo/core/schedules/zone_rules.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo::core::schedules {
namespace {

using std::chrono::seconds;

// Zone files are a few kilobytes; anything larger is not one.
constexpr std::streamsize MAX_ZONE_FILE_BYTES = 1 << 20;
constexpr size_t TZIF_HEADER_BYTES = 44;

uint32_t big_endian(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The size of the data block after the header at `at`, whose times take
// `time_bytes` bytes each; nothing when the header is not there.
std::optional<size_t> data_block_bytes(const std::string& file, size_t at, size_t time_bytes) {
  if (file.size() < at + TZIF_HEADER_BYTES || file.compare(at, 4, "TZif") != 0) return std::nullopt;
  const size_t utc_count = big_endian(file, at + 20), std_count = big_endian(file, at + 24);
  const size_t leap_count = big_endian(file, at + 28), time_count = big_endian(file, at + 32);
  const size_t type_count = big_endian(file, at + 36), char_count = big_endian(file, at + 40);
  return time_count * (time_bytes + 1) + type_count * 6 + char_count + leap_count * (time_bytes + 4) + std_count +
         utc_count;
}

// The TZ string after the second data block of a version 2 or later file.
std::optional<std::string> footer_of(const std::string& file) {
  const std::optional<size_t> first = data_block_bytes(file, 0, 4);
  if (!first || file[4] < '2') return std::nullopt;
  const size_t second_header = TZIF_HEADER_BYTES + *first;
  const std::optional<size_t> second = data_block_bytes(file, second_header, 8);
  if (!second) return std::nullopt;
  const size_t footer = second_header + TZIF_HEADER_BYTES + *second;
  if (footer >= file.size() || file[footer] != '\n') return std::nullopt;
  const size_t line_end = file.find('\n', footer + 1);
  if (line_end == std::string::npos) return std::nullopt;
  return file.substr(footer + 1, line_end - footer - 1);
}

std::optional<std::string> zone_file(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
  std::ifstream in(std::string(ZONEINFO_DIRECTORY) + "/" + name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<size_t>(MAX_ZONE_FILE_BYTES), '\0');
  in.read(bytes.data(), MAX_ZONE_FILE_BYTES);
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Moments far from any offset's reach: a period's wall-clock bounds never
// overflow when it reaches that far.
constexpr seconds FAR{date::days{365 * 30'000}};

date::local_seconds wall_of(date::sys_seconds instant, seconds offset) {
  const seconds clamped = std::clamp(instant.time_since_epoch(), -FAR, FAR);
  return date::local_seconds{clamped + offset};
}

}  // namespace

ZoneRules::ZoneRules(const date::time_zone* zone) : zone_(zone) {
  if (zone == nullptr) return;
  const std::optional<std::string> file = zone_file(zone->name());
  if (!file) return;
  if (const std::optional<std::string> footer = footer_of(*file)) footer_ = PosixTzRule::parse(*footer);
  // The period the file leaves in force for ever begins at its last transition.
  footer_from_ = zone->get_info(date::sys_days{date::year{9999} / 1 / 1}).begin;
}

const ZoneRules& ZoneRules::of(const date::time_zone* zone) {
  static std::mutex mutex;
  static std::map<const date::time_zone*, std::unique_ptr<const ZoneRules>> known;  // one per zone in the tzdb
  std::lock_guard lock(mutex);
  auto& rules = known[zone];
  if (!rules) rules.reset(new ZoneRules(zone));
  return *rules;
}

date::sys_info ZoneRules::info(date::sys_seconds instant) const {
  if (zone_ == nullptr) return {date::sys_seconds{-FAR}, date::sys_seconds{FAR}, seconds{0}, {}, "UTC"};
  if (!footer_ || instant < footer_from_) return zone_->get_info(instant);
  date::sys_info info = footer_->info(instant);
  info.begin = std::max(info.begin, footer_from_);
  return info;
}

// The periods whose wall-clock span holds `wall`: offsets stay within a day
// of UTC, so the periods from a day before to a day after hold every one.
date::local_info ZoneRules::info(date::local_seconds wall) const {
  const date::sys_seconds as_utc{wall.time_since_epoch()};
  std::vector<date::sys_info> holding;
  std::optional<date::sys_info> before, after;
  date::sys_info period = info(as_utc - date::days{1});
  for (int step = 0; step < 16; ++step) {
    if (wall < wall_of(period.begin, period.offset)) {
      if (!after) after = period;
    } else if (wall < wall_of(period.end, period.offset)) {
      holding.push_back(period);
    } else {
      before = period;
    }
    if (period.end > as_utc + date::days{1} || period.end >= date::sys_seconds{FAR}) break;
    period = info(period.end);
  }
  date::local_info result{};
  if (holding.size() >= 2) {
    result.result = date::local_info::ambiguous;
    result.first = holding[0];
    result.second = holding[1];
  } else if (holding.size() == 1) {
    result.first = holding[0];
  } else {
    result.result = date::local_info::nonexistent;
    result.first = before.value_or(period);
    result.second = after.value_or(period);
  }
  return result;
}

}  // namespace kelvo::core::schedules
