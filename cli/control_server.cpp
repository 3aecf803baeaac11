#include "cli/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "cli/control_socket.h"
#include "cli/daemon_status.h"
#include "cli/path_report.h"
#include "synccore/log/logger.h"

namespace quorvel::cli {

namespace {

// How often the transfer speed is sampled while no request comes.
constexpr int kSampleEveryMs = 1000;

std::string refusal(const std::string& text) {
  log::warn("control request refused", {{"error", text}});
  return json::dumpCompact(OrderedJson{{"ok", false}, {"error", text}});
}

std::string success(OrderedJson fields) {
  OrderedJson answer = {{"ok", true}};
  // Puts "ok" first, then the fields in their own order: {"paused":true} becomes
  // {"ok":true,"paused":true}.
  for (auto& [key, value] : fields.items()) answer[key] = std::move(value);
  return json::dumpCompact(answer);
}

// The answers of a connection the bound leaves no room for.
std::string evictedText() {
  return fmt::format(
      "closed to make room: {} control connections were open and this one had sent no request",
      kMaxConnections);
}
std::string refusedText() {
  return fmt::format("too many control connections: {} are being answered; try again",
                     kMaxConnections);
}

}  // namespace

ControlServer::~ControlServer() {
  stop();
}

Result<> ControlServer::start(SyncEngine& engine, const std::string& path,
                              std::optional<DaemonAccount> syncsAs) {
  stop();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail(Error::fromErrno("create eventfd", errno));
  listener_ = QV_TRY(listenControlSocket(path));
  wake_ = std::move(wake);
  engine_ = &engine;
  stopping_.store(false);
  path_ = path;
  syncsAs_ = std::move(syncsAs);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void ControlServer::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  engine_->wakeWaiters();
  const uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) != sizeof one) {
    // An eventfd write fails only at its counter's limit: it is readable then.
  }
  thread_.join();
  // The accepting thread has ended, so no connection comes or goes from the
  // list; those still waiting for their request see the wake-up too.
  for (Connection& c : connections_) {
    if (c.thread.joinable()) c.thread.join();
  }
  connections_.clear();
  listener_.reset();
  wake_.reset();
  ::unlink(path_.c_str());
  engine_ = nullptr;
}

void ControlServer::serve() {
  for (;;) {
    reap();
    sampleRate();
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, kSampleEveryMs);
    if (n < 0 && errno != EINTR) {
      log::error("control socket failed", {{"error", Error::fromErrno("poll", errno)}});
      return;
    }
    if (fds[1].revents != 0) return;
    if (n <= 0 || fds[0].revents == 0) continue;
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.valid()) {
        reap();
        admit(std::move(conn));
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) break;
      // Out of descriptors or memory: the connection waits in the queue;
      // try again in a while instead of spinning on it.
      log::warn("control connection not accepted", {{"error", Error::fromErrno("accept", err)}});
      pollfd wake = {wake_.get(), POLLIN, 0};
      if (::poll(&wake, 1, kSampleEveryMs) > 0) return;
      break;
    }
  }
}

void ControlServer::admit(UniqueFd conn) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  const auto open = [&] {
    return std::count_if(connections_.begin(), connections_.end(),
                         [](const Connection& c) { return !c.done; });
  };
  if (static_cast<size_t>(open()) >= kMaxConnections) {
    // The one that has waited longest for its request goes: its thread
    // answers it and ends at once, and this one takes its place. When all
    // are being answered, this one is refused.
    ConnectionList::iterator oldest = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->done || it->answering || it->evicted) continue;
      if (oldest == connections_.end() || it->accepted < oldest->accepted) oldest = it;
    }
    bool room = false;
    if (oldest != connections_.end()) {
      oldest->evicted = true;
      ::shutdown(oldest->fd, SHUT_RD);
      room = connectionDone_.wait_for(
          lock, kRequestTime, [&] { return static_cast<size_t>(open()) < kMaxConnections; });
    }
    if (!room) {
      lock.unlock();
      // Nothing was written to the new connection yet, so the short line
      // fits its buffer at once.
      if (auto sent = writeAll(conn.get(), refusal(refusedText()) + "\n", now); !sent) {
        log::debug("control answer not sent", {{"error", sent.error()}});
      }
      return;
    }
  }
  auto self = connections_.emplace(connections_.end());
  self->fd = conn.get();
  self->accepted = now;
  self->thread = std::jthread(
      [this, self, conn = std::move(conn)]() mutable { handle(self, std::move(conn)); });
}

void ControlServer::reap() {
  // Each thread marks itself done as its last step, so the joins, made as
  // the list goes (outside the lock the threads take), are short.
  ConnectionList finished;
  std::lock_guard lock(mu_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    const auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), connections_, it);
    it = next;
  }
}

