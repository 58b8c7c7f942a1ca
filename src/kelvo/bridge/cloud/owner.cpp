/*
 * Decides whether a WhatsApp id belongs to the owner and remembers which of the owner's ids
 * replies go to. The constructor restores that id from the file, wrote_as() changes it in memory
 * and on disk, and reply_id() falls back to the configured digits while there is none. Messages
 * from others only feed a counter that is logged now and then. One mutex guards the remembered id
 * and the counter.
 */
#include "kelvo/bridge/cloud/owner.h"

#include <fmt/format.h>

#include "kelvo/bridge/cloud/state_files.h"
#include "kelvo/bridge/owner_ids.h"
#include "kelvo/core/logging/log.h"
#include "kelvo/core/text/json.h"

namespace kelvo::bridge::cloud {
namespace {

namespace logging = core::logging;

constexpr std::size_t MAX_FILE_BYTES = 4096;

}  // namespace

Owner::Owner(std::string_view master_number, std::filesystem::path file, const core::time::Clock& clock)
    : digits_(master_digits(master_number)), file_(std::move(file)), clock_(clock) {
  const core::sync::Lock lock(mutex_);
  const auto document = read_json_object(file_, MAX_FILE_BYTES);
  if (document.code() == Code::NotFound) return;
  // The empty iterator only fills the other branch: the check below tests ok() first and so never
  // compares it.
  const auto id = document.ok() ? document->find("id") : Json::const_iterator();
  if (!document.ok() || id == document->end() || !id->is_string()) {
    logging::warning(file_.string() + " cannot be read; the owner's replies go to MASTER_NUMBER's digits until the owner writes");
    return;
  }
  if (is_owner(id->get_ref<const std::string&>())) last_id_ = id->get<std::string>();
}

Owner::~Owner() {
  const core::sync::Lock lock(mutex_);
  if (strangers_ > 0) say_strangers();
}

// Reads only the constant digits_ and takes no lock, so the constructor and wrote_as() can call it
// while they hold mutex_.
bool Owner::is_owner(std::string_view id) const { return is_owner_id(id, digits_); }

Status Owner::wrote_as(const std::string& id) {
  const core::sync::Lock lock(mutex_);
  // An unchanged id costs no disk write, and an id that is not the owner's changes nothing.
  if (id == last_id_ || !is_owner(id)) return {};
  last_id_ = id;
  return write_atomically(file_, Json{{"id", id}}.dump());
}

std::string Owner::reply_id() const {
  const core::sync::Lock lock(mutex_);
  return last_id_.empty() ? digits_ : last_id_;
}

void Owner::stranger_left_out(std::string_view sender) {
  const core::sync::Lock lock(mutex_);
  ++strangers_;
  last_stranger_ = logging::quoted(sender, logging::QUOTED_SENDER);
  const auto now = clock_.now();
  // The first stranger is logged at once, later ones are gathered. With messages at 0:00, 0:20,
  // 0:40 and 1:05, the first line counts 1 and the line at 1:05 counts 3.
  if (!stranger_line_at_ || now - *stranger_line_at_ >= STRANGER_LINE_EVERY) {
    say_strangers();
    stranger_line_at_ = now;
  }
}

void Owner::say_strangers() {
  logging::info(fmt::format("Left out {} message(s) from senders who are not the owner, the last from {}: only "
                            "MASTER_NUMBER's messages are forwarded",
                            strangers_, last_stranger_));
  strangers_ = 0;
}

}  // namespace kelvo::bridge::cloud
