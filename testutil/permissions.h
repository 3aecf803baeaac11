// Making permission bits apply in tests that may run as root.
//
// Root reads and lists anything whatever the mode bits, so a test that
// needs an unreadable file or directory runs the code under test on a thread
// without the capabilities that allow it (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH). Capabilities belong to a thread, so the rest of the
// test process (an in-process server, for one) keeps them.
//
// Only tests include this header.
#pragma once

#include <functional>

namespace quorvel::testutil {

// Runs fn on a new thread without the read-override capabilities and waits
// for it. Threads that fn starts inherit the reduced set.
void runWithoutReadOverride(const std::function<void()>& fn);

template <class F>
auto withoutReadOverride(F fn) {
  decltype(fn()) result{};
  runWithoutReadOverride([&] { result = fn(); });
  return result;
}

// Whether mode bits deny a read under withoutReadOverride here; tests that
// need them skip themselves otherwise (a file system that ignores modes, a
// container that forbids changing capabilities).
bool permissionsApply();

}  // namespace quorvel::testutil
