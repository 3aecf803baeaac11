// The state store: its snapshot and journal on disk.
#include "synccore/state/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/fileutil.h"
#include "base/unique_fd.h"
#include "synccore/state/atomic_file.h"

namespace quorvel {

namespace {

constexpr std::string_view kSaveTempPrefix = ".sync_state_";
constexpr std::string_view kSaveTempSuffix = ".tmp";
// The prefixes of the temporary files of the snapshot's, the checksums'
// (snapshot_sums.cpp) and the journal's rewrites (state_journal.cpp).
constexpr std::array<std::string_view, 3> kTempPrefixes = {kSaveTempPrefix, ".sync_state_sums_",
                                                           ".sync_state_journal_"};
// The temporary link through which the snapshot being replaced becomes the
// previous one; a name RemoveLeftoverTempFiles takes away after a crash.
constexpr std::string_view kPrevLinkName = ".sync_state_prevln.tmp";
// The snapshot is written, hashed and read in pieces of this size.
constexpr size_t kSnapshotPiece = 256 * 1024;
constexpr std::string_view kSnapshotName = "sync_state.json";
constexpr std::string_view kPrevSnapshotName = "sync_state.prev.json";
// Marks that name no snapshot file but a state to replay the journal on:
// the empty state, which the first snapshot follows, and a state lost and
// begun anew, which counts only once a snapshot has followed it.
constexpr std::string_view kEmptyBase = "empty";
constexpr std::string_view kLostBase = "lost";

bool isMark(const JournalEntry& e) {
  return e.kind == JournalEntry::Kind::Mark;
}

// The last mark of the snapshot hashing to hash; end() when there is none.
std::vector<JournalEntry>::const_iterator lastMark(const std::vector<JournalEntry>& journal,
                                                   const std::string& hash) {
  const auto it = std::find_if(journal.rbegin(), journal.rend(),
                               [&](const JournalEntry& e) { return isMark(e) && e.Hash == hash; });
  return it == journal.rend() ? journal.end() : std::prev(it.base());
}

// Whether a mark of later follows the last mark of base.
bool markFollows(const std::vector<JournalEntry>& journal, const std::string& base,
                 const std::string& later) {
  const auto from = lastMark(journal, base);
  return from != journal.end() && std::any_of(from + 1, journal.end(), [&](const JournalEntry& e) {
           return isMark(e) && e.Hash == later;
         });
}

// Makes the file at from also known as to, atomically replacing to.
Result<> linkOver(const std::string& from, const std::string& to) {
  const std::string temp = joinPath(parentDir(to), kPrevLinkName);
  ::unlink(temp.c_str());
  if (::link(from.c_str(), temp.c_str()) != 0) {
    return fail(Error::fromErrno("link " + from, errno));
  }
  if (::rename(temp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::fromErrno("rename " + temp, err));
  }
  return {};
}

// A snapshot file read in pieces, hashed as it is read.
class SnapshotSource final : public StateTextSource {
 public:
  SnapshotSource(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  Result<size_t> read(char* into, size_t room) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), into, room);
      if (n >= 0) {
        sha_->update(into, static_cast<size_t>(n));
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) return failed(Error::fromErrno(fmt::format("read {}", path_), errno));
    }
  }

  Result<std::string> whole() override {
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      return failed(Error::fromErrno(fmt::format("read {}", path_), errno));
    }
    std::string text;
    std::string piece(kSnapshotPiece, '\0');
    sha_ = std::make_unique<Sha256>();
    for (;;) {
      const auto n = read(piece.data(), piece.size());
      if (!n) return fail(n.error());
      if (*n == 0) return text;
      text.append(piece, 0, *n);
    }
  }

  bool readFailed() const { return readFailed_; }
  std::string hash() { return sha_->hexDigest(); }

 private:
  std::unexpected<Error> failed(Error e) {
    readFailed_ = true;
    return fail(std::move(e));
  }

  std::string path_;
  UniqueFd fd_;
  std::unique_ptr<Sha256> sha_ = std::make_unique<Sha256>();
  bool readFailed_ = false;
};

