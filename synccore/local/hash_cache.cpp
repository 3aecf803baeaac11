/*
 * Maps paths to content hashes, each with the stamp its file had, and carries the map between runs
 * in a text file. Load fills the map, Lookup answers from it when stamp and trust allow, Put
 * records fresh hashes, and Save writes the map back if it changed. For a full scan, Prune clears
 * the seen marks, Lookup and Put set them again, and Save drops the entries left unmarked.
 */
#include "synccore/local/hash_cache.h"

#include <sys/stat.h>

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "synccore/local/diff.h"

namespace quorvel {

namespace {

// Load compares this line whole, so a change to the entry format needs a change here too: older
// files then fail the test and are rebuilt.
constexpr std::string_view kHeader = "quorvel hash cache 1\n";
constexpr std::string_view kTrailer = "end\n";

int64_t nanos(const struct timespec& t) {
  // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Paths may hold any byte but NUL; the line keeps "\\" and "\n" escaped.
void putEscaped(std::string& out, std::string_view path) {
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Reverses putEscaped; a backslash at the end or before any other character gives nullopt, which
// makes Load drop the whole file.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\') {
      out += '\\';
    } else if (text[i] == 'n') {
      out += '\n';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Takes a number and the one space after it off the front of line: "12 34 x" gives 12 and leaves
// "34 x". No digits, a value too large for T or a missing space gives false and leaves line as it
// was.
template <class T>
bool takeNumber(std::string_view& line, T& out) {
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
  if (ec != std::errc() || end == line.data() + line.size() || *end != ' ') return false;
  line.remove_prefix(static_cast<size_t>(end - line.data()) + 1);
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Upper-case digits are refused because str() writes lower case: a hash with 'F' packed into bytes
// would come back as other text than was put.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

HashCache::StoredHash::StoredHash(std::string_view hash) {
  bool hex = hash.size() == 2 * bytes_.size();
  for (size_t i = 0; hex && i < bytes_.size(); ++i) {
    const int high = hexValue(hash[2 * i]);
    const int low = hexValue(hash[2 * i + 1]);
    hex = high >= 0 && low >= 0;
    // "a3" becomes 10 * 16 + 3 = 163. After a bad digit the value means nothing, but the loop ends
    // and the bytes are reset below.
    bytes_[i] = static_cast<uint8_t>(high * 16 + low);
  }
  if (!hex) {
    bytes_ = {};
    text_ = std::make_unique<std::string>(hash);
  }
}

std::string HashCache::StoredHash::str() const {
  if (text_) return *text_;
  std::string hex(2 * bytes_.size(), '0');
  for (size_t i = 0; i < bytes_.size(); ++i) {
    hex[2 * i] = kHexDigits[bytes_[i] >> 4];
    hex[2 * i + 1] = kHexDigits[bytes_[i] & 0xf];
  }
  return hex;
}

bool HashCache::StoredHash::operator==(std::string_view hash) const {
  return str() == hash;
}

FileStamp stampOf(const struct stat& st) {
  return {.size = st.st_size,
          .mtimeNs = nanos(st.st_mtim),
          .inode = st.st_ino,
          .ctimeNs = nanos(st.st_ctim)};
}

HashCache::HashCache(const std::string& syncDir, std::chrono::nanoseconds racyWindow)
    : syncDir_(syncDir),
      path_(joinPath(joinPath(syncDir, ".quorvel"), "hash_cache")),
      racyNs_(racyWindow.count()) {}

bool HashCache::trusted(const Entry& e) const {
  // Both comparisons are strict. With a window of 2 s and a modification time of 10 s, a hash
  // taken at exactly 12 s is not trusted by the first test, one taken a nanosecond later is.
  return e.stamp.mtimeNs + racyNs_ < e.hashedAtNs || e.stamp.mtimeNs < e.stamp.ctimeNs;
}

void HashCache::Load() {
  std::lock_guard lock(mu_);
  entries_.clear();
  dirty_ = false;
  auto text = readFile(path_);
  if (!text) return;
  std::string_view rest = *text;
  std::map<std::string, Entry> read;
  bool whole = false;
  if (rest.starts_with(kHeader)) {
    rest.remove_prefix(kHeader.size());
    while (!rest.empty()) {
      // The trailer must be all that remains, so a file cut short or with text after the trailer
      // is not whole.
      if (rest == kTrailer) {
        whole = true;
        break;
      }
      const size_t end = rest.find('\n');
      if (end == std::string_view::npos) break;
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      Entry e;
      // The fields come in the order Save writes them. After the numbers, 66 is the least length:
      // 64 characters of hash, a space and one byte of path. The length is tested before line[64]
      // is read.
      if (!takeNumber(line, e.stamp.size) || !takeNumber(line, e.stamp.mtimeNs) ||
          !takeNumber(line, e.stamp.inode) || !takeNumber(line, e.stamp.ctimeNs) ||
          !takeNumber(line, e.hashedAtNs) || line.size() < 66 || line[64] != ' ') {
        break;
      }
      e.hash = StoredHash(line.substr(0, 64));
      auto path = unescape(line.substr(65));
      if (!path || path->empty()) break;
      read.insert_or_assign(std::move(*path), std::move(e));
    }
  }
  // A cache read in part is no cache: it is built anew by the next scan.
  if (whole) {
    entries_ = std::move(read);
  } else {
    // Makes the next Save replace the bad file even if no entry is put. A missing file returned
    // earlier and leaves dirty_ false.
    dirty_ = true;
  }
}

Result<> HashCache::Save() {
  std::lock_guard lock(mu_);
  // One Prune allows one round of dropping. Dropped entries set dirty_, so the file is rewritten
  // even when nothing was put.
  if (pruning_) {
    pruning_ = false;
    std::erase_if(entries_, [this](const auto& entry) {
      if (entry.second.seen) return false;
      dirty_ = true;
      return true;
    });
  }
  if (!dirty_) return {};
  std::string text(kHeader);
  text.reserve(entries_.size() * 160);
  for (const auto& [path, e] : entries_) {
    text += fmt::format("{} {} {} {} {} {} ", e.stamp.size, e.stamp.mtimeNs, e.stamp.inode,
                        e.stamp.ctimeNs, e.hashedAtNs, e.hash.str());
    putEscaped(text, path);
    text += '\n';
  }
  text += kTrailer;
  QV_TRY(makeDirs(parentDir(path_), 0755));
  QV_TRY(writeFileAtomic(
      path_, text,
      AtomicWriteOptions{
          .tempPrefix = ".hash_cache_", .newFileMode = 0600, .keepExistingMode = false}));
  // Reached only after the write succeeded; after a failure dirty_ stays set and the next Save
  // tries again.
  dirty_ = false;
  return {};
}

std::optional<std::string> HashCache::Lookup(const std::string& path,
                                             const FileStamp& stamp) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  // Set before the stamp is judged: even an outdated entry shows that its path was visited, and
  // must outlast the next Save.
  e.seen = true;
  if (e.stamp != stamp || !trusted(e)) return std::nullopt;
  return e.hash.str();
}

std::optional<std::string> HashCache::LookupMoved(const std::string& fromPath,
                                                  const FileStamp& stamp) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(fromPath);
  if (it == entries_.end()) return std::nullopt;
  // The seen mark is left alone, so a lookup by the old name does not keep that name's entry past
  // a pruning Save.
  const Entry& e = it->second;
  // A rename keeps the inode, the size and the modification time; it
  // changes the change time only.
  if (e.stamp.inode != stamp.inode || e.stamp.size != stamp.size ||
      e.stamp.mtimeNs != stamp.mtimeNs || !trusted(e)) {
    return std::nullopt;
  }
  return e.hash.str();
}

std::optional<FileStamp> HashCache::RecordedStamp(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second.stamp;
}

std::vector<std::string> HashCache::PathsWithInodes(const std::set<uint64_t>& inodes) const {
  std::vector<std::string> out;
  if (inodes.empty()) return out;
  std::lock_guard lock(mu_);
  for (const auto& [path, e] : entries_) {
    if (inodes.contains(e.stamp.inode)) out.push_back(path);
  }
  return out;
}

void HashCache::Put(const std::string& path, const FileStamp& stamp, const std::string& hash,
                    std::chrono::system_clock::time_point hashedAt) {
  std::lock_guard lock(mu_);
  putLocked(path, stamp, hash, hashedAt);
}

// The caller holds mu_, which is not recursive; Settle, holding it already, would deadlock in Put.
void HashCache::putLocked(const std::string& path, const FileStamp& stamp, const std::string& hash,
                          std::chrono::system_clock::time_point hashedAt) {
  const int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(hashedAt.time_since_epoch()).count();
  Entry& e = entries_[path];
  // Putting the same values again leaves dirty_ alone, so a scan that finds nothing new causes no
  // rewrite. The time of hashing counts as a change because trusted() depends on it.
  if (e.stamp == stamp && e.hash == hash && e.hashedAtNs == at) {
    e.seen = true;
    return;
  }
  e = Entry{.stamp = stamp, .hashedAtNs = at, .hash = StoredHash(hash), .seen = true};
  dirty_ = true;
}

void HashCache::Settle(std::chrono::steady_clock::time_point deadline) {
  // The files are read without the lock: their entries are taken first.
  std::vector<std::pair<std::string, FileStamp>> racy;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, e] : entries_) {
      if (!trusted(e)) racy.emplace_back(path, e.stamp);
    }
  }
  for (const auto& [path, stamp] : racy) {
    // Taken before the file is read, so that the recorded time of hashing is never later than the
    // start of the read.
    const auto before = std::chrono::system_clock::now();
    const int64_t nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
    // The exact opposite of the first test in trusted(): hashing now would leave such an entry
    // untrusted, so the read would be wasted.
    if (stamp.mtimeNs + racyNs_ >= nowNs) continue;
    // Checked between files only; a read already begun runs to its end.
    if (std::chrono::steady_clock::now() >= deadline) return;
    const std::string abs = syncDir_ + path;
    struct stat st;
    if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || stampOf(st) != stamp) continue;
    auto hash = hashFile(abs);
    if (!hash) continue;
    std::lock_guard lock(mu_);
    // The lock was free during the read, so the entry may have been dropped or replaced meanwhile;
    // a newer stamp wins over this hash.
    const auto it = entries_.find(path);
    if (it == entries_.end() || it->second.stamp != stamp) continue;
    // putLocked marks the entry seen, but settling is no visit by a scan. Without restoring the
    // mark, a file gone from the scan could survive the Save after a Prune. The iterator stays
    // valid because the existing entry is assigned in place.
    const bool seen = it->second.seen;
    putLocked(path, stamp, *hash, before);
    it->second.seen = seen;
  }
}

size_t HashCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Nothing is dropped here. The whole scan must lie between this call and the next Save: a Save
// halfway would drop the entries not yet visited.
void HashCache::Prune() {
  std::lock_guard lock(mu_);
  pruning_ = true;
  for (auto& [path, e] : entries_) e.seen = false;
}

}  // namespace quorvel
