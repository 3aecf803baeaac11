// The server's fault settings: the Faults interface of server.h, plus the
// queries the request handling makes. Thread-safe: settings change from the
// test's thread while connection threads consult them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/server.h"

namespace quorvel::devserver {

class Hub;

class FaultSet : public Faults {
 public:
  explicit FaultSet(Hub& hub) : hub_(hub) {}

  void failNext(const std::string& route, int count, int status, const std::string& body) override;
  void failAfter(const std::string& route, int skip, int count, int status,
                 const std::string& body) override;
  void loseAnswer(const std::string& route, int count, int status,
                  const std::string& body) override;
  void delay(const std::string& route, std::chrono::milliseconds delay) override;
  void delayAnswer(const std::string& route, std::chrono::milliseconds delay) override;
  void cutDownloadAfter(int64_t bytes, int count = 1) override;
  void trickleDownload(int64_t bytesPerSecond, int count = 1) override;
  void corruptDownload(int count = 1) override;
  void corruptBatchDownload(int count = 1) override;
  void broadcastRaw(const std::string& payload, bool binary) override;
  void closeAllWebSockets() override;
  void refuseWebSockets(bool on) override;
  void stripBatchResultPaths(bool on) override;
  void forceDeltaStrategy(const std::string& strategy) override;
  void stallAt(const std::string& point, std::chrono::milliseconds limit) override;
  std::vector<std::string> stalledPoints() override;
  void clear() override;
  void listHostile(const std::vector<HostileFile>& files,
                   const std::vector<std::string>& folderPaths) override;
  void announceHostile(const std::string& action) override;
  void resizeDownload(int64_t delta, int count = 1) override;
  void answerDeepJson(const std::string& route, int depth, int count = 1) override;
  void floodNotifications(const std::string& payload, int count) override;
  void recordRequests(bool on) override;
  std::vector<RecordedRequest> recordedRequests() override;

  struct Failure {
    int status = 500;
    std::string body;
  };
  // Uses up one injected failure of the first setting whose route is a
  // prefix of path.
  std::optional<Failure> takeFailure(const std::string& path);
  // The same for the answers to lose, once the request is carried out.
  std::optional<Failure> takeLostAnswer(const std::string& path);
  std::chrono::milliseconds delayFor(const std::string& path);
  std::chrono::milliseconds answerDelayFor(const std::string& path);
  struct DownloadFault {
    int64_t cutAfter = -1;
    bool corrupt = false;
    int64_t resize = 0;
    int64_t bytesPerSecond = 0;
  };
  // Uses up one cut, one corruption and one resize, if set.
  DownloadFault takeDownloadFault();
  // Uses up one batch download corruption, if set.
  bool takeBatchCorruption();
  // Keeps a request while recording; its slot for recordBody(), or -1.
  int64_t recordRequest(const std::string& method, const std::string& path,
                        const std::string& authorization);
  void recordBody(int64_t slot, const std::string& body);
  bool refusingWebSockets();
  bool strippingBatchPaths();
  std::string forcedStrategy();
  struct HostileListing {
    std::vector<HostileFile> files;
    std::vector<std::string> folderPaths;
  };
  HostileListing hostileListing();
  // Waits here while a stall is set at point (stallAt).
  void pass(const std::string& point);

 private:
  struct FailRule {
    std::string route;
    int skip = 0;
    int remaining = 0;
    Failure failure;
  };
  struct DelayRule {
    std::string route;
    std::chrono::milliseconds delay{0};
  };

  Hub& hub_;
  std::mutex mu_;
  // Guarded by mu_:
  std::vector<FailRule> failures_;
  std::vector<FailRule> lostAnswers_;
  std::vector<DelayRule> delays_;
  std::vector<DelayRule> answerDelays_;
  int64_t cutAfter_ = -1;
  int cutCount_ = 0;
  int corruptCount_ = 0;
  int corruptBatchCount_ = 0;
  int64_t resize_ = 0;
  int resizeCount_ = 0;
  int64_t trickleRate_ = 0;
  int trickleCount_ = 0;
  HostileListing hostile_;
  bool refuseWs_ = false;
  bool stripPaths_ = false;
  std::string strategy_;
  bool recording_ = false;
  std::vector<RecordedRequest> recorded_;
  std::map<std::string, std::chrono::milliseconds> stalls_;  // point -> limit
  std::map<std::string, int> stalled_;                       // point -> requests waiting
  std::condition_variable stallEnded_;
};

}  // namespace quorvel::devserver
