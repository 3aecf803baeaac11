// The fixture of the end-to-end scenarios: a cluster of two clients (A, B)
// on one reference server, not yet started, a recorder for the workload and
// converge(), which runs the shared checker. Header-only, test use only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "e2e/checker.h"
#include "e2e/cluster.h"
#include "e2e/recorder.h"

// Asserts that a Result holds no error, showing the error's message.
#define E2E_ASSERT_OK(expr)                                                     \
  do {                                                                          \
    auto e2e_result_ = (expr);                                                  \
    ASSERT_TRUE(e2e_result_) << #expr << ": " << e2e_result_.error().message(); \
  } while (0)

namespace quorvel::e2e {

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override { makeCluster({}); }

  void makeCluster(const ClusterOptions& options) {
    auto created = Cluster::Create(options);
    ASSERT_TRUE(created) << created.error().message();
    cluster = std::move(*created);
  }

  Client& A() { return cluster->client(0); }
  Client& B() { return cluster->client(1); }

  // Waits for quiescence and runs the shared checker.
  void converge() {
    auto r = verifyConverged(*cluster, rec);
    ASSERT_TRUE(r) << r.error().message();
  }

  Recorder rec;
  std::unique_ptr<Cluster> cluster;
};

}  // namespace quorvel::e2e
