/*
 * Keeps a queue of messages in memory that mirrors a folder with one JSON file per message and,
 * for some, a file of media bytes beside it. Opening rebuilds the queue from the files; after
 * that, adding or changing an entry writes the disk first and memory second, so a failed write
 * leaves the queue as it was. The queue, its byte total and the next number are shared under one
 * mutex. An entry's number ties everything together: it names the files, orders the queue and
 * finds the entry again from a caller's copy.
 */
#include "kelvo/bridge/cloud/spool.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kelvo/bridge/cloud/state_files.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/json_reader.h"

namespace kelvo::bridge::cloud {
namespace {

namespace fs = std::filesystem;
namespace logging = core::logging;

constexpr std::size_t MAX_ENTRY_FILE_BYTES = 1u << 20;
// Sixteen digits always fit in 64 bits, so seq_of needs no overflow check.
constexpr std::size_t SEQ_DIGITS = 16;
// A kind is also the extension of its file. "text" is not here because it has no second file.
constexpr std::string_view MEDIA_KINDS[] = {"audio", "image", "document"};

// "0000000000000042.json" -> 42; nothing for any other name.
std::optional<std::uint64_t> seq_of(const std::string& name, std::string_view extension) {
  // The length is checked before name[SEQ_DIGITS] is read: for "json" it must be 16 + 1 + 4 = 21.
  if (name.size() != SEQ_DIGITS + 1 + extension.size() || !name.ends_with(extension) || name[SEQ_DIGITS] != '.') {
    return std::nullopt;
  }
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < SEQ_DIGITS; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    seq = seq * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return seq;
}

std::string name_of(std::uint64_t seq, std::string_view extension) { return fmt::format("{:016}.{}", seq, extension); }

bool is_known_kind(std::string_view kind) {
  return kind == "text" || std::find(std::begin(MEDIA_KINDS), std::end(MEDIA_KINDS), kind) != std::end(MEDIA_KINDS);
}

// The seq of a medium's file ("0000000000000042.image"); nothing for any other name.
std::optional<std::uint64_t> media_seq_of(const std::string& name) {
  for (const std::string_view kind : MEDIA_KINDS) {
    if (const auto seq = seq_of(name, kind)) return seq;
  }
  return std::nullopt;
}

// Writes just the fields that the kind uses. Optional ones are dropped when empty, and load()
// reads a missing one back as "", so both forms mean the same.
Json entry_json(const SpoolEntry& entry) {
  Json json{{"seq", entry.seq}, {"id", entry.id}, {"kind", entry.kind}, {"sender", entry.sender},
            {"received_at", entry.received_at}};
  const auto optional = [&json](const char* name, const std::string& value) {
    if (!value.empty()) json[name] = value;
  };
  if (entry.kind == "text") {
    json["message"] = entry.message;
    optional("quoted", entry.quoted);
    optional("edits", entry.edits);
    return json;
  }
  json["mimetype"] = entry.mimetype;
  if (entry.kind == "document") {
    optional("file_name", entry.file_name);
    json["has_media"] = entry.has_media;
  }
  // Once left_out is set carries_media() is false, so media_id and sha256 disappear from the file
  // and left_out takes their place.
  if (entry.carries_media()) {
    json["media_id"] = entry.media_id;
    optional("sha256", entry.sha256);
  }
  if (entry.kind != "audio") optional("caption", entry.caption);
  if (!entry.left_out.empty()) {
    json["left_out"] = entry.left_out;
    if (entry.size) json["size"] = *entry.size;
  }
  return json;
}

// A member that is missing or not a string reads as "", which makes load() reject an entry whose
// id, sender or kind is damaged.
std::string member(const Json& json, const char* name) {
  const auto found = json.find(name);
  return found != json.end() && found->is_string() ? found->get<std::string>() : "";
}

// A negative or fractional number counts as absent.
std::optional<std::uint64_t> count_of(const Json& json, const char* name) {
  const auto found = json.find(name);
  if (found == json.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

bool flag(const Json& json, const char* name) {
  const auto found = json.find(name);
  return found != json.end() && found->is_boolean() && found->get<bool>();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // A directory is listed in no particular order. Sorting the zero-padded names gives the order of
  // their numbers, which load() needs to queue the oldest first and reject() to drop the oldest
  // first.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that is not there counts as 0, as for a medium not fetched yet.
std::uint64_t size_on_disk(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : size;
}

}  // namespace

Spool::Spool(fs::path dir, const core::time::Clock& clock, SpoolLimits limits)
    : dir_(std::move(dir)), clock_(clock), limits_(limits) {}

Result<std::unique_ptr<Spool>> Spool::open(fs::path dir, const core::time::Clock& clock, SpoolLimits limits) {
  if (Status ready = ensure_private_folder(dir); !ready.ok()) return ready;
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Spool> spool(new Spool(std::move(dir), clock, limits));
  spool->load();
  return spool;
}

fs::path Spool::path_of(std::uint64_t seq, std::string_view extension) const { return dir_ / name_of(seq, extension); }

void Spool::load() {
  const core::sync::Lock lock(mutex_);
  remove_stray_temporaries(dir_);
  const std::vector<std::string> names = names_in(dir_);
  std::set<std::string> kept;  // the media files of the entries read
  for (const auto& name : names) {
    const auto seq = seq_of(name, "json");
    if (!seq) continue;
    const auto bytes = core::files::read_whole_file(dir_ / name, MAX_ENTRY_FILE_BYTES);
    const auto json = bytes.ok() ? core::text::try_read_json(*bytes) : std::nullopt;
    SpoolEntry entry;
    if (json && json->is_object()) {
      // The number comes from the file's name, not from the "seq" inside, since the name is what
      // path_of() finds again.
      entry = {.seq = *seq, .id = member(*json, "id"), .kind = member(*json, "kind"), .sender = member(*json, "sender"),
               .received_at = member(*json, "received_at"), .message = member(*json, "message"),
               .quoted = member(*json, "quoted"), .edits = member(*json, "edits"), .mimetype = member(*json, "mimetype"),
               .media_id = member(*json, "media_id"), .sha256 = member(*json, "sha256"),
               .caption = member(*json, "caption"), .file_name = member(*json, "file_name"),
               .has_media = flag(*json, "has_media"), .left_out = member(*json, "left_out"),
               .size = count_of(*json, "size")};
    }
    // Also catches a file that could not be read or parsed, as its entry stayed empty; past this
    // point bytes is known to hold a value.
    if (entry.id.empty() || entry.sender.empty() || !is_known_kind(entry.kind)) {
      // Written atomically, so only a foreign or damaged file gets here.
      logging::error(fmt::format("Spool entry {} cannot be read; moved to rejected/", name));
      (void)move_to_rejected(name);
      continue;
    }
    // The limits are not applied here: entries beyond them are still loaded, and add() refuses new
    // ones until there is room.
    entry.bytes = bytes->size() + (entry.carries_media() ? size_on_disk(path_of(*seq, entry.kind)) : 0);
    bytes_ += entry.bytes;
    if (entry.carries_media()) kept.insert(name_of(*seq, entry.kind));
    entries_.push_back(std::move(entry));
    // With 7 as the highest number found, the next entry gets 8.
    next_seq_ = std::max(next_seq_, *seq + 1);
  }
  // Numbers go on after the rejected ones too, so none is overwritten there.
  for (const auto& name : names_in(dir_ / "rejected")) {
    if (const auto seq = seq_of(name, "json")) next_seq_ = std::max(next_seq_, *seq + 1);
  }
  // A medium whose entry was never written (or is not its kind's): its message was not taken.
  for (const auto& name : names) {
    // Only the exact name counts: beside an audio entry 42, a file 42 with the extension "image"
    // is removed, and so is the medium of an entry marked left_out.
    if (media_seq_of(name) && !kept.contains(name)) {
      std::error_code error;
      fs::remove(dir_ / name, error);
    }
  }
}

Result<SpoolEntry> Spool::add(SpoolEntry entry) {
  const core::sync::Lock lock(mutex_);
  // An estimate made before the JSON exists: the free texts plus 512 for the rest, so a 100-byte
  // message asks for 612. The total then grows by the real size of the text.
  const std::uint64_t expected =
      entry.message.size() + entry.quoted.size() + entry.edits.size() + entry.caption.size() + entry.file_name.size() + 512;
  if (entries_.size() >= limits_.max_entries || bytes_ + expected > limits_.max_bytes) {
    return Status::limit_reached(fmt::format("the spool is full ({} messages, {} bytes)", entries_.size(), bytes_));
  }
  // The number must be set before the JSON and the path are made from it. It is used up only after
  // the write succeeds, so a failed add() leaves no gap.
  entry.seq = next_seq_;
  entry.received_at = date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(clock_.now()));
  // The replace handler puts U+FFFD for invalid UTF-8, where dump would otherwise throw.
  const std::string text = entry_json(entry).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (Status written = write_atomically(path_of(entry.seq, "json"), text); !written.ok()) return written;
  ++next_seq_;
  entry.bytes = text.size();
  bytes_ += entry.bytes;
  entries_.push_back(entry);
  return entry;
}

// Gives a copy, since a reference would be used after the lock is released. The entry stays at the
// front until remove() or reject() takes it out.
std::optional<SpoolEntry> Spool::first() const {
  const core::sync::Lock lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.front();
}

bool Spool::has(const std::string& id) const {
  const core::sync::Lock lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const SpoolEntry& entry) { return entry.id == id; });
}

std::size_t Spool::size() const {
  const core::sync::Lock lock(mutex_);
  return entries_.size();
}

std::vector<std::string> Spool::ids() const {
  const core::sync::Lock lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& entry : entries_) ids.push_back(entry.id);
  return ids;
}

