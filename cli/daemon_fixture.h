// Test fixture for the commands that talk to a running daemon: a temporary
// HOME logged in to the reference server in this process, the quorvel
// binary run as a process, and `quorvel status --json` read back.
//
// Only tests include this header.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "devserver/server.h"
#include "synccore/engine/engine.h"
#include "testutil/process.h"
#include "testutil/tempdir.h"

namespace quorvel::cli {

using namespace std::chrono_literals;

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class DaemonFixture : public ::testing::Test {
 protected:
  static constexpr const char* kStarted = "Quorvel sync started. Press Ctrl+C to stop.\n";

  void SetUp() override {
    server_ = devserver::Server::Start({}).value();
    token_ = server_->issueToken("user@example.com").value();
  }

  void logIn() {
    home_.write(".quorvel/config.json",
                fmt::format(R"({{"server_url":"{}","token":"{}","email":"user@example.com"}})",
                            server_->url(), token_));
  }

  testutil::ProcessOptions options() const {
    return {.env = testutil::isolatedEnv(home_.path()), .cwd = home_.path()};
  }

  testutil::ProcessResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), QUORVEL_BIN);
    return testutil::runProcess(args, options());
  }

  // `quorvel start -f`, once it has printed its started line.
  std::unique_ptr<testutil::Process> startDaemon() const {
    auto daemon = std::make_unique<testutil::Process>(
        std::vector<std::string>{QUORVEL_BIN, "start", "-f"}, options());
    EXPECT_TRUE(daemon->waitForOutput(kStarted, 20s)) << daemon->err();
    return daemon;
  }

  static void stopDaemon(testutil::Process& daemon) {
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(20s), 0) << daemon.err();
  }

  // `quorvel status --json`, parsed.
  Json statusJson() const {
    const testutil::ProcessResult r = run({"status", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto j = json::parse(r.out);
    EXPECT_TRUE(j) << r.out;
    return j ? *j : Json();
  }

  // Uploads files (sync path -> content) to the account's root folder.
  void putOnServer(const std::vector<std::pair<std::string, std::string>>& files) const {
    auto api = NewAPIClient(server_->url(), token_);
    FolderResolver resolver(api);
    ASSERT_TRUE(resolver.Load());
    std::vector<InlineUploadItem> items;
    for (const auto& [path, content] : files) {
      items.push_back(makeInlineUploadItem(path, resolver.Resolve(path).value(), content, 0, ""));
    }
    ASSERT_TRUE(api->BatchInlineUpload(items));
  }

  // A first sync that never ends: the server holds two small files
  // (kSmallBytes each) and two large ones (kLargeBytes each), and the
  // download of one of the large ones trickles for hours. Once the others are
  // in, the transfer stands at 3 of 4 files.
  static constexpr int64_t kSmallBytes = 1000;
  static constexpr int64_t kLargeBytes = 200'000;
  void serveEndlessFirstSync() const {
    putOnServer({{"/s1.txt", std::string(kSmallBytes, '1')},
                 {"/s2.txt", std::string(kSmallBytes, '2')},
                 {"/l1.bin", std::string(kLargeBytes, 'a')},
                 {"/l2.bin", std::string(kLargeBytes, 'b')}});
    server_->faults().trickleDownload(20);
  }

  // The server's files (sync paths) of the account.
  std::vector<std::string> serverFiles() const {
    auto api = NewAPIClient(server_->url(), token_);
    std::vector<std::string> paths;
    const std::vector<Folder> folders = api->ListFolders("").value();
    for (const Folder& f : folders) {
      const std::vector<FileInfo> files = SyncCycle::collectFiles(api->GetFolderTree(f.ID).value());
      for (const FileInfo& file : files) {
        paths.push_back(file.Path);
      }
    }
    return paths;
  }

  std::string socketPath() const { return home_ / ".quorvel/daemon.sock"; }

  testutil::TempDir home_;
  std::unique_ptr<devserver::Server> server_;
  std::string token_;
};

}  // namespace quorvel::cli
