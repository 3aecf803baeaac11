// The changes made here that wait for the server while no cycle can
// compare with it: counted on a worker, shown as pending beside the work
// the loop holds.
#include "synccore/engine/engine_loop_impl.h"
#include "synccore/engine/local_backlog.h"

#include <utility>

namespace quorvel {

void EngineLoop::countLocalBacklog() {
  impl_->post({.kind = Inbound::CountBacklog});
}

void EngineLoop::Impl::countBacklog() {
  if (counting) {
    countAgain = true;
    return;
  }
  counting = true;
  submit([this, ignoreNow = ignore, before = cyclesEnded] {
    return WorkDone{.kind = WorkDone::Counted,
                    .backlog = localBacklog(p.syncDir, p.store, p.hashes, &ignoreNow),
                    .cyclesBefore = before};
  });
}

void EngineLoop::Impl::backlogCounted(std::vector<std::string> paths, uint64_t cyclesBefore) {
  counting = false;
  // A cycle that ended meanwhile compared everything: the count is stale.
  if (cyclesBefore == cyclesEnded) backlog = std::set<std::string>(paths.begin(), paths.end());
  if (std::exchange(countAgain, false)) countBacklog();
}

size_t EngineLoop::Impl::pendingCount() const {
  size_t n = work.size();
  for (const std::string& path : backlog) {
    if (!work.contains(path)) ++n;
  }
  return n;
}

}  // namespace quorvel
