/*
 * Writes a backup's manifest as JSON and reads it back with each value checked before it is used.
 * The readers of single members throw Malformed at the first thing that does not fit, and
 * read_manifest turns that into a Corrupt status, so the exception does not leave it. The format
 * version is judged before the members that follow it, and units_in then reduces the accepted
 * entries to the units a restore moves.
 */
#include "kelvo/backup/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "kelvo/backup/checksum.h"
#include "kelvo/backup/home_contents.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/json_reader.h"

namespace kelvo::backup {
namespace {

constexpr std::string_view FORMAT_NAME = "kelvo-backup";

// A malformed manifest: why, never its text.
struct Malformed {
  std::string why;
};

// The reference returned points into `object`, which must stay alive while it is used. For counts,
// only a number parsed as unsigned fits, so -1 and 1.5 are refused here and get<std::uint64_t> has
// nothing to convert.
const Json& member(const Json& object, const char* name, Json::value_t kind, const char* kind_name) {
  const auto found = object.find(name);
  if (found == object.end()) throw Malformed{fmt::format("no \"{}\"", name)};
  const bool fits = kind == Json::value_t::number_unsigned ? found->is_number_unsigned() : found->type() == kind;
  if (!fits) throw Malformed{fmt::format("\"{}\" is not {}", name, kind_name)};
  return *found;
}

std::string text_member(const Json& object, const char* name) {
  return member(object, name, Json::value_t::string, "a text").get<std::string>();
}

std::uint64_t count_member(const Json& object, const char* name) {
  return member(object, name, Json::value_t::number_unsigned, "a whole number").get<std::uint64_t>();
}

// The whole text must be octal digits: "0644" gives 420, "0o644" stops at the "o" and is refused
// because the end was not reached, and "1777" is refused as 1023, above 0777 (511).
mode_t mode_member(const Json& object) {
  const std::string text = text_member(object, "mode");
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 0777) {
    throw Malformed{"a \"mode\" that is not octal permission bits"};
  }
  return static_cast<mode_t>(value);
}

// The type is read before the path is judged, because the same path can be right for one kind and
// wrong for the other: "bridge" is accepted only as a directory. A directory's "size" and "sha256"
// are not looked at.
ManifestEntry entry_from(const Json& item) {
  if (!item.is_object()) throw Malformed{"an entry that is not an object"};
  ManifestEntry entry;
  entry.path = text_member(item, "path");
  const std::string type = text_member(item, "type");
  if (type != "file" && type != "directory") throw Malformed{"an entry whose \"type\" is neither file nor directory"};
  entry.directory = type == "directory";
  if (auto problem = entry_path_problem(entry.path, entry.directory)) throw Malformed{fmt::format("the path of an entry is refused: {}", *problem)};
  entry.mode = mode_member(item);
  if (!entry.directory) {
    entry.size = count_member(item, "size");
    entry.sha256 = text_member(item, "sha256");
    if (!is_sha256_hex(entry.sha256)) throw Malformed{"a \"sha256\" that is not 64 hex digits"};
  }
  return entry;
}

}  // namespace

std::string manifest_text(const Manifest& manifest) {
  Json entries = Json::array();
  for (const ManifestEntry& entry : manifest.entries) {
    Json item{{"path", entry.path}, {"type", entry.directory ? "directory" : "file"},
              {"mode", fmt::format("{:04o}", entry.mode)}};
    if (!entry.directory) {
      item["size"] = entry.size;
      item["sha256"] = entry.sha256;
    }
    entries.push_back(std::move(item));
  }
  const Json document{{"format", FORMAT_NAME},
                      {"format_version", manifest.format_version},
                      {"kelvo_version", manifest.kelvo_version},
                      {"created_at", manifest.created_at},
                      {"home", manifest.home},
                      {"schema_version", manifest.schema_version},
                      {"entries", std::move(entries)}};
  // A path or home that is not UTF-8 would make dump throw; with this handler the bad bytes are
  // written as the replacement character instead.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Result<Manifest> read_manifest(std::string_view text) {
  const auto malformed = [](const std::string& why) { return Status::corrupt("its manifest is malformed: " + why); };
  Json document;
  try {
    document = core::text::read_json(text);
  } catch (const core::text::JsonReadError& e) {
    return malformed(e.what());
  }
  try {
    if (!document.is_object()) throw Malformed{"it is not a JSON object"};
    if (text_member(document, "format") != FORMAT_NAME) throw Malformed{"it is not a Kelvo backup's"};
    Manifest manifest;
    const std::uint64_t format = count_member(document, "format_version");
    // Compared before the rest is read, so that a newer format with other members is reported as
    // too new and not as malformed. The comparison is in 64 bits, because a huge number cast to
    // int first could wrap to a small one.
    if (format > static_cast<std::uint64_t>(FORMAT_VERSION)) {
      return Status::unsupported(fmt::format("it was written in backup format {}, newer than the {} this kelvo reads; "
                                             "restore it with a newer kelvo",
                                             format, FORMAT_VERSION));
    }
    if (format == 0) throw Malformed{"format version 0"};
    manifest.format_version = static_cast<int>(format);
    manifest.kelvo_version = text_member(document, "kelvo_version");
    manifest.created_at = text_member(document, "created_at");
    manifest.home = text_member(document, "home");
    const std::uint64_t schema = count_member(document, "schema_version");
    // The upper bound also keeps the cast to int below within range.
    if (schema == 0 || schema > 1'000'000) throw Malformed{"a \"schema_version\" out of range"};
    manifest.schema_version = static_cast<int>(schema);
    const Json& entries = member(document, "entries", Json::value_t::array, "a list");
    if (entries.size() > MAX_ENTRIES) throw Malformed{fmt::format("more than {} entries", MAX_ENTRIES)};
    for (const Json& item : entries) manifest.entries.push_back(entry_from(item));
    return manifest;
  } catch (const Malformed& e) {
    return malformed(e.why);
  }
}

std::vector<std::string> units_in(const Manifest& manifest) {
  std::vector<std::string> units;
  for (const ManifestEntry& entry : manifest.entries) {
    // A unit appears once, where its first entry stands: "bridge", "bridge/session",
    // "bridge/session/a" and "kelvo.db" give "bridge/session" and "kelvo.db".
    const std::string unit = unit_of(entry.path);
    if (!unit.empty() && std::find(units.begin(), units.end(), unit) == units.end()) units.push_back(unit);
  }
  return units;
}

}  // namespace kelvo::backup
