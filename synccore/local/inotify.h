// Thin layer over the kernel's inotify interface, used by FileWatcher.
//
// Inotify owns one inotify instance and one eventfd. The eventfd lets another
// thread wake a thread blocked in wait() at once (to stop it, or to hand it
// work), so the waiting thread needs no time-out and uses no CPU while idle.
// parseInotifyEvents() turns the bytes read from an inotify descriptor into
// events; it is separate so that tests can feed it records the kernel rarely
// produces (a queue overflow).
//
// Thread-safety: wake() may be called from any thread at any time while the
// object lives, also while reopen() runs; every other member is for one
// thread at a time. The object
// owns both descriptors and closes them when destroyed; whoever destroys it
// must make sure no thread is still inside wait() or readEvents().
// Failures are returned as Error values that keep errno testable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel {

// One event as the kernel reports it.
struct InotifyEvent {
  int wd = -1;        // watch descriptor; -1 for a queue overflow
  uint32_t mask = 0;  // IN_* bits
  uint32_t cookie = 0;
  std::string name;  // entry name inside the watched directory; empty for the directory itself
};

// Splits a buffer of raw inotify records into events. A truncated record at
// the end (which the kernel never produces) is dropped.
std::vector<InotifyEvent> parseInotifyEvents(std::string_view bytes);

class Inotify {
 public:
  // Opens a non-blocking inotify instance and the wake-up eventfd.
  static Result<Inotify> open();

  // Replaces the inotify instance by a fresh one, which has no watches (the
  // old watch descriptors mean nothing any more). The wake-up eventfd stays.
  // On failure (out of descriptors or memory) the old instance stays.
  Result<> reopen();

  Inotify(Inotify&& other) noexcept;
  Inotify& operator=(Inotify&& other) noexcept;
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;
  ~Inotify();

  // Adds (or, for a directory already watched, refreshes) a non-recursive
  // watch on one directory; a symbolic link at dir is followed only with
  // followLink. Returns the watch descriptor, which is the same for the
  // same directory however it is named. A full per-user watch limit gives
  // an error that says so and keeps ENOSPC testable.
  Result<int> addWatch(const std::string& dir, bool followLink = false);

  // What wait() found ready; both may be true.
  struct Ready {
    bool events = false;
    bool woken = false;
  };
  // Blocks until events can be read or wake() was called. Interrupted waits
  // are resumed; other failures are returned.
  Result<Ready> wait();

  // Reads what is queued without blocking (nothing when the queue is empty).
  Result<std::vector<InotifyEvent>> readEvents();

  // Blocks until wake() was called (true) or timeout passed (false),
  // without looking at the inotify instance, for when that is unusable. The
  // wake-up is not consumed. Should polling fail, sleeps for timeout.
  bool waitForWake(std::chrono::milliseconds timeout);

  // Makes a current or the next wait() or waitForWake() return woken.
  void wake();
  // Consumes the wake-ups delivered so far.
  void clearWake();

 private:
  Inotify(int inotifyFd, int wakeFd) : fd_(inotifyFd), wakeFd_(wakeFd) {}
  void closeAll();

  int fd_ = -1;
  int wakeFd_ = -1;
};

}  // namespace quorvel
