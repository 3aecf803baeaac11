#include "devserver/server.h"

#include <stdlib.h>

#include <filesystem>

#include "base/fileutil.h"
#include "devserver/accounts.h"
#include "devserver/blobs.h"
#include "devserver/faults.h"
#include "devserver/hub.h"
#include "devserver/router.h"
#include "devserver/store.h"
#include "devserver/transport.h"

namespace quorvel::devserver {

namespace {

class ServerImpl : public Server {
 public:
  explicit ServerImpl(const Options& options) : options_(options) {}
  ~ServerImpl() override {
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
      removeDataDir_ = true;
    } else {
      QV_TRY(makeDirs(dataDir_, 0700));
    }
    store_ = QV_TRY(Store::Open(joinPath(dataDir_, "meta.sqlite")));
    Store& store = *store_;
    blobs_ = QV_TRY(BlobStore::Open(
        dataDir_, [&store](const std::string& hash) { return store.contentRecorded(hash); }));
    BlobStore& blobs = *blobs_;
    store.onRelease(
        [&blobs](const std::vector<std::string>& hashes) { blobs.removeUnrecorded(hashes); });
    // What a crash or an older server left: records of contents that no
    // file holds, and content files without a record.
    QV_TRY(store.dropUnheldContents());
    QV_TRY(blobs.sweep());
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

  // Stops the network side only: the storage stays open until destruction,
  // so that calls from other threads stay safe.
  void stop() override {
    if (transport_) transport_->stop();
  }

 private:
  const Options options_;
  std::string dataDir_;
  bool removeDataDir_ = false;
  // Built in this order by start() and taken down in reverse by stop().
  Hub hub_;
  FaultSet faults_{hub_};
  std::unique_ptr<Store> store_;
  std::unique_ptr<BlobStore> blobs_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const Options& options) {
  auto server = std::make_unique<ServerImpl>(options);
  QV_TRY(server->start());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace quorvel::devserver
