// SHA-256 through OpenSSL, and base64.
//
// Sha256 is a streaming digest: feed it pieces with update() and take the
// lower-case hexadecimal digest with hexDigest(). One object is not
// thread-safe; separate objects are independent.
//
// base64Decode is strict (standard alphabet, "=" padding only at the end,
// zero padding bits, no white space): anything else is an error, not a
// best-effort guess.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_md_ctx_st;

namespace quorvel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // 64 lower-case hexadecimal characters; the object starts over afterwards.
  std::string hexDigest();

 private:
  evp_md_ctx_st* ctx_;
};

// SHA-256 of data as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view data);

// The SHA-256 of no bytes.
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);
// base64Decode into out, replacing what it held (so that one buffer serves
// many contents), in one pass that checks as it goes; false (out
// unspecified) for text base64Decode refuses.
bool base64DecodeInto(std::string_view text, std::string& out);

}  // namespace quorvel
