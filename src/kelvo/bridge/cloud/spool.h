#pragma once
// The durable spool of messages waiting for Kelvo, in the folder and the
// layout the linked-device bridge uses ($KELVO_HOME/bridge/spool/):
//   <seq>.json    {"seq", "id", "kind", "sender", "received_at"} and by kind:
//                 text {"message", "quoted"?, "edits"? (the linked-device
//                 bridge's: the id of the message it edits)}; audio {"mimetype", "media_id"};
//                 image {"mimetype", "media_id", "sha256"?, "caption"?};
//                 document {"mimetype", "file_name"?, "caption"?, "has_media",
//                 and with media: "media_id", "sha256"?}; a picture or a
//                 document left out for its size or type instead of its
//                 media: {"left_out": "too-large" | "unsupported-type", "size"?}
//   <seq>.<kind>  the medium's bytes (audio, image, document), once fetched
//                 from the provider; a document without media, and a medium
//                 left out, have none
//   rejected/     entries refused for good, the last MAX_REJECTED_ENTRIES kept
// <seq> is a zero-padded counter, so names sort in arrival order. An entry
// is on disk (synced) when add() returns, and stays until remove() or
// reject(): a crash leaves it whole or absent. At most MAX_SPOOL_ENTRIES
// entries and MAX_SPOOL_BYTES, the media's bytes counted. Thread safe;
// never throws.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/core/status/status.h"
#include "kelvo/core/sync/mutex.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::bridge::cloud {

inline constexpr std::size_t MAX_SPOOL_ENTRIES = 10'000;
inline constexpr std::uint64_t MAX_SPOOL_BYTES = 512u << 20;
inline constexpr std::size_t MAX_REJECTED_ENTRIES = 1000;

// (Every member has its default spelled out, so a designated initializer may leave any out.)
struct SpoolEntry {
  std::uint64_t seq = 0;
  std::string id = "";
  std::string kind = "";  // "text", "audio", "image" or "document"
  std::string sender = "";
  std::string received_at = "";  // "2026-12-30T15:12:25.123Z"
  std::string message = "";      // text
  std::string quoted = "";       // text: the text of the message it replies to
  std::string edits = "";        // text: the message it edits (only the linked-device bridge spools edits)
  std::string mimetype = "";     // audio, image, document
  std::string media_id = "";     // audio, image, a document with media
  std::string sha256 = "";       // image, a document with media: as the provider gave it
  std::string caption = "";      // image, document
  std::string file_name = "";    // document
  bool has_media = false;        // document: its bytes are fetched and posted (a PDF)
  // image, document: why its bytes do not go with it ("too-large",
  // "unsupported-type"), so that Kelvo tells the owner; "" when they do.
  std::string left_out = "";
  std::optional<std::uint64_t> size = std::nullopt;  // with left_out: the medium's bytes, when known
  std::uint64_t bytes = 0;       // on disk, the medium included

  // Whether bytes go with it: a voice note's, a picture's, a document's with
  // media; none of one left out.
  bool carries_media() const {
    return left_out.empty() && (kind == "audio" || kind == "image" || (kind == "document" && has_media));
  }
  // What the log calls it: "Text message", "Voice note", "Picture", "PDF", "Document".
  std::string_view what() const {
    if (kind == "audio") return "Voice note";
    if (kind == "image") return "Picture";
    if (kind == "document") return has_media ? "PDF" : "Document";
    return "Text message";
  }
};

struct SpoolLimits {
  std::size_t max_entries = MAX_SPOOL_ENTRIES;
  std::uint64_t max_bytes = MAX_SPOOL_BYTES;
  std::size_t max_rejected = MAX_REJECTED_ENTRIES;
};

class Spool {
 public:
  // Opens (or makes, 0700) the folder and reads the entries a previous run
  // left; an entry that cannot be read is moved to rejected/ (ERROR), a
  // voice note without its entry and a stray temporary file are removed.
  // IoError when the folder cannot be used.
  static Result<std::unique_ptr<Spool>> open(std::filesystem::path dir, const core::time::Clock& clock,
                                             SpoolLimits limits = {});

  // `entry`'s seq, bytes and received_at are set here. LimitReached when full.
  Result<SpoolEntry> add(SpoolEntry entry);
  std::optional<SpoolEntry> first() const;
  bool has(const std::string& id) const;
  std::size_t size() const;
  std::vector<std::string> ids() const;

  // A medium's bytes, kept beside its entry; NotFound before they are.
  // LimitReached when they would pass the spool's bound.
  Status store_media(const SpoolEntry& entry, const std::string& bytes);
  Result<std::string> media_of(const SpoolEntry& entry) const;
  // Marks an entry whose medium is not to be fetched after all (left_out,
  // size), on disk at once: the entry as it stands now. NotFound once it
  // left the spool.
  Result<SpoolEntry> leave_out(const SpoolEntry& entry, std::string reason, std::optional<std::uint64_t> size);

  // Removing needs no sync: an entry a crash brings back is posted again
  // with the same id, which Kelvo recognises.
  void remove(const SpoolEntry& entry);
  Status reject(const SpoolEntry& entry);

 private:
  Spool(std::filesystem::path dir, const core::time::Clock& clock, SpoolLimits limits);
  void load();
  void forget(std::uint64_t seq) REQUIRES(mutex_);
  Status move_to_rejected(const std::string& name) const;
  std::filesystem::path path_of(std::uint64_t seq, std::string_view extension) const;

  const std::filesystem::path dir_;
  const core::time::Clock& clock_;
  const SpoolLimits limits_;
  mutable core::sync::Mutex mutex_;
  std::deque<SpoolEntry> entries_ GUARDED_BY(mutex_);
  std::uint64_t bytes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_seq_ GUARDED_BY(mutex_) = 1;
};

}  // namespace kelvo::bridge::cloud
