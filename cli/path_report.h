// What the daemon tells about one path (PathReport, synccore/engine/engine.h)
// as the control socket carries it:
//
//   {"path", "local", "local_is_directory", "remote", "synced", "action",
//    "reason", "last_error", "links_not_synced"}
//
// The three views are null or {"hash", "size", "version", "mtime",
// "is_dir"}; "action" is one of "none", "upload", "download", "conflict",
// "delete_local", "delete_remote", "both_deleted", "synced_only";
// "last_error" is null or a text; "links_not_synced" counts the symbolic
// links below a directory that are not synced (absent from an older
// daemon's answer: 0).
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "synccore/engine/engine.h"

namespace quorvel::cli {

OrderedJson toJson(const PathReport& r);
// Reads what toJson wrote; an error names a mistyped key or unknown action.
Result<PathReport> pathReportFromJson(const Json& j);

// What an action does, for people: "upload", "delete here", ...
std::string_view actionText(ThreeTreeDiffAction action);

}  // namespace quorvel::cli
