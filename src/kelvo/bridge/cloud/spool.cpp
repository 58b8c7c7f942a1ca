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
constexpr std::size_t SEQ_DIGITS = 16;

// "0000000000000042.json" -> 42; nothing for any other name.
std::optional<std::uint64_t> seq_of(const std::string& name, std::string_view extension) {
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

std::string name_of(std::uint64_t seq, const char* extension) { return fmt::format("{:016}.{}", seq, extension); }

Json entry_json(const SpoolEntry& entry) {
  Json json{{"seq", entry.seq}, {"id", entry.id}, {"kind", entry.kind}, {"sender", entry.sender},
            {"received_at", entry.received_at}};
  if (entry.kind == "audio") {
    json["mimetype"] = entry.mimetype;
    json["media_id"] = entry.media_id;
  } else {
    json["message"] = entry.message;
  }
  return json;
}

std::string member(const Json& json, const char* name) {
  const auto found = json.find(name);
  return found != json.end() && found->is_string() ? found->get<std::string>() : "";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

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
  std::unique_ptr<Spool> spool(new Spool(std::move(dir), clock, limits));
  spool->load();
  return spool;
}

fs::path Spool::path_of(std::uint64_t seq, const char* extension) const { return dir_ / name_of(seq, extension); }

void Spool::load() {
  const core::sync::Lock lock(mutex_);
  remove_stray_temporaries(dir_);
  const std::vector<std::string> names = names_in(dir_);
  std::set<std::uint64_t> kept;
  for (const auto& name : names) {
    const auto seq = seq_of(name, "json");
    if (!seq) continue;
    const auto bytes = core::files::read_whole_file(dir_ / name, MAX_ENTRY_FILE_BYTES);
    const auto json = bytes.ok() ? core::text::try_read_json(*bytes) : std::nullopt;
    SpoolEntry entry;
    if (json && json->is_object()) {
      entry = {.seq = *seq, .id = member(*json, "id"), .kind = member(*json, "kind"), .sender = member(*json, "sender"),
               .received_at = member(*json, "received_at"), .message = member(*json, "message"),
               .mimetype = member(*json, "mimetype"), .media_id = member(*json, "media_id")};
    }
    if (entry.id.empty() || entry.sender.empty() || (entry.kind != "text" && entry.kind != "audio")) {
      // Written atomically, so only a foreign or damaged file gets here.
      logging::error(fmt::format("Spool entry {} cannot be read; moved to rejected/", name));
      (void)move_to_rejected(name);
      continue;
    }
    entry.bytes = bytes->size() + size_on_disk(path_of(*seq, "audio"));
    bytes_ += entry.bytes;
    entries_.push_back(std::move(entry));
    kept.insert(*seq);
    next_seq_ = std::max(next_seq_, *seq + 1);
  }
  // Numbers go on after the rejected ones too, so none is overwritten there.
  for (const auto& name : names_in(dir_ / "rejected")) {
    if (const auto seq = seq_of(name, "json")) next_seq_ = std::max(next_seq_, *seq + 1);
  }
  // A voice note whose entry was never written: its message was not taken.
  for (const auto& name : names) {
    if (const auto seq = seq_of(name, "audio"); seq && !kept.contains(*seq)) {
      std::error_code error;
      fs::remove(dir_ / name, error);
    }
  }
}

Result<SpoolEntry> Spool::add(SpoolEntry entry) {
  const core::sync::Lock lock(mutex_);
  const std::uint64_t expected = entry.message.size() + 512;
  if (entries_.size() >= limits_.max_entries || bytes_ + expected > limits_.max_bytes) {
    return Status::limit_reached(fmt::format("the spool is full ({} messages, {} bytes)", entries_.size(), bytes_));
  }
  entry.seq = next_seq_;
  entry.received_at = date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(clock_.now()));
  const std::string text = entry_json(entry).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (Status written = write_atomically(path_of(entry.seq, "json"), text); !written.ok()) return written;
  ++next_seq_;
  entry.bytes = text.size();
  bytes_ += entry.bytes;
  entries_.push_back(entry);
  return entry;
}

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

Status Spool::store_audio(const SpoolEntry& entry, const std::string& bytes) {
  const core::sync::Lock lock(mutex_);
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const SpoolEntry& e) { return e.seq == entry.seq; });
  if (found == entries_.end()) return Status::not_found("the entry left the spool");
  if (bytes_ + bytes.size() > limits_.max_bytes) {
    return Status::limit_reached(fmt::format("the spool is full ({} bytes)", bytes_));
  }
  if (Status written = write_atomically(path_of(entry.seq, "audio"), bytes); !written.ok()) return written;
  found->bytes += bytes.size();
  bytes_ += bytes.size();
  return {};
}

Result<std::string> Spool::audio_of(const SpoolEntry& entry) const {
  return core::files::read_whole_file(path_of(entry.seq, "audio"), static_cast<std::size_t>(limits_.max_bytes));
}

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
  fs::remove(path_of(entry.seq, "json"), error);
  fs::remove(path_of(entry.seq, "audio"), error);
}

Status Spool::move_to_rejected(const std::string& name) const {
  const fs::path rejected = dir_ / "rejected";
  if (Status ready = ensure_private_folder(rejected); !ready.ok()) return ready;
  std::error_code error;
  fs::rename(dir_ / name, rejected / name, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return Status::io_error(fmt::format("{} cannot be moved to rejected/: {}", name, error.message()));
  }
  return sync_folder(rejected);
}

Status Spool::reject(const SpoolEntry& entry) {
  const core::sync::Lock lock(mutex_);
  forget(entry.seq);
  (void)move_to_rejected(name_of(entry.seq, "audio"));
  Status moved = move_to_rejected(name_of(entry.seq, "json"));
  const fs::path rejected = dir_ / "rejected";
  std::vector<std::string> kept;
  for (const auto& name : names_in(rejected)) {
    if (seq_of(name, "json")) kept.push_back(name);
  }
  for (std::size_t i = 0; i + limits_.max_rejected < kept.size(); ++i) {
    std::error_code error;
    fs::remove(rejected / kept[i], error);
    fs::remove(rejected / (kept[i].substr(0, SEQ_DIGITS) + ".audio"), error);
  }
  return moved;
}

}  // namespace kelvo::bridge::cloud
