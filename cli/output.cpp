#include "cli/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvel::cli {

namespace {

void writeAndFlush(std::FILE* stream, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  // A failed write stays failed for the rest of the process otherwise.
  std::clearerr(stream);
}

}  // namespace

void printOut(std::string_view text) {
  writeAndFlush(stdout, text);
}

void printErr(std::string_view text) {
  writeAndFlush(stderr, text);
}

void ensureStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace quorvel::cli
