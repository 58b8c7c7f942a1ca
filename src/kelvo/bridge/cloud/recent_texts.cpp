/*
 * Keeps a bounded memory of message texts by id, backed by a file of JSON lines. The constructor
 * replays the file through remember(), the same path keep() uses, so the bounds hold after loading
 * too. keep() updates memory first and then calls write(), which appends a line or rewrites the
 * file from memory. text_of() reads memory only.
 */
#include "kelvo/bridge/cloud/recent_texts.h"

#include <algorithm>
#include <sstream>

#include "kelvo/bridge/cloud/state_files.h"
#include "kelvo/bridge/cloud/webhook_payload.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/text/json_reader.h"

namespace kelvo::bridge::cloud {
namespace {

std::string line_of(const std::string& id, const std::string& text) {
  // dump() escapes line breaks, so a text of several lines still takes one line in the file. The
  // replace handler swaps invalid UTF-8 for a replacement character, where the default would
  // throw.
  return Json{{"id", id}, {"text", text}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

RecentTexts::RecentTexts(std::filesystem::path file, std::size_t max, std::uint64_t max_bytes)
    : file_(std::move(file)), max_(max), max_bytes_(max_bytes) {
  const core::sync::Lock lock(mutex_);
  // Twice the bound, and a line to spare.
  const auto bytes = core::files::read_whole_file(file_, static_cast<std::size_t>(2 * max_bytes_) + (1u << 20));
  if (!bytes.ok()) {
    if (bytes.code() != Code::NotFound) {
      core::logging::warning(bytes.status().message() + "; replies that quote earlier messages come without their text");
    }
    return;
  }
  std::istringstream lines(*bytes);
  for (std::string line; std::getline(lines, line);) {
    // Lines skipped below are counted too, because they take up room in the file until the next
    // rewrite.
    ++lines_in_file_;
    const auto json = core::text::try_read_json(line);
    if (!json || !json->is_object()) continue;  // a line a crash cut short
    const auto id = json->find("id");
    const auto text = json->find("text");
    if (id == json->end() || !id->is_string() || text == json->end() || !text->is_string()) continue;
    const std::string kept = bounded_text(text->get<std::string>(), MAX_QUOTED_CHARACTERS);
    if (is_usable_message_id(id->get<std::string>()) && !kept.empty()) {
      // The line is built anew from the bounded text, so bytes_ counts what a rewrite would put in
      // the file.
      remember(id->get<std::string>(), {kept, line_of(id->get<std::string>(), kept)});
    }
  }
  bytes_in_file_ = bytes->size();
}

void RecentTexts::remember(const std::string& id, Kept kept) {
  // A known id is taken out first, so it comes back as the newest and its bytes are not counted
  // twice. With a `max` of 3, keeping a, b, c, then a again gives b, c, a; adding d then drops b.
  if (const auto known = texts_.find(id); known != texts_.end()) {
    bytes_ -= known->second.line.size();
    texts_.erase(known);
    order_.erase(std::find(order_.begin(), order_.end(), id));
  }
  bytes_ += kept.line.size();
  texts_.emplace(id, std::move(kept));
  order_.push_back(id);
  while (order_.size() > max_ || bytes_ > max_bytes_) {
    const auto oldest = texts_.find(order_.front());
    bytes_ -= oldest->second.line.size();
    texts_.erase(oldest);
    order_.pop_front();
  }
}

Status RecentTexts::write(const std::string& line) {
  // By default lines are appended until the file holds 2000; the next text causes a rewrite with
  // at most 1000.
  if (lines_in_file_ < 2 * max_ && bytes_in_file_ + line.size() <= 2 * max_bytes_) {
    if (Status appended = append_line(log_, file_, line, false); !appended.ok()) return appended;
    ++lines_in_file_;
    bytes_in_file_ += line.size();
    return {};
  }
  std::string kept;
  // The new line needs no separate write here: keep() has already put it in texts_ and order_.
  for (const auto& id : order_) kept += texts_.at(id).line;
  // The descriptor belongs to the file about to be replaced, so it must not be used for later
  // appends.
  log_.reset();
  if (Status written = write_atomically(file_, kept); !written.ok()) return written;
  lines_in_file_ = order_.size();
  bytes_in_file_ = kept.size();
  return {};
}

void RecentTexts::keep(const std::string& id, std::string_view text) {
  std::string kept = bounded_text(text, MAX_QUOTED_CHARACTERS);
  if (!is_usable_message_id(id) || kept.empty()) return;
  const core::sync::Lock lock(mutex_);
  std::string line = line_of(id, kept);
  remember(id, {std::move(kept), line});
  const Status written = write(line);
  // Only the change from working to failing is logged; a write that succeeds clears the flag, so a
  // later failure is logged again.
  if (!written.ok() && !failing_) {
    core::logging::warning(written.message() + "; the texts of the latest messages are kept until the bridge stops");
  }
  failing_ = !written.ok();
}

std::optional<std::string> RecentTexts::text_of(const std::string& id) const {
  const core::sync::Lock lock(mutex_);
  const auto found = texts_.find(id);
  if (found == texts_.end()) return std::nullopt;
  return found->second.text;
}

}  // namespace kelvo::bridge::cloud
