/*
 * Turns one cron field of a trigger, given as a number or a text, into a set of allowed values,
 * and finds the next allowed value from a given calendar moment. Parsing hands the field to a
 * reader, which splits the text at commas and adds each part to the same field, so the parts form
 * a union. Plain values are kept as bits counted from the field's minimum; weekday positions and
 * the last day of the month are kept apart, because their dates differ from month to month. A
 * search takes the earlier of the two results, and bad input ends in a TriggerError that names the
 * field.
 */
#include "kelvo/core/schedules/cron_field.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <span>
#include <string>

#include "kelvo/core/schedules/trigger.h"
#include "kelvo/core/schedules/trigger_text.h"
#include "kelvo/core/text/text_form.h"
#include "kelvo/core/text/unicode.h"

namespace kelvo::core::schedules {
namespace {

using std::chrono::microseconds;

// Both bounds are inclusive.
struct FieldRange {
  int min;
  int max;
};
// Indexed by CronFieldIndex, in the same order as CalendarFields::values: year, month, day, week,
// weekday, hour, minute, second. Weekdays run from 0 for Monday to 6 for Sunday.
constexpr std::array<FieldRange, CronFieldCount> RANGES = {
    {{1970, LATEST_YEAR}, {1, 12}, {1, 31}, {1, 53}, {0, 6}, {0, 23}, {0, 59}, {0, 59}}};

constexpr std::array<std::string_view, 12> MONTH_NAMES = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> WEEKDAY_NAMES = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// The index is stored in the position bits: 0 to 4 count weeks, and 5 means the last one.
// Reordering the names would change what next_by_position computes.
constexpr std::array<std::string_view, 6> POSITION_NAMES = {"1st", "2nd", "3rd", "4th", "5th", "last"};

// Python's int() refuses texts of more digits than this.
constexpr size_t PYTHON_DIGIT_LIMIT = 4300;

// An ISO week belongs to the year that holds its Thursday, so the count starts from that year's 1
// January. For Friday 2021-01-01 the Thursday is 2020-12-31, 365 days after 2020-01-01, and 365 /
// 7 + 1 gives week 53.
int iso_week(date::local_days day, int weekday) {
  const date::local_days thursday = day - date::days{weekday} + date::days{3};
  const date::local_days first_of_year{date::year_month_day{thursday}.year() / 1 / 1};
  return static_cast<int>((thursday - first_of_year).count() / 7) + 1;
}

int monday_based(date::weekday weekday) { return static_cast<int>(weekday.iso_encoding()) - 1; }

// The index of `name` in `names` when it equals one of them ignoring ASCII
// case (Python's lower() turns no other character into a-z of these names).
std::optional<int> find_name(std::u32string_view name, std::span<const std::string_view> names) {
  // Comparing with both end iterators also compares lengths, so "mo" does not match "mon". The
  // ASCII test comes first because std::tolower is only defined for unsigned char values and EOF.
  const auto same = [name](std::string_view candidate) {
    return std::equal(name.begin(), name.end(), candidate.begin(), candidate.end(),
                      [](char32_t c, char letter) { return c < 0x80 && std::tolower(static_cast<int>(c)) == letter; });
  };
  const auto found = std::find_if(names.begin(), names.end(), same);
  if (found == names.end()) return std::nullopt;
  return static_cast<int>(found - names.begin());
}

std::string utf8_of(std::u32string_view code_points) {
  std::string out;
  for (const char32_t c : code_points) text::append_utf8(out, c);
  return out;
}

}  // namespace

// Rounds down to midnight, so that the remainder is a time of day even for moments before 1970.
// The values must be listed in the order of RANGES, since both are read with the same index.
CalendarFields::CalendarFields(WallClock wall) {
  const auto day = date::floor<date::days>(wall);
  const date::year_month_day date{day};
  const date::hh_mm_ss<microseconds> time{wall - day};
  const int weekday = monday_based(date::weekday{day});
  values = {static_cast<int>(date.year()),
            static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())),
            iso_week(day, weekday),
            weekday,
            static_cast<int>(time.hours().count()),
            static_cast<int>(time.minutes().count()),
            static_cast<int>(time.seconds().count())};
  days_in_month = static_cast<int>(static_cast<unsigned>((date.year() / date.month() / date::last).day()));
  weekday_of_first = monday_based(date::weekday{date::local_days{date.year() / date.month() / 1}});
}