// A snapshot decoded into a state: how the decoding went, and the hash of
// the text that was decoded.
struct SnapshotRead {
  Result<> decoded;
  std::string hash;
};

// Reads the snapshot at path into state (extending it). The error is that
// of opening or reading the file (a missing file is ENOENT); the state is
// then unchanged.
Result<SnapshotRead> readSnapshot(const std::string& path, StoredState& state) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::fromErrno(fmt::format("open {}", path), errno));
  SnapshotSource source(path, std::move(fd));
  Result<> decoded = readStateText(source, state);
  if (source.readFailed()) return fail(std::move(decoded).error());
  return SnapshotRead{std::move(decoded), source.hash()};
}

// The SHA-256 of the file at path, read in pieces; empty when it cannot be
// read.
std::string hashOfFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  Sha256 sha;
  std::string piece(kSnapshotPiece, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return sha.hexDigest();
    sha.update(piece.data(), static_cast<size_t>(n));
  }
}

}  // namespace

StateStore::StateStore(const std::string& syncDir)
    : path_(joinPath(joinPath(syncDir, ".quorvel"), "sync_state.json")),
      prevPath_(joinPath(joinPath(syncDir, ".quorvel"), std::string(kPrevSnapshotName))),
      journal_(path_),
      sums_(path_),
      prevHash_(kEmptyBase) {}

// Replays the journal entries that follow the snapshot whose text hashes to
// base: those after its last mark. A journal without any mark (written
// before the first snapshot) follows whatever snapshot there is. A journal
// whose marks name other snapshots was folded into this one already; only
// its notes of unconfirmed uploads still count.
size_t StateStore::replayAfter(const std::vector<JournalEntry>& entries, const std::string& base,
                               StoredState& state, Unconfirmed& unconfirmed) {
  auto from = entries.begin();
  bool follows = true;
  if (std::any_of(entries.begin(), entries.end(), isMark)) {
    const auto mark = lastMark(entries, base);
    follows = !base.empty() && mark != entries.end();
    from = follows ? mark + 1 : std::find_if(entries.rbegin(), entries.rend(), isMark).base();
  }
  size_t applied = 0;
  for (auto it = from; it != entries.end(); ++it) {
    if (isMark(*it) || (!follows && it->kind != JournalEntry::Kind::Unconfirmed)) continue;
    apply(state, unconfirmed, *it);
    ++applied;
  }
  return follows ? applied : 0;
}

