/*
 * Shared steps of the route handlers: reading typed fields from JSON bodies and query strings,
 * checking hashes, paths and folders, building answers, and storing content. Input that fails a
 * check becomes an Error with an HTTP status, which handlers pass up through QV_TRY. Records have
 * a single list of fields, in the JsonWriter functions, and the document forms are parsed back
 * from that text. Stored and deleted files are announced through the hub, after the store has
 * taken the change.
 */
#include "devserver/blobs.h"
#include "devserver/hub.h"
#include "devserver/routes.h"
#include "devserver/util.h"

namespace quorvel::devserver {

namespace {

Error badRequest(const Error& e) {
  return httpError(400, e.message());
}

// Whatever json::read() reports is the client's mistake here, so its message is kept and the
// status becomes 400.
template <class T>
Result<> readField(const Json& obj, std::string_view key, T& out) {
  auto r = json::read(obj, key, out);
  if (!r) return fail(badRequest(r.error()));
  return {};
}

// An explicit null counts as absent, so a required field sent as null gets the "missing" error
// instead of a type error.
bool present(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: '+' is a space, and "%41" gives 4 * 16 + 1 = 65, 'A'. A '%' without two
// hex digits after it, as in "%4" or "%zz", is kept as it stands rather than refused.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result<Json> parseObject(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(httpError(400, "invalid JSON body: " + parsed.error().message()));
  if (!parsed->is_object()) return fail(httpError(400, "expected a JSON object"));
  return std::move(*parsed);
}

Result<std::string> needString(const Json& obj, std::string_view key) {
  if (!present(obj, key)) return fail(httpError(400, fmt::format("missing \"{}\"", key)));
  std::string out;
  QV_TRY(readField(obj, key, out));
  return out;
}

Result<std::optional<std::string>> optString(const Json& obj, std::string_view key) {
  std::optional<std::string> out;
  QV_TRY(readField(obj, key, out));
  return out;
}

Result<int64_t> needInt(const Json& obj, std::string_view key) {
  if (!present(obj, key)) return fail(httpError(400, fmt::format("missing \"{}\"", key)));
  int64_t out = 0;
  QV_TRY(readField(obj, key, out));
  return out;
}

Result<int64_t> optInt(const Json& obj, std::string_view key) {
  int64_t out = 0;
  QV_TRY(readField(obj, key, out));
  return out;
}

Result<bool> optBool(const Json& obj, std::string_view key) {
  bool out = false;
  QV_TRY(readField(obj, key, out));
  return out;
}

// The first pair with the name wins. Names are decoded before they are compared, and the value
// starts after the first '=': in "k=a=b" it is "a=b". A name without '=' gives an empty string,
// which callers can tell from nullopt, the answer for a name that is not there.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    // When there is no '=', eq is npos and substr() takes the whole pair as the name.
    if (percentDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

Result<std::string> requireHash(std::string_view hash) {
  if (!isContentHash(hash)) {
    return fail(httpError(400, "invalid content hash (want 64 lower-case hex digits)"));
  }
  return std::string(hash);
}

// Returns the normalized path. Callers must go on with that rather than with their input, or one
// file could be known by two spellings.
Result<std::string> requirePath(std::string_view path) {
  auto normal = normalizeFilePath(path);
  if (!normal) return fail(httpError(400, "invalid file path"));
  return std::move(*normal);
}

// The lookup is made with the caller's user ID, and a folder it does not find is a 404. An error
// of the store itself is passed on as it is, not turned into a 404.
Result<Folder> requireFolder(Ctx& ctx, const std::string& folderId) {
  auto folder = QV_TRY(ctx.s.store.folder(ctx.userId, folderId));
  if (!folder) return fail(httpError(404, "folder not found"));
  return std::move(*folder);
}

OrderedJson signInJson(const std::string& token, const User& user) {
  OrderedJson u;
  u["id"] = user.id;
  u["email"] = user.email;
  u["name"] = user.name;
  OrderedJson out;
  out["token"] = token;
  out["user"] = std::move(u);
  return out;
}

// Kept apart from the braces so that a caller can add fields of its own to the same object. The
// order of the calls is the order of the keys in the answer.
void writeFolderFields(JsonWriter& w, const Folder& f) {
  w.field("id", f.id)
      .field("name", f.name)
      .field("path", f.path)
      .field("owner_id", f.userId)
      .field("parent_id", f.parentId)
      .field("updated_at", f.updatedAt);
}

void writeFolder(JsonWriter& w, const Folder& f) {
  w.beginObject();
  writeFolderFields(w, f);
  w.endObject();
}

// "name" is not a field of the record; it is taken from the path at each write, so the two cannot
// disagree.
void writeFile(JsonWriter& w, const FileRecord& f) {
  w.beginObject()
      .field("id", f.id)
      .field("name", lastPathElement(f.path))
      .field("path", f.path)
      .field("hash", f.hash)
      .field("size", f.size)
      .field("version", f.version)
      .field("owner_id", f.userId)
      .field("folder_id", f.folderId)
      .field("updated_at", f.updatedAt)
      .endObject();
}

namespace {

// A record as a document, from the one place that lists its fields.
template <class Record>
OrderedJson asDocument(void (*write)(JsonWriter&, const Record&), const Record& r) {
  std::string text;
  JsonWriter w(text);
  write(w, r);
  return OrderedJson::parse(text);
}

}  // namespace

OrderedJson folderJson(const Folder& f) {
  return asDocument(writeFolder, f);
}

OrderedJson fileJson(const FileRecord& f) {
  return asDocument(writeFile, f);
}

// The path, hash and size are copied without requirePath() or requireHash(), since the record is
// meant to carry values that those would refuse. The owner and the update time are not set and go
// out empty.
FileRecord hostileFileRecord(const HostileFile& lie, const std::string& folderId) {
  return FileRecord{.id = "hostile",
                    .folderId = folderId,
                    .path = lie.path,
                    .hash = lie.hash,
                    .size = lie.size,
                    .version = 1};
}

OrderedJson hostileFileJson(const HostileFile& lie, const std::string& folderId) {
  return fileJson(hostileFileRecord(lie, folderId));
}

Response ok(const OrderedJson& body) {
  return jsonResponse(200, body);
}

Response okText(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

// An empty ID means there is no current file, and "file" is then null; otherwise the client gets
// the record its change collided with.
Response changedResponse(const FileRecord& current) {
  OrderedJson body;
  body["error"] = kFileChanged;
  body["file"] = current.id.empty() ? OrderedJson(nullptr) : fileJson(current);
  return jsonResponse(412, body);
}

// Outcomes other than stored changed nothing that others need to hear of, so no event goes out.
void notifyStored(Ctx& ctx, const StoredFile& stored) {
  if (stored.outcome != StoreOutcome::stored) return;
  const FileRecord& f = stored.file;
  ctx.s.hub.notifyFileChanged(FileEvent{f.id, f.folderId, stored.created ? "create" : "update",
                                        f.path, f.hash, f.version, f.userId});
}

// The event carries the hash and version of the record passed in, so callers need to have it at
// hand from before the deletion.
void notifyDeleted(Ctx& ctx, const FileRecord& f) {
  ctx.s.hub.notifyFileChanged(
      FileEvent{f.id, f.folderId, "delete", f.path, f.hash, f.version, f.userId});
}

// The order matters: the content is added and placed first, then the record that names its hash is
// stored, and the hub hears of it last. A step that fails returns at once, so no event is sent for
// a file that was not stored.
Result<StoredFile> storeContent(Ctx& ctx, const Folder& folder, const std::string& path,
                                std::string_view content,
                                const std::optional<std::string>& baseHash) {
  BlobGroup group(ctx.s.blobs);  // holds the content until its record is in
  std::string hash = QV_TRY(group.add(content));
  QV_TRY(group.place());
  auto stored = QV_TRY(ctx.s.store.storeFiles(
      ctx.userId,
      {NewFile{folder.id, path, hash, static_cast<int64_t>(content.size()), baseHash}}));
  // Must come before the return, which moves the result out of the vector.
  notifyStored(ctx, stored.front());
  return std::move(stored.front());
}

}  // namespace quorvel::devserver
