/*
 * Turns SIGINT and SIGTERM into callbacks on an ordinary thread, free of the limits on signal
 * handlers. The constructor opens two descriptors and starts read(), which polls both;
 * wait_for_first() sleeps until read() reports the first signal, and the destructor wakes and
 * joins the thread.
 */
#include "kelvo/service/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kelvo::service {

namespace {

sigset_t stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  return stop;
}

}  // namespace

void StopSignals::block() {
  const sigset_t stop = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

StopSignals::StopSignals(OnSignal first, OnSignal second) : first_(std::move(first)), second_(std::move(second)) {
  block();
  const sigset_t stop = stop_signals();
  signals_.reset(::signalfd(-1, &stop, SFD_CLOEXEC));
  closing_.reset(::eventfd(0, EFD_CLOEXEC));
  // Started last, as read() uses both descriptors at once.
  reader_ = std::thread([this] { read(); });
}

StopSignals::~StopSignals() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t woken = ::write(closing_.get(), &one, sizeof one);
  reader_.join();
}

void StopSignals::read() {
  int received = 0;
  while (true) {
    pollfd ready[2] = {{signals_.get(), POLLIN, 0}, {closing_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the signal descriptor, so closing wins when both are ready.
    if (ready[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) != sizeof info) continue;
    const char* name = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
    try {
      if (++received == 1) first_(name);
      else if (received == 2) second_(name);
    } catch (...) {
      // A callback's failure must not end the reading: the next signal still counts.
    }
    // Runs even if the callback threw, so the waiter is still released; setting the flag under the
    // mutex keeps the wake-up from being lost.
    if (received == 1) {
      const core::sync::Lock lock(mutex_);
      first_came_ = true;
      first_done_.notify_all();
    }
  }
}

void StopSignals::wait_for_first() {
  core::sync::Lock lock(mutex_);
  while (!first_came_) first_done_.wait(lock.native());
}

}  // namespace kelvo::service