// Reads one field's text as the scheduler compiles it: the text is stripped
// and split at commas (with the spaces around them); each part goes to the
// first expression kind whose pattern matches, in the scheduler's order, and
// that kind's checks then accept or refuse it.
class CronFieldReader {
 public:
  // Holds a reference and writes into the field as it reads, so the field must outlive the reader.
  explicit CronFieldReader(CronField& field) : field_(field) {}

  void read_text(std::string_view raw) {
    raw_ = raw;
    const std::u32string text = code_points(text::trim(raw));
    size_t start = 0;
    while (true) {
      const size_t comma = text.find(U',', start);
      // Spaces before a comma are cut here and those after it are skipped below, so "1 , 5" gives
      // "1" and "5". An empty part, as in "1,,2" or after a final comma, still goes to read_part,
      // which refuses it.
      size_t end = comma == std::u32string::npos ? text.size() : comma;
      if (comma != std::u32string::npos) {
        while (end > start && text[end - 1] == U' ') --end;
      }
      read_part(std::u32string_view(text).substr(start, end - start));
      if (comma == std::u32string::npos) break;
      start = comma + 1;
      while (start < text.size() && text[start] == U' ') ++start;
    }
  }

  void read_number(const Json& value) {
    const std::string shown = text::to_text(value);
    double number = 0;
    if (value.is_number_float()) {
      number = value.get<double>();
      // A float is fine when it is whole: 5.0 counts as 5, while 5.5, infinity and NaN are
      // refused.
      if (!std::isfinite(number) || std::trunc(number) != number) fail(shown + " is not a whole number");
    } else {
      number = value.is_number_unsigned() ? static_cast<double>(value.get<uint64_t>())
                                          : static_cast<double>(value.get<int64_t>());
    }
    // The range check must come before the cast, because converting a double that does not fit an
    // int is undefined.
    if (number < range().min || number > range().max) fail(outside(shown));
    const int whole = static_cast<int>(number);
    field_.allow(whole, whole, 1);
  }

 private:
  const FieldRange& range() const { return RANGES[field_.index_]; }

  [[noreturn]] void fail(const std::string& reason) const {
    throw TriggerError(fmt::format("trigger_args.{}: {}", CRON_FIELD_NAMES[field_.index_], reason));
  }

  std::string outside(const std::string& shown) const {
    return fmt::format("{} is outside {}-{}", shown, range().min, range().max);
  }

  void read_part(std::u32string_view part) {
    // A reader returns false when the part has another shape and throws when the shape fits but a
    // value is wrong. read_position must run before read_last_day, which accepts anything starting
    // with "last" and would otherwise take "last fri" as the last day.
    const bool read = read_every(part) || read_range(part) ||
                      (field_.index_ == DayField && (read_position(part) || read_last_day(part))) ||
                      (field_.index_ == MonthField && read_names(part, MONTH_NAMES, "month", 1)) ||
                      (field_.index_ == DayOfWeekField && read_names(part, WEEKDAY_NAMES, "weekday", 0));
    if (!read) fail(fmt::format("cannot read {} as a cron expression", quote_for_error(raw_)));
  }

  // A run of digits after `pos` when there is one; at most the limit Python reads.
  std::optional<int64_t> digits_at(std::u32string_view part, size_t& pos) {
    if (pos >= part.size() || digit_value(part[pos]) < 0) return std::nullopt;
    const DigitRun run = read_digits(part, pos);
    if (run.length > PYTHON_DIGIT_LIMIT) fail("a number has more than 4300 digits");
    return run.value;
  }

  // "/n" after `pos`, when a digit follows the slash.
  std::optional<int64_t> step_at(std::u32string_view part, size_t& pos) {
    // Without a digit after the slash nothing is consumed, so the slash is still there for the
    // caller's end check.
    if (pos + 1 >= part.size() || part[pos] != U'/' || digit_value(part[pos + 1]) < 0) return std::nullopt;
    ++pos;
    return digits_at(part, pos);
  }

