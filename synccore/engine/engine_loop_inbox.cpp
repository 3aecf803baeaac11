// The engine loop's inbox, packed: each event is its kind, a flag, and its
// texts, each text behind its length.
#include "synccore/engine/engine_loop_inbox.h"

#include <cstring>

namespace quorvel {

namespace {

// One event's bytes: kind, flag, version (Remote), then the texts.
constexpr size_t kHead = 2;

// A length with this bit set is that of a text of lower-case hex digits
// kept as the bytes they stand for (hashes and ids, half the room).
constexpr uint32_t kHexBit = 0x80000000u;

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool packsAsHex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0 || text.size() >= kHexBit) return false;
  for (char c : text) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

void putSize(std::string& to, uint32_t v) {
  to.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void putText(std::string& to, std::string_view text) {
  putSize(to, static_cast<uint32_t>(text.size()));
  to.append(text);
}

// A text that may be hex, packed when it is.
void putHexText(std::string& to, std::string_view text) {
  if (!packsAsHex(text)) return putText(to, text);
  putSize(to, static_cast<uint32_t>(text.size()) | kHexBit);
  for (size_t i = 0; i < text.size(); i += 2) {
    to.push_back(static_cast<char>(hexValue(text[i]) * 16 + hexValue(text[i + 1])));
  }
}

// Reads what put* wrote, from at onwards.
struct Reader {
  const std::string& from;
  size_t at;

  template <typename T>
  T get() {
    T v;
    std::memcpy(&v, from.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  std::string text() {
    const auto n = get<uint32_t>();
    if ((n & kHexBit) == 0) {
      std::string s(from, at, n);
      at += n;
      return s;
    }
    std::string s(n & ~kHexBit, '0');
    for (size_t i = 0; i < s.size(); i += 2) {
      const auto byte = static_cast<unsigned char>(from[at++]);
      s[i] = kHexDigits[byte >> 4];
      s[i + 1] = kHexDigits[byte & 0xf];
    }
    return s;
  }
};

size_t textBytes(std::string_view text) {
  return sizeof(uint32_t) + text.size();
}

}  // namespace

std::string& LoopInbox::roomFor(size_t bytes) {
  if (blocks_.empty() || blocks_.back().size() + bytes > blocks_.back().capacity()) {
    blocks_.emplace_back().reserve(std::max(bytes, kInboxBlock));
  }
  return blocks_.back();
}

void LoopInbox::push(Inbound& in) {
  size_t bytes = kHead + textBytes(in.text);
  const FileChangedEvent* e = in.kind == Inbound::Remote ? in.event.get() : nullptr;
  if (e) {
    bytes += sizeof(int64_t) + textBytes(e->FolderID) + textBytes(e->Action) + textBytes(e->Path) +
             textBytes(e->Hash);
  }
  std::string& to = roomFor(bytes);
  to.push_back(static_cast<char>(in.kind));
  to.push_back(static_cast<char>((in.nameOnly ? 1 : 0) | (e ? 2 : 0)));
  putText(to, in.text);
  if (e) {
    to.append(reinterpret_cast<const char*>(&e->Version), sizeof e->Version);
    putHexText(to, e->FolderID);
    putText(to, e->Action);
    putText(to, e->Path);
    putHexText(to, e->Hash);
  }
  if (in.kind == Inbound::Done) done_.push_back(std::move(in.done));
  ++count_;
}

bool LoopInbox::pop(Inbound& out) {
  if (count_ == 0) return false;
  Reader r{blocks_.front(), readAt_};
  out.kind = static_cast<Inbound::Kind>(r.get<char>());
  const auto flags = r.get<char>();
  out.nameOnly = (flags & 1) != 0;
  out.text = r.text();
  out.event.reset();
  if ((flags & 2) != 0) {
    auto e = std::make_unique<FileChangedEvent>();
    e->Version = r.get<int64_t>();
    e->FolderID = r.text();
    e->Action = r.text();
    e->Path = r.text();
    e->Hash = r.text();
    out.event = std::move(e);
  }
  out.done.reset();
  if (out.kind == Inbound::Done) {
    out.done = std::move(done_.front());
    done_.pop_front();
  }
  readAt_ = r.at;
  --count_;
  if (readAt_ == blocks_.front().size()) {
    // A block read to its end is given back at once; the last one too, as
    // the next event may need less or more room.
    blocks_.pop_front();
    readAt_ = 0;
  }
  return true;
}

}  // namespace quorvel