Result<> StateStore::Load() {
  std::unique_lock lock(mu_);
  const std::vector<JournalEntry> journal = journal_.Read();
  const SnapshotSumMap sums = sums_.Read();
  // A snapshot is sound when it reads whole and a checksum names it: the
  // side file's or a journal mark. Files from before checksums were kept
  // have neither.
  const bool checksums = !sums.empty() || std::any_of(journal.begin(), journal.end(), isMark);
  const auto vouched = [&](const std::string& hash) {
    return !checksums || lastMark(journal, hash) != journal.end() ||
           std::any_of(sums.begin(), sums.end(), [&](const auto& s) { return s.second == hash; });
  };
  StoredState loaded = state_;
  auto current = readSnapshot(path_, loaded);
  if (!current && !current.error().is(std::errc::no_such_file_or_directory)) {
    return fail(std::move(current).error());
  }
  std::optional<Error> damage;
  if (current) {
    Result<>& decoded = current->decoded;
    // Read whole, or all but values of the wrong type (reported).
    const bool read = decoded || !decoded.error().is(Errc::damaged);
    if (read && vouched(current->hash)) {
      state_ = std::move(loaded);
      currentHash_ = std::move(current->hash);
      prevHashKnown_ = false;
      if (decoded) state_.Paths.fillAbsentTreesFromFiles();
      journalLines_ = replayAfter(journal, currentHash_, state_, unconfirmed_);
      // A journal that lacks the snapshot's mark (cut short, or not yet
      // rewritten when a save was cut short) gets it, so that the changes
      // appended from now on follow the snapshot.
      if (checksums && lastMark(journal, currentHash_) == journal.end()) {
        journal_.Append({.kind = JournalEntry::Kind::Mark, .Hash = currentHash_});
      }
      return std::move(decoded);
    }
    damage = read ? Error("state file does not match its checksum", Errc::damaged)
                  : std::move(decoded).error();
  }
  // The snapshot is damaged or gone: the snapshot before it (the empty
  // state before the first) and the journal since it give the state back.
  StoredState rebuilt;
  std::string base;
  auto prev = readSnapshot(prevPath_, rebuilt);
  if (prev && prev->decoded && lastMark(journal, prev->hash) != journal.end()) {
    rebuilt.Paths.fillAbsentTreesFromFiles();
    base = std::move(prev->hash);
  } else if (lastMark(journal, std::string(kEmptyBase)) != journal.end()) {
    rebuilt = StoredState{};
    base = kEmptyBase;
  }
  // The journal must reach the snapshot the checksums name as the current
  // one: a journal cut short rebuilds a state older than the one lost.
  const auto named = sums.find(std::string(kSnapshotName));
  if (!base.empty() && named != sums.end() && named->second != base &&
      !markFollows(journal, base, named->second)) {
    base.clear();
  }
  if (!base.empty()) {
    replayAfter(journal, base, rebuilt, unconfirmed_);
    state_ = std::move(rebuilt);
    currentHash_.clear();  // the damaged file is not kept as a previous one
    prevHash_ = std::move(base);
    prevHashKnown_ = true;
    snapshotStale_ = true;
    rebuiltFrom_ = damage ? damage->message() : "state file missing";
    return {};
  }
  const bool prevMissing = !prev && prev.error().is(std::errc::no_such_file_or_directory);
  if (!current && prevMissing && !checksums) {
    // Nothing was ever saved here: whatever the journal holds, on the empty
    // state.
    journalLines_ = replayAfter(journal, "", state_, unconfirmed_);
    return {};
  }
  stateLost_ = true;
  snapshotStale_ = true;
  replayAfter(journal, "", state_, unconfirmed_);
  // What the journal gets from here on is the state anew: once a cycle has
  // completed from it, its lines rebuild it from the empty state.
  journalLocked({.kind = JournalEntry::Kind::Mark, .Hash = std::string(kLostBase)});
  journalLines_ = 0;
  currentHash_.clear();
  prevHash_ = kLostBase;
  prevHashKnown_ = true;
  if (!damage) damage = Error("state file missing and its previous one unreadable", Errc::damaged);
  return fail(std::move(*damage));
}

int StateStore::RemoveLeftoverTempFiles() const {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parentDir(path_), ec)) {
    const std::string name = entry.path().filename().string();
    // Only the names the rewrites make: a prefix, six characters, the suffix.
    const bool ours = std::any_of(kTempPrefixes.begin(), kTempPrefixes.end(), [&](auto prefix) {
      return name.size() == prefix.size() + 6 + kSaveTempSuffix.size() &&
             name.starts_with(prefix) && name.ends_with(kSaveTempSuffix);
    });
    if (ours && entry.is_regular_file(ec) && fs::remove(entry.path(), ec)) {
      ++removed;
    }
  }
  return removed;
}

