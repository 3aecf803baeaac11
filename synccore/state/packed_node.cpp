/*
 * Keeps a file or directory entry in 64 bytes by storing its hash and mtime in packed form.
 * PackedText first offers a text to its codec. If the codec declines, a short text lies in the
 * same bytes as it is, and a longer one goes to a heap string whose pointer they hold; tag_ tells
 * the forms apart. A codec has to give back exactly the text it took, so it accepts strict forms
 * and leaves the rest to those fallbacks. PackedNode joins two such texts with plain numbers and
 * converts from and to NodeState and FileState.
 */
#include "synccore/state/packed_node.h"

#include <array>
#include <cstring>
#include <utility>

#include "synccore/state/state.h"

namespace quorvel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of each lower-case hexadecimal digit; 0xFF for other bytes.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  for (int i = 0; i < 16; ++i)
    t[static_cast<unsigned char>(kHexDigits[i])] = static_cast<uint8_t>(i);
  return t;
}();

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of the digits text[at, at + n), or -1.
int digitsAt(std::string_view text, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Writes exactly n digits from the last to the first, padded with zeros: 7 with n = 2 gives "07".
void putDigits(char* out, int value, int n) {
  for (int i = n - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

// Where the fields of "YYYY-MM-DDTHH:MM:SS" and of "+HH:MM" stand, with the
// separators between them.
constexpr size_t kFieldAt[] = {5, 8, 11, 14, 17};  // month, day, hour, minute, second
constexpr char kSeparator[] = {'-', '-', 'T', ':', ':'};
constexpr size_t kZoneAt = 19;
constexpr int kFieldBits = 6;

}  // namespace

// Takes lower case alone, because unpack() writes lower case and "AB" would come back as "ab".
// bytes may have been written even when the answer is false.
bool HexCodec::pack(std::string_view text, unsigned char* bytes) {
  if (text.size() != 2 * kBytes) return false;
  uint8_t bad = 0;  // any digit's 0xFF shows in the high bits
  for (size_t i = 0; i < kBytes; ++i) {
    const uint8_t hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const uint8_t lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    bytes[i] = static_cast<unsigned char>(hi << 4 | (lo & 15));
  }
  return (bad & 0xF0) == 0;
}

size_t HexCodec::unpack(const unsigned char* bytes, char* text) {
  for (size_t i = 0; i < kBytes; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return 2 * kBytes;
}

// Layout, from the low bits: year (14), month, day, hour, minute, second
// (6 each), zone (2: 1 "Z", 2 "+", 3 "-"), offset hours and minutes (6 each).
bool TimeCodec::pack(std::string_view text, unsigned char* bytes) {
  // The lengths with "Z" and with an offset; this check keeps the fixed positions read below
  // inside the text.
  if (text.size() != 20 && text.size() != 25) return false;
  const int year = digitsAt(text, 0, 4);
  if (year < 0) return false;
  uint64_t v = static_cast<uint64_t>(year);
  // A year of four digits is at most 9999 and fits 14 bits, which reach 16383.
  int shift = 14;
  for (size_t i = 0; i < 5; ++i) {
    const int field = digitsAt(text, kFieldAt[i], 2);
    // A field has to fit its 6 bits and need not make sense as a date: month 13 is packed and
    // comes back as 13, while 64 to 99 are declined.
    if (text[kFieldAt[i] - 1] != kSeparator[i] || field < 0 || field >= 1 << kFieldBits) {
      return false;
    }
    v |= static_cast<uint64_t>(field) << shift;
    shift += kFieldBits;
  }
  const char zone = text[kZoneAt];
  if (text.size() == 20) {
    if (zone != 'Z') return false;
    v |= uint64_t{1} << shift;
  } else {
    const int hours = digitsAt(text, kZoneAt + 1, 2), minutes = digitsAt(text, kZoneAt + 4, 2);
    // A time with a fraction of four digits and "Z" is 25 long as well; it is declined here for
    // the '.' in the zone's place.
    if ((zone != '+' && zone != '-') || text[kZoneAt + 3] != ':' || hours < 0 ||
        hours >= 1 << kFieldBits || minutes < 0 || minutes >= 1 << kFieldBits) {
      return false;
    }
    // shift is 44 by now (14 + 5 * 6), so the minutes of the offset end at bit 57 and the whole
    // fits 64 bits.
    v |= uint64_t{zone == '+' ? 2u : 3u} << shift;
    v |= static_cast<uint64_t>(hours) << (shift + 2);
    v |= static_cast<uint64_t>(minutes) << (shift + 2 + kFieldBits);
  }
  std::memcpy(bytes, &v, sizeof v);
  return true;
}

size_t TimeCodec::unpack(const unsigned char* bytes, char* text) {
  uint64_t v;
  std::memcpy(&v, bytes, sizeof v);
  // Cuts the next field off the low end, so the fields must be taken in the order in which pack()
  // placed them.
  const auto take = [&v](int bits) {
    const int field = static_cast<int>(v & ((uint64_t{1} << bits) - 1));
    v >>= bits;
    return field;
  };
  putDigits(text, take(14), 4);
  for (size_t i = 0; i < 5; ++i) {
    text[kFieldAt[i] - 1] = kSeparator[i];
    putDigits(text + kFieldAt[i], take(kFieldBits), 2);
  }
  const int zone = take(2);
  if (zone == 1) {
    text[kZoneAt] = 'Z';
    return 20;
  }
  text[kZoneAt] = zone == 2 ? '+' : '-';
  putDigits(text + kZoneAt + 1, take(kFieldBits), 2);
  text[kZoneAt + 3] = ':';
  putDigits(text + kZoneAt + 4, take(kFieldBits), 2);
  return 25;
}

// A tag other than kPacked and kHeap is the length of a text held in bytes_ itself; 0 reads as the
// empty text.
template <class Codec>
PackedText<Codec>::PackedText(std::string_view text) {
  if (text.empty()) return;
  if (Codec::pack(text, bytes_)) {
    tag_ = kPacked;
  } else if (text.size() <= kBytes) {
    std::memset(bytes_, 0, kBytes);  // a failed pack may have written some
    // The zeros behind the text matter, since operator== compares all of bytes_.
    std::memcpy(bytes_, text.data(), text.size());
    tag_ = static_cast<unsigned char>(text.size());
  } else {
    auto* s = new std::string(text);
    std::memset(bytes_, 0, kBytes);
    std::memcpy(bytes_, &s, sizeof s);
    tag_ = kHeap;
  }
}

// A heap text is cloned, because each object deletes its own string.
template <class Codec>
PackedText<Codec>::PackedText(const PackedText& other) : tag_(other.tag_) {
  if (tag_ == kHeap) {
    auto* s = new std::string(*other.heap());
    std::memcpy(bytes_, &s, sizeof s);
  } else {
    std::memcpy(bytes_, other.bytes_, kBytes);
  }
}

// Takes over the bytes, a heap pointer included, and leaves other empty; otherwise both
// destructors would delete the same string.
template <class Codec>
PackedText<Codec>::PackedText(PackedText&& other) noexcept : tag_(other.tag_) {
  std::memcpy(bytes_, other.bytes_, kBytes);
  std::memset(other.bytes_, 0, kBytes);
  other.tag_ = 0;
}

// Makes the copy first and then moves it in, so if the allocation throws, this object still has
// its old text.
template <class Codec>
PackedText<Codec>& PackedText<Codec>::operator=(const PackedText& other) {
  if (this != &other) *this = PackedText(other);
  return *this;
}

template <class Codec>
PackedText<Codec>& PackedText<Codec>::operator=(PackedText&& other) noexcept {
  // Without this check, a self-move would delete the string and then keep the pointer to it.
  if (this != &other) {
    release();
    std::memcpy(bytes_, other.bytes_, kBytes);
    tag_ = other.tag_;
    std::memset(other.bytes_, 0, kBytes);
    other.tag_ = 0;
  }
  return *this;
}

template <class Codec>
PackedText<Codec>::~PackedText() {
  release();
}

// Meaningful while tag_ is kHeap; in the other forms the bytes are text or packed fields and no
// pointer.
template <class Codec>
std::string* PackedText<Codec>::heap() const {
  std::string* s;
  std::memcpy(&s, bytes_, sizeof s);
  return s;
}

template <class Codec>
void PackedText<Codec>::release() {
  if (tag_ == kHeap) delete heap();
}

// Assigning reuses the capacity out already has, so filling one NodeState repeatedly can avoid
// allocations.
template <class Codec>
void PackedText<Codec>::read(std::string& out) const {
  if (tag_ == kPacked) {
    char text[Codec::kMaxText];
    out.assign(text, Codec::unpack(bytes_, text));
  } else if (tag_ == kHeap) {
    out.assign(*heap());
  } else {
    out.assign(reinterpret_cast<const char*>(bytes_), tag_);
  }
}

template <class Codec>
void PackedText<Codec>::appendTo(std::string& out) const {
  if (tag_ == kPacked) {
    char text[Codec::kMaxText];
    out.append(text, Codec::unpack(bytes_, text));
  } else if (tag_ == kHeap) {
    out += *heap();
  } else {
    out.append(reinterpret_cast<const char*>(bytes_), tag_);
  }
}

template <class Codec>
std::string PackedText<Codec>::str() const {
  std::string out;
  read(out);
  return out;
}

// Equal texts take the same form, so different tags mean different texts, and packed ones compare
// without unpacking.
template <class Codec>
bool PackedText<Codec>::operator==(const PackedText& other) const {
  if (tag_ != other.tag_) return false;
  if (tag_ == kHeap) return *heap() == *other.heap();
  return std::memcmp(bytes_, other.bytes_, kBytes) == 0;
}

// The member templates are defined in this source file, so other sources can link against the
// codecs instantiated here.
template class PackedText<HexCodec>;
template class PackedText<TimeCodec>;

// What the path table's figures rest on (path_table.h).
static_assert(sizeof(PackedNode) == 64);

PackedNode::PackedNode(std::string_view hash, int64_t size, int64_t version, std::string_view mtime,
                       bool isDir)
    : size_(size), version_(version), hash_(hash), mtime_(mtime), isDir_(isDir) {}

PackedNode::PackedNode(const NodeState& n)
    : PackedNode(n.Hash, n.Size, n.Version, n.Mtime, n.IsDir) {}

// The size is stored as 0, since none is taken from a FileState.
PackedNode::PackedNode(const FileState& f) : PackedNode(f.Hash, 0, f.Version, f.Mtime, false) {}

NodeState PackedNode::node() const {
  NodeState out;
  readInto(out);
  return out;
}

void PackedNode::readInto(NodeState& out) const {
  hash_.read(out.Hash);
  out.Size = size_;
  out.Version = version_;
  mtime_.read(out.Mtime);
  out.IsDir = isDir_;
}

FileState PackedNode::file() const {
  return FileState{.Hash = hash_.str(), .Version = version_, .Mtime = mtime_.str()};
}

// Leaves out the size and the directory flag, so a node compares equal to one made from its file()
// state.
bool PackedNode::sameFile(const PackedNode& other) const {
  return version_ == other.version_ && hash_ == other.hash_ && mtime_ == other.mtime_;
}

// Gives what PackedNode(file()) would hold, without unpacking the texts and packing them again.
PackedNode PackedNode::asFile() const {
  PackedNode f = *this;
  f.size_ = 0;
  f.isDir_ = false;
  return f;
}

}  // namespace quorvel
