#pragma once
// The stop signals of a long-running command (kelvo serve, kelvo bridge run
// in the Cloud API mode): SIGINT and SIGTERM blocked in every thread, so
// that one thread waits for them with sigwait. Call before any thread starts.
#include <signal.h>

namespace kelvo::service {

sigset_t block_stop_signals();

}  // namespace kelvo::service
