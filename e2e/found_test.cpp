// Faults that the randomized runs (random_test.cpp) found, each reduced to
// the few steps that show it, so that it stays fixed once it is fixed.
#include <thread>

#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

using Found = E2ETest;

// Found with seed 3 of the randomized runs: a daemon started while the
// server is unreachable ended at once, before its first cycle and without a
// line in its log, so a laptop that boots offline never synced. It must
// keep running and catch up once the server is back.
TEST_F(Found, DaemonStartedWhileServerIsDownSyncsWhenItIsBack) {
  E2E_ASSERT_OK(rec.write(A(), "/before.txt", "before\n"));
  E2E_ASSERT_OK(cluster->startAll());
  ASSERT_NO_FATAL_FAILURE(converge());

  E2E_ASSERT_OK(B().stop());
  cluster->stopServer();
  E2E_ASSERT_OK(rec.write(B(), "/offline.txt", "written while everything was down\n"));
  E2E_ASSERT_OK(B().start(false));
  std::this_thread::sleep_for(1s);
  E2E_ASSERT_OK(cluster->startServer());
  converge();
}

}  // namespace
}  // namespace quorvel::e2e
