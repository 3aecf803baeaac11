// Local names that cannot cross the wire.
//
// Paths travel to the server as JSON text, which holds only UTF-8: a local
// name with other bytes would be stored with U+FFFD in their place, come
// back from the server as a different file, and leave the original looking
// deleted on one side or the other. Such a name (a file, or a directory and
// everything below it) takes no part in sync: the scan and the watcher skip
// it, warning once per path, and the sync cycle leaves alone the file the
// server may hold under the name's server form, since that is this file's
// twin rather than a file of its own.
//
// Thread-safe: the record of paths already warned about is guarded by its
// own mutex.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Whether a bare name is valid UTF-8 (and so reaches the server unchanged).
bool isUtf8Name(std::string_view name);

// The name the server stores for it: every maximal invalid sequence
// replaced by U+FFFD, as the JSON writer sends it.
std::string serverFormOf(std::string_view name);

// Whether syncPath names, on the server, the twin of a local entry whose
// name is not UTF-8: some element of it is the server form of such a name
// in the local directory where it would live, and no entry of that very
// name is there. The scan holds such a path (diff.h, LocalScan::Skipped);
// a notification about it is left alone the same way. Only paths holding
// U+FFFD look at the disk.
bool isServerTwinOfLocalName(const std::string& syncDir, std::string_view syncPath);

// Writes the WARN record "name is not valid UTF-8, not synced" with
// module=sync and the sync path (escaped by the logger) the first time this
// process meets localPath (the entry's path below the sync directory as
// configured, the key that the scan and the watcher share); later calls for
// the same path write nothing.
void warnNotUtf8(const std::string& localPath, std::string_view syncPath);

}  // namespace quorvel
