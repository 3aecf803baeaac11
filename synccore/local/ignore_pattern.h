// One pattern of the ignore file, compiled once and matched against path
// elements without backtracking into earlier stars.
//
// A pattern is a run of elements separated by '/'. Inside an element '*'
// matches any run of characters, '?' one character, "[a-z]" / "[!a-z]" one
// character of (not of) a set, and '\' takes the next character as it is;
// none of them matches '/'. An element that is nothing but stars ("**")
// matches any number of whole elements: none or more in front of or between
// elements ("**/x", "a/**/b"), one or more at the end ("logs/**"). Elsewhere
// "**" is one '*'.
//
// Matching costs time linear in the path for each pattern: both the
// elements and the characters inside one element are matched the classic
// way, which on a mismatch moves only the last star passed one step on and
// never goes back to an earlier one. A pair of a pattern position and a
// text position is looked at about once at most, so a match takes at most
// about (pattern length + 1) x (path length + 1) steps, and close to
// pattern length + path length for the usual patterns, hostile ones like
// "*a*a*a*a*b" included.
//
// A value type; const operations are thread-safe.
#pragma once

#include <bitset>
#include <cstddef>
#include <string_view>
#include <vector>

namespace quorvel {

class IgnorePattern {
 public:
  // Matches nothing.
  IgnorePattern() = default;

  // The pattern of an ignore rule's text, without its '!', its anchoring
  // leading '/' and its trailing '/'. Never fails: an unclosed '[' is a
  // plain character, a trailing '\' stands for itself.
  static IgnorePattern Compile(std::string_view pattern);

  // Whether the path elements (no '/' in any of them) match; a pattern
  // without "**" refuses a path of another depth at once. Adds the steps
  // taken to *steps when given.
  bool matches(const std::vector<std::string_view>& elements, size_t* steps = nullptr) const;

 private:
  struct Token {
    enum Kind : unsigned char { Char, Any, Set, Star };
    Kind kind = Char;
    unsigned char c = 0;  // for Char
    int set = -1;         // for Set: index into sets_
  };
  struct Element {
    bool globstar = false;
    std::vector<Token> tokens;
  };

  bool matchElement(const Element& e, std::string_view name, size_t& steps) const;
  bool accepts(const Token& t, unsigned char c) const;

  std::vector<Element> elements_;
  std::vector<std::bitset<256>> sets_;
  bool hasGlobstar_ = false;
};

// The elements of a path ("a/b/c" or "/a/b/c"): the runs between '/'s,
// empty ones left out. The views point into path.
std::vector<std::string_view> pathElements(std::string_view path);

// Whether text ("a/b.txt") matches the pattern of an ignore rule, as
// IgnorePattern does. Adds the steps taken to *steps when given.
bool matchIgnorePattern(std::string_view pattern, std::string_view text, size_t* steps = nullptr);

}  // namespace quorvel
