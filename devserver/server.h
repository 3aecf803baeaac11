// quorvel-devserver: a small, real sync server for tests, demos and
// benchmarks. One port serves the REST interface under /api/ and the
// notification channel /api/sync/ws. Metadata lives in SQLite and content in
// files named by hash under the data directory; acknowledged writes survive
// a SIGKILL.
//
// Tests start it in-process:
//   auto server = devserver::Server::Start({.fixedCode = "123456"}).value();
//   std::string token = server->issueToken("a@b.c").value();
//   ... requests to server->url() ...
//   server->faults().failNext("/api/sync/upload/chunk", 1, 500, R"({"error":"boom"})");
//
// Thread-safety: every method may be called from any thread while the server
// runs. The destructor stops the server and waits for its threads.
//
// What the wire carries beyond the client's needs (path forms, the text
// delta, the test-hook routes): devserver/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::devserver {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;        // 0 picks a free port
  std::string dataDir;      // empty: a temporary directory removed with the server
  std::string fixedCode;    // empty: a random six-digit code per send-code
  bool testHooks = false;   // serve the fault-injection admin route
  std::string tlsCertFile;  // both set: serve HTTPS and WSS
  std::string tlsKeyFile;
  bool logRequests = false;  // one line per request on standard output
  // How long a content stays after its last file went (still usable for
  // dedup, downloads and delta bases) before a sweep, every minute or
  // sooner, removes it; zero removes it at once after that write.
  std::chrono::milliseconds keepUnheldContent = std::chrono::minutes(10);
};

// One request as the server received it (Faults::recordRequests).
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;  // empty for streamed bodies and for injected failures
  // The Authorization header as sent ("Bearer <token>"; empty without one):
  // tells apart the devices of one account, each signed in with its token.
  std::string authorization;
};

// A file record that the server lists without holding it as a file: the
// hostile mode's lie about names (Faults::listHostile).
struct HostileFile {
  std::string path;  // sent as it is: "..", absolute, NUL bytes, anything
  std::string hash;  // a stored content's hash makes the lie downloadable
  int64_t size = 0;
};

// Faults for tests. A route is matched by prefix against the request path,
// for example "/api/sync/download/" or "/api/folders". Each setting holds
// until it is used up or cleared.
class Faults {
 public:
  virtual ~Faults() = default;
  // The next `count` requests of the route answer `status` with `body`.
  virtual void failNext(const std::string& route, int count, int status,
                        const std::string& body) = 0;
  // The next `skip` requests of the route pass; the `count` after them
  // answer `status` with `body`.
  virtual void failAfter(const std::string& route, int skip, int count, int status,
                         const std::string& body) = 0;
  // The next `count` requests of the route are carried out as usual, but
  // answered `status` with `body`: the server did the work and the client
  // never learns it, as when the answer is lost on the way back.
  virtual void loseAnswer(const std::string& route, int count, int status,
                          const std::string& body) = 0;
  // Every request of the route waits `delay` before it is handled.
  virtual void delay(const std::string& route, std::chrono::milliseconds delay) = 0;
  // Every request of the route is carried out (and notified) at once, and
  // its answer waits `delay`: the notification overtakes the answer.
  virtual void delayAnswer(const std::string& route, std::chrono::milliseconds delay) = 0;
  // The next `count` downloads send only the first `bytes` bytes of their
  // content (with the full Content-Length) and then close the connection.
  virtual void cutDownloadAfter(int64_t bytes, int count = 1) = 0;
  // The next `count` downloads send their content at bytesPerSecond, one
  // piece a second, for as long as the client keeps the connection: a
  // transfer that is slow but never stalls.
  virtual void trickleDownload(int64_t bytesPerSecond, int count = 1) = 0;
  // The next `count` downloads send other bytes than the content (same size).
  virtual void corruptDownload(int count = 1) = 0;
  // The next `count` batch downloads answer other bytes (same size) for
  // every item they deliver.
  virtual void corruptBatchDownload(int count = 1) = 0;
  // Sends payload as it is, text or binary, on every open notification
  // channel (for clients that must cope with what a server may send).
  virtual void broadcastRaw(const std::string& payload, bool binary) = 0;
  // Closes every open notification channel now.
  virtual void closeAllWebSockets() = 0;
  // While on, WebSocket handshakes are refused with 503.
  virtual void refuseWebSockets(bool on) = 0;
  // While on, batch inline-upload results carry only the file name as path.
  virtual void stripBatchResultPaths(bool on) = 0;
  // While set, the delta strategy endpoint answers this strategy.
  virtual void forceDeltaStrategy(const std::string& strategy) = 0;
  // Requests that reach the named point of their work wait there, until the
  // stall is removed (limit 0) or cleared, or for at most `limit`. Lets a
  // test stop the server in the middle of a write. Points of the inline
  // upload: "inline-upload:written" (contents in temporary files),
  // "inline-upload:placed" (contents durable under their names, records not
  // yet committed), "inline-upload:recorded" (records committed, nothing
  // answered yet). Of the upload init: "upload-init:found" (the content is
  // known, the file not yet recorded from it).
  virtual void stallAt(const std::string& point, std::chrono::milliseconds limit) = 0;
  // The points where a request waits now.
  virtual std::vector<std::string> stalledPoints() = 0;
  // Removes every fault.
  virtual void clear() = 0;

