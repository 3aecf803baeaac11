/*
 * Drops two read-override capabilities on a short-lived thread, and probes with a mode 0 file
 * whether permission bits then deny a read.
 */
#include "testutil/permissions.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testutil/tempdir.h"

namespace quorvel::testutil {

void runWithoutReadOverride(const std::function<void()>& fn) {
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // The raw system calls act on the calling thread alone. Both capability numbers are below 32,
    // so their bits are in data[0].
    if (::syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      ::syscall(SYS_capset, &header, data);
    }
    fn();
  });
  t.join();
}

bool permissionsApply() {
  TempDir dir;
  dir.write("unreadable", "x");
  const std::string path = dir / "unreadable";
  ::chmod(path.c_str(), 0);
  return withoutReadOverride([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  });
}

}  // namespace quorvel::testutil
