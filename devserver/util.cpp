#include "devserver/util.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace quorvel::devserver {

namespace {

[[noreturn]] void noRandom() {
  fmt::print(stderr, "quorvel-devserver: the system's random generator failed\n");
  std::abort();
}

// n bytes from the system's generator. They are taken from a block that
// each thread asks the generator for at once and hands out piece by piece:
// one request costs about as much for thousands of bytes as for a few, and
// a server asks for a few per stored file. Bytes handed out are wiped from
// the block.
void randomBytes(unsigned char* out, size_t n) {
  constexpr size_t kBlock = 4096;
  thread_local std::array<unsigned char, kBlock> block;
  thread_local size_t used = kBlock;
  while (n > 0) {
    if (used == kBlock) {
      // Identifiers and tokens must never be predictable; without a
      // working generator the server cannot go on safely.
      if (RAND_bytes(block.data(), static_cast<int>(kBlock)) != 1) noRandom();
      used = 0;
    }
    const size_t take = std::min(n, kBlock - used);
    std::memcpy(out, block.data() + used, take);
    OPENSSL_cleanse(block.data() + used, take);
    used += take;
    out += take;
    n -= take;
  }
}

}  // namespace

std::string randomHex(size_t bytes) {
  std::array<unsigned char, 64> buf;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * bytes, '0');
  for (size_t done = 0; done < bytes;) {
    const size_t n = std::min(buf.size(), bytes - done);
    randomBytes(buf.data(), n);
    for (size_t i = 0; i < n; ++i, ++done) {
      out[2 * done] = kDigits[buf[i] >> 4];
      out[2 * done + 1] = kDigits[buf[i] & 0xf];
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

std::string risingId() {
  static std::atomic<uint64_t> last{0};
  // Microseconds since the epoch, or one more than the last when the clock
  // has not moved on (or went back): unique and rising within the process.
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  uint64_t prev = last.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return fmt::format("{:016x}{}", next, randomHex(8));
}

std::string randomCode() {
  uint32_t v = 0;
  randomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return fmt::format("{:06}", v % 1000000);
}

std::string nowRfc3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Wall-clock time, which can jump when the system clock is set.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Uppercase digits are refused, so a hash has just one accepted spelling.
bool isContentHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Gives one spelling per path: "a//b/./c/" becomes "/a/b/c". A ".." is refused, not resolved, and
// a path without any element, such as "/", gives nullopt. The limits count bytes.
std::optional<std::string> normalizeFilePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  size_t pos = 0;
  // pos may equal the size once, which yields an empty last part; the step to end + 1 then ends
  // the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.size() > 255) return std::nullopt;
    out += '/';
    out += part;
  }
  if (out.empty() || out.size() > 4096) return std::nullopt;
  return out;
}

bool isValidFolderName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string_view lastPathElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The search for a zero byte covers the first 8192 bytes only; a later one passes, as it is valid
// UTF-8.
bool isDeltaText(std::string_view content) {
  if (std::memchr(content.data(), 0, std::min<size_t>(content.size(), 8192)) != nullptr) {
    return false;
  }
  return isValidUtf8(content);
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the refusal.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // The length test comes first, so a sequence cut off at the end is refused without reading
    // past it.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// The lock keeps the line and its flush together, and the flush lets a reader on a pipe see it at
// once.
void printLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

}  // namespace quorvel::devserver
