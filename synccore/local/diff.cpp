/*
 * Walks a sync directory and yields the SHA-256 digest of each file that takes part, keyed by sync
 * path. The scan functions at the end open the root as a LocalDir and hand it to a Scanner, which
 * lists a directory, filters its entries and recurses into subdirectories. A file's digest comes
 * from the cache when its stamp still matches, otherwise from the scanner's one FileHasher.
 * Children and files are opened relative to their parent's descriptor, so a directory must stay
 * open while anything below it is visited. Failures below the root don't stop the walk; they end
 * up in Skipped.
 */
#include "synccore/local/diff.h"

#include "synccore/local/hash_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <utility>

#include "base/fileutil.h"
#include "base/syncpath.h"
#include "base/unique_fd.h"
#include "synccore/local/ignore_file.h"
#include "synccore/local/name_encoding.h"
#include "synccore/local/unsynced_link.h"

namespace quorvel {

namespace {

// Large reads keep the digest, not the system calls, the bottleneck.
constexpr size_t kReadPiece = 1 << 20;

// DT_UNKNOWN is kept apart from Special because entries() can still settle it with a stat, while
// Special is final.
LocalDir::Kind kindOf(unsigned char dtype) {
  switch (dtype) {
    case DT_DIR:
      return LocalDir::Kind::Directory;
    case DT_REG:
      return LocalDir::Kind::Regular;
    case DT_LNK:
      return LocalDir::Kind::Symlink;
    case DT_UNKNOWN:
      return LocalDir::Kind::Unknown;
    default:
      return LocalDir::Kind::Special;
  }
}

// Symlink can only come out of a mode read without following links, as entries() does with
// AT_SYMLINK_NOFOLLOW.
LocalDir::Kind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return LocalDir::Kind::Directory;
  if (S_ISREG(mode)) return LocalDir::Kind::Regular;
  if (S_ISLNK(mode)) return LocalDir::Kind::Symlink;
  return LocalDir::Kind::Special;
}

// Serves one walk. The result, sink, cache and ignore file are borrowed and must outlive it. Each
// level of recursion keeps its LocalDir open, so a tree ten directories deep holds about ten
// descriptors at once.
class Scanner {
 public:
  // With linksOnly, no file is read: only the links not synced are found.
  Scanner(LocalScan& out, const ScanSink* sink, HashCache* cache, const IgnoreFile* ignore,
          bool linksOnly = false)
      : out_(out), sink_(sink), cache_(cache), ignore_(ignore), linksOnly_(linksOnly) {}

  void scanDir(LocalDir& dir, const std::string& syncPath) {
    auto entries = dir.entries();
    if (!entries) {
      out_.Skipped.push_back(syncPath);
      return;
    }
    for (const LocalDir::Entry& e : *entries) {
      // This test comes before a sync path is built for the ignore file or the cache, so neither
      // sees a name that is not UTF-8. Names the built-in rules ignore get no warning and no
      // Skipped entry.
      if (!isUtf8Name(e.name)) {
        if (!shouldIgnoreEntry(e.name, e.kind == LocalDir::Kind::Directory)) {
          holdNotUtf8(dir, syncPath, e.name, *entries);
        }
        continue;
      }
      const std::string path = childSyncPath(syncPath, e.name);
      // A symbolic link counts as a non-directory here even if it leads to one. Testing before the
      // switch also keeps an ignored link from being warned about.
      if (ignore_ && ignore_->ignoresEntry(path, e.kind == LocalDir::Kind::Directory)) continue;
      switch (e.kind) {
        case LocalDir::Kind::Directory: {
          if (shouldIgnoreDir(e.name)) break;
          auto child = dir.openChild(e.name);
          if (!child) {
            // A directory that vanished after it was listed lands here too, so it is reported as
            // skipped rather than silently missing.
            out_.Skipped.push_back(path);
            break;
          }
          scanDir(*child, path);
          break;
        }
        case LocalDir::Kind::Regular:
        case LocalDir::Kind::Symlink: {
          if (shouldIgnoreFile(e.name)) break;
          struct stat st;
          bool looked = false;  // st holds the target's metadata
          if (e.kind == LocalDir::Kind::Symlink) {
            if (const auto reason = unsyncedLinkReason(dir.fd(), e.name, st)) {
              skipLink(dir, path, e.name, *reason);
              break;
            }
            looked = true;
          }
          // Comes after the link check, since the links are what this walk is for; regular files
          // and links that can be synced stop here unread.
          if (linksOnly_) break;
          // The stamp is taken before the content is read, and the entry
          // dated then: a change during the read differs from it.
          const auto before = std::chrono::system_clock::now();
          // Without a cache st is never looked at. A failed stat is no error yet: the file just
          // goes uncached, and hashAt below reports the real problem. S_ISREG guards against an
          // entry replaced since it was listed.
          const bool stamped = cache_ &&
                               (looked || ::fstatat(dir.fd(), e.name.c_str(), &st, 0) == 0) &&
                               S_ISREG(st.st_mode);
          if (stamped) {
            if (auto known = cache_->Lookup(path, stampOf(st))) {
              add(path, std::move(*known));
              break;
            }
          }
          auto hash = hasher_.hashAt(dir.fd(), e.name, dir.path());
          if (hash) {
            // Must stay ahead of add, which moves the digest out of hash.
            if (stamped) cache_->Put(path, stampOf(st), *hash, before);
            add(path, std::move(*hash));
          } else {
            out_.Skipped.push_back(path);
          }
          break;
        }
        case LocalDir::Kind::Special:
        case LocalDir::Kind::Unknown:
          // Not hashable (or its metadata is unreadable): left out like any
          // file that cannot be read, without opening it.
          if (!shouldIgnoreFile(e.name) && !linksOnly_) out_.Skipped.push_back(path);
          break;
      }
    }
  }

