/*
 * Assembles the server from its storage, accounts, router and network transport, and removes
 * contents that no file holds any more. start() opens the data directory first and the transport
 * last, so that a request finds everything behind it ready. Sweeps run either on a release
 * reported by the store or on a thread of their own, depending on keepUnheldContent. Stopping ends
 * the transport, then the sweeper; destruction then closes the storage and deletes a temporary
 * directory.
 */
#include "devserver/server.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fileutil.h"
#include "devserver/accounts.h"
#include "devserver/blobs.h"
#include "devserver/faults.h"
#include "devserver/hub.h"
#include "devserver/router.h"
#include "devserver/store.h"
#include "devserver/transport.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

class ServerImpl : public Server {
 public:
  explicit ServerImpl(const Options& options) : options_(options) {}
  ~ServerImpl() override {
    // Also runs after a start() that failed halfway, so members may still be null. They are reset
    // here because implicit destruction comes after this body, and the storage must be closed
    // before its directory goes.
    stop();
    transport_.reset();
    router_.reset();
    accounts_.reset();
    blobs_.reset();
    store_.reset();
    if (removeDataDir_) {
      std::error_code ec;
      std::filesystem::remove_all(dataDir_, ec);
    }
  }

  Result<> start() {
    dataDir_ = options_.dataDir;
    if (dataDir_.empty()) {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "quorvel-devserver-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) {
        return fail(Error::fromErrno("create temporary data directory", errno));
      }
      dataDir_ = tmpl;
      // Set only once mkdtemp has made the directory, so a directory named in the options is never
      // deleted.
      removeDataDir_ = true;
    } else {
      QV_TRY(makeDirs(dataDir_, 0700));
    }
    store_ = QV_TRY(Store::Open(joinPath(dataDir_, "meta.sqlite")));
    Store& store = *store_;
    // The callback keeps a reference to the store, so blobs_ must be gone before store_.
    blobs_ = QV_TRY(BlobStore::Open(dataDir_, [&store](const std::vector<std::string>& hashes) {
      return store.unrecordedContents(hashes);
    }));
    // Content files without a record: what a kill between placing a content
    // and recording it, or between removing a record and its file, leaves.
    QV_TRY(blobs_->sweep());
    QV_TRY(sweepContents(options_.keepUnheldContent));
    if (options_.keepUnheldContent.count() == 0) {
      store.onRelease([this](const std::vector<std::string>&) { sweepQuietly(); });
    } else {
      sweeper_ = std::thread([this] { sweepEveryWhile(); });
    }
    accounts_ = std::make_unique<Accounts>(*store_, options_.fixedCode);
    router_ = std::make_unique<Router>(Services{*store_, *blobs_, hub_, faults_, *accounts_},
                                       options_.testHooks, options_.logRequests);
    transport_ = QV_TRY(Transport::Start(
        TransportOptions{options_.host, options_.port, options_.tlsCertFile, options_.tlsKeyFile},
        *router_, hub_));
    return {};
  }

  std::string url() const override {
    std::string host = options_.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return fmt::format("{}://{}:{}", options_.tlsCertFile.empty() ? "http" : "https", host, port());
  }
  uint16_t port() const override { return transport_ ? transport_->port() : 0; }

  Faults& faults() override { return faults_; }

  Result<std::string> issueToken(const std::string& email) override {
    auto issued = QV_TRY(accounts_->issueToken(email));
    return issued.first;
  }
  std::string lastCode(const std::string& email) override { return accounts_->lastCode(email); }

  Result<> sweepContents(std::chrono::milliseconds heldNoneFor) override {
    blobs_->removeUnrecorded(QV_TRY(store_->takeUnheldContents(heldNoneFor)));
    return {};
  }

  // Stops the network side and the sweeps only: the storage stays open until
  // destruction, so that calls from other threads stay safe.
  void stop() override {
    if (transport_) transport_->stop();
    {
      // Setting the flag under mu_ keeps the sweeper from missing the wake-up between testing
      // stopping_ and going to sleep.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stopped_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  }

 private:
  // A failed sweep leaves its contents for the next one.
  void sweepQuietly() {
    if (auto swept = sweepContents(options_.keepUnheldContent); !swept && options_.logRequests) {
      printLine("content sweep failed: " + swept.error().message());
    }
  }

  void sweepEveryWhile() {
    // Ten minutes of keeping gives a sweep each minute, 5 s one every 5 s, and 200 ms one each
    // second.
    const auto every = std::clamp<std::chrono::milliseconds>(
        options_.keepUnheldContent, std::chrono::seconds(1), std::chrono::minutes(1));
    std::unique_lock lock(mu_);
    while (!stopped_.wait_for(lock, every, [this] { return stopping_; })) {
      // Sweeps run unlocked so that stop() can set stopping_ meanwhile; it still waits for the
      // running sweep in join().
      lock.unlock();
      sweepQuietly();
      lock.lock();
    }
  }

  const Options options_;
  std::string dataDir_;
  bool removeDataDir_ = false;
  // Built in this order by start() and taken down in reverse by stop().
  Hub hub_;
  // Needs hub_ declared before it, as members are constructed in that order.
  FaultSet faults_{hub_};
  std::unique_ptr<Store> store_;
  std::unique_ptr<BlobStore> blobs_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Transport> transport_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // guarded by mu_
  std::thread sweeper_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const Options& options) {
  // The thread and the release callback capture this, so the object stays at one heap address from
  // before start() on.
  auto server = std::make_unique<ServerImpl>(options);
  QV_TRY(server->start());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace quorvel::devserver
