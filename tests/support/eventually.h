#pragma once
// Waits for something another thread does: polls `done` until it holds or
// `limit` has passed. Returns whether it held.
#include <chrono>
#include <functional>

namespace kelvo::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kelvo::testing
