/*
 * Turns the text of an ignore file into rules and tests sync paths against them. Parsing strips
 * each line down to a bare pattern plus flags, so matching never sees the leading '!' or the
 * anchoring slashes. A path is tested from its topmost directory downwards, and at each level the
 * rules run from last to first until one matches. The glob matcher works on views and calls itself
 * wherever a star can match runs of different lengths.
 */
#include "synccore/local/ignore_file.h"

#include "base/fileutil.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// Matches one character against the set at pattern[0] ('['); sets `used` to
// the set's length. A '[' without its ']' is a plain character.
bool matchSet(std::string_view pattern, char c, size_t& used, bool& isSet) {
  size_t i = 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  bool first = true;
  // A ']' in first place is a member, not the end, so "[]a]" matches ']' or 'a'.
  for (; i < pattern.size() && (first || pattern[i] != ']'); ++i, first = false) {
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    // A '-' just before the closing ']' is a plain member: "[a-]" matches 'a' or '-'.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      i += 2;
    }
    if (lo <= c && c <= hi) found = true;
  }
  isSet = i < pattern.size();
  used = i + 1;
  return found != negated;
}

}  // namespace

bool matchIgnorePattern(std::string_view p, std::string_view t) {
  while (!p.empty()) {
    if (p.starts_with("**") && (p.size() == 2 || p[2] == '/')) {
      if (p.size() == 2) return true;  // everything below
      // "**/rest": rest at the start or after any '/'.
      const std::string_view rest = p.substr(3);
      for (size_t i = 0; i <= t.size(); ++i) {
        if ((i == 0 || t[i - 1] == '/') && matchIgnorePattern(rest, t.substr(i))) return true;
      }
      return false;
    }
    switch (p[0]) {
      case '*': {
        while (!p.empty() && p[0] == '*') p.remove_prefix(1);
        // Tries the shortest run first. For "*.o" and "main.o", ".o" fails at i = 0 to 3 and
        // matches at 4. The end test comes after the attempt, so an empty remainder is tried too.
        for (size_t i = 0;; ++i) {
          if (matchIgnorePattern(p, t.substr(i))) return true;
          if (i == t.size() || t[i] == '/') return false;
        }
      }
      case '?':
        if (t.empty() || t[0] == '/') return false;
        break;
      case '[': {
        if (t.empty() || t[0] == '/') return false;
        size_t used = 0;
        bool isSet = false;
        const bool in = matchSet(p, t[0], used, isSet);
        if (isSet) {
          if (!in) return false;
          p.remove_prefix(used);
          t.remove_prefix(1);
          // The set took `used` pattern characters but one of the text, so the shared one-for-one
          // step below must be skipped.
          continue;
        }
        if (t[0] != '[') return false;
        break;
      }
      case '\\':
        if (p.size() > 1) p.remove_prefix(1);
        [[fallthrough]];
      default:
        if (t.empty() || t[0] != p[0]) return false;
    }
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
  return t.empty();
}

IgnoreFile IgnoreFile::Parse(std::string_view text) {
  IgnoreFile out;
  out.text_ = std::string(text);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The '\r' goes first, or it would hide the blanks before it from the trimming.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trailing blanks go unless escaped.
    while (line.ends_with(' ') && !line.ends_with("\\ ")) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    if (line[0] == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dirOnly = true;
      while (line.ends_with('/')) line.remove_suffix(1);
    }
    rule.anchored = line.find('/') != std::string_view::npos;
    while (line.starts_with('/')) line.remove_prefix(1);
    // A line such as "/" or "!" has no pattern left and gives no rule.
    if (line.empty()) continue;
    rule.pattern = std::string(line);
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

IgnoreFile IgnoreFile::Load(const std::string& syncDir) {
  const std::string path = joinPath(syncDir, std::string(kIgnoreFileName));
  auto text = readFile(path);
  if (!text) {
    if (!text.error().is(std::errc::no_such_file_or_directory)) {
      log::warn("ignore file not read; nothing is ignored",
                {{"module", "sync"}, {"path", path}, {"error", text.error()}});
    }
    return IgnoreFile();
  }
  return Parse(*text);
}

bool IgnoreFile::ignoresEntry(std::string_view syncPath, bool isDir) const {
  while (syncPath.starts_with('/')) syncPath.remove_prefix(1);
  const size_t slash = syncPath.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? syncPath : syncPath.substr(slash + 1);
  // The last rule that matches decides.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    if (matchIgnorePattern(it->pattern, it->anchored ? syncPath : name)) return !it->negated;
  }
  return false;
}

// For "build/" and "/app/build/out/x.bin", "/app" passes and "/app/build" matches as a directory,
// which ends the search. The search for '/' starts at 1 to skip the leading one.
bool IgnoreFile::ignores(std::string_view syncPath, bool isDir) const {
  if (rules_.empty()) return false;
  // A directory above that is ignored takes everything below with it.
  for (size_t slash = syncPath.find('/', 1); slash != std::string_view::npos;
       slash = syncPath.find('/', slash + 1)) {
    if (ignoresEntry(syncPath.substr(0, slash), true)) return true;
  }
  return ignoresEntry(syncPath, isDir);
}

}  // namespace quorvel