Status Spool::store_media(const SpoolEntry& entry, const std::string& bytes) {
  const core::sync::Lock lock(mutex_);
  // The caller holds a copy, so the queue's own entry is looked up by number; it may have been
  // removed in the meantime.
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const SpoolEntry& e) { return e.seq == entry.seq; });
  if (found == entries_.end()) return Status::not_found("the entry left the spool");
  if (bytes_ + bytes.size() > limits_.max_bytes) {
    return Status::limit_reached(fmt::format("the spool is full ({} bytes)", bytes_));
  }
  if (Status written = write_atomically(path_of(entry.seq, entry.kind), bytes); !written.ok()) return written;
  // The entry's share and the total grow together, so that forget() later takes off exactly what
  // was added.
  found->bytes += bytes.size();
  bytes_ += bytes.size();
  return {};
}

// Takes no lock, as it uses only the caller's entry and members that are const, so reading a large
// medium holds up nobody.
Result<std::string> Spool::media_of(const SpoolEntry& entry) const {
  if (!entry.carries_media()) return Status::not_found("the entry carries no medium");
  return core::files::read_whole_file(path_of(entry.seq, entry.kind), static_cast<std::size_t>(limits_.max_bytes));
}

Result<SpoolEntry> Spool::leave_out(const SpoolEntry& entry, std::string reason, std::optional<std::uint64_t> size) {
  const core::sync::Lock lock(mutex_);
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const SpoolEntry& e) { return e.seq == entry.seq; });
  if (found == entries_.end()) return Status::not_found("the entry left the spool");
  // The change is made on a copy of the queue's entry, so a failed write leaves the queued one
  // unmarked, in step with its file.
  SpoolEntry marked = *found;
  marked.left_out = std::move(reason);
  marked.size = size;
  const std::string text = entry_json(marked).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (Status written = write_atomically(path_of(marked.seq, "json"), text); !written.ok()) return written;
  // Its medium was never kept: the entry's own bytes are all it holds.
  bytes_ = bytes_ - found->bytes + text.size();
  // The entry now counts its new JSON alone: with a total of 5000, an old size of 400 and a new
  // one of 430, the total becomes 5030.
  marked.bytes = text.size();
  *found = marked;
  return marked;
}

