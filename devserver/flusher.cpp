#include "devserver/flusher.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "base/unique_fd.h"

namespace quorvel::devserver {

struct Flusher::Batch {
  struct Item {
    const std::string* path;
    bool dir;
  };
  std::vector<Item> items;
  std::atomic<size_t> next{0};  // the first item not yet taken

  std::mutex mu;
  std::condition_variable done;
  // Guarded by mu: items not yet flushed, and the first failure.
  size_t left = 0;
  std::optional<Error> error;
};

namespace {

Result<> flushOne(const std::string& path, bool dir) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (dir ? O_DIRECTORY : 0)));
  if (!fd.valid()) return fail(Error::fromErrno("open " + path, errno));
  if ((dir ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0) {
    return fail(Error::fromErrno((dir ? "fsync " : "fdatasync ") + path, errno));
  }
  return {};
}

}  // namespace

Flusher::Flusher(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Flusher::~Flusher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void Flusher::work(Batch& batch) {
  for (size_t i; (i = batch.next++) < batch.items.size();) {
    const Batch::Item& item = batch.items[i];
    Result<> r = flushOne(*item.path, item.dir);
    std::lock_guard lock(batch.mu);
    if (!r && !batch.error) batch.error = r.error();
    if (--batch.left == 0) batch.done.notify_all();
  }
}

void Flusher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to take
    std::shared_ptr<Batch> batch = queue_.front();
    lock.unlock();
    work(*batch);
    lock.lock();
    // Every item of it is taken: it leaves the queue (once).
    if (!queue_.empty() && queue_.front() == batch) queue_.pop_front();
  }
}

Result<> Flusher::flush(const std::vector<std::string>& files,
                        const std::vector<std::string>& dirs) {
  auto batch = std::make_shared<Batch>();
  batch->items.reserve(files.size() + dirs.size());
  for (const std::string& f : files) batch->items.push_back({&f, false});
  for (const std::string& d : dirs) batch->items.push_back({&d, true});
  batch->left = batch->items.size();
  if (batch->left == 0) return {};
  if (batch->left > 1) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(batch);
    }
    wake_.notify_all();
  }
  // The caller takes items too rather than wait idle.
  work(*batch);
  {
    std::unique_lock lock(batch->mu);
    batch->done.wait(lock, [&] { return batch->left == 0; });
  }
  if (batch->items.size() > 1) {
    // A batch that the pool never reached leaves the queue here.
    std::lock_guard lock(mu_);
    std::erase(queue_, batch);
  }
  if (batch->error) return fail(*batch->error);
  return {};
}

}  // namespace quorvel::devserver