  // \*(?:/(?P<step>\d+))?$
  bool read_every(std::u32string_view part) {
    if (part.empty() || part[0] != U'*') return false;
    size_t pos = 1;
    const std::optional<int64_t> step = step_at(part, pos);
    if (!at_pattern_end(part, pos)) return false;
    check_step(step, range().min, range().max);
    field_.allow(range().min, range().max, static_cast<int>(step.value_or(1)));
    return true;
  }

  // (?P<first>\d+)(?:-(?P<last>\d+))?(?:/(?P<step>\d+))?$
  bool read_range(std::u32string_view part) {
    size_t pos = 0;
    const std::optional<int64_t> first = digits_at(part, pos);
    if (!first) return false;
    std::optional<int64_t> last;
    if (pos + 1 < part.size() && part[pos] == U'-' && digit_value(part[pos + 1]) >= 0) {
      ++pos;
      last = digits_at(part, pos);
    }
    const std::optional<int64_t> step = step_at(part, pos);
    if (!at_pattern_end(part, pos)) return false;
    allow_range(*first, last, step);
    return true;
  }

  // The checks of a numeric range, then its values. Without a last value and
  // a step, the range is the single first value; with a step, it runs on to
  // the field's maximum. A last value of 0 counts as absent when the step is
  // checked, as in the scheduler.
  void allow_range(int64_t first, std::optional<int64_t> last, std::optional<int64_t> step) {
    // In the minute field "5" allows only 5, while "5/20" runs on to 59 and allows 5, 25 and 45.
    if (!last && !step) last = first;
    if (last && first > *last) fail(fmt::format("the range {}-{} runs backwards", first, *last));
    // The last value needs no check against the minimum: it is not below the first, which is
    // checked here.
    if (first < range().min || first > range().max) fail(outside(std::to_string(first)));
    if (last && *last > range().max) fail(outside(std::to_string(*last)));
    // For minutes "0-0/5" the step is measured against 0-59 and passes, yet only 0 is allowed,
    // because the next call uses the real last value.
    check_step(step, first, last && *last != 0 ? *last : range().max);
    field_.allow(static_cast<int>(first), static_cast<int>(last.value_or(range().max)),
                 static_cast<int>(step.value_or(1)));
  }

  void check_step(std::optional<int64_t> step, int64_t first, int64_t last) {
    // CronField::allow treats any step below 2 as a plain range, so a 0 let through would act like
    // a step of 1. An absent step is not equal to 0 and passes.
    if (step == 0) fail("a step of 0");
    // The step may equal the width: "10-20/10" gives 10 and 20, and "10-20/11" is refused. This
    // limit also keeps the later cast to int in range.
    if (step && (*step > range().max - range().min || *step > last - first)) {
      fail(fmt::format("the step {} is larger than the range {}-{}", *step, first, last));
    }
  }

  // (?P<first>[a-z]+)(?:-(?P<last>[a-z]+))?, case-blind, matching a prefix.
  bool read_names(std::u32string_view part, std::span<const std::string_view> names, std::string_view kind,
                  int first_number) {
    size_t pos = 0;
    const auto word = [&] {
      const size_t start = pos;
      while (pos < part.size() && is_pattern_letter(part[pos])) ++pos;
      return part.substr(start, pos - start);
    };
    const std::u32string_view first = word();
    if (first.empty()) return false;
    // A single name becomes a range of one value.
    std::u32string_view last = first;
    if (pos + 1 < part.size() && part[pos] == U'-' && is_pattern_letter(part[pos + 1])) {
      ++pos;
      last = word();
    }
    const std::optional<int> first_index = find_name(first, names);
    const std::optional<int> last_index = find_name(last, names);
    for (const auto& [name, index] : {std::pair{first, first_index}, std::pair{last, last_index}}) {
      if (!index) fail(fmt::format("{} is not a {} name", quote_for_error(utf8_of(name)), kind));
    }
    // Ranges do not wrap around the week or year, so "fri-mon" is refused.
    if (*first_index > *last_index) {
      fail(fmt::format("the range {}-{} runs backwards", utf8_of(first), utf8_of(last)));
    }
    // first_number shifts the index to the field's numbering: "jan-mar" is 0-2 plus 1, so months
    // 1-3, while "mon-fri" stays 0-4.
    field_.allow(*first_index + first_number, *last_index + first_number, 1);
    return true;
  }

