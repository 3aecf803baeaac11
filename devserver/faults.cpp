/*
 * Holds the faults a test sets and hands them to the request handling when it asks. Counted
 * faults, such as failures, lost answers and damaged downloads, are used up one at a time by the
 * take methods, while delays, stalls and switches stay until they are changed or cleared. Routes
 * match as path prefixes, and the earliest matching rule in the list decides. The settings sit
 * behind mu_, so looking up a fault and counting it down is one step for concurrent connection
 * threads. Messages to WebSocket clients go straight to hub_ without that lock.
 */
#include "devserver/faults.h"

#include <algorithm>

#include "base/json.h"
#include "devserver/hub.h"

namespace quorvel::devserver {

void FaultSet::failNext(const std::string& route, int count, int status, const std::string& body) {
  failAfter(route, 0, count, status, body);
}

// Rules queue up rather than replace each other: a second rule for the same route comes into play
// once the first is used up. With skip 2 and count 1, two matching requests pass, the third fails
// and the rule is gone.
void FaultSet::failAfter(const std::string& route, int skip, int count, int status,
                         const std::string& body) {
  if (count <= 0) return;
  std::lock_guard lock(mu_);
  failures_.push_back({route, std::max(skip, 0), count, {status, body}});
}

void FaultSet::loseAnswer(const std::string& route, int count, int status,
                          const std::string& body) {
  if (count <= 0) return;
  std::lock_guard lock(mu_);
  lostAnswers_.push_back({route, 0, count, {status, body}});
}

void FaultSet::delay(const std::string& route, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // One delay per route: the new value replaces the old, and zero just removes it. The replacement
  // goes to the end of the list, so an earlier rule with a shorter matching prefix wins over it in
  // delayFor().
  std::erase_if(delays_, [&](const DelayRule& r) { return r.route == route; });
  if (delay.count() > 0) delays_.push_back({route, delay});
}

void FaultSet::delayAnswer(const std::string& route, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  std::erase_if(answerDelays_, [&](const DelayRule& r) { return r.route == route; });
  if (delay.count() > 0) answerDelays_.push_back({route, delay});
}

void FaultSet::cutDownloadAfter(int64_t bytes, int count) {
  std::lock_guard lock(mu_);
  // Clamped to 0 because a negative cutAfter means no cut; 0 cuts before the first byte.
  cutAfter_ = std::max<int64_t>(bytes, 0);
  cutCount_ = std::max(count, 0);
}

void FaultSet::trickleDownload(int64_t bytesPerSecond, int count) {
  std::lock_guard lock(mu_);
  // At least 1, since a rate of 0 stands for an unthrottled download.
  trickleRate_ = std::max<int64_t>(bytesPerSecond, 1);
  trickleCount_ = std::max(count, 0);
}

void FaultSet::corruptDownload(int count) {
  std::lock_guard lock(mu_);
  corruptCount_ = std::max(count, 0);
}

void FaultSet::corruptBatchDownload(int count) {
  std::lock_guard lock(mu_);
  corruptBatchCount_ = std::max(count, 0);
}

void FaultSet::broadcastRaw(const std::string& payload, bool binary) {
  hub_.broadcast(payload, binary);
}

void FaultSet::closeAllWebSockets() {
  hub_.closeAll();
}

void FaultSet::refuseWebSockets(bool on) {
  std::lock_guard lock(mu_);
  refuseWs_ = on;
}

void FaultSet::stripBatchResultPaths(bool on) {
  std::lock_guard lock(mu_);
  stripPaths_ = on;
}

void FaultSet::forceDeltaStrategy(const std::string& strategy) {
  std::lock_guard lock(mu_);
  strategy_ = strategy;
}

// A new limit applies to requests that reach the point later; those already waiting keep the
// deadline they took on arrival. A limit of zero or less lifts the stall and wakes them.
void FaultSet::stallAt(const std::string& point, std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  if (limit.count() > 0) {
    stalls_[point] = limit;
  } else {
    stalls_.erase(point);
    stallEnded_.notify_all();
  }
}

std::vector<std::string> FaultSet::stalledPoints() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [point, n] : stalled_) out.push_back(point);
  return out;
}

void FaultSet::pass(const std::string& point) {
  std::unique_lock lock(mu_);
  auto it = stalls_.find(point);
  if (it == stalls_.end()) return;
  // The limit is read before the wait, which releases mu_: stallAt() or clear() may erase the
  // entry meanwhile and leave the iterator invalid.
  const auto until = std::chrono::steady_clock::now() + it->second;
  ++stalled_[point];
  // Ends when the stall is lifted or the deadline passes. A timeout leaves the stall set, so the
  // next request to come here waits too.
  stallEnded_.wait_until(lock, until, [&] { return !stalls_.contains(point); });
  if (--stalled_[point] == 0) stalled_.erase(point);
}

// Leaves stalled_ alone, as each woken request in pass() still takes its own count back. The
// request record and its switch also survive.
void FaultSet::clear() {
  std::lock_guard lock(mu_);
  stalls_.clear();
  stallEnded_.notify_all();
  failures_.clear();
  lostAnswers_.clear();
  delays_.clear();
  answerDelays_.clear();
  cutAfter_ = -1;
  cutCount_ = 0;
  corruptCount_ = 0;
  corruptBatchCount_ = 0;
  refuseWs_ = false;
  stripPaths_ = false;
  strategy_.clear();
  resize_ = 0;
  resizeCount_ = 0;
  trickleRate_ = 0;
  trickleCount_ = 0;
  hostile_ = {};
}

