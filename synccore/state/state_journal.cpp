/*
 * Keeps a journal of sync entries beside the state file, one JSON object per line. Decoding runs a
 * line through JsonScanner into a LineReader, or through the library's parser when the scanner
 * refuses it; entryOf then decides whether the fields form an entry, and a line that fails is
 * dropped without an error. Append writes through the cached descriptor appendFd_, which Rewrite
 * and RewriteKeeping let go before they touch the file, so that the next Append opens the new one.
 * Append also reuses line_ with no lock taken here, so calls on one journal must not overlap.
 */
#include "synccore/state/state_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "synccore/state/atomic_file.h"
#include "synccore/state/json_scanner.h"
#include "synccore/state/state_file.h"

namespace quorvel {

namespace {

// These words are stored in journals on disk: after a change to one, entryOf no longer knows the
// op in existing lines and drops them. Synced and Unconfirmed entries carry no op at all.
constexpr std::string_view kForget = "forget";
constexpr std::string_view kRemote = "remote";
constexpr std::string_view kRemoteGone = "remote-gone";
constexpr std::string_view kMark = "mark";

// The keys a line may hold, and what their values are.
enum Field { kOp, kPath, kHash, kVersion, kSize, kMtime, kUnconfirmed, kFields };
// Must stay in the order of Field, since an index found here is used as a Field. A key that is not
// found gives the index kFields, which stands for an unknown key.
constexpr std::array<std::string_view, kFields> kFieldKeys = {
    "op", "path", "hash", "version", "size", "mtime", "unconfirmed"};

// The fields of one line, as a document would give them.
struct LineFields {
  std::string op;
  bool unconfirmed = false;
  JournalEntry entry;
};

// The last value of each known key of a line's object (a document keeps
// the last of repeated keys), and how deep the line nests.
class LineReader final : public JsonHandler {
 public:
  enum class Type { None, String, Integer, Unsigned, Bool, Other };  // None: missing or null
  struct Value {
    Type type = Type::None;
    std::string text;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    bool boolean = false;
  };

  // A null after an earlier value of the same key sets the type back to None, so the field counts
  // as missing; the old text or number stays behind but is not read.
  bool null() override { return take(Type::None); }
  bool boolean(bool v) override {
    if (!take(Type::Bool)) return false;
    if (Value* val = current()) val->boolean = v;
    return true;
  }
  bool integer(int64_t v) override {
    if (!take(Type::Integer)) return false;
    if (Value* val = current()) val->integer = v;
    return true;
  }
  bool unsignedInteger(uint64_t v) override {
    if (!take(Type::Unsigned)) return false;
    if (Value* val = current()) val->unsignedInteger = v;
    return true;
  }
  bool number(double) override { return take(Type::Other); }
  bool string(std::string_view v) override {
    if (!take(Type::String)) return false;
    if (Value* val = current()) val->text.assign(v);
    return true;
  }
  bool key(std::string_view k) override {
    // Keys inside nested values are ignored; field_ need not be restored afterwards, because the
    // next key at depth 1 sets it anew.
    if (depth_ == 1) {
      const auto it = std::find(kFieldKeys.begin(), kFieldKeys.end(), k);
      field_ = static_cast<int>(it - kFieldKeys.begin());
    }
    return true;
  }
  bool startObject() override {
    // The object at depth 0 is the line itself. A deeper one marks its key as Other: {"hash":{}}
    // makes fieldsOf refuse the line, while {"x":{}} is passed over because the key is unknown.
    if (depth_ > 0 && !take(Type::Other)) return false;
    deepest_ = std::max(deepest_, ++depth_);
    return true;
  }
  bool startArray() override {
    if (!take(Type::Other)) return false;
    deepest_ = std::max(deepest_, ++depth_);
    return true;
  }
  bool endObject() override {
    --depth_;
    return true;
  }
  bool endArray() override {
    --depth_;
    return true;
  }

  int deepest() const { return deepest_; }
  const Value& value(Field f) const { return values_[f]; }

 private:
  // A value starts; false when it is the whole line (no object).
  bool take(Type type) {
    if (depth_ == 0) return false;
    if (Value* val = current()) val->type = type;
    return true;
  }
  // Null inside nested values and for unknown keys, so that their contents are checked for syntax
  // but stored nowhere.
  Value* current() { return depth_ == 1 && field_ < kFields ? &values_[field_] : nullptr; }