  // Whether `part` starts with `literal` under IGNORECASE; `pos` moves past it.
  static bool starts_with(std::u32string_view part, std::string_view literal, size_t& pos) {
    if (part.size() < literal.size()) return false;
    for (size_t i = 0; i < literal.size(); ++i) {
      if (!matches_caseless(part[i], literal[i])) return false;
    }
    pos = literal.size();
    return true;
  }

  // (?P<option_name>1st|2nd|3rd|4th|5th|last) +(?P<weekday_name>(?:\d+|\w+)), case-blind, a prefix.
  bool read_position(std::u32string_view part) {
    for (size_t position = 0; position < POSITION_NAMES.size(); ++position) {
      size_t pos = 0;
      if (!starts_with(part, POSITION_NAMES[position], pos)) continue;
      const std::u32string_view option = part.substr(0, pos);
      while (pos < part.size() && part[pos] == U' ') ++pos;
      // At least one space and a name must follow. A bare "last" returns false here and is then
      // taken by read_last_day.
      if (pos == option.size() || pos == part.size()) return false;
      const size_t name_start = pos;
      const bool digits = digit_value(part[pos]) >= 0;
      while (pos < part.size() && (digits ? digit_value(part[pos]) >= 0 : is_word_character(part[pos]))) ++pos;
      if (pos == name_start) return false;
      const std::u32string_view name = part.substr(name_start, pos - name_start);
      // The prefix test and find_name compare case in different ways, so an option that passes the
      // first must still be a plain ASCII spelling to pass here.
      if (!find_name(option, POSITION_NAMES)) {
        fail(fmt::format("{} is not a weekday position", quote_for_error(utf8_of(option))));
      }
      const std::optional<int> weekday = find_name(name, WEEKDAY_NAMES);
      if (!weekday) fail(fmt::format("{} is not a weekday name", quote_for_error(utf8_of(name))));
      // One bit for each pair of position and weekday: "2nd fri" is 7 * 1 + 4 = bit 11. The
      // highest is 7 * 5 + 6 = 41, so a 64-bit word holds them all.
      field_.weekday_positions_ |= uint64_t{1} << (7 * position + static_cast<size_t>(*weekday));
      return true;
    }
    return false;
  }

  // "last", case-blind, a prefix.
  bool read_last_day(std::u32string_view part) {
    size_t pos = 0;
    if (!starts_with(part, "last", pos)) return false;
    field_.last_day_ = true;
    return true;
  }

  CronField& field_;
  std::string_view raw_;  // the whole text, quoted in errors
};

CronField CronField::parse(CronFieldIndex index, const Json& value) {
  CronField field(index);
  CronFieldReader reader(field);
  if (value.is_string()) {
    reader.read_text(value.get_ref<const std::string&>());
  } else if (value.is_number()) {
    reader.read_number(value);
  } else {
    throw TriggerError(fmt::format("trigger_args.{}: expected a number or a text, got {}", CRON_FIELD_NAMES[index],
                                   describe_json(value)));
  }
  // A full set, whether written "*" or "1-31", is reduced to a flag and its bits are dropped.
  // Positions read from other parts are kept.
  if (field.value_count() == RANGES[index].max - RANGES[index].min + 1) {
    field.listed_.clear();
    field.every_value_ = true;
  }
  return field;
}

// Counts listed values only; weekday positions and the last day are not included.
int CronField::value_count() const {
  if (every_value_) return RANGES[index_].max - RANGES[index_].min + 1;
  int allowed = 0;
  for (const uint64_t word : listed_) allowed += std::popcount(word);
  return allowed;
}

int CronField::min() const { return RANGES[index_].min; }