void FaultSet::listHostile(const std::vector<HostileFile>& files,
                           const std::vector<std::string>& folderPaths) {
  std::lock_guard lock(mu_);
  hostile_ = {files, folderPaths};
}

void FaultSet::announceHostile(const std::string& action) {
  // Works on a copy, so mu_ is free again while the hub broadcasts.
  const std::vector<HostileFile> files = hostileListing().files;
  for (const HostileFile& f : files) {
    OrderedJson event;
    event["id"] = "hostile";
    event["file_id"] = "hostile";
    event["folder_id"] = "";
    event["action"] = action;
    event["path"] = f.path;
    event["hash"] = f.hash;
    event["version"] = 1;
    OrderedJson msg;
    msg["type"] = "file_changed";
    msg["event"] = std::move(event);
    hub_.broadcast(json::dumpCompact(msg), false);
  }
}

void FaultSet::resizeDownload(int64_t delta, int count) {
  std::lock_guard lock(mu_);
  resize_ = delta;
  resizeCount_ = std::max(count, 0);
}

// Shares the queue of failNext(), with status 200 and nested empty arrays as the body: depth 3
// gives [[[]]].
void FaultSet::answerDeepJson(const std::string& route, int depth, int count) {
  const auto d = static_cast<size_t>(std::max(depth, 1));
  failNext(route, count, 200, std::string(d, '[') + std::string(d, ']'));
}

void FaultSet::floodNotifications(const std::string& payload, int count) {
  for (int i = 0; i < count; ++i) hub_.broadcast(payload, false);
}

FaultSet::HostileListing FaultSet::hostileListing() {
  std::lock_guard lock(mu_);
  return hostile_;
}

namespace {

// Uses up one failure of the first rule whose route is a prefix of path.
template <class Rule>
std::optional<FaultSet::Failure> takeRule(std::vector<Rule>& rules, const std::string& path) {
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (!path.starts_with(it->route)) continue;
    // A skipped request ends the search here, so later rules that match the same path neither fire
    // nor count down.
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    // Copied first, since erasing the rule would destroy it.
    FaultSet::Failure f = it->failure;
    if (--it->remaining <= 0) rules.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FaultSet::Failure> FaultSet::takeFailure(const std::string& path) {
  std::lock_guard lock(mu_);
  return takeRule(failures_, path);
}

std::optional<FaultSet::Failure> FaultSet::takeLostAnswer(const std::string& path) {
  std::lock_guard lock(mu_);
  return takeRule(lostAnswers_, path);
}

std::chrono::milliseconds FaultSet::delayFor(const std::string& path) {
  std::lock_guard lock(mu_);
  for (const auto& r : delays_) {
    if (path.starts_with(r.route)) return r.delay;
  }
  return std::chrono::milliseconds(0);
}

std::chrono::milliseconds FaultSet::answerDelayFor(const std::string& path) {
  std::lock_guard lock(mu_);
  for (const auto& r : answerDelays_) {
    if (path.starts_with(r.route)) return r.delay;
  }
  return std::chrono::milliseconds(0);
}

// The kinds are counted separately, so a single download can be cut, corrupted, resized and slowed
// at once. Fields left at their defaults mean no such fault.
FaultSet::DownloadFault FaultSet::takeDownloadFault() {
  std::lock_guard lock(mu_);
  DownloadFault f;
  if (cutCount_ > 0) {
    --cutCount_;
    f.cutAfter = cutAfter_;
  }
  if (corruptCount_ > 0) {
    --corruptCount_;
    f.corrupt = true;
  }
  if (resizeCount_ > 0) {
    --resizeCount_;
    f.resize = resize_;
  }
  if (trickleCount_ > 0) {
    --trickleCount_;
    f.bytesPerSecond = trickleRate_;
  }
  return f;
}

bool FaultSet::takeBatchCorruption() {
  std::lock_guard lock(mu_);
  if (corruptBatchCount_ <= 0) return false;
  --corruptBatchCount_;
  return true;
}

void FaultSet::recordRequests(bool on) {
  std::lock_guard lock(mu_);
  recording_ = on;
  // Switching on starts an empty record, even if recording was on already; switching off keeps
  // what was gathered for recordedRequests().
  if (on) recorded_.clear();
}

std::vector<RecordedRequest> FaultSet::recordedRequests() {
  std::lock_guard lock(mu_);
  return recorded_;
}

// The body is left empty here and filled in by recordBody() through the returned index.
int64_t FaultSet::recordRequest(const std::string& method, const std::string& path,
                                const std::string& authorization) {
  std::lock_guard lock(mu_);
  if (!recording_) return -1;
  recorded_.push_back({method, path, {}, authorization});
  return static_cast<int64_t>(recorded_.size()) - 1;
}

void FaultSet::recordBody(int64_t slot, const std::string& body) {
  std::lock_guard lock(mu_);
  // A record started over since the request arrived no longer holds its slot.
  if (slot < 0 || slot >= static_cast<int64_t>(recorded_.size())) return;
  recorded_[static_cast<size_t>(slot)].body = body;
}

bool FaultSet::refusingWebSockets() {
  std::lock_guard lock(mu_);
  return refuseWs_;
}

bool FaultSet::strippingBatchPaths() {
  std::lock_guard lock(mu_);
  return stripPaths_;
}

std::string FaultSet::forcedStrategy() {
  std::lock_guard lock(mu_);
  return strategy_;
}

}  // namespace quorvel::devserver
