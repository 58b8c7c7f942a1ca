/*
 * Remembers message ids in a set for lookup and a queue for age, mirrored in a file with one id a
 * line. Loading and add() both go through remember(), which drops the oldest id past the bound.
 * add() normally appends to the file and calls compact() once it has grown to twice the bound.
 */
#include "kelvo/bridge/cloud/seen_messages.h"

#include <sstream>

#include "kelvo/bridge/cloud/state_files.h"
#include "kelvo/core/files/io.h"
#include "kelvo/core/logging/log.h"

namespace kelvo::bridge::cloud {
namespace {

// Ids of at most 256 bytes and a line break.
constexpr std::size_t MAX_LINE_BYTES = 257;

}  // namespace

SeenMessages::SeenMessages(std::filesystem::path file, std::size_t max) : file_(std::move(file)), max_(max) {
  const core::sync::Lock lock(mutex_);
  // Twice the list, with room to spare.
  const auto bytes = core::files::read_whole_file(file_, 2 * max_ * MAX_LINE_BYTES + (64u << 10));
  if (bytes.ok()) {
    std::istringstream lines(*bytes);
    for (std::string id; std::getline(lines, id);) {
      if (!id.empty()) remember(id);
      // Empty and repeated lines count too, since this tracks the file's length and not the
      // list's.
      ++lines_in_file_;
    }
  } else if (bytes.code() != Code::NotFound) {
    core::logging::warning(bytes.status().message() + "; messages taken before may be taken again");
  }
}

void SeenMessages::remember(const std::string& id) {
  // A repeated id keeps its old place in the queue and is not made newer. Each call adds at most
  // one id, so dropping one is enough to keep the bound.
  if (!ids_.insert(id).second) return;
  order_.push_back(id);
  if (order_.size() > max_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

bool SeenMessages::contains(const std::string& id) const {
  const core::sync::Lock lock(mutex_);
  return ids_.contains(id);
}

Status SeenMessages::compact() {
  std::string kept;
  for (const auto& id : order_) kept += id + "\n";
  // The open descriptor belongs to the file being replaced, so it is let go before the rewrite.
  log_.reset();
  if (Status written = write_atomically(file_, kept); !written.ok()) return written;
  lines_in_file_ = order_.size();
  return {};
}

Status SeenMessages::add(const std::string& id) {
  // The file separates ids by line breaks, so an id holding one would be read back as two.
  if (id.empty() || id.find_first_of("\r\n") != std::string::npos) return Status::invalid_input("a message id holds a line break");
  const core::sync::Lock lock(mutex_);
  // Remembered before any writing, so that compact(), which writes out order_, includes the new
  // id.
  remember(id);
  if (lines_in_file_ >= 2 * max_) return compact();
  if (Status appended = append_line(log_, file_, id + "\n", true); !appended.ok()) return appended;
  ++lines_in_file_;
  return {};
}

}  // namespace kelvo::bridge::cloud
