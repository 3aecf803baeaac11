// The compact form in which the state store keeps a NodeState in memory.
//
// A state of 100,000 paths holds 400,000 records, and as NodeStates each of
// them costs three heap strings: a 64-character content hash and an RFC 3339
// time never fit a string's own buffer. PackedText keeps such a text in a few
// bytes inside the record instead: a content hash in the 32 bytes it stands
// for, a time of the form the sync logic writes in 8 bytes; any other text
// is kept as it is, in place when it fits, else on the heap. Every text
// comes back exactly as it was given.
//
// Plain values; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

struct NodeState;
struct FileState;

// Lower-case hexadecimal text of 64 digits (a content hash) as its 32 bytes.
// A codec packs the texts it takes into kBytes bytes and writes them back,
// at most kMaxText characters, returning how many.
struct HexCodec {
  static constexpr size_t kBytes = 32;
  static constexpr size_t kMaxText = 64;
  static bool pack(std::string_view text, unsigned char* bytes);
  static size_t unpack(const unsigned char* bytes, char* text);
};

// "2025-03-07T14:05:09+01:00" or "2025-03-07T14:05:09Z" (whole seconds) in
// 8 bytes. Texts whose two-digit fields exceed 63 are not packed.
struct TimeCodec {
  static constexpr size_t kBytes = 8;
  static constexpr size_t kMaxText = 25;
  static bool pack(std::string_view text, unsigned char* bytes);
  static size_t unpack(const unsigned char* bytes, char* text);
};

// A text kept as Codec's bytes when Codec takes it, else in place when it is
// at most Codec::kBytes long, else on the heap. Which form a text takes
// depends on the text alone, so equal texts are equal values.
template <class Codec>
class PackedText {
 public:
  static constexpr size_t kBytes = Codec::kBytes;

  PackedText() = default;  // the empty text
  explicit PackedText(std::string_view text);
  PackedText(const PackedText& other);
  PackedText(PackedText&& other) noexcept;
  PackedText& operator=(const PackedText& other);
  PackedText& operator=(PackedText&& other) noexcept;
  ~PackedText();

  bool empty() const { return tag_ == 0; }
  // Whether the text is kept as Codec's bytes.
  bool packed() const { return tag_ == kPacked; }
  // Replaces out's content by the text (keeping out's buffer).
  void read(std::string& out) const;
  // Appends the text to out.
  void appendTo(std::string& out) const;
  std::string str() const;

  bool operator==(const PackedText& other) const;

 private:
  static constexpr unsigned char kPacked = kBytes + 1;
  static constexpr unsigned char kHeap = kBytes + 2;
  static_assert(kBytes >= sizeof(std::string*) && kHeap < 256);

  std::string* heap() const;
  void release();

  unsigned char bytes_[kBytes] = {};  // unused bytes stay zero
  unsigned char tag_ = 0;             // 0..kBytes: length in place; kPacked; kHeap
};

using HashText = PackedText<HexCodec>;
using TimeText = PackedText<TimeCodec>;

// A NodeState in 64 bytes (with a typical hash and time). A FileState is
// kept as a node of size 0 that is no directory; read as a FileState, any
// node gives its hash, version and mtime.
class PackedNode {
 public:
  PackedNode() = default;
  explicit PackedNode(const NodeState& node);
  explicit PackedNode(const FileState& file);
  PackedNode(std::string_view hash, int64_t size, int64_t version, std::string_view mtime,
             bool isDir);

  NodeState node() const;
  FileState file() const;
  // node() into an existing value, reusing its strings' buffers.
  void readInto(NodeState& out) const;

  // The same hash, version and mtime: equal as FileStates.
  bool sameFile(const PackedNode& other) const;
  // This node as Files would give it: size 0, no directory.
  PackedNode asFile() const;

  const HashText& hash() const { return hash_; }
  const TimeText& mtime() const { return mtime_; }
  int64_t size() const { return size_; }
  int64_t version() const { return version_; }
  bool isDir() const { return isDir_; }

  bool operator==(const PackedNode&) const = default;

 private:
  int64_t size_ = 0;
  int64_t version_ = 0;
  HashText hash_;
  TimeText mtime_;
  bool isDir_ = false;
};

}  // namespace quorvel
