// Directories as the user handles them: a folder renamed or removed with
// one call, a big file moved, an empty directory made, many files copied in
// over a few seconds, a folder renamed while files are on their way into
// it. What one device does to a folder reaches the other as that: a rename
// as a rename (nothing downloaded again), a removal as a removal (no empty
// skeleton left behind, none brought back by a restart), an import in a few
// batches. Request counts come from the server's own record of requests.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "e2e/fixture.h"

namespace quorvel::e2e {
namespace {

// Text of about size bytes, different for every path.
std::string textOf(const std::string& path, size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) text += fmt::format("{} line {}\n", path, line);
  text.resize(size);
  return text;
}

// The paths of a set, or of a tree's files, at or below path.
std::vector<std::string> below(const std::set<std::string>& paths, const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (p == path || p.starts_with(path + "/")) out.push_back(p);
  }
  return out;
}
std::vector<std::string> below(const Tree& files, const std::string& path) {
  std::set<std::string> paths;
  for (const auto& [p, hash] : files) paths.insert(p);
  return below(paths, path);
}

// The path of a recorded request without the hash or ID in it, for counts.
std::string routeOf(const devserver::RecordedRequest& r) {
  std::string path = r.path;
  for (const std::string_view prefix :
       {"/api/sync/download/", "/api/sync/merkle/", "/api/folders/"}) {
    if (path.starts_with(prefix)) {
      const size_t end = path.find('/', prefix.size());
      path = std::string(prefix) + "*" + (end == std::string::npos ? "" : path.substr(end));
    }
  }
  return r.method + " " + path;
}

class Folders : public E2ETest {
 protected:
  // Both daemons started, each after the other's first cycle, and settled.
  void startBoth() {
    E2E_ASSERT_OK(cluster->startAll());
    ASSERT_NO_FATAL_FAILURE(converge());
  }

  // Both daemons stopped, then started again in the order given.
  void restartBoth(Client& first, Client& second) {
    E2E_ASSERT_OK(A().stop());
    E2E_ASSERT_OK(B().stop());
    E2E_ASSERT_OK(first.start());
    E2E_ASSERT_OK(second.start());
  }

  // Waits for quiescence, runs the shared checker; the settled observation.
  Observation settled() {
    auto o = verifyConverged(*cluster, rec);
    EXPECT_TRUE(o) << o.error().message();
    return o ? *o : Observation{};
  }

  // The download requests c made since the record started, one by one and
  // batched, counted by route.
  std::map<std::string, int> downloadsBy(const Client& c) {
    std::map<std::string, int> out;
    for (const auto& r : cluster->requestsFrom(c)) {
      if (r.path.starts_with("/api/sync/download/") || r.path == "/api/sync/batch/download") {
        ++out[routeOf(r)];
      }
    }
    return out;
  }

  // An empty directory made on A: A makes its server folder at once. The
  // server tells no device of a folder (its notifications are of files), so
  // B makes the directory when it next compares with the server: here, at
  // its next start.
  void makeEmptyDirectoryReachB(const std::string& dir) {
    E2E_ASSERT_OK(rec.mkdir(A(), dir));
    E2E_ASSERT_OK(cluster->waitUntil(
        [&] { return A().logCount(fmt::format("Created folder: {} (", dir)) > 0; },
        "A made the server folder of " + dir));
    E2E_ASSERT_OK(B().stop());
    E2E_ASSERT_OK(B().start());
    EXPECT_TRUE(B().scan().dirs.contains(dir));
  }

  // No error and no deletion held back in c's `quorvel status`.
  void expectStatusClean(const Client& c) {
    auto out = c.command({"status", "--json"});
    ASSERT_TRUE(out) << out.error().message();
    const auto status = nlohmann::json::parse(*out, nullptr, false);
    ASSERT_TRUE(status.is_object()) << *out;
    EXPECT_TRUE(status.value("state", "") != "error" && status["last_error"].is_null() &&
                status["held_deletions"] == 0)
        << *out;
  }
};

