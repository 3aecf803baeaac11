// The chunk upload: a multipart/form-data body with the field "upload_id" and
// the file part "data", read as it arrives; the file part goes straight into
// a temporary blob file, so an upload of any size takes constant memory. The
// content must match the hash and size announced at upload init.
#include "devserver/blobs.h"
#include "devserver/multipart.h"
#include "devserver/routes.h"

namespace quorvel::devserver {

namespace {

constexpr size_t kMaxFieldSize = 1024;

// The caller feeds the body to write(); the parser splits it and calls back begin(), data() and
// end() for each part, and finish() turns the collected state into the answer.
class ChunkUpload : public Call, public PartHandler {
 public:
  ChunkUpload(Ctx ctx, const std::string& boundary)
      : ctx_(std::move(ctx)), parser_(boundary, *this) {}

  // Runs after success and failure alike. The claimed_ check keeps a request that was turned away
  // with "upload id is in use" from releasing the claim another request holds.
  ~ChunkUpload() override {
    if (claimed_) ctx_.s.store.releaseUpload(upload_->id);
  }

  Result<> write(std::string_view data) override { return parser_.write(data); }

  Response finish() override {
    auto r = complete();
    if (!r) return errorResponse(r.error());
    if (r->outcome == StoreOutcome::refused) return changedResponse(r->file);
    return ok({{"file", fileJson(r->file)}});
  }

  Result<> begin(const PartHeaders& headers) override {
    field_.clear();
    part_ = Part::Other;
    if (headers.name == "upload_id" && !headers.filename) {
      part_ = Part::UploadId;
    } else if (headers.name == "data") {
      // The writer exists from the first "data" header on, so a second part is refused even when
      // the first one was empty.
      if (writer_) return fail(httpError(400, "more than one \"data\" part"));
      writer_ = QV_TRY(ctx_.s.blobs.create(upload_ ? upload_->hash : std::string()));
      part_ = Part::Data;
    }
    return {};
  }

  Result<> data(std::string_view bytes) override {
    switch (part_) {
      case Part::Data: {
        // The parts may come in either order. Until "upload_id" has been read only the general
        // maximum applies, and complete() compares the exact size later. With 10 bytes announced
        // and 8 written, 2 more pass, while 3 more fail before any of them is written.
        int64_t limit = upload_ ? upload_->size : kMaxUploadSize;
        if (writer_->size() + static_cast<int64_t>(bytes.size()) > limit) {
          return fail(httpError(upload_ ? 400 : 413, "content is larger than announced"));
        }
        return writer_->write(bytes);
      }
      case Part::UploadId:
      case Part::Other:
        // Unknown parts count against the same limit as the id, so no part outside "data" can fill
        // memory.
        if (field_.size() + bytes.size() > kMaxFieldSize) {
          return fail(httpError(400, "form field too long"));
        }
        field_.append(bytes);
        return {};
    }
    return {};
  }

  Result<> end() override {
    if (part_ == Part::UploadId) {
      if (upload_) return fail(httpError(400, "more than one \"upload_id\" field"));
      // The id may arrive in several pieces, so it is looked up only once the part is complete.
      QV_TRY(takeUpload(field_));
    } else if (part_ == Part::Data) {
      dataDone_ = true;
    }
    part_ = Part::Other;
    return {};
  }

 private:
  enum class Part { UploadId, Data, Other };

  // Finds the upload and reserves it for this request.
  Result<> takeUpload(const std::string& id) {
    auto upload = QV_TRY(ctx_.s.store.upload(ctx_.userId, id));
    if (!upload) return fail(httpError(404, "unknown upload id"));
    if (upload->done) return fail(httpError(409, "upload id already used"));
    // Claiming comes last: a failed check before it leaves nothing to release.
    if (!ctx_.s.store.claimUpload(id)) return fail(httpError(409, "upload id is in use"));
    upload_ = std::move(*upload);
    claimed_ = true;
    return {};
  }

  Result<StoredFile> complete() {
    QV_TRY(parser_.finish());
    if (!upload_) return fail(httpError(400, "multipart body without its \"upload_id\" field"));
    if (!writer_ || !dataDone_) {
      return fail(httpError(400, "multipart body without its \"data\" part"));
    }
    // The writer is finished before its size and hash are compared with the announced ones.
    QV_TRY(writer_->finish());
    if (writer_->size() != upload_->size || writer_->hash() != upload_->hash) {
      return fail(httpError(400, "content does not match the hash and size announced at init"));
    }
    BlobGroup group(ctx_.s.blobs);  // holds the content until its record is in
    group.add(std::move(writer_));
    // The content is placed before the record that refers to it is made. A refused outcome comes
    // back as a value, not an error, and finish() answers it separately.
    QV_TRY(group.place());
    StoredFile stored = QV_TRY(ctx_.s.store.completeUpload(ctx_.userId, upload_->id));
    notifyStored(ctx_, stored);
    return stored;
  }

  Ctx ctx_;
  MultipartParser parser_;
  Part part_ = Part::Other;
  std::string field_;
  std::optional<Upload> upload_;
  bool claimed_ = false;
  std::unique_ptr<BlobWriter> writer_;
  bool dataDone_ = false;
};

}  // namespace

Result<std::unique_ptr<Call>> startChunkUpload(Ctx ctx) {
  std::string boundary = QV_TRY(MultipartParser::boundaryOf(ctx.head.contentType));
  // A body sent without a length passes here and is held to the limits in data().
  if (ctx.head.contentLength && *ctx.head.contentLength > static_cast<uint64_t>(kMaxUploadSize)) {
    return fail(httpError(413, "body too large"));
  }
  return std::unique_ptr<Call>(new ChunkUpload(std::move(ctx), boundary));
}

}  // namespace quorvel::devserver
