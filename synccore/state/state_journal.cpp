#include "synccore/state/state_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/unique_fd.h"

namespace quorvel {

namespace {

constexpr std::string_view kForget = "forget";
constexpr std::string_view kRemote = "remote";
constexpr std::string_view kRemoteGone = "remote-gone";
constexpr std::string_view kMark = "mark";

}  // namespace

std::vector<JournalEntry> decodeStateJournal(std::string_view text) {
  std::vector<JournalEntry> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto j = json::parse(line);
    if (!j || !j->is_object()) continue;
    JournalEntry e;
    std::string op;
    bool unconfirmed = false;
    if (!json::read(*j, "op", op) || !json::read(*j, "path", e.Path) ||
        !json::read(*j, "hash", e.Hash) || !json::read(*j, "version", e.Version) ||
        !json::read(*j, "size", e.Size) || !json::read(*j, "mtime", e.Mtime) ||
        !json::read(*j, "unconfirmed", unconfirmed)) {
      continue;
    }
    if (op.empty()) {
      e.kind = unconfirmed ? JournalEntry::Kind::Unconfirmed : JournalEntry::Kind::Synced;
    } else if (op == kForget) {
      e.kind = JournalEntry::Kind::Forget;
    } else if (op == kRemote) {
      e.kind = JournalEntry::Kind::Remote;
    } else if (op == kRemoteGone) {
      e.kind = JournalEntry::Kind::RemoteGone;
    } else if (op == kMark) {
      e.kind = JournalEntry::Kind::Mark;
    } else {
      continue;
    }
    const bool needsPath = e.kind != JournalEntry::Kind::Mark;
    const bool needsHash =
        e.kind != JournalEntry::Kind::Forget && e.kind != JournalEntry::Kind::RemoteGone;
    if ((needsPath && e.Path.empty()) || (!needsPath && !e.Path.empty()) ||
        (needsHash && e.Hash.empty()) || (!needsHash && !e.Hash.empty()) ||
        (unconfirmed && !op.empty())) {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string encodeJournalLine(const JournalEntry& e) {
  OrderedJson line = OrderedJson::object();
  switch (e.kind) {
    case JournalEntry::Kind::Synced:
    case JournalEntry::Kind::Unconfirmed:
      break;
    case JournalEntry::Kind::Forget:
      line["op"] = kForget;
      break;
    case JournalEntry::Kind::Remote:
      line["op"] = kRemote;
      break;
    case JournalEntry::Kind::RemoteGone:
      line["op"] = kRemoteGone;
      break;
    case JournalEntry::Kind::Mark:
      line["op"] = kMark;
      break;
  }
  if (!e.Path.empty()) line["path"] = e.Path;
  if (!e.Hash.empty()) line["hash"] = e.Hash;
  if (e.Version != 0) line["version"] = e.Version;
  if (e.Size != 0) line["size"] = e.Size;
  if (!e.Mtime.empty()) line["mtime"] = e.Mtime;
  if (e.kind == JournalEntry::Kind::Unconfirmed) line["unconfirmed"] = true;
  return json::dumpCompact(line) + "\n";
}

std::string encodeStateJournal(const std::vector<JournalEntry>& entries) {
  std::string text;
  for (const JournalEntry& e : entries) text += encodeJournalLine(e);
  return text;
}

StateJournal::StateJournal(const std::string& statePath)
    : path_(joinPath(parentDir(statePath), "sync_state.journal")) {}

Result<int> StateJournal::appendFd() const {
  struct stat st;
  if (appendFd_.valid() && ::fstat(appendFd_.get(), &st) == 0 && st.st_nlink > 0) {
    return appendFd_.get();
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  appendFd_ = UniqueFd(::open(path_.c_str(), kFlags, 0600));
  if (!appendFd_.valid() && errno == ENOENT && makeDirs(parentDir(path_), 0755)) {
    appendFd_ = UniqueFd(::open(path_.c_str(), kFlags, 0600));
  }
  if (!appendFd_.valid()) return fail(Error::fromErrno("open " + path_, errno));
  return appendFd_.get();
}

void StateJournal::Append(const JournalEntry& entry) const {
  // One write per line with O_APPEND: a kill leaves at most the last line
  // cut short. A journal that cannot be written costs only the protection
  // the line gives.
  const std::string line = encodeJournalLine(entry);
  auto fd = appendFd();
  if (fd && !writeAll(*fd, line, path_)) appendFd_.reset();
}

std::vector<JournalEntry> StateJournal::Read() const {
  auto text = readFile(path_);
  if (!text) return {};
  return decodeStateJournal(*text);
}

Result<> StateJournal::Rewrite(const std::vector<JournalEntry>& entries) const {
  appendFd_.reset();
  if (entries.empty()) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove " + path_, errno));
    }
    return {};
  }
  return writeFileAtomic(
      path_, encodeStateJournal(entries),
      AtomicWriteOptions{
          .tempPrefix = ".sync_state_journal_", .newFileMode = 0600, .keepExistingMode = false});
}

Result<> StateJournal::Sync() const {
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("open " + path_, errno));
  }
  if (::fdatasync(fd.get()) != 0) return fail(Error::fromErrno("sync " + path_, errno));
  return {};
}

}  // namespace quorvel
