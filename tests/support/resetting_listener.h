#pragma once
// A peer that takes each connection, reads what the client sends first and
// then resets it (RST, no answer): a bridge whose connections are reset
// under it. Stops and joins its thread when destroyed.
#include <atomic>
#include <cstddef>
#include <thread>

#include "kelvo/core/files/file_guard.h"

namespace kelvo::testing {

class ResettingListener {
 public:
  explicit ResettingListener(int port);  // on 127.0.0.1; throws when it cannot bind
  ~ResettingListener();
  ResettingListener(const ResettingListener&) = delete;
  ResettingListener& operator=(const ResettingListener&) = delete;

  // Connections reset so far.
  std::size_t resets() const { return resets_.load(); }

 private:
  void serve();

  core::files::UniqueFd listener_;
  std::atomic<std::size_t> resets_{0};
  std::thread thread_;
};

}  // namespace kelvo::testing