// 600 files, a handful of them a few hundred KiB, renamed with one
// rename(2) of their folder and back: more than the mass-deletion guard
// would let go as deletions, and all of it already on B.
TEST_F(Folders, FolderRenameArrivesAsRenamesBothWays) {
  const std::vector<std::pair<std::string, int>> dirs = {
      {"/src", 250}, {"/src/lib", 150}, {"/docs", 120}, {"/notes", 74}};
  for (const auto& [dir, count] : dirs) {
    for (int i = 0; i < count; ++i) {
      const std::string path = fmt::format("/Projects{}/file-{:03}.txt", dir, i);
      E2E_ASSERT_OK(rec.write(A(), path, textOf(path, 1024 + static_cast<size_t>(i * 397) % 5120)));
    }
  }
  for (int i = 0; i < 6; ++i) {
    const std::string path = fmt::format("/Projects/assets/image-{}.raw", i);
    E2E_ASSERT_OK(rec.write(A(), path, textOf(path, (100 + 40 * static_cast<size_t>(i)) << 10)));
  }
  ASSERT_NO_FATAL_FAILURE(startBoth());

  for (const auto& [from, to] :
       {std::pair{"/Projects", "/Projects-2024"}, std::pair{"/Projects-2024", "/Projects"}}) {
    SCOPED_TRACE(fmt::format("rename {} -> {}", from, to));
    cluster->faults().recordRequests(true);
    E2E_ASSERT_OK(rec.rename(A(), from, to));
    const Observation o = settled();
    EXPECT_EQ(downloadsBy(B()), (std::map<std::string, int>{}));
    EXPECT_EQ(A().logCount("mass deletion held back"), 0u) << A().logTail();
    ASSERT_NO_FATAL_FAILURE(expectStatusClean(A()));
    if (o.clients.empty()) return;  // not settled: shown above
    EXPECT_EQ(below(o.server, from), std::vector<std::string>{});
    EXPECT_EQ(below(o.server, to).size(), 600u);
    for (const ClientView& v : o.clients) {
      EXPECT_EQ(below(v.local.dirs, from), std::vector<std::string>{}) << v.name;
    }
  }
}

// The move of a 20 MiB file into another folder is a move on B too.
TEST_F(Folders, MovedBigFileCostsNoDownload) {
  E2E_ASSERT_OK(rec.writePattern(A(), "/media/film.bin", int64_t{20} << 20, "a film to move\n"));
  E2E_ASSERT_OK(rec.write(A(), "/archive/index.txt", "the archive\n"));
  ASSERT_NO_FATAL_FAILURE(startBoth());

  cluster->faults().recordRequests(true);
  E2E_ASSERT_OK(rec.rename(A(), "/media/film.bin", "/archive/film.bin"));
  const Observation o = settled();
  EXPECT_EQ(downloadsBy(B()), (std::map<std::string, int>{}));
  ASSERT_EQ(o.clients.size(), 2u);
  EXPECT_TRUE(o.clients[1].local.files.contains("/archive/film.bin"));
  EXPECT_FALSE(o.clients[1].local.files.contains("/media/film.bin"));
}

// A nested tree with an empty folder, removed on A below the guard's
// threshold: gone everywhere, folders included, and it stays gone when
// both daemons start again in either order.
TEST_F(Folders, DeletedFolderStaysDeletedAcrossRestarts) {
  for (const std::string dir : {"/proj", "/proj/a", "/proj/a/b", "/proj/a/b/c"}) {
    for (int i = 0; i < 3; ++i) {
      const std::string path = fmt::format("{}/f{}.txt", dir, i);
      E2E_ASSERT_OK(rec.write(A(), path, textOf(path, 100)));
    }
  }
  ASSERT_NO_FATAL_FAILURE(startBoth());
  ASSERT_NO_FATAL_FAILURE(makeEmptyDirectoryReachB("/proj/empty"));

  E2E_ASSERT_OK(rec.remove(A(), "/proj"));
  const auto expectGone = [&](const std::string& when) {
    const Observation o = settled();
    ASSERT_EQ(o.clients.size(), 2u) << when;
    EXPECT_EQ(below(o.server, "/proj"), std::vector<std::string>{}) << when;
    for (const ClientView& v : o.clients) {
      EXPECT_EQ(below(v.local.dirs, "/proj"), std::vector<std::string>{}) << v.name << " " << when;
    }
  };
  ASSERT_NO_FATAL_FAILURE(expectGone("after the removal"));
  ASSERT_NO_FATAL_FAILURE(restartBoth(A(), B()));
  ASSERT_NO_FATAL_FAILURE(expectGone("after starting A, then B"));
  ASSERT_NO_FATAL_FAILURE(restartBoth(B(), A()));
  expectGone("after starting B, then A");
}

