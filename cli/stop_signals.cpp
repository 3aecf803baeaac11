/*
 * Turns SIGINT and SIGTERM into a flag that one detached thread sets and the main thread waits on.
 * start blocks both signals before it creates that thread, as sigwait needs them blocked. The two
 * sides then meet in Shared, whose mutex guards the flags and the callback.
 */
#include "cli/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

namespace quorvel::cli {

Result<> StopSignals::start() {
  sigset_t set = stopSet();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return fail(Error::fromErrno("block stop signals", rc));
  }
  pthread_t thread;
  // The helper outlives this object: the process ends while it waits.
  auto* shared = new std::shared_ptr<Shared>(shared_);
  if (int rc = ::pthread_create(&thread, nullptr, &StopSignals::helperMain, shared); rc != 0) {
    delete shared;
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return fail(Error::fromErrno("watch stop signals", rc));
  }
  ::pthread_detach(thread);
  return {};
}

void StopSignals::interruptWith(std::function<void()> interrupt) {
  std::lock_guard lock(shared_->mu);
  shared_->interrupt = std::move(interrupt);
}

void StopSignals::subscribeAndWait() {
  std::unique_lock lock(shared_->mu);
  shared_->subscribed = true;
  shared_->cv.wait(lock, [&] { return shared_->received; });
}

sigset_t StopSignals::stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void* StopSignals::helperMain(void* arg) {
  // Takes its own reference before freeing the heap cell that start allocated, so Shared outlives
  // the StopSignals object.
  const std::shared_ptr<Shared> shared = *static_cast<std::shared_ptr<Shared>*>(arg);
  delete static_cast<std::shared_ptr<Shared>*>(arg);
  const sigset_t set = stopSet();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    std::unique_lock lock(shared->mu);
    if (!shared->subscribed && !shared->received) {
      if (!shared->interrupt) dieBy(sig);
      // Runs with mu held, so a callback that calls interruptWith or subscribeAndWait on this
      // object would deadlock.
      shared->interrupt();
    }
    shared->received = true;
    shared->cv.notify_all();
  }
  return nullptr;
}

void StopSignals::dieBy(int sig) {
  ::signal(sig, SIG_DFL);
  // A blocked signal would only stay pending after raise, so it is unblocked first. Should raise
  // return, SIGTERM (15) exits with 143.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace quorvel::cli