 private:
  void add(const std::string& path, std::string hash) {
    if (sink_) {
      (*sink_)(path, std::move(hash));
    } else {
      out_.Files.emplace(path, std::move(hash));
    }
  }

  // The reason is stored as a view, not copied, so its text must outlive the returned scan.
  void skipLink(const LocalDir& dir, const std::string& path, const std::string& name,
                std::string_view reason) {
    warnUnsyncedLink(joinPath(dir.path(), name), path, reason);
    out_.Skipped.push_back(path);
    out_.Links.push_back({path, reason});
  }

  // A name the server cannot store is skipped, and so is its server form
  // unless an entry of that name is here too: what the server holds under
  // it is this entry's twin, neither to be fetched beside it nor deleted
  // for its absence.
  void holdNotUtf8(const LocalDir& dir, const std::string& syncPath, const std::string& name,
                   const std::vector<LocalDir::Entry>& entries) {
    const std::string path = childSyncPath(syncPath, name);
    warnNotUtf8(joinPath(dir.path(), name), path);
    out_.Skipped.push_back(path);
    const std::string twin = serverFormOf(name);
    // The binary search relies on entries() having sorted by name in byte order. With both
    // "ok\xe9.txt" and its server form present, only the first goes to Skipped, because the second
    // is a file of its own and is synced.
    const bool twinHere =
        std::binary_search(entries.begin(), entries.end(), twin,
                           [](const auto& a, const auto& b) { return nameOf(a) < nameOf(b); });
    if (!twinHere) out_.Skipped.push_back(childSyncPath(syncPath, twin));
  }
  // The two overloads let the search's comparison take an entry and a plain string in either
  // order.
  static std::string_view nameOf(const LocalDir::Entry& e) { return e.name; }
  static std::string_view nameOf(const std::string& s) { return s; }

  LocalScan& out_;
  const ScanSink* sink_;  // nullptr: the files go to out_.Files
  HashCache* cache_;
  const IgnoreFile* ignore_;
  const bool linksOnly_;
  // One digest context and one 1 MiB buffer serve the whole walk instead of being set up for each
  // file.
  FileHasher hasher_;
};

}  // namespace

std::string_view lastPathElement(std::string_view path) {
  path = withoutTrailingSlashes(path);
  auto slash = path.rfind('/');
  // A lone "/" is returned whole; cutting after its slash would leave nothing.
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

std::string childSyncPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  // Avoids a doubled slash at the root: "/" and "a" give "/a", "/docs" and "a" give "/docs/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// --- FileHasher ---------------------------------------------------------------

FileHasher::FileHasher() : buf_(static_cast<char*>(std::aligned_alloc(4096, kReadPiece))) {
  // aligned_alloc signals failure with null instead of throwing. The size must be a multiple of
  // the alignment: 1 << 20 is 256 times 4096.
  if (!buf_) throw std::bad_alloc();
}

Result<std::string> FileHasher::hash(const std::string& path) {
  return hashAt(AT_FDCWD, path, "");
}

Result<std::string> FileHasher::hashAt(int dirFd, const std::string& name,
                                       std::string_view dirPath) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like every other file that is not regular.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    return fail(Error::fromErrno(fmt::format("open {}", joinPath(dirPath, name)), errno));
  }
  if (dirPath.empty()) return hashOpen(fd.get(), name);
  return hashOpen(fd.get(), joinPath(dirPath, name));
}

// Checks the type on the open descriptor, so it describes the very file that is read even if the
// name now leads elsewhere. The descriptor stays the caller's to close.
Result<std::string> FileHasher::hashOpen(int fd, std::string_view path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno(fmt::format("stat {}", path), errno));
  // Opening a directory read-only succeeds, so it has to be refused here, with the error a read
  // would give.
  if (S_ISDIR(st.st_mode)) {
    return fail(Error::fromErrno(fmt::format("read {}", path), EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(Error(fmt::format("read {}: not a regular file", path),
                      std::make_error_code(std::errc::invalid_argument)));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    ssize_t n = ::read(fd, buf_.get(), kReadPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the calls that follow may overwrite errno.
      const int err = errno;
      sha_.hexDigest();  // drop the partial digest so the next file starts clean
      return fail(Error::fromErrno(fmt::format("read {}", path), err));
    }
    if (n == 0) break;
    sha_.update(buf_.get(), static_cast<size_t>(n));
  }
  return sha_.hexDigest();
}

Result<std::string> hashFile(const std::string& path) {
  // Allocates the full read buffer for a single file; code that hashes many should keep a
  // FileHasher.
  FileHasher hasher;
  return hasher.hash(path);
}

// --- LocalDir -------------------------------------------------------------------

Result<LocalDir> LocalDir::adopt(int fd, int openErrno, std::string path) {
  if (fd < 0) return fail(Error::fromErrno(fmt::format("open {}", path), openErrno));
  // On success the stream owns the descriptor and closedir closes it. On failure it is still ours,
  // hence the explicit close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(fmt::format("open {}", path), err));
  }
  return LocalDir(dir, std::move(path));
}