// A directory with nothing in it is something the user made: it reaches B
// and outlives a restart of both daemons.
TEST_F(Folders, EmptyDirectoryReachesTheOtherDeviceAndStays) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  ASSERT_NO_FATAL_FAILURE(makeEmptyDirectoryReachB("/empty-new"));
  ASSERT_NO_FATAL_FAILURE(restartBoth(A(), B()));
  const Observation o = settled();
  ASSERT_EQ(o.clients.size(), 2u);
  for (const ClientView& v : o.clients) EXPECT_TRUE(v.local.dirs.contains("/empty-new")) << v.name;
}

// 3,000 files of 1-4 KiB copied into 30 folders, 100 at a time with short
// pauses, as a file manager's copy does while A runs. The bound on A's
// requests from the first write to convergence: one for every ten files
// covers listings, content checks and uploads in batches of many files,
// however the engine cuts the import into cycles, and two per folder cover
// making it on the server and one look at it (362 here). An upload per
// file, two requests each, is far beyond it.
TEST_F(Folders, GradualImportIsBatched) {
  constexpr int kFolders = 30;
  constexpr int kPerFolder = 100;
  ASSERT_NO_FATAL_FAILURE(startBoth());

  cluster->faults().recordRequests(true);
  for (int d = 0; d < kFolders; ++d) {
    for (int i = 0; i < kPerFolder; ++i) {
      const std::string path = fmt::format("/import/set-{:02}/photo-{:03}.txt", d, i);
      E2E_ASSERT_OK(rec.write(A(), path, textOf(path, 1024 + static_cast<size_t>(i * 31) % 3072)));
    }
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_NO_FATAL_FAILURE(converge());

  const auto requests = cluster->requestsFrom(A());
  const size_t files = kFolders * kPerFolder;
  const size_t folders = kFolders + 1;  // /import and its sets
  const size_t bound = files / 10 + 2 * folders;
  std::map<std::string, int> byRoute;
  for (const auto& r : requests) ++byRoute[routeOf(r)];
  EXPECT_LE(requests.size(), bound) << fmt::format(
      "{} requests from A for {} files in {} folders ({:.2f} per file): {}", requests.size(), files,
      folders, static_cast<double>(requests.size()) / files, byRoute);
}

// B's user renames /g2 while A's 200 new files in it are on their way to B:
// the server holds back the downloads that carry them (a batch long, one by
// one a little), and B's user renames as soon as the first download request
// has reached the server. Whatever ends where, every version stays, at the
// path its writer gave it or where the rename took it (the checker's rule,
// recorder.h).
TEST_F(Folders, RenameWhileDownloadIntoItIsUnderwayLosesNothing) {
  E2E_ASSERT_OK(rec.write(A(), "/g2/first.txt", "there before\n"));
  ASSERT_NO_FATAL_FAILURE(startBoth());

  cluster->faults().recordRequests(true);
  cluster->faults().delay("/api/sync/batch/download", 3s);
  cluster->faults().delay("/api/sync/download/", 200ms);
  for (int i = 0; i < 200; ++i) {
    const std::string path = fmt::format("/g2/f{:03}.txt", i);
    E2E_ASSERT_OK(rec.write(A(), path, textOf(path, 200)));
  }
  E2E_ASSERT_OK(cluster->waitUntil([&] { return !downloadsBy(B()).empty(); },
                                   "B's download into /g2 under way"));
  E2E_ASSERT_OK(rec.rename(B(), "/g2", "/g9"));
  cluster->faults().clear();
  converge();
}

}  // namespace
}  // namespace quorvel::e2e