  // ---- Hostile mode: the server lies, for clients that must not believe it.
  // While set (until cleared or set to empty lists), every folder-tree
  // answer lists `files` among the files of the folder it answers for (with
  // that folder's ID) and `folderPaths` as subfolders of it (with made-up
  // IDs), and every Merkle diff answer lists `files` too. Paths are sent
  // exactly as given.
  virtual void listHostile(const std::vector<HostileFile>& files,
                           const std::vector<std::string>& folderPaths) = 0;
  // Sends a "file_changed" event with `action` for each hostile file now,
  // on every open channel, with an empty folder ID (the path is taken as a
  // sync path) and version 1.
  virtual void announceHostile(const std::string& action) = 0;
  // The next `count` downloads answer 200 with a complete, honestly framed
  // body whose length differs from the content's by `delta` bytes: cut
  // short (delta < 0) or padded with extra bytes (delta > 0).
  virtual void resizeDownload(int64_t delta, int count = 1) = 0;
  // The next `count` requests of the route answer 200 with arrays nested
  // `depth` deep ("[[[...]]]").
  virtual void answerDeepJson(const std::string& route, int depth, int count = 1) = 0;
  // Sends payload `count` times on every open channel as fast as the
  // channels queue them.
  virtual void floodNotifications(const std::string& payload, int count) = 0;

  // While on, every request except those of the test-hook routes is kept, in
  // the order they arrived; turning it on starts an empty record. Lets tests
  // count requests and look at what a client sent. Not a fault: clear()
  // leaves it as it is.
  virtual void recordRequests(bool on) = 0;
  virtual std::vector<RecordedRequest> recordedRequests() = 0;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(const Options& options);
  virtual ~Server() = default;

  // "http://127.0.0.1:PORT" (or https) with the real port.
  virtual std::string url() const = 0;
  virtual uint16_t port() const = 0;
  virtual Faults& faults() = 0;

  // Creates the account if needed and returns a fresh bearer token for it,
  // without the e-mail code exchange.
  virtual Result<std::string> issueToken(const std::string& email) = 0;
  // The last code generated for the e-mail (empty when none).
  virtual std::string lastCode(const std::string& email) = 0;

  // Removes now the contents that no file has held for at least
  // heldNoneFor, as the server's own sweeps do with keepUnheldContent.
  virtual Result<> sweepContents(std::chrono::milliseconds heldNoneFor) = 0;

  // Stops accepting, closes connections and joins the server's threads.
  // The storage stays open until the object is destroyed.
  virtual void stop() = 0;
};

}  // namespace quorvel::devserver
