/*
 * Keeps one notification connection alive and passes its decoded messages to the registered
 * handlers. Connect() dials and starts a reader thread; when reading ends, that same thread runs
 * the reconnect rounds, and a successful one calls Connect() again, which starts the next reader.
 * mu_ guards the connection state and threadsMu_ the list of threads; where both are held, mu_ is
 * taken first. Handlers and callbacks run without either lock. Close() sets closed_, which the
 * dial, sleep and reconnect steps check in order to stop.
 */
#include "synccore/remote/ws.h"

#include <algorithm>

#include "base/json.h"
#include "synccore/log/logger.h"
#include "synccore/remote/trust.h"
#include "synccore/remote/ws_connection.h"

namespace quorvel {

std::string wsURLFor(const std::string& serverURL) {
  std::string url = serverURL;
  if (auto pos = url.find("http://"); pos != std::string::npos) url.replace(pos, 7, "ws://");
  if (auto pos = url.find("https://"); pos != std::string::npos) url.replace(pos, 8, "wss://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/api/sync/ws";
}

// trust_ is built from options_, which is declared before it and so is ready by then. A CA file
// that cannot be read does not fail construction; the anchors carry the error to the dial.
WSClient::WSClient(const std::string& serverURL, const std::string& token, WSOptions options)
    : url_(wsURLFor(serverURL)),
      token_(token),
      options_(std::move(options)),
      trust_(http::TrustAnchors::load(http::trustSources(options_.extraCaFile))) {}

WSClient::~WSClient() {
  Close();
}

void WSClient::OnMessage(Handler handler) {
  // Takes no lock, and readLoop() walks the list without one, which is why registration has to
  // come before the first Connect().
  handlers_.push_back(std::move(handler));
}

void WSClient::OnReconnect(std::function<void()> callback) {
  onReconnect_ = std::move(callback);
}

void WSClient::OnRefused(std::function<void(const Error&)> callback) {
  onRefused_ = std::move(callback);
}

bool WSClient::connected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

std::optional<std::chrono::system_clock::time_point> WSClient::downSince() {
  std::lock_guard lock(mu_);
  if (conn_) return std::nullopt;
  return downSince_;
}

std::optional<Error> WSClient::refusal() {
  std::lock_guard lock(mu_);
  return refusal_;
}

Result<> WSClient::Connect() {
  std::shared_ptr<WSConnection> conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error("websocket client closed", Errc::stopped));
    // Made and listed in dialing_ under the same lock as the closed_ check, so Close() either
    // finds this dial or keeps it from starting.
    conn = std::make_shared<WSConnection>(
        WSDialSettings{url_, token_, options_.handshakeTimeout, options_.pingPeriod, trust_});
    // Close() must be able to cut a dial short.
    dialing_.push_back(conn);
  }
  // Runs without mu_, as a dial can last the whole handshake timeout and Close() and the status
  // methods need the lock meanwhile.
  auto dialed = conn->dial();
  std::unique_lock lock(mu_);
  std::erase(dialing_, conn);
  if (!dialed) {
    // Other failures leave refusal_ as it is: an unreachable server says nothing new about the
    // token.
    if (!dialed.error().is(Errc::unauthorized)) return fail(std::move(dialed).error());
    const bool first = !refusal_;
    refusal_ = dialed.error();
    // Released before the callback, which may then call refusal() or connected() without a
    // deadlock.
    lock.unlock();
    if (first && onRefused_) onRefused_(dialed.error());
    return fail(std::move(dialed).error());
  }
  refusal_.reset();
  // Close() may have run during the dial, and a dial can succeed in spite of it. The new
  // connection is then closed here and gets no reader.
  if (closed_) {
    conn->close();
    return fail(Error("websocket client closed", Errc::stopped));
  }
  conn_ = conn;
  // Started under mu_, so that Close() either sees this thread or prevents it.
  track([this, conn] { readLoop(conn); });
  return {};
}

