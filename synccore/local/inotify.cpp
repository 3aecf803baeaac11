#include "synccore/local/inotify.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

namespace quorvel {

namespace {

// What every directory watch reports. IN_MODIFY keeps a file that is still
// being written from settling; IN_CLOSE_WRITE marks the end of a write even
// when the writer paused longer than the quiet period before closing.
// Attribute changes are not asked for: they are never interesting on their
// own. IN_EXCL_UNLINK keeps files that were unlinked while open (temporary
// files) from producing events.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

constexpr size_t kHeaderSize = sizeof(struct inotify_event);

}  // namespace

std::vector<InotifyEvent> parseInotifyEvents(std::string_view bytes) {
  std::vector<InotifyEvent> events;
  while (bytes.size() >= kHeaderSize) {
    struct inotify_event header;
    std::memcpy(&header, bytes.data(), kHeaderSize);
    if (bytes.size() - kHeaderSize < header.len) break;
    std::string_view name = bytes.substr(kHeaderSize, header.len);
    // The kernel pads the name with NUL bytes to an aligned length.
    name = name.substr(0, name.find('\0'));
    events.push_back(InotifyEvent{header.wd, header.mask, header.cookie, std::string(name)});
    bytes.remove_prefix(kHeaderSize + header.len);
  }
  return events;
}

Result<Inotify> Inotify::open() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("create inotify instance", errno));
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("create eventfd", err));
  }
  return Inotify(fd, wakeFd);
}

Result<> Inotify::reopen() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("create inotify instance", errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

Inotify::Inotify(Inotify&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wakeFd_(std::exchange(other.wakeFd_, -1)) {}

Inotify& Inotify::operator=(Inotify&& other) noexcept {
  if (this != &other) {
    closeAll();
    fd_ = std::exchange(other.fd_, -1);
    wakeFd_ = std::exchange(other.wakeFd_, -1);
  }
  return *this;
}

Inotify::~Inotify() {
  closeAll();
}

void Inotify::closeAll() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = wakeFd_ = -1;
}

Result<int> Inotify::addWatch(const std::string& dir, bool followLink) {
  const uint32_t mask = followLink ? kWatchMask & ~uint32_t{IN_DONT_FOLLOW} : kWatchMask;
  int wd = ::inotify_add_watch(fd_, dir.c_str(), mask);
  if (wd >= 0) return wd;
  int err = errno;
  if (err == ENOSPC) {
    return fail(Error(fmt::format("add watch {}: the per-user limit of inotify watches is reached "
                                  "(raise fs.inotify.max_user_watches)",
                                  dir),
                      std::make_error_code(std::errc::no_space_on_device)));
  }
  return fail(Error::fromErrno(fmt::format("add watch {}", dir), err));
}

Result<Inotify::Ready> Inotify::wait() {
  struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n >= 0) break;
    if (errno != EINTR) return fail(Error::fromErrno("poll inotify", errno));
  }
  if (fds[0].revents & (POLLERR | POLLNVAL)) return fail(Error("poll inotify: descriptor failed"));
  return Ready{(fds[0].revents & POLLIN) != 0, (fds[1].revents & POLLIN) != 0};
}

Result<std::vector<InotifyEvent>> Inotify::readEvents() {
  // Large enough for many records; a single record is at most header +
  // NAME_MAX + 1 bytes, so a read never fails for lack of room.
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n >= 0) return parseInotifyEvents(std::string_view(buffer, static_cast<size_t>(n)));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::vector<InotifyEvent>{};
    return fail(Error::fromErrno("read inotify events", errno));
  }
}

bool Inotify::waitForWake(std::chrono::milliseconds timeout) {
  struct pollfd fd = {wakeFd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Never spin: the caller waits to try again later.
    std::this_thread::sleep_for(left);
    return false;
  }
}

void Inotify::wake() {
  uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write would only mean
  // that a wake-up is already pending.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Inotify::clearWake() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

}  // namespace quorvel
