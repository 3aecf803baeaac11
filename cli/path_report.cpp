/*
 * Converts a path report to the JSON that the control socket carries and back, and gives the
 * phrase that people read for an action. One constant table ties each action to its wire name and
 * its phrase, so writing, reading and display draw on the same rows. The three views go through a
 * pair of helpers in which an absent view and JSON null stand for each other. Nothing here keeps
 * state between calls.
 */
#include "cli/path_report.h"

#include <array>

namespace quorvel::cli {

namespace {

struct ActionName {
  ThreeTreeDiffAction action;
  std::string_view wire;
  std::string_view text;
};

// The row for TTDiffNone must stay first, because nameOf falls back to it. Keep the size equal to
// the number of rows: a size too large would add rows with an empty wire name, and an "action" of
// "" would then be accepted.
constexpr std::array<ActionName, 9> kActions = {{
    {TTDiffNone, "none", "nothing to do"},
    {TTDiffUpload, "upload", "upload"},
    {TTDiffDownload, "download", "download"},
    {TTDiffConflict, "conflict", "keep both versions (conflict)"},
    {TTDiffDeleteLocal, "delete_local", "delete here"},
    {TTDiffDeleteRemote, "delete_remote", "delete on the server"},
    {TTDiffBothDeleted, "both_deleted", "forget the record"},
    {TTDiffSyncedOnly, "synced_only", "record as synced"},
    {TTDiffKeepRemote, "keep_remote", "take the server's version, keep this one beside it"},
}};

// An action without a row is reported as "none" rather than failing, so a new action needs its row
// here.
const ActionName& nameOf(ThreeTreeDiffAction action) {
  for (const ActionName& a : kActions) {
    if (a.action == action) return a;
  }
  return kActions[0];
}

OrderedJson nodeJson(const std::optional<NodeState>& n) {
  if (!n) return nullptr;
  return OrderedJson{{"hash", n->Hash},
                     {"size", n->Size},
                     {"version", n->Version},
                     {"mtime", n->Mtime},
                     {"is_dir", n->IsDir}};
}

// A missing key and null both leave out as it was. The fields are read into a local node first, so
// out is never left half filled when one of them has the wrong type.
Result<> readNode(const Json& j, std::string_view key, std::optional<NodeState>& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_object()) return fail(json::typeError(*it, "object"));
  NodeState n;
  QV_TRY(json::read(*it, "hash", n.Hash));
  QV_TRY(json::read(*it, "size", n.Size));
  QV_TRY(json::read(*it, "version", n.Version));
  QV_TRY(json::read(*it, "mtime", n.Mtime));
  QV_TRY(json::read(*it, "is_dir", n.IsDir));
  out = std::move(n);
  return {};
}

}  // namespace

std::string_view actionText(ThreeTreeDiffAction action) {
  return nameOf(action).text;
}

OrderedJson toJson(const PathReport& r) {
  return OrderedJson{
      {"path", r.path},
      {"local", nodeJson(r.local)},
      {"local_is_directory", r.localIsDirectory},
      {"remote", nodeJson(r.remote)},
      {"synced", nodeJson(r.synced)},
      {"action", nameOf(r.action).wire},
      {"reason", r.reason},
      {"last_error", r.lastError ? OrderedJson(*r.lastError) : OrderedJson(nullptr)},
      {"links_not_synced", r.linksNotSynced},
  };
}

Result<PathReport> pathReportFromJson(const Json& j) {
  if (!j.is_object()) return fail(json::typeError(j, "object"));
  PathReport r;
  QV_TRY(json::read(j, "path", r.path));
  QV_TRY(readNode(j, "local", r.local));
  QV_TRY(json::read(j, "local_is_directory", r.localIsDirectory));
  QV_TRY(readNode(j, "remote", r.remote));
  QV_TRY(readNode(j, "synced", r.synced));
  std::string action;
  QV_TRY(json::read(j, "action", action));
  bool known = false;
  for (const ActionName& a : kActions) {
    if (a.wire == action) {
      r.action = a.action;
      known = true;
    }
  }
  // Without this check an unknown action would pass with whatever r.action held at the start.
  if (!known) return fail(errorf("json: field \"action\": unknown action \"{}\"", action));
  QV_TRY(json::read(j, "reason", r.reason));
  QV_TRY(json::read(j, "last_error", r.lastError));
  QV_TRY(json::read(j, "links_not_synced", r.linksNotSynced));
  return r;
}

}  // namespace quorvel::cli