void WSClient::readLoop(std::shared_ptr<WSConnection> conn) {
  for (;;) {
    auto text = conn->read();
    if (!text) break;
    auto msg = json::decode<WSMessage>(*text);
    if (!msg) continue;  // not an envelope: dropped
    for (const Handler& h : handlers_) h(*msg);
  }
  {
    std::lock_guard lock(mu_);
    // No match when Close() has moved conn_ away or another connection has taken its place; that
    // state is then left alone.
    if (conn_ == conn) {
      conn_.reset();
      downSince_ = std::chrono::system_clock::now();
    }
    if (closed_) return;
  }
  conn->close();
  reconnect();
}

void WSClient::ReconnectInBackground() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  track([this] { reconnect(); });
}

void WSClient::reconnect() {
  // A round that gives up ends in a long pause, not for good: the user's
  // other devices go on changing files however long this one was offline.
  while (!reconnectRound()) {
    log::printf(
        "WebSocket reconnect gave up after {} attempts; trying again in {}s",
        options_.maxReconnectAttempts,
        std::chrono::duration_cast<std::chrono::seconds>(options_.pauseAfterGivingUp).count());
    if (!sleepUnlessClosed(options_.pauseAfterGivingUp)) return;
  }
}

// True means that there is nothing left to try, whether connected or closed, so reconnect() must
// not begin its long pause.
bool WSClient::reconnectRound() {
  const auto& delays = options_.reconnectDelays;
  for (int attempt = 0; attempt < options_.maxReconnectAttempts; ++attempt) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return true;
    }
    // The index stops at the last entry: with the six default delays, attempt 2 waits 4 seconds
    // and attempt 7 uses entry 5, 30 seconds. An empty list means no wait.
    const auto delay =
        delays.empty() ? std::chrono::milliseconds(0)
                       : delays[std::min<size_t>(static_cast<size_t>(attempt), delays.size() - 1)];
    log::printf("WebSocket disconnected, reconnecting in {}s...",
                std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    if (!sleepUnlessClosed(delay)) return true;
    auto r = Connect();
    if (r) {
      log::printf("WebSocket reconnected");
      if (onReconnect_) onReconnect_();
      return true;
    }
    if (r.error().is(Errc::stopped)) return true;
    log::printf("Reconnect failed: {}", r.error());
  }
  return false;
}

bool WSClient::sleepUnlessClosed(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for() returns the predicate's value, true once closed, hence the negation. The predicate
  // is also tested before waiting, so a Close() that came earlier is not missed.
  return !closedCv_.wait_for(lock, d, [this] { return closed_; });
}

void WSClient::track(std::function<void()> fn) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::vector<Tracked> done;
  {
    std::lock_guard lock(threadsMu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // A thread cannot join itself, so the calling thread is left out.
      if (it->ended->load() && it->thread.get_id() != std::this_thread::get_id()) {
        done.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back({std::thread([fn = std::move(fn), ended] {
                          fn();
                          ended->store(true);
                        }),
                        ended});
  }
  // Joined after threadsMu_ is released. Callers may still hold mu_, which cannot block here
  // because these threads set ended as their last step, after fn returned.
  for (Tracked& t : done) t.thread.join();  // ended already: returns at once
}

void WSClient::Close() {
  std::shared_ptr<WSConnection> conn;
  std::vector<std::shared_ptr<WSConnection>> dialing;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    conn = std::move(conn_);
    dialing = dialing_;
  }
  closedCv_.notify_all();
  // Works on copies with mu_ released, since the dialing thread needs that lock to leave
  // Connect().
  for (auto& d : dialing) d->abort();
  if (conn) conn->close();

  // No thread can be added any more (that needs mu_ and !closed_).
  std::vector<Tracked> threads;
  {
    std::lock_guard lock(threadsMu_);
    // The list is taken out so that the joins run without a lock: a thread that is ending may
    // still need mu_ or threadsMu_.
    threads.swap(threads_);
  }
  for (Tracked& t : threads) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();  // Close() from a handler: this thread ends on its own
    } else {
      t.thread.join();
    }
  }
}

}  // namespace quorvel
