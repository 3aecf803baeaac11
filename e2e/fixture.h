// The fixture of the end-to-end scenarios: a cluster of two clients (A, B)
// on one reference server, not yet started, a recorder for the workload and
// converge(), which runs the shared checker. Header-only, test use only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fileutil.h"
#include "e2e/checker.h"
#include "e2e/cluster.h"
#include "e2e/recorder.h"
#include "e2e/tree.h"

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

  // The server's files as A's login lists them; empty when it cannot.
  Tree server() {
    auto tree = serverTree(cluster->url(), A().token());
    return tree ? *tree : Tree{};
  }
  // What c holds at path, or "<missing>".
  static std::string content(Client& c, const std::string& path) {
    auto text = readFile(c.local(path));
    return text ? *text : "<missing>";
  }
  // Waits until c holds path with text.
  Result<> arrives(Client& c, const std::string& path, const std::string& text) {
    return cluster->waitUntil([&] { return content(c, path) == text; }, c.name() + " has " + path);
  }
  // A user's write on c, recorded for the checker.
  Result<> write(Client& c, const std::string& path, const std::string& text) {
    return rec.write(c, path, text);
  }

  // Waits for quiescence and runs the shared checker.
  void converge() {
    auto r = verifyConverged(*cluster, rec);
    ASSERT_TRUE(r) << r.error().message();
  }

  Recorder rec;
  std::unique_ptr<Cluster> cluster;
};

}  // namespace quorvel::e2e