// Capping days at the month's length keeps a listed 31 from matching in a 30-day month.
int CronField::max(const CalendarFields& calendar) const {
  return index_ == DayField ? calendar.days_in_month : RANGES[index_].max;
}

void CronField::allow(int first, int last, int step) {
  const int base = min();
  // Allocated by the first listed part only, so later parts add to the earlier bits. A field with
  // nothing but positions keeps this empty.
  if (listed_.empty()) listed_.assign(static_cast<size_t>(RANGES[index_].max - base) / 64 + 1, 0);
  const auto set = [this](size_t bit) { listed_[bit / 64] |= uint64_t{1} << (bit % 64); };
  if (step > 1) {
    for (int value = first; value <= last; value += step) set(static_cast<size_t>(value - base));
    return;
  }
  // A plain range, a whole word at a time where it can.
  auto bit = static_cast<size_t>(first - base);
  const auto end = static_cast<size_t>(last - base) + 1;
  // For bits 10 to 199, this sets 10-63 one by one, the next loop fills the words for 64-191, and
  // the last one sets 192-199.
  for (; bit < end && bit % 64 != 0; ++bit) set(bit);
  for (; bit + 64 <= end; bit += 64) listed_[bit / 64] = ~uint64_t{0};
  for (; bit < end; ++bit) set(bit);
}

// Both ends are inclusive, so `from` itself is returned when it is allowed. The result is empty
// when nothing is listed up to the limit.
std::optional<int> CronField::next_listed(int from, int limit) const {
  const int base = min();
  from = std::max(from, base);
  if (from > limit) return std::nullopt;
  if (every_value_) return from;
  auto bit = static_cast<size_t>(from - base);
  const auto last_bit = static_cast<size_t>(limit - base);
  for (size_t word = bit / 64; word < listed_.size() && word * 64 <= last_bit; ++word) {
    uint64_t bits = listed_[word];
    if (word == bit / 64) bits &= ~uint64_t{0} << (bit % 64);
    if (bits != 0) {
      const size_t found = word * 64 + static_cast<size_t>(std::countr_zero(bits));
      // Bits are found in rising order, so once the first is past the limit, no later one can fit.
      return found <= last_bit ? std::optional<int>(base + static_cast<int>(found)) : std::nullopt;
    }
  }
  return std::nullopt;
}

// "Nth weekday" and "last weekday" of the month, at or after the current day.
std::optional<int> CronField::next_by_position(const CalendarFields& calendar) const {
  std::optional<int> best;
  for (uint64_t bits = weekday_positions_; bits != 0; bits &= bits - 1) {
    const int bit = std::countr_zero(bits);
    const int position = bit / 7, weekday = bit % 7;
    // The date of the first such weekday. In a month that starts on Wednesday (2), Friday (4)
    // gives 4 - 2 + 1 = 3, and Monday gives -1, which becomes 6.
    int first_hit = weekday - calendar.weekday_of_first + 1;
    if (first_hit <= 0) first_hit += 7;
    // With a first Friday on the 3rd, the 2nd Friday is 3 + 7 = 10. The last one in a 30-day month
    // is 3 + (27 / 7) * 7 = 24.
    const int target =
        position < 5 ? first_hit + position * 7 : first_hit + ((calendar.days_in_month - first_hit) / 7) * 7;
    // Drops a 5th weekday that the month does not have, and days already past.
    if (target <= calendar.days_in_month && target >= calendar.values[DayField] && (!best || target < *best)) {
      best = target;
    }
  }
  // The last day is never before the current day, so it needs no such check.
  if (last_day_ && (!best || calendar.days_in_month < *best)) best = calendar.days_in_month;
  return best;
}

// The current value counts as a match. An empty result means no allowed value is left within the
// field's limit, which for days is the end of the current month.
std::optional<int> CronField::next_value(const CalendarFields& calendar) const {
  const std::optional<int> listed = next_listed(value(calendar), max(calendar));
  const std::optional<int> positioned = next_by_position(calendar);
  if (listed && positioned) return std::min(*listed, *positioned);
  return listed ? listed : positioned;
}

}  // namespace kelvo::core::schedules
