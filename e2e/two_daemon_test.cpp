// Two daemons and the notification channel: changes made while a daemon's
// channel is down, or before it is up, still reach it; a file with two
// names edited through one reaches the other device under both. (Create,
// edit, delete, nested directories and both sides editing one file are rows
// of the change matrix and of the scenarios.)
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/crypto.h"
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

// A hard link's names share one file: a write through one changes the
// other on disk, and the kernel reports the name written through only. The
// recorder knows no links, so the final tree is checked here by hand.
TEST_F(TwoDaemons, AnEditThroughOneHardLinkReachesTheOtherDeviceUnderBothNames) {
  E2E_ASSERT_OK(cluster->startAll());
  const auto writeInPlace = [&](const std::string& path, const std::string& content) {
    std::ofstream(A().local(path), std::ios::binary | std::ios::trunc) << content;
  };
  std::filesystem::create_directories(A().local("/docs"));
  writeInPlace("/a.txt", "first\n");
  ASSERT_EQ(::link(A().local("/a.txt").c_str(), A().local("/docs/b.txt").c_str()), 0);
  auto first = cluster->settle();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->server.at("/docs/b.txt"), sha256Hex("first\n"));

  writeInPlace("/a.txt", "written through a\n");
  auto settled = cluster->settle();
  ASSERT_TRUE(settled) << settled.error().message();
  const std::string edited = sha256Hex("written through a\n");
  for (const std::string path : {"/a.txt", "/docs/b.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(settled->server.at(path), edited);
    EXPECT_EQ(settled->clients[1].local.files.at(path), edited);
    EXPECT_EQ(settled->clients[1].synced.at(path), edited);
  }
}

}  // namespace
}  // namespace quorvel::e2e