Result<LocalDir> LocalDir::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return adopt(fd, errno, path);
}

Result<LocalDir> LocalDir::openChild(const std::string& name) const {
  // O_NOFOLLOW: if the directory was swapped for a link since it was listed,
  // the link is not entered.
  const int fd =
      ::openat(dirfd(dir_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Kept before joinPath allocates, which may change errno.
  const int err = errno;
  return adopt(fd, err, joinPath(path_, name));
}

// Leaves the source with a null stream so that the descriptor is closed once. A moved-from object
// may only be destroyed.
LocalDir::LocalDir(LocalDir&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

LocalDir::~LocalDir() {
  if (dir_ != nullptr) ::closedir(dir_);
}

int LocalDir::fd() const {
  return ::dirfd(dir_);
}

Result<std::vector<LocalDir::Entry>> LocalDir::entries() {
  std::vector<Entry> out;
  ::rewinddir(dir_);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on every round because the fstatat below may have set it.
    errno = 0;
    const dirent* de = ::readdir(dir_);
    if (de == nullptr) {
      if (errno != 0) return fail(Error::fromErrno(fmt::format("readdir {}", path_), errno));
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = kindOf(de->d_type);
    // Some file systems don't report a type. If the stat fails for a reason other than ENOENT, the
    // entry stays Unknown and the scan records it as skipped.
    if (kind == Kind::Unknown) {
      struct stat st;
      if (::fstatat(fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        kind = kindOfMode(st.st_mode);
      } else if (errno == ENOENT) {
        continue;  // gone since it was listed
      }
    }
    out.push_back(Entry{std::string(name), kind});
  }
  // holdNotUtf8 searches this order. It is not the order of full paths: directory "a" precedes
  // "a.txt", so "/a/x" is visited before "/a.txt", although '.' sorts before '/'.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// --- scans -----------------------------------------------------------------------

namespace {

LocalScan scan(const std::string& syncDir, const ScanSink* sink, HashCache* cache,
               const IgnoreFile* ignore) {
  LocalScan out;
  if (cache) cache->Prune();
  if (shouldIgnoreDir(lastPathElement(syncDir))) return out;
  auto root = LocalDir::open(syncDir);
  if (!root) {
    // A missing root gives an empty result with nothing skipped. Any other failure marks "/",
    // telling the caller that the contents are unknown rather than gone.
    if (!root.error().is(std::errc::no_such_file_or_directory)) out.Skipped.push_back("/");
    return out;
  }
  Scanner(out, sink, cache, ignore).scanDir(*root, "/");
  return out;
}

}  // namespace

LocalScan scanLocalTree(const std::string& syncDir, HashCache* cache, const IgnoreFile* ignore) {
  return scan(syncDir, nullptr, cache, ignore);
}

LocalScan scanLocalTreeInto(const ScanSink& sink, const std::string& syncDir, HashCache* cache,
                            const IgnoreFile* ignore) {
  return scan(syncDir, &sink, cache, ignore);
}

std::vector<LocalScan::Link> unsyncedLinksBelow(const std::string& syncDir,
                                                const std::string& dirPath,
                                                const IgnoreFile* ignore) {
  LocalScan out;
  // Nothing below a skipped directory is scanned, whatever is asked.
  for (std::string_view rest = dirPath; !rest.empty();) {
    // Tests dirPath element by element: "/src/.git" is taken apart into an empty piece, "src" and
    // ".git". At the last element slash is npos, and substr then takes all that is left.
    const size_t slash = rest.find('/');
    if (shouldIgnoreDir(rest.substr(0, slash))) return {};
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (shouldIgnoreDir(lastPathElement(syncDir))) return {};
  // A sync path starts with a slash, so plain concatenation gives the file system path; "/" stands
  // for syncDir itself.
  auto dir = LocalDir::open(dirPath == "/" ? syncDir : syncDir + dirPath);
  if (!dir) return {};
  Scanner(out, nullptr, nullptr, ignore, /*linksOnly=*/true).scanDir(*dir, dirPath);
  // A member of a local is not moved implicitly on return, so the move spares copying the list.
  return std::move(out.Links);
}

LocalFileHashes scanLocalFiles(const std::string& syncDir) {
  // Drops Skipped, so a caller cannot tell an unreadable file from an absent one.
  return scanLocalTree(syncDir).Files;
}

}  // namespace quorvel
