#include "synccore/local/ignore_pattern.h"

#include <optional>

namespace quorvel {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Reads the set that starts at pattern[at] ('['): its members and whether
// it is negated, and the position after its ']'. Nothing when the set has
// no ']' (the '[' is then a plain character). A ']' right after the '[' (or
// after its '!' or '^') is a member, and so is a '-' at either end.
std::optional<size_t> readSet(std::string_view pattern, size_t at, std::bitset<256>& members) {
  size_t i = at + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  std::bitset<256> in;
  for (bool first = true; i < pattern.size() && (first || pattern[i] != ']'); ++i, first = false) {
    unsigned char lo = static_cast<unsigned char>(pattern[i]);
    if (lo == '\\' && i + 1 < pattern.size()) lo = static_cast<unsigned char>(pattern[++i]);
    unsigned char hi = lo;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = static_cast<unsigned char>(pattern[i + 2]);
      i += 2;
    }
    for (unsigned c = lo; c <= hi; ++c) in.set(c);
  }
  if (i >= pattern.size()) return std::nullopt;
  members = negated ? ~in : in;
  members.reset('/');  // nothing inside a pattern matches '/'
  return i + 1;
}

}  // namespace

IgnorePattern IgnorePattern::Compile(std::string_view pattern) {
  IgnorePattern out;
  Element element;
  size_t stars = 0;    // unescaped '*' in the element
  bool other = false;  // anything else in it
  const auto endElement = [&] {
    if (stars >= 2 && !other) {
      // Runs of "**" elements are one.
      if (out.elements_.empty() || !out.elements_.back().globstar) {
        out.elements_.push_back(Element{.globstar = true});
      }
      out.hasGlobstar_ = true;
    } else {
      out.elements_.push_back(std::move(element));
    }
    element = Element();
    stars = 0;
    other = false;
  };
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '/') {
      endElement();
      continue;
    }
    if (c == '*') {
      ++stars;
      // Stars in a row are one.
      if (element.tokens.empty() || element.tokens.back().kind != Token::Star) {
        element.tokens.push_back({.kind = Token::Star});
      }
      continue;
    }
    other = true;
    if (c == '?') {
      element.tokens.push_back({.kind = Token::Any});
    } else if (std::bitset<256> members; c == '[') {
      if (const auto after = readSet(pattern, i, members)) {
        out.sets_.push_back(members);
        element.tokens.push_back(
            {.kind = Token::Set, .set = static_cast<int>(out.sets_.size() - 1)});
        i = *after - 1;
      } else {
        element.tokens.push_back({.kind = Token::Char, .c = '['});
      }
    } else {
      const char literal = c == '\\' && i + 1 < pattern.size() ? pattern[++i] : c;
      element.tokens.push_back({.kind = Token::Char, .c = static_cast<unsigned char>(literal)});
    }
  }
  endElement();
  // A "**" at the end matches what is below, not the directory itself: one
  // element of any name, then any number more.
  if (out.elements_.back().globstar) {
    out.elements_.back() = Element{.tokens = {{.kind = Token::Star}}};
    out.elements_.push_back(Element{.globstar = true});
  }
  return out;
}

bool IgnorePattern::accepts(const Token& t, unsigned char c) const {
  switch (t.kind) {
    case Token::Char:
      return c == t.c;
    case Token::Any:
      return c != '/';
    case Token::Set:
      return sets_[static_cast<size_t>(t.set)].test(c);
    case Token::Star:
      break;
  }
  return false;
}

// The classic wildcard match: on a mismatch the last star passed takes one
// more character and the tokens after it are tried again from there.
// Earlier stars keep what they took, which loses no match because a later
// star can take whatever an earlier one would have given up.
bool IgnorePattern::matchElement(const Element& e, std::string_view name, size_t& steps) const {
  const std::vector<Token>& tokens = e.tokens;
  size_t p = 0;
  size_t t = 0;
  size_t starP = kNone;
  size_t starT = 0;
  while (t < name.size()) {
    ++steps;
    if (p < tokens.size() && tokens[p].kind == Token::Star) {
      starP = p++;
      starT = t;
    } else if (p < tokens.size() && accepts(tokens[p], static_cast<unsigned char>(name[t]))) {
      ++p;
      ++t;
    } else if (starP != kNone) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < tokens.size() && tokens[p].kind == Token::Star) {
    ++steps;
    ++p;
  }
  return p == tokens.size();
}

// The same match one level up: elements for characters, "**" for '*'.
bool IgnorePattern::matches(const std::vector<std::string_view>& elements, size_t* steps) const {
  size_t taken = 1;
  const auto done = [&](bool matched) {
    if (steps) *steps += taken;
    return matched;
  };
  if (elements_.empty() || (!hasGlobstar_ && elements.size() != elements_.size())) {
    return done(false);
  }
  size_t p = 0;
  size_t t = 0;
  size_t starP = kNone;
  size_t starT = 0;
  while (t < elements.size()) {
    ++taken;
    if (p < elements_.size() && elements_[p].globstar) {
      starP = p++;
      starT = t;
    } else if (p < elements_.size() && matchElement(elements_[p], elements[t], taken)) {
      ++p;
      ++t;
    } else if (starP != kNone) {
      p = starP + 1;
      t = ++starT;
    } else {
      return done(false);
    }
  }
  while (p < elements_.size() && elements_[p].globstar) {
    ++taken;
    ++p;
  }
  return done(p == elements_.size());
}

std::vector<std::string_view> pathElements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from < path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string_view::npos) end = path.size();
    if (end > from) out.push_back(path.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

bool matchIgnorePattern(std::string_view pattern, std::string_view text, size_t* steps) {
  return IgnorePattern::Compile(pattern).matches(pathElements(text), steps);
}

}  // namespace quorvel
