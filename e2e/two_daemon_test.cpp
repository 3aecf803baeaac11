// Two daemons and the notification channel: changes made while a daemon's
// channel is down, or before it is up, still reach it. (Create, edit,
// delete, nested directories and both sides editing one file are rows of
// the change matrix and of the scenarios.)
#include <algorithm>
#include <string>

#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

using TwoDaemons = E2ETest;

TEST_F(TwoDaemons, ChangesWhileTheChannelIsDroppedArriveAfterReconnect) {
  E2E_ASSERT_OK(rec.write(A(), "/edited.txt", "base\n"));
  E2E_ASSERT_OK(rec.write(A(), "/deleted.txt", "to be deleted\n"));
  E2E_ASSERT_OK(cluster->startAll());
  const size_t reconnectsBefore = B().logCount("WebSocket reconnected");

  cluster->faults().refuseWebSockets(true);
  cluster->faults().closeAllWebSockets();
  E2E_ASSERT_OK(cluster->waitUntil([&] { return B().logCount("Reconnect failed") > 0; },
                                   "B tries to reconnect and is refused"));
  E2E_ASSERT_OK(rec.write(A(), "/edited.txt", "edited while B had no channel\n"));
  E2E_ASSERT_OK(rec.write(A(), "/new/created.txt", "created while B had no channel\n"));
  E2E_ASSERT_OK(rec.remove(A(), "/deleted.txt"));
  // Only the REST side works: A's changes reach the server, B hears nothing.
  E2E_ASSERT_OK(cluster->waitUntil(
      [&] {
        const Observation o = cluster->observe();
        return o.serverError.empty() && o.server == o.clients[0].local.files;
      },
      "A's changes on the server"));
  cluster->faults().refuseWebSockets(false);
  converge();
  EXPECT_GT(B().logCount("WebSocket reconnected"), reconnectsBefore) << B().logTail();
}

// A change stored on the server after a starting daemon has listed the
// server but before its channel is up must not be missed: the channel opens
// before the listing. B's handshake is held back for a while; A's changes
// land in that time, right after B's start has returned.
TEST_F(TwoDaemons, ChangeBetweenFirstListingAndChannelArrives) {
  E2E_ASSERT_OK(rec.write(A(), "/doc.txt", "base\n"));
  E2E_ASSERT_OK(A().start());
  cluster->faults().delay("/api/sync/ws", 3s);
  E2E_ASSERT_OK(B().start(false));
  E2E_ASSERT_OK(rec.write(A(), "/doc.txt", "edited while B started\n"));
  E2E_ASSERT_OK(rec.write(A(), "/added.txt", "added while B started\n"));
  cluster->faults().clear();
  converge();
}

}  // namespace
}  // namespace quorvel::e2e
