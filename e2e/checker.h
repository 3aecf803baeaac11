// The one checker every end-to-end scenario ends with.
//
// verifyConverged() waits for the cluster to settle and then judges what it
// sees against what the workload wrote (Recorder):
//   - convergence: every client whose daemon should run is alive, its sync
//     directory holds exactly the server's files, its synced tree in the
//     state file holds exactly those files, and no ".quorvel-dl-*" or state
//     temporary file is left behind;
//   - no loss: every version still owed (recorder.h) is in the final tree at
//     one of its places (its path, or where a user's later rename of a
//     directory above it took it) or in a conflict copy of such a place, on
//     every client;
//   - nothing unexpected: every file is an owed version at its path, or a
//     version the workload put there (Recorder::mayBeAt), or a conflict copy
//     holding one put at its origin; a version that a user replaced or
//     deleted must not come back at its path.
// The error lists every problem, the workload's journal and the tail of
// each daemon's log. Stateless; call from the test's thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "e2e/cluster.h"
#include "e2e/recorder.h"

namespace quorvel::e2e {

// The no-loss and nothing-unexpected problems of one observation.
std::vector<std::string> contentProblems(const Observation& o, const Recorder& recorder);

// settle(), then every check above.
Result<Observation> verifyConverged(Cluster& cluster, const Recorder& recorder);

}  // namespace quorvel::e2e
