// What the tests of the JSON reader and writer share: pieces of random
// strings, and the check of the fast reader against nlohmann.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_reference.h"

namespace quorvel::jsontest {

using Rng = std::mt19937_64;

inline size_t pick(Rng& rng, size_t n) {
  return static_cast<size_t>(rng() % n);
}

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kSpecial[] = {"\"", "\\", "/", "<", ">", "&", "\x7f", " ", "="};
constexpr std::string_view kUtf8[] = {
    "\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
    "\xed\x9f\xbf", "\xee\x80\x80", "\xc2\x80",         "\xe0\xa0\x80", "\xf0\x90\x80\x80"};

inline void appendPlain(Rng& rng, std::string& out) {
  // Mostly short runs, sometimes long ones as base64 contents are.
  size_t n = pick(rng, 16) == 0 ? pick(rng, 2000) : pick(rng, 30);
  while (n-- > 0) out += kBase64[pick(rng, kBase64.size())];
}

// Whether the fast reader takes text; when it does, nlohmann must read the
// identical document from it.
inline bool fastReads(std::string_view text) {
  Json doc;
  if (!json::readDocument(text, doc)) return false;
  const auto plain = json::reference::parse(text);
  EXPECT_TRUE(plain) << testing::PrintToString(std::string(text)) << " read, nlohmann refuses";
  if (plain) {
    EXPECT_TRUE(json::reference::identical(doc, *plain))
        << testing::PrintToString(std::string(text)) << " read as " << doc.dump() << ", not as "
        << plain->dump();
  }
  return true;
}

}  // namespace quorvel::jsontest
