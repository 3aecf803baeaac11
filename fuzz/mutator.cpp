#include "fuzz/mutator.h"

#include <algorithm>

namespace quorvel::fuzz {

namespace {

// Bytes that change how a text decoder reads what follows.
constexpr unsigned char kInteresting[] = {
    0x00, 0x01, 0x7f, 0x80, 0xc0, 0xff, '"',  '\\', '{', '}', '[', ']', ',',
    ':',  '-',  '.',  'e',  '0',  '9',  '\r', '\n', ' ', '=', ';', '/', '+',
};

}  // namespace

Mutator::Mutator(uint64_t seed, std::span<const std::string_view> tokens,
                 std::span<const std::string_view> moreTokens)
    : state_(seed), tokens_(tokens), moreTokens_(moreTokens) {}

// splitmix64: tiny, fast and the same everywhere, unlike the standard
// library's distributions.
uint64_t Mutator::next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

size_t Mutator::below(size_t n) {
  return static_cast<size_t>(next() % n);
}

std::string_view Mutator::token() {
  const size_t total = tokens_.size() + moreTokens_.size();
  if (total == 0) return "\"";
  const size_t i = below(total);
  return i < tokens_.size() ? tokens_[i] : moreTokens_[i - tokens_.size()];
}

std::string Mutator::mutate(std::string_view input, std::string_view other) {
  std::string s(input);
  // Half the variants differ by one edit, so that most stay close to the
  // structure of the seed; the rest pile up to eight.
  const size_t edits = below(2) ? 1 : 1 + below(8);
  for (size_t i = 0; i < edits; ++i) edit(s, other);
  return s;
}

void Mutator::edit(std::string& s, std::string_view other) {
  const size_t pos = below(s.size() + 1);  // a place between bytes
  const bool roomy = s.size() < kMaxSize;
  switch (below(13)) {
    case 0:  // flip one bit
      if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << below(8));
      break;
    case 1:  // a byte that means something to a text reader
      if (!s.empty()) {
        s[pos % s.size()] = static_cast<char>(kInteresting[below(std::size(kInteresting))]);
      }
      break;
    case 2:  // any byte
      if (!s.empty()) s[pos % s.size()] = static_cast<char>(next());
      break;
    case 3:  // insert a few random bytes
      if (roomy) {
        std::string bytes(1 + below(8), '\0');
        for (char& c : bytes) c = static_cast<char>(next());
        s.insert(pos, bytes);
      }
      break;
    case 4: {  // delete a range
      if (s.empty()) break;
      const size_t at = pos % s.size();
      s.erase(at, 1 + below(std::min<size_t>(s.size() - at, 32)));
      break;
    }
    case 5: {  // copy a range to another place
      if (s.empty() || !roomy) break;
      const size_t from = below(s.size());
      const std::string range = s.substr(from, 1 + below(std::min<size_t>(s.size() - from, 256)));
      s.insert(below(s.size() + 1), range);
      break;
    }
    case 6:  // insert a token
    case 7:
      if (roomy) s.insert(pos, token());
      break;
    case 8: {  // replace a range by a token
      if (s.empty()) break;
      const size_t at = pos % s.size();
      s.replace(at, 1 + below(std::min<size_t>(s.size() - at, 16)), token());
      break;
    }
    case 9: {  // a long run of one token: nesting and repetition
      if (!roomy) break;
      const std::string_view t = token();
      const size_t count = 16u << below(10);  // 16 .. 8192
      std::string run;
      run.reserve(t.size() * count);
      for (size_t i = 0; i < count; ++i) run += t;
      s.insert(pos, run);
      break;
    }
    case 10: {  // splice: the start of this input, the end of another
      if (other.empty()) break;
      s.resize(pos);
      s.append(other.substr(below(other.size())));
      if (s.size() > kMaxSize) s.resize(kMaxSize);
      break;
    }
    case 11:  // truncate
      s.resize(pos);
      break;
    case 12: {  // swap a value: from after a ':', ',' or '[' to the next separator
      const size_t at = s.find_first_of(":,[", pos);
      if (at == std::string::npos) break;
      const size_t end = s.find_first_of(",}]", at + 1);
      s.replace(at + 1, (end == std::string::npos ? s.size() : end) - (at + 1), token());
      break;
    }
  }
}

}  // namespace quorvel::fuzz
