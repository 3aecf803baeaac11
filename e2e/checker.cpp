/*
 * Decides whether a run kept the users' data, by holding each client's directory against the
 * recorder's account of what was written. verifyConverged() first needs a settled observation, and
 * contentProblems() then judges that same observation, so a file still in transit is not taken for
 * a lost one. If the cluster does not settle, the contents are not judged, but the journal and the
 * log tails still go into the error.
 */
#include "e2e/checker.h"

#include <algorithm>

#include <fmt/format.h>

#include "e2e/chaos.h"

namespace quorvel::e2e {

namespace {

// The paths a file's content may legitimately come from: the file's own
// path and, for a conflict copy (of a copy ...), each origin.
std::vector<std::string> origins(const std::string& path) {
  // The path itself comes first, then each step back: for a copy C2 of a copy C1 of /a.txt the
  // result is C2, C1, /a.txt. A path that is no conflict copy gives just itself.
  std::vector<std::string> out{path};
  for (auto o = conflictOrigin(path); o; o = conflictOrigin(*o)) out.push_back(*o);
  return out;
}

}  // namespace

std::vector<std::string> contentProblems(const Observation& o, const Recorder& recorder) {
  std::vector<std::string> problems;
  const auto name = [&](const std::string& h) { return recorder.nameOf(h); };
  const std::set<Version> owed = recorder.owed();
  for (const ClientView& v : o.clients) {
    if (!v.shouldRun) continue;
    const Tree& files = v.local.files;
    for (const auto& [path, hash] : owed) {
      const std::vector<std::string> places = recorder.places({path, hash});
      const auto isPlace = [&](const std::string& p) {
        return std::find(places.begin(), places.end(), p) != places.end();
      };
      const bool found = std::any_of(places.begin(), places.end(), [&](const std::string& p) {
        auto at = files.find(p);
        return at != files.end() && at->second == hash;
      });
      if (found) continue;
      // No place holds the hash, so a conflict copy may still have it: a file with this hash
      // counts if one of its origins is a place. The same hash at an unrelated path does not
      // count.
      bool copied = false;
      for (const auto& [other, otherHash] : files) {
        if (otherHash != hash) continue;
        for (const auto& origin : origins(other)) copied = copied || isPlace(origin);
      }
      if (!copied) {
        problems.push_back(
            fmt::format("{}: lost {} written at {} (neither there nor in a "
                        "conflict copy)",
                        v.name, name(hash), path));
      }
    }
    for (const auto& [path, hash] : files) {
      if (owed.contains({path, hash})) continue;
      // Asked about the exact path, not its origins: a conflict copy may hold a version that was
      // since replaced at the origin, and is left to the mayBeAt() test below.
      if (recorder.superseded({path, hash})) {
        problems.push_back(fmt::format("{}: {} holds {}, which a user had replaced or deleted",
                                       v.name, path, name(hash)));
        continue;
      }
      bool known = false;
      for (const auto& origin : origins(path)) known = known || recorder.mayBeAt({origin, hash});
      if (!known) {
        problems.push_back(
            fmt::format("{}: {} holds {}, which nobody wrote there", v.name, path, name(hash)));
      }
    }
  }
  return problems;
}

Result<Observation> verifyConverged(Cluster& cluster, const Recorder& recorder) {
  const auto name = [&](const std::string& h) { return recorder.nameOf(h); };
  auto settled = cluster.settle(name);
  std::vector<std::string> problems;
  std::string headline;
  if (!settled) {
    headline = settled.error().message();
  } else {
    problems = cluster.convergenceProblems(*settled, name);
    for (auto& p : contentProblems(*settled, recorder)) problems.push_back(std::move(p));
    if (problems.empty()) return settled;
    headline = "settled, but:";
  }
  std::string message = headline;
  for (const auto& p : problems) message += "\n  " + p;
  message += "\nworkload:";
  for (const auto& line : recorder.journal()) message += "\n  " + line;
  for (size_t i = 0; i < cluster.size(); ++i) {
    message +=
        fmt::format("\n--- log of {} (last lines) ---\n{}", cluster[i].name(),
                    cluster[i].logTail(static_cast<size_t>(envInt("QUORVEL_E2E_LOG_LINES", 30))));
  }
  return fail(Error(message));
}

}  // namespace quorvel::e2e
