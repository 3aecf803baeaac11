// Notification channel client: one WebSocket connection (ws:// or wss://) to
// the server's /api/sync/ws, opened with the bearer token.
//
// Each open connection has one network thread (reads, the periodic ping and
// writes all run there, so the stream is never used by two threads) and one
// reader thread, which decodes each message and runs the handlers on it, one
// message after another. When the connection is lost the reader thread runs
// the reconnect procedure (delays 1, 2, 4, 8, 16, 30, 30, ... seconds, at
// most 50 attempts); after 50 failed attempts it pauses for a longer while and
// starts over, so a daemon that was offline for an hour still hears of remote
// changes once it is back. Messages that are not a JSON envelope are dropped.
//
// Thread-safety: OnMessage() must be called before the first Connect(); all
// other methods may be called from any thread. Close() is final: it closes
// the connection, stops a reconnect in progress (also during a sleep or a
// dial) and joins every thread of the client; a connection that opens after
// Close() is closed at once and starts nothing. The destructor calls Close().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "synccore/remote/api_types.h"

namespace quorvel {

class WSConnection;
namespace http {
class TrustAnchors;
}

struct WSOptions {
  std::chrono::milliseconds handshakeTimeout{45000};
  std::chrono::milliseconds pingPeriod{25000};
  // Wait before reconnect attempt n; the last entry repeats.
  std::vector<std::chrono::milliseconds> reconnectDelays{
      std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};
  int maxReconnectAttempts = 50;
  // Pause after a round of failed attempts before the next round begins.
  std::chrono::milliseconds pauseAfterGivingUp{std::chrono::minutes(10)};
  // A PEM file of certificate authorities trusted for wss beside the system
  // store and the files of SSL_CERT_FILE and CURL_CA_BUNDLE
  // (synccore/remote/trust.h); empty for none. Read once, when the client is
  // made.
  std::string extraCaFile;
};

// The channel address for a server URL: http:// becomes ws://, https://
// becomes wss://, trailing "/" go, "/api/sync/ws" is appended.
std::string wsURLFor(const std::string& serverURL);

class WSClient {
 public:
  using Handler = std::function<void(const WSMessage&)>;

  WSClient(const std::string& serverURL, const std::string& token, WSOptions options = {});
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  const std::string& url() const { return url_; }

  void OnMessage(Handler handler);
  // Called on the reconnecting thread after each successful reconnect, so
  // that the owner can fetch what it missed while the channel was down.
  // Set before the first Connect.
  void OnReconnect(std::function<void()> callback);

  // Called on the dialing thread when the server refuses the token at the
  // handshake (Errc::unauthorized), once until a dial succeeds again. Set
  // before the first Connect.
  void OnRefused(std::function<void(const Error&)> callback);

  // Dials and, on success, starts the connection's threads. The dial error is
  // returned unchanged; after Close() it fails with Errc::stopped.
  Result<> Connect();

  // Runs the reconnect procedure on a thread of the client's own (for a
  // failed first Connect).
  void ReconnectInBackground();

  void Close();

  // Whether a connection is open (for tests and status).
  bool connected();
  // When the channel was last lost (or the client made, if it never was
  // open); nothing while it is open.
  std::optional<std::chrono::system_clock::time_point> downSince();
  // The refusal of the token at the latest handshake the server answered
  // with 401, until a dial succeeds; nothing otherwise.
  std::optional<Error> refusal();

 private:
  void readLoop(std::shared_ptr<WSConnection> conn);
  void reconnect();
  // One round of at most maxReconnectAttempts attempts; false when they all
  // failed, true when connected or closed.
  bool reconnectRound();
  // Runs fn on a thread of the client's own, first joining the threads of
  // earlier connections that have ended (a reconnect ends the reader thread
  // of the connection it replaces), so none piles up.
  void track(std::function<void()> fn);
  // Waits for d unless Close() comes first; false when closed.
  bool sleepUnlessClosed(std::chrono::milliseconds d);

  const std::string url_;
  const std::string token_;
  const WSOptions options_;
  const std::shared_ptr<const http::TrustAnchors> trust_;
  std::vector<Handler> handlers_;                // complete before the first Connect
  std::function<void()> onReconnect_;            // likewise
  std::function<void(const Error&)> onRefused_;  // likewise

  std::mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<WSConnection> conn_;
  std::chrono::system_clock::time_point downSince_ = std::chrono::system_clock::now();
  std::optional<Error> refusal_;
  std::vector<std::shared_ptr<WSConnection>> dialing_;
  bool closed_ = false;
  std::condition_variable closedCv_;  // wakes reconnect sleeps on Close

  std::mutex threadsMu_;
  // Guarded by threadsMu_: reader and reconnect threads, joined when they
  // have ended or by Close.
  struct Tracked {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Tracked> threads_;
};

}  // namespace quorvel
