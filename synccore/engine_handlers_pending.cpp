// Change handlers not built yet: local and server changes are picked up by
// the sync cycle at the next start.
#include "synccore/engine.h"

namespace quorvel {

void SyncEngine::onLocalChange(const std::string&) {}
void SyncEngine::onWSMessage(const WSMessage&) {}

}  // namespace quorvel