// An unknown number changes nothing, so an entry taken out twice is subtracted from the total
// once.
void Spool::forget(std::uint64_t seq) {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const SpoolEntry& e) { return e.seq == seq; });
  if (found == entries_.end()) return;
  bytes_ -= found->bytes;
  entries_.erase(found);
}

void Spool::remove(const SpoolEntry& entry) {
  const core::sync::Lock lock(mutex_);
  forget(entry.seq);
  std::error_code error;
  // The JSON goes before the medium: a crash in between leaves a medium without an entry, which
  // load() clears away. The other order could leave an entry without its bytes.
  fs::remove(path_of(entry.seq, "json"), error);
  if (entry.carries_media()) fs::remove(path_of(entry.seq, entry.kind), error);
}

Status Spool::move_to_rejected(const std::string& name) const {
  const fs::path rejected = dir_ / "rejected";
  if (Status ready = ensure_private_folder(rejected); !ready.ok()) return ready;
  std::error_code error;
  fs::rename(dir_ / name, rejected / name, error);
  // A missing file is no failure, since reject() also tries to move media that may not have been
  // fetched.
  if (error && error != std::errc::no_such_file_or_directory) {
    return Status::io_error(fmt::format("{} cannot be moved to rejected/: {}", name, error.message()));
  }
  return sync_folder(rejected);
}

Status Spool::reject(const SpoolEntry& entry) {
  const core::sync::Lock lock(mutex_);
  forget(entry.seq);
  // The medium moves before its entry. Were the entry moved first, a crash in between would leave
  // the medium alone in the spool, where load() deletes it.
  if (entry.carries_media()) (void)move_to_rejected(name_of(entry.seq, entry.kind));
  Status moved = move_to_rejected(name_of(entry.seq, "json"));
  const fs::path rejected = dir_ / "rejected";
  std::vector<std::string> kept;
  for (const auto& name : names_in(rejected)) {
    if (seq_of(name, "json")) kept.push_back(name);
  }
  // Names are sorted, so the lowest numbers go first: with 1002 kept and a limit of 1000, i takes
  // 0 and 1. Adding on the left avoids an unsigned subtraction that would wrap when fewer are
  // kept.
  for (std::size_t i = 0; i + limits_.max_rejected < kept.size(); ++i) {
    std::error_code error;
    fs::remove(rejected / kept[i], error);
    // The first 17 characters are the number and its dot, to which each kind is added in turn, as
    // the entry is not read to learn its kind; a file that is not there is no error.
    for (const std::string_view kind : MEDIA_KINDS) fs::remove(rejected / (kept[i].substr(0, SEQ_DIGITS + 1) + std::string(kind)), error);
  }
  return moved;
}

}  // namespace kelvo::bridge::cloud