  std::array<Value, kFields> values_;
  int depth_ = 0, deepest_ = 0;
  int field_ = kFields;  // the known key whose value comes next
};

// The fields of a line the scanner took; false when one has the wrong type.
bool fieldsOf(const LineReader& r, LineFields& out) {
  const auto text = [&](Field f, std::string& to) {
    const LineReader::Value& v = r.value(f);
    if (v.type == LineReader::Type::String) to = v.text;
    return v.type == LineReader::Type::None || v.type == LineReader::Type::String;
  };
  // A missing or null field leaves the default in place. Other covers fractions, so "version":1.5
  // refuses the whole line rather than being rounded.
  const auto number = [&](Field f, int64_t& to) {
    const LineReader::Value& v = r.value(f);
    if (v.type == LineReader::Type::Integer) to = v.integer;
    if (v.type == LineReader::Type::Unsigned) {
      // Checked before the cast, which would turn 9223372036854775808 into a negative number.
      if (v.unsignedInteger > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      to = static_cast<int64_t>(v.unsignedInteger);
    }
    return v.type == LineReader::Type::None || v.type == LineReader::Type::Integer ||
           v.type == LineReader::Type::Unsigned;
  };
  const LineReader::Value& unconfirmed = r.value(kUnconfirmed);
  if (unconfirmed.type == LineReader::Type::Bool) out.unconfirmed = unconfirmed.boolean;
  // The first field of a wrong type ends the chain, so out may be half filled when this returns
  // false; it must then be thrown away.
  return text(kOp, out.op) && text(kPath, out.entry.Path) && text(kHash, out.entry.Hash) &&
         number(kVersion, out.entry.Version) && number(kSize, out.entry.Size) &&
         text(kMtime, out.entry.Mtime) &&
         (unconfirmed.type == LineReader::Type::None || unconfirmed.type == LineReader::Type::Bool);
}

// The fields of a line through the library's document parser, which
// decides the lines the scanner does not take.
bool fieldsFromDocument(std::string_view line, LineFields& out) {
  auto j = json::parse(line);
  if (!j || !j->is_object()) return false;
  return json::read(*j, "op", out.op) && json::read(*j, "path", out.entry.Path) &&
         json::read(*j, "hash", out.entry.Hash) && json::read(*j, "version", out.entry.Version) &&
         json::read(*j, "size", out.entry.Size) && json::read(*j, "mtime", out.entry.Mtime) &&
         json::read(*j, "unconfirmed", out.unconfirmed);
}

bool readLine(std::string_view line, LineFields& out) {
  LineReader reader;
  auto scanned = JsonScanner(line).scan(reader);
  if (!scanned) return false;  // reading a text in memory cannot fail
  switch (*scanned) {
    case JsonOutcome::Complete:
      // The depth counts nesting under unknown keys too, so a line can be refused for a value that
      // would otherwise be ignored.
      return reader.deepest() <= json::kMaxDepth && fieldsOf(reader, out);
    case JsonOutcome::Stopped:
      return false;  // not an object
    case JsonOutcome::Refused:
      break;
  }
  out = LineFields{};
  return fieldsFromDocument(line, out);
}

// The entry of a line's fields, if they make one.
std::optional<JournalEntry> entryOf(LineFields&& f) {
  JournalEntry& e = f.entry;
  // An op of "" is treated like a missing one. Only here does unconfirmed choose the kind;
  // together with any op it makes the line invalid below.
  if (f.op.empty()) {
    e.kind = f.unconfirmed ? JournalEntry::Kind::Unconfirmed : JournalEntry::Kind::Synced;
  } else if (f.op == kForget) {
    e.kind = JournalEntry::Kind::Forget;
  } else if (f.op == kRemote) {
    e.kind = JournalEntry::Kind::Remote;
  } else if (f.op == kRemoteGone) {
    e.kind = JournalEntry::Kind::RemoteGone;
  } else if (f.op == kMark) {
    e.kind = JournalEntry::Kind::Mark;
  } else {
    return std::nullopt;
  }
  // A mark has a hash and no path, forget and remote-gone have a path and no hash, and the other
  // kinds need both. So {"op":"forget","path":"a"} is an entry, but adding "hash":"h" to it makes
  // it none.
  const bool needsPath = e.kind != JournalEntry::Kind::Mark;
  const bool needsHash =
      e.kind != JournalEntry::Kind::Forget && e.kind != JournalEntry::Kind::RemoteGone;
  if ((needsPath && e.Path.empty()) || (!needsPath && !e.Path.empty()) ||
      (needsHash && e.Hash.empty()) || (!needsHash && !e.Hash.empty()) ||
      (f.unconfirmed && !f.op.empty())) {
    return std::nullopt;
  }
  return std::move(e);
}

// Opens the object with the first field and puts a comma before later ones. The key is written
// unescaped, so it must be plain text that needs no JSON escaping.
void putField(std::string& out, std::string_view key, bool& first) {
  out += first ? "{\"" : ",\"";
  out += key;
  out += "\":";
  first = false;
}

}  // namespace

// Entries come out in file order. Blank or damaged lines are skipped one by one, and a last line
// without a newline is still decoded if it is complete JSON.
std::vector<JournalEntry> decodeStateJournal(std::string_view text) {
  std::vector<JournalEntry> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, nothing would be removed, and the
    // loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    LineFields fields;
    if (!readLine(line, fields)) continue;
    if (auto e = entryOf(std::move(fields))) out.push_back(std::move(*e));
  }
  return out;
}

// Empty strings and zeros are left out, as the decoder leaves missing fields at their defaults. A
// Synced entry with path a, hash h and version 3 becomes {"path":"a","hash":"h","version":3} and a
// newline.
void appendJournalLine(std::string& out, const JournalEntry& e) {
  bool first = true;
  std::string_view op;
  switch (e.kind) {
    case JournalEntry::Kind::Synced:
    case JournalEntry::Kind::Unconfirmed:
      break;
    case JournalEntry::Kind::Forget:
      op = kForget;
      break;
    case JournalEntry::Kind::Remote:
      op = kRemote;
      break;
    case JournalEntry::Kind::RemoteGone:
      op = kRemoteGone;
      break;
    case JournalEntry::Kind::Mark:
      op = kMark;
      break;
  }
  const auto text = [&](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    putField(out, key, first);
    json::appendString(out, value);
  };
  const auto number = [&](std::string_view key, int64_t value) {
    if (value == 0) return;
    putField(out, key, first);
    const fmt::format_int digits(value);
    out.append(digits.data(), digits.size());
  };
  text("op", op);
  text("path", e.Path);
  text("hash", e.Hash);
  number("version", e.Version);
  number("size", e.Size);
  text("mtime", e.Mtime);
  if (e.kind == JournalEntry::Kind::Unconfirmed) {
    putField(out, "unconfirmed", first);
    out += "true";
  }
  // With no field written the brace is still unopened, hence the full {}. Decoding drops such a
  // line, since it has neither path nor hash.
  out += first ? "{}\n" : "}\n";
}

std::string encodeJournalLine(const JournalEntry& e) {
  std::string line;
  appendJournalLine(line, e);
  return line;
}

std::string encodeStateJournal(const std::vector<JournalEntry>& entries) {
  std::string text;
  for (const JournalEntry& e : entries) appendJournalLine(text, e);
  return text;
}

StateJournal::StateJournal(const std::string& statePath)
    : path_(joinPath(parentDir(statePath), "sync_state.journal")) {}

// Returns the cached descriptor or opens the journal anew. The descriptor stays owned by
// appendFd_, so callers must not close it.
Result<int> StateJournal::appendFd() const {
  struct stat st;
  // Every kLinkCheckEvery-th call on an open descriptor also checks the link count. Zero links
  // means the file was removed or replaced by name, and further lines would go to a file nobody
  // can open; the code below then opens the current one. Checking only now and then saves a system
  // call per line.
  if (appendFd_.valid() && (++appended_ % kLinkCheckEvery != 0 ||
                            (::fstat(appendFd_.get(), &st) == 0 && st.st_nlink > 0))) {
    return appendFd_.get();
  }
  appended_ = 0;
  // Reading is needed as well as appending, for the look at the last byte below.
  constexpr int kFlags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
  appendFd_ = UniqueFd(::open(path_.c_str(), kFlags, 0600));
  if (!appendFd_.valid() && errno == ENOENT && makeDirs(parentDir(path_), 0755)) {
    appendFd_ = UniqueFd(::open(path_.c_str(), kFlags, 0600));
  }
  if (!appendFd_.valid()) return fail(Error::fromErrno("open " + path_, errno));
  // A last line cut short by a kill is closed, so that the next line
  // stands on its own.
  char last = '\n';
  // Without the newline, a leftover {"path":"a" would run together with the next entry and both
  // would be lost on reading; with it only the cut line is dropped. An empty file needs nothing,
  // as last already holds a newline.
  if (::fstat(appendFd_.get(), &st) == 0 && st.st_size > 0 &&
      ::pread(appendFd_.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
    if (auto closed = writeAll(appendFd_.get(), "\n", path_); !closed) {
      // Dropping the descriptor makes the next call repeat this check instead of appending to the
      // unfinished line.
      appendFd_.reset();
      return fail(std::move(closed).error());
    }
  }
  return appendFd_.get();
}

void StateJournal::Append(const JournalEntry& entry) const {
  // One write per line with O_APPEND: a kill leaves at most the last line
  // cut short. A journal that cannot be written costs only the protection
  // the line gives.
  line_.clear();
  appendJournalLine(line_, entry);
  auto fd = appendFd();
  // A failed write may have left part of a line, so the descriptor is dropped and the next Append
  // closes that line on reopening.
  if (fd && !writeAll(*fd, line_, path_)) appendFd_.reset();
}

std::vector<JournalEntry> StateJournal::Read() const {
  auto text = readFile(path_);
  // A journal that is missing or cannot be read counts as empty; the caller cannot tell these
  // apart.
  if (!text) return {};
  return decodeStateJournal(*text);
}

Result<> StateJournal::Rewrite(const std::vector<JournalEntry>& entries) const {
  // The old descriptor would keep pointing at the file that is about to be replaced or removed.
  appendFd_.reset();
  if (entries.empty()) {
    // An empty journal is stored as no file, so one that is already gone is a success.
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

namespace {

// Reads fd from its start a piece at a time and gives each whole line to
// onLine with the offset just past it; the bytes read in all.
template <class OnLine>
Result<off_t> forEachLine(int fd, const std::string& path, OnLine onLine) {
  // Holds the unfinished line between reads, so a line may span several pieces. For the text
  // "ab\ncd", onLine gets "ab" with offset 3; "cd" is not handed on but counts in the result, 5.
  std::string carry;
  std::array<char, 1 << 16> buf;
  off_t pos = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("read " + path, errno));
    if (n == 0) break;
    carry.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
      pos += static_cast<off_t>(nl - start + 1);
      // The view points into carry and is valid only during the call.
      onLine(std::string_view(carry).substr(start, nl - start), pos);
    }
    carry.erase(0, start);
  }
  return pos + static_cast<off_t>(carry.size());
}

}  // namespace

// Replaces the journal with head, the lines after the last mark whose Hash is from, and then
// after. If from is empty, or marks exist but none matches, only after is written, without head.
// With no mark at all the whole old journal is kept behind head.
Result<> StateJournal::RewriteKeeping(std::string_view from, const JournalEntry& head,
                                      const std::vector<JournalEntry>& after) const {
  appendFd_.reset();
  UniqueFd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid() && errno != ENOENT) return fail(Error::fromErrno("open " + path_, errno));
  // Where the kept lines begin: past the last mark of from.
  std::optional<off_t> keepFrom;
  off_t size = 0;
  if (!from.empty() && in.valid()) {
    bool anyMark = false;
    size = QV_TRY(forEachLine(in.get(), path_, [&](std::string_view line, off_t end) {
      // Only a line that names the mark's op can be one.
      if (line.find(kMark) == std::string_view::npos) return;
      const std::vector<JournalEntry> entry = decodeStateJournal(line);
      if (entry.empty() || entry[0].kind != JournalEntry::Kind::Mark) return;
      anyMark = true;
      // The scan goes on after a match, so the last matching mark wins. The offset lies past the
      // mark's newline, which leaves the mark itself out; head takes its place.
      if (entry[0].Hash == from) keepFrom = end;
    }));
    if (!anyMark) keepFrom = 0;
  } else if (!from.empty()) {
    keepFrom = 0;  // no journal: the head alone
  }
  auto out =
      QV_TRY(AtomicFile::Create(path_, AtomicWriteOptions{.tempPrefix = ".sync_state_journal_",
                                                          .newFileMode = 0600,
                                                          .keepExistingMode = false}));
  if (keepFrom) {
    QV_TRY(out.Write(encodeJournalLine(head)));
    std::array<char, 1 << 16> buf;
    char last = '\n';
    // Copies bytes as they are, so damaged lines survive too. The copy ends at the size the scan
    // saw, and pread uses its own offsets, so it does not matter that the scan left the descriptor
    // at the end.
    for (off_t at = *keepFrom; at < size;) {
      const ssize_t n = ::pread(in.get(), buf.data(),
                                static_cast<size_t>(std::min<off_t>(size - at, buf.size())), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::fromErrno("read " + path_, errno));
      if (n == 0) break;
      QV_TRY(out.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
      last = buf[static_cast<size_t>(n) - 1];
      at += n;
    }
    // A last line cut short by a kill stays apart from the lines after it.
    if (last != '\n') QV_TRY(out.Write("\n"));
  }
  // Unlike Rewrite, this commits a file even when there is nothing to put in it.
  QV_TRY(out.Write(encodeStateJournal(after)));
  return out.Commit();
}

Result<> StateJournal::Sync() const {
  // A descriptor of its own is enough, as fdatasync flushes the file's data whichever descriptor
  // wrote it. No journal means there is nothing to flush.
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("open " + path_, errno));
  }
  if (::fdatasync(fd.get()) != 0) return fail(Error::fromErrno("sync " + path_, errno));
  return {};
}

}  // namespace quorvel
