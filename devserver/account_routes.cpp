// Sign-in and folders.
#include <algorithm>
#include <map>

#include "devserver/accounts.h"
#include "devserver/faults.h"
#include "devserver/routes.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

// The answer never carries the code; a client has to read it from the server's output or, with
// test hooks on, from the admin route.
Result<Response> sendCode(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string email = QV_TRY(needString(req, "email"));
  QV_TRY(ctx.s.accounts.sendCode(email));
  return ok({{"status", "sent"}});
}

// Trades the address and its code for a bearer token and the account. Accounts enforces expiry and
// the limit on wrong guesses; its errors pass through as the answer.
Result<Response> verify(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string email = QV_TRY(needString(req, "email"));
  std::string code = QV_TRY(needString(req, "code"));
  auto [token, user] = QV_TRY(ctx.s.accounts.verify(email, code));
  return ok(signInJson(token, user));
}

// Lists one level only. A missing or empty parent_id asks for the top-level folders, and an ID
// that requireFolder() rejects gives an error instead of an empty list.
Result<Response> listFolders(Ctx& ctx, std::string_view) {
  std::optional<std::string> parent = queryParam(ctx.head.query, "parent_id");
  if (parent && parent->empty()) parent.reset();
  if (parent) QV_TRY(requireFolder(ctx, *parent));
  auto folders = QV_TRY(ctx.s.store.folders(ctx.userId));
  OrderedJson out = OrderedJson::array();
  for (const Folder& f : folders) {
    // Two empty optionals compare equal, which is how the top-level folders match when no parent
    // was given.
    if (f.parentId == parent) out.push_back(folderJson(f));
  }
  return ok(out);
}

// Answers 201 when the store made the folder and 200 when it reports that it did not; the folder
// is in the body either way. An empty parent_id counts as none, as in listFolders().
Result<Response> createFolder(Ctx& ctx, std::string_view body) {
  Json req = QV_TRY(parseObject(body));
  std::string name = QV_TRY(needString(req, "name"));
  std::optional<std::string> parent = QV_TRY(optString(req, "parent_id"));
  if (parent && parent->empty()) parent.reset();
  if (!isValidFolderName(name)) return fail(httpError(400, "invalid folder name"));
  auto [folder, created] = QV_TRY(ctx.s.store.createFolder(ctx.userId, name, parent));
  return jsonResponse(created ? 201 : 200, folderJson(folder));
}

// Holds pointers into the Subtree it was built from, so that must outlive the index and its
// vectors must not change. Folders are keyed by parent ID, files by the ID of their folder.
struct TreeIndex {
  std::map<std::string, std::vector<const Folder*>> children;
  std::map<std::string, std::vector<const FileRecord*>> files;
};

// Builds the tree as a document that can still be changed, which the hostile mode needs.
// "children" and "files" are left out when empty. The root has depth 0, so a folder at depth 1001
// gets its own fields only and the recursion ends.
OrderedJson treeJson(const Folder& f, const TreeIndex& index, int depth) {
  OrderedJson j = folderJson(f);
  if (depth > 1000) return j;  // folder paths are unique, so only a damaged database nests so
  if (auto it = index.children.find(f.id); it != index.children.end()) {
    OrderedJson children = OrderedJson::array();
    for (const Folder* c : it->second) children.push_back(treeJson(*c, index, depth + 1));
    j["children"] = std::move(children);
  }
  if (auto it = index.files.find(f.id); it != index.files.end()) {
    OrderedJson files = OrderedJson::array();
    for (const FileRecord* file : it->second) files.push_back(fileJson(*file));
    j["files"] = std::move(files);
  }
  return j;
}

// The hostile mode's lies, added to the folder the answer is about.
void addHostileEntries(const FaultSet::HostileListing& lies, const Folder& folder,
                       OrderedJson& tree) {
  // Numbers the made-up IDs within one answer, from hostile-folder-0.
  int n = 0;
  for (const std::string& path : lies.folderPaths) {
    OrderedJson child;
    child["id"] = fmt::format("hostile-folder-{}", n++);
    child["name"] = std::string(lastPathElement(path));
    child["path"] = path;
    child["owner_id"] = folder.userId;
    child["parent_id"] = folder.id;
    child["updated_at"] = folder.updatedAt;
    // treeJson() leaves the key out for a folder without children; the array then starts here.
    tree["children"].push_back(std::move(child));
  }
  for (const HostileFile& lie : lies.files) {
    tree["files"].push_back(hostileFileJson(lie, folder.id));
  }
}

// The streaming twin of treeJson(): a change to the shape of one has to be made in the other, or
// answers would differ with the hostile mode.
void writeTree(JsonWriter& w, const Folder& f, const TreeIndex& index, int depth) {
  // The folder's fields, then its children and files.
  w.beginObject();
  writeFolderFields(w, f);
  if (depth <= 1000) {  // as treeJson()
    if (auto it = index.children.find(f.id); it != index.children.end()) {
      w.key("children").beginArray();
      for (const Folder* c : it->second) writeTree(w, *c, index, depth + 1);
      w.endArray();
    }
    if (auto it = index.files.find(f.id); it != index.files.end()) {
      w.key("files").beginArray();
      for (const FileRecord* file : it->second) writeFile(w, *file);
      w.endArray();
    }
  }
  w.endObject();
}

Result<Response> folderTree(Ctx& ctx, std::string_view) {
  Folder root = QV_TRY(requireFolder(ctx, ctx.params[0]));
  Subtree subtree = QV_TRY(ctx.s.store.subtree(ctx.userId, root));
  TreeIndex index;
  for (const Folder& f : subtree.folders) {
    if (f.parentId) index.children[*f.parentId].push_back(&f);
  }
  for (const FileRecord& f : subtree.files) index.files[f.folderId].push_back(&f);
  // Children come out by name; files keep the order the store gave them.
  for (auto& [id, list] : index.children) {
    std::sort(list.begin(), list.end(),
              [](const Folder* a, const Folder* b) { return a->name < b->name; });
  }
  // One copy serves both the check and the additions, so a fault set meanwhile cannot split them.
  const FaultSet::HostileListing lies = ctx.s.faults.hostileListing();
  if (!lies.files.empty() || !lies.folderPaths.empty()) {
    OrderedJson tree = treeJson(root, index, 0);
    addHostileEntries(lies, root, tree);
    return ok(tree);
  }
  // Written straight, without a document: a large folder's answer is
  // megabytes.
  std::string text;
  // A rough guess to save regrowth, not a limit: 1000 files and 10 folders reserve 302,064 bytes.
  text.reserve(subtree.files.size() * 300 + subtree.folders.size() * 200 + 64);
  JsonWriter w(text);
  writeTree(w, root, index, 0);
  return okText(std::move(text));
}

}  // namespace

// The flag is true for the folder handlers, which rely on ctx.userId, and false for sign-in, where
// the client has no token yet. The {} in the tree path becomes ctx.params[0].
std::vector<Route> accountRoutes() {
  return {
      {"POST", "/api/auth/send-code", false, sendCode},
      {"POST", "/api/auth/verify", false, verify},
      {"GET", "/api/folders", true, listFolders},
      {"POST", "/api/folders", true, createFolder},
      {"GET", "/api/folders/{}/tree", true, folderTree},
  };
}

}  // namespace quorvel::devserver
