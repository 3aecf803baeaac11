// Test fixture for the engine's parts: a reference server in-process, a
// fresh account, a temporary sync directory and the parts of one daemon run
// bound to them (engine_rig.h), with a fake clock so that retries never
// wait and times are fixed.
//
// Only tests include this header.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto.h"
#include "devserver/server.h"
#include "synccore/engine/engine.h"
#include "synccore/testing/engine_rig.h"
#include "testutil/tempdir.h"

namespace quorvel {

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::Server::Start({}).value();
    token_ = server_->issueToken("engine@example.com").value();
    remote_ = NewAPIClient(server_->url(), token_);
    engine_ = std::make_unique<EngineRig>(server_->url(), token_, syncDir_.path(), engineOptions());
  }

  // The whole engine, as the daemon builds it.
  std::unique_ptr<SyncEngine> newDaemon() { return newDaemon(engineOptions()); }
  std::unique_ptr<SyncEngine> newDaemon(EngineOptions options) {
    return NewSyncEngine({server_->url(), token_, syncDir_.path(), {}}, std::move(options));
  }

  // Fast settings: no real waits in retries, short reconnect delays and
  // debounce periods. Retries follow the fake clock.
  EngineOptions engineOptions() {
    using namespace std::chrono_literals;
    EngineOptions o;
    o.clock = &clock_;
    o.ws.reconnectDelays = {20ms};
    o.ws.handshakeTimeout = 5s;
    o.watcher.tick = 20ms;
    o.watcher.quietPeriod = 100ms;
    return o;
  }

  // The local file at a sync path ("/docs/a.txt").
  std::string localPath(const std::string& syncPath) const { return syncDir_ / syncPath.substr(1); }
  void writeLocal(const std::string& syncPath, const std::string& content) {
    syncDir_.write(syncPath.substr(1), content);
  }
  std::string readLocal(const std::string& syncPath) const {
    return syncDir_.read(syncPath.substr(1));
  }
  // The contents of the conflict copies of the file named stem (without
  // extension) in the directory dir ("" for the top) of the sync directory.
  std::vector<std::string> conflictCopies(const std::string& stem,
                                          const std::string& dir = "") const {
    std::vector<std::string> contents;
    for (const auto& e : std::filesystem::directory_iterator(syncDir_ / dir)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(stem + " (conflict - remote - "))
        contents.push_back(syncDir_.read((std::filesystem::path(dir) / name).string()));
    }
    return contents;
  }

  // Stores content on the server as the file at syncPath (folders created as
  // needed) through a second client, as another device would. Returns the
  // server's record.
  FileInfo putRemote(const std::string& syncPath, const std::string& content);
  // The same for many files in one request (sync path, content); the
  // records in the same order.
  std::vector<FileInfo> putRemoteMany(
      const std::vector<std::pair<std::string, std::string>>& files);

  // Every file of the account by sync path, as the server lists them now.
  std::map<std::string, FileInfo> remoteFiles();

  // Plan entries. An upload writes the local file first; a download, a
  // conflict and a remote deletion take the server's record as it is now.
  DiffEntry uploadEntry(const std::string& syncPath, const std::string& content) {
    writeLocal(syncPath, content);
    return DiffEntry{.Action = DiffUpload, .Path = syncPath, .LocalHash = sha256Hex(content)};
  }
  DiffEntry remoteEntry(DiffAction action, const std::string& syncPath) {
    // The engine learns folders made since it loaded them, as a sync cycle
    // would, so that it can name the file within its folder.
    EXPECT_TRUE(engine_->folderResolver().Load());
    return remoteEntry(action, syncPath, remoteFiles().at(syncPath));
  }
  static DiffEntry remoteEntry(DiffAction action, const std::string& syncPath, const FileInfo& f) {
    return DiffEntry{.Action = action,
                     .Path = syncPath,
                     .RemoteHash = f.Hash,
                     .RemoteFile = std::make_shared<const FileInfo>(f),
                     .Version = f.Version};
  }

  // Puts content on both sides and records it as synced, as a finished sync
  // cycle would.
  NodeState synced(const std::string& syncPath, const std::string& content) {
    FileInfo f = putRemote(syncPath, content);
    writeLocal(syncPath, content);
    NodeState node{.Hash = f.Hash, .Size = f.Size, .Version = f.Version};
    engine_->stateStore().MarkSynced(syncPath, node);
    return node;
  }

  // Whether anything of the state reached the disk (snapshot or journal).
  bool stateOnDisk() { return journalSize() > 0 || std::filesystem::exists(statePath()); }
  size_t journalSize() {
    std::error_code ec;
    const size_t n = std::filesystem::file_size(
        std::filesystem::path(statePath()).parent_path() / "sync_state.journal", ec);
    return ec ? 0 : n;
  }
  const std::string& statePath() { return engine_->stateStore().path(); }
  // What a daemon started now would know as synced at path.
  std::optional<NodeState> syncedOnDisk(const std::string& path) {
    StateStore reloaded(syncDir_.path());
    EXPECT_TRUE(reloaded.Load());
    return reloaded.GetSyncedState(path);
  }

  // Requests the server received since recording began whose path begins
  // with route.
  std::vector<devserver::RecordedRequest> requestsTo(const std::string& route) {
    std::vector<devserver::RecordedRequest> out;
    for (auto& r : server_->faults().recordedRequests()) {
      if (r.path.starts_with(route)) out.push_back(std::move(r));
    }
    return out;
  }

  testutil::TempDir syncDir_;
  FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  std::unique_ptr<devserver::Server> server_;
  std::string token_;
  std::shared_ptr<APIClient> remote_;  // the "other device"
  std::unique_ptr<EngineRig> engine_;
};

