// SIGINT and SIGTERM in the daemon.
//
// Both signals are blocked before the daemon creates any thread, so every
// thread it starts later (the engine's watcher, channel and transfer threads)
// inherits the block: the kernel can never pick one of those threads to run
// the default action at an awkward moment, and no system call of theirs is
// interrupted. One helper thread takes the signals with sigwait instead.
//
// While the engine starts (its first sync cycle may take long on a big tree),
// a signal asks it to stop: the cycle starts no further transfer, records
// and saves what it already did, and the daemon shuts down as after a later
// signal. Killing the process there instead would throw away the record of
// every transfer of that cycle, and a file the user then deleted while the
// daemon was down would come back from the server at the next start. Before
// there is an engine, the helper does what the default action would have
// done: it ends the process at once, killed by that very signal. Once the
// main thread subscribes, the first signal wakes it and it shuts down; every
// later signal is taken and dropped, so a second Ctrl+C cannot cut the
// shutdown short.
//
// One object per process, used from the main thread; the helper thread it
// starts lives until the process ends.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace quorvel::cli {

class StopSignals {
 public:
  // Blocks both signals in the calling thread and starts the helper thread.
  // Call before any other thread exists.
  Result<> start();

  // From now until subscribeAndWait, a signal calls interrupt (once) instead
  // of ending the process; nullptr goes back to ending it. interrupt runs on
  // the helper thread and must not block.
  void interruptWith(std::function<void()> interrupt);

  // From here on the signals no longer end the process. Returns once the
  // first one has arrived (at once if one already did, also one taken by the
  // interrupt).
  void subscribeAndWait();

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;  // signals `received`
    // Guarded by mu:
    bool subscribed = false;
    bool received = false;
    std::function<void()> interrupt;  // see interruptWith
  };

  static sigset_t stopSet();
  static void* helperMain(void* arg);
  // Ends the process as the default action of sig does.
  [[noreturn]] static void dieBy(int sig);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quorvel::cli
