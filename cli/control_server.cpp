#include "cli/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "cli/control_socket.h"
#include "cli/daemon_status.h"
#include "cli/path_report.h"
#include "synccore/log/logger.h"

namespace quorvel::cli {

namespace {

using namespace std::chrono_literals;

// How long a connection may take to send its request, and the answer to go.
constexpr auto kRequestTime = 5s;
// How often the transfer speed is sampled while no request comes.
constexpr int kSampleEveryMs = 1000;

std::string refusal(const std::string& text) {
  log::warn("control request refused", {{"error", text}});
  return json::dumpCompact(OrderedJson{{"ok", false}, {"error", text}});
}

std::string success(OrderedJson fields) {
  OrderedJson answer = {{"ok", true}};
  for (auto& [key, value] : fields.items()) answer[key] = std::move(value);
  return json::dumpCompact(answer);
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
  path_ = path;
  syncsAs_ = std::move(syncsAs);
  thread_ = std::thread([this] { serve(); });
  return {};
}

void ControlServer::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) != sizeof one) {
    // An eventfd write fails only at its counter's limit: it is readable then.
  }
  thread_.join();
  listener_.reset();
  wake_.reset();
  ::unlink(path_.c_str());
  engine_ = nullptr;
}

void ControlServer::serve() {
  for (;;) {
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
        handle(std::move(conn));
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

void ControlServer::handle(UniqueFd conn) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  // Read first, also from a stranger, so that the answer is not lost to a
  // peer still sending.
  auto request = readLine(conn.get(), kMaxRequestBytes, deadline, wake_.get());
  // A client that went away or a stop asked for needs no answer.
  if (!request && (request.error().is(Errc::stopped) || request.error().is(Errc::eof))) return;
  std::string reply;
  if (auto uid = peerUid(conn.get()); !uid) {
    reply = refusal(uid.error().message());
  } else if (auto allowed = checkPeer(*uid, ::geteuid()); !allowed) {
    reply = refusal(allowed.error().message());
  } else if (!request) {
    reply = refusal(Error::wrap("bad request", request.error()).message());
  } else {
    reply = answer(*request);
  }
  if (auto sent = writeAll(conn.get(), reply + "\n", deadline); !sent) {
    log::debug("control answer not sent", {{"error", sent.error()}});
  }
}

void ControlServer::sampleRate() {
  rate_.sample(std::chrono::steady_clock::now(), engine_->status().transfer);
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
    rate_.sample(std::chrono::steady_clock::now(), s.transfer);
    DaemonStatus d = describeEngine(s, rate_.bytesPerSecond());
    d.syncsAs = syncsAs_;
    return success({{"pid", ::getpid()}, {"status", toJson(d)}});
  }
  if (op == "pause" || op == "resume") {
    const bool pause = op == "pause";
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
  if (op.empty()) return refusal("bad request: no \"op\"");
  return refusal(fmt::format("bad request: unknown op \"{}\"", op));
}

}  // namespace quorvel::cli