inline FileInfo EngineFixture::putRemote(const std::string& syncPath, const std::string& content) {
  const std::vector<FileInfo> stored = putRemoteMany({{syncPath, content}});
  return stored.empty() ? FileInfo{} : stored[0];
}

inline std::vector<FileInfo> EngineFixture::putRemoteMany(
    const std::vector<std::pair<std::string, std::string>>& files) {
  FolderResolver resolver(remote_);
  EXPECT_TRUE(resolver.Load());
  const std::map<std::string, FileInfo> existing = remoteFiles();
  std::vector<InlineUploadItem> items;
  for (const auto& [syncPath, content] : files) {
    const std::string folderID = resolver.Resolve(syncPath).value();
    InlineUploadItem item{resolver.StripFolderPrefix(syncPath, folderID), folderID,
                          base64Encode(content), 0};
    if (auto it = existing.find(syncPath); it != existing.end()) {
      item.BaseVersion = it->second.Version;
    }
    items.push_back(std::move(item));
  }
  auto results = remote_->BatchInlineUpload(items).value();
  EXPECT_EQ(results.size(), files.size());
  std::vector<FileInfo> out;
  for (const auto& r : results) {
    EXPECT_TRUE(r.File.has_value()) << r.Error;
    out.push_back(r.File.value_or(FileInfo{}));
  }
  return out;
}

inline std::map<std::string, FileInfo> EngineFixture::remoteFiles() {
  std::map<std::string, FileInfo> out;
  std::function<void(const FolderTree&)> walk = [&](const FolderTree& t) {
    const bool root = t.Name == kRootFolderName && !t.ParentID;
    for (const FileInfo& f : t.Files) {
      const std::string path = root || f.Path.starts_with(t.Path + "/") ? f.Path : t.Path + f.Path;
      out[path] = f;
    }
    for (const FolderTree& c : t.Children) walk(c);
  };
  const std::vector<Folder> top = remote_->ListFolders("").value();
  for (const Folder& f : top) walk(remote_->GetFolderTree(f.ID).value());
  return out;
}

}  // namespace quorvel