Result<> StateStore::Save() {
  // Changes wait until the snapshot and its journal agree.
  std::unique_lock lock(mu_);
  // A lost state is no snapshot until a cycle has completed from it: a
  // start before then finds the state lost again, and deletes nothing.
  if (stateLost_) return journal_.Sync();
  QV_TRY(makeDirs(parentDir(path_), 0755));
  // The snapshot being replaced stays as the previous one; the journal keeps
  // the changes since it, so that a damaged new snapshot can be rebuilt.
  if (!currentHash_.empty()) {
    if (auto kept = linkOver(path_, prevPath_)) {
      prevHash_ = currentHash_;
      prevHashKnown_ = true;
    } else if (!kept.error().is(std::errc::no_such_file_or_directory)) {
      return fail(std::move(kept).error());
    }
  }
  if (!prevHashKnown_) {
    prevHash_ = hashOfFile(prevPath_);
    prevHashKnown_ = true;
  }
  // The text goes to the temporary file piece by piece, hashed on the way.
  // AtomicFile also flushes the directory after the rename, so a power cut
  // right after a save brings back neither the old file nor no file.
  auto file = QV_TRY(
      AtomicFile::Create(path_, AtomicWriteOptions{.tempPrefix = std::string(kSaveTempPrefix),
                                                   .tempSuffix = std::string(kSaveTempSuffix),
                                                   .newFileMode = 0600,
                                                   .keepExistingMode = false}));
  Sha256 sha;
  TextSink sink(kSnapshotPiece, [&](std::string_view piece) {
    sha.update(piece);
    return file.Write(piece);
  });
  QV_TRY(writeStateText(state_, sink));
  QV_TRY(file.Commit());
  const std::string hash = sha.hexDigest();
  currentHash_ = hash;
  // Before the journal is cut: a snapshot is always named by one of them.
  SnapshotSumMap sums{{std::string(kSnapshotName), hash}};
  if (prevHash_ != kEmptyBase && prevHash_ != kLostBase && !prevHash_.empty()) {
    sums.emplace(kPrevSnapshotName, prevHash_);
  }
  Result<> summed = sums_.Write(sums);
  // The journal keeps the lines since the previous snapshot: since its mark,
  // or all of them when it has none (written before the first snapshot, or
  // before marks existed). A state restarted after it was lost is, once
  // saved, the empty state and the lines since it restarted.
  // The old lines are copied as they stand, never all held at once.
  const std::string_view base = prevHash_ == kLostBase ? kEmptyBase : prevHash_;
  std::vector<JournalEntry> after{{.kind = JournalEntry::Kind::Mark, .Hash = hash}};
  for (const auto& [path, sent] : unconfirmed_) {
    after.push_back({.kind = JournalEntry::Kind::Unconfirmed, .Path = path, .Hash = sent.str()});
  }
  journalLines_ = 0;
  snapshotStale_ = false;
  // A journal that cannot be rewritten still replays right after the mark
  // it lacks: its lines are all in the new snapshot, so they are skipped.
  QV_TRY(journal_.RewriteKeeping(
      prevHash_, {.kind = JournalEntry::Kind::Mark, .Hash = std::string(base)}, after));
  return summed;
}

Result<> StateStore::Commit() {
  std::shared_lock lock(mu_);
  return journal_.Sync();
}

bool StateStore::SnapshotDue() const {
  std::shared_lock lock(mu_);
  const PathTable& paths = state_.Paths;
  const size_t n =
      paths.present(Record::Synced) ? paths.count(Record::Synced) : paths.count(Record::Files);
  return snapshotStale_ || journalLines_ >= std::max(kMinJournalLinesForSnapshot, n / 4);
}

size_t StateStore::SyncedCount() const {
  std::shared_lock lock(mu_);
  return state_.Paths.count(Record::Synced);
}

bool StateStore::JournalPending() const {
  std::shared_lock lock(mu_);
  return snapshotStale_ || journalLines_ > 0;
}

bool StateStore::stateLost() const {
  std::shared_lock lock(mu_);
  return stateLost_;
}

void StateStore::ClearStateLost() {
  std::unique_lock lock(mu_);
  stateLost_ = false;
}

std::optional<std::string> StateStore::RebuiltFrom() const {
  std::shared_lock lock(mu_);
  return rebuiltFrom_;
}

void StateStore::journalLocked(const JournalEntry& entry) {
  journal_.Append(entry);
  ++journalLines_;
}

}  // namespace quorvel
