#include "cli/service_notify.h"

#include <systemd/sd-daemon.h>

#include <mutex>

#include "synccore/log/logger.h"

namespace quorvel::cli {

namespace {

void notify(const char* state) {
  // 0 without NOTIFY_SOCKET, a negative errno when the socket is unusable.
  if (const int rc = ::sd_notify(0, state); rc < 0) {
    log::warn("could not notify the service manager",
              {{"state", state}, {"error", Error::fromErrno("sd_notify", -rc)}});
  }
}

}  // namespace

void notifyReady() {
  static std::once_flag once;
  std::call_once(once, [] { notify("READY=1"); });
}

void notifyStopping() {
  notify("STOPPING=1");
}

}  // namespace quorvel::cli