void ControlServer::handle(ConnectionList::iterator self, UniqueFd conn) {
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(mu_);
    deadline = self->accepted + kRequestTime;
  }
  // Read first, also from a stranger, so that the answer is not lost to a
  // peer still sending.
  auto request = readLine(conn.get(), kMaxRequestBytes, deadline, wake_.get());
  bool evicted;
  {
    std::lock_guard lock(mu_);
    self->answering = true;
    evicted = self->evicted;
  }
  std::string reply;
  if (!request && request.error().is(Errc::stopped)) {
    // Stopping: no answer.
  } else if (!request && evicted) {
    reply = refusal(evictedText());
  } else if (!request && request.error().is(Errc::eof)) {
    // The client went away: no answer.
  } else if (auto uid = peerUid(conn.get()); !uid) {
    reply = refusal(uid.error().message());
  } else if (auto allowed = checkPeer(*uid, ::geteuid()); !allowed) {
    reply = refusal(allowed.error().message());
  } else if (!request) {
    reply = refusal(Error::wrap("bad request", request.error()).message());
  } else {
    reply = answer(*request);
    deadline = std::max(deadline, std::chrono::steady_clock::now() + kRequestTime);
  }
  if (!reply.empty()) {
    if (auto sent = writeAll(conn.get(), reply + "\n", deadline); !sent) {
      log::debug("control answer not sent", {{"error", sent.error()}});
    }
  }
  {
    std::lock_guard lock(mu_);
    self->fd = -1;  // closed below, so never shut down again
    self->done = true;
  }
  connectionDone_.notify_all();
}

void ControlServer::sampleRate() {
  const EngineStatus s = engine_->status();
  std::lock_guard lock(rateMu_);
  rate_.sample(std::chrono::steady_clock::now(), s.transfer);
}

std::string ControlServer::answer(std::string_view request) {
  auto parsed = json::parse(request);
  if (!parsed) return refusal(Error::wrap("bad request", parsed.error()).message());
  const Json& j = *parsed;
  if (!j.is_object()) return refusal("bad request: not a JSON object");
  std::string op;
  if (auto read = json::read(j, "op", op); !read) {
    return refusal(Error::wrap("bad request", read.error()).message());
  }
  if (op == "status") {
    const EngineStatus s = engine_->status();
    std::optional<double> speed;
    {
      std::lock_guard lock(rateMu_);
      rate_.sample(std::chrono::steady_clock::now(), s.transfer);
      speed = rate_.bytesPerSecond();
    }
    DaemonStatus d = describeEngine(s, speed);
    if (limits_ != nullptr) d.limits = limits_->current();
    d.syncsAs = syncsAs_;
    return success({{"pid", ::getpid()}, {"status", toJson(d)}});
  }
  if (op == "pause" || op == "resume") {
    const bool pause = op == "pause";
    std::lock_guard lock(pauseMu_);
    if (auto set = engine_->SetPaused(pause); !set) {
      return refusal(Error::wrap(pause ? "pause" : "resume", set.error()).message());
    }
    return success({{"paused", pause}});
  }
  if (op == "why") {
    std::string path;
    if (auto read = json::read(j, "path", path); !read || path.empty()) {
      return refusal("bad request: \"why\" needs a \"path\"");
    }
    auto report = engine_->Explain(path);
    if (!report) return refusal(report.error().message());
    return success({{"report", toJson(*report)}});
  }
  if (op == "excludes-changed") {
    engine_->excludesChanged();
    return success(OrderedJson::object());
  }
  if (op == "sync") {
    if (auto synced = engine_->syncNow(stopping_); !synced) {
      return success({{"synced", false}, {"error", synced.error().message()}});
    }
    return success({{"synced", true}});
  }
  if (op == "plan") {
    auto run = engine_->dryRun();
    if (!run) return refusal(Error::wrap("plan", run.error()).message());
    Json lines = Json::array();
    for (const DryRunLine& line : run->lines) lines.push_back(formatDryRunLine(line));
    return success({{"lines", std::move(lines)},
                    {"summary", dryRunSummary(*run)},
                    {"held_reason", run->heldReason}});
  }
  if (op == "config-changed" && limits_ != nullptr) {
    auto config = LoadConfig();
    if (!config) return refusal(Error::wrap("config-changed", config.error()).message());
    limits_->apply(*config);
    const DaemonStatus limits{.limits = limits_->current()};
    log::info("configuration read again", {{"limits", formatLimits(*limits.limits)}});
    return success({{"limits", toJson(limits)["limits"]}});
  }
  if (op.empty()) return refusal("bad request: no \"op\"");
  return refusal(fmt::format("bad request: unknown op \"{}\"", op));
}

}  // namespace quorvel::cli
