/*
 * Turns the text of an ignore file into an ordered rule list and answers, path by path, whether
 * those rules leave a path out. Parse cuts each line down to flags plus a compiled pattern; the
 * queries split a path into elements, exempt the root ignore file, then run leftOut over each rule
 * set, which asks deciding for the winning rule. withExcludes makes a copy holding a second set,
 * and the two sets are joined by a plain "or".
 */
#include "synccore/local/ignore_file.h"

#include <fmt/format.h>

#include "base/fileutil.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

// Just one element may be present, so a file of this name in a subdirectory gets no exemption and
// is judged by the rules.
bool isIgnoreFile(const std::vector<std::string_view>& elements) {
  return elements.size() == 1 && elements[0] == kIgnoreFileName;
}

}  // namespace

IgnoreFile IgnoreFile::Parse(std::string_view text) {
  IgnoreFile out;
  out.text_ = std::string(text);
  for (size_t lineNo = 1; !text.empty(); ++lineNo) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The '\r' has to go before the blanks, or the blanks in "*.o  \r\n" would not be at the end
    // and would stay in the pattern.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trailing blanks go unless escaped.
    while (line.ends_with(' ') && !line.ends_with("\\ ")) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line.size() > kMaxIgnorePatternLength) {
      out.problems_.push_back({lineNo, fmt::format("ignore rule longer than {} bytes left out",
                                                   kMaxIgnorePatternLength)});
      continue;
    }
    // Blank, comment and overlong lines never get here, so they use up none of the limit. One
    // problem stands for the whole rest of the text.
    if (out.rules_.size() == kMaxIgnoreRules) {
      out.problems_.push_back(
          {lineNo, fmt::format("ignore rules after the first {} left out", kMaxIgnoreRules)});
      break;
    }
    Rule rule{.line = lineNo};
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
    if (line.empty()) continue;
    rule.pattern = IgnorePattern::Compile(line);
    out.rules_.push_back(std::move(rule));
  }
  // The ignore file syncs whatever its rules say; a rule that would hide it
  // is told about, since the user meant something else by it.
  size_t steps = 0;
  // Runs once all rules are in, since a later '!' may take the match back. Its problem is
  // therefore added last, and problems_ need not be in line order.
  if (const Rule* r = deciding(out.rules_, {kIgnoreFileName}, false, steps); r && !r->negated) {
    out.problems_.push_back(
        {r->line, fmt::format("ignore rule matches {} itself; the file syncs all the same",
                              kIgnoreFileName)});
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

IgnoreFile IgnoreFile::withExcludes(const IgnoreFile& excludes) const {
  IgnoreFile out = *this;
  // Replaces the second set, while text and problems are appended, so call this on rules that have
  // no excludes yet.
  out.excludes_ = excludes.rules_;
  // Set apart so that no text of the one file reads as the other's.
  out.text_ += '\0';
  out.text_ += excludes.text_;
  for (Problem p : excludes.problems_) {
    // Parse labels each problem with the default file name, so the copy is relabelled here.
    p.file = kExcludesFileName;
    out.problems_.push_back(std::move(p));
  }
  return out;
}

void IgnoreFile::logProblems() const {
  for (const Problem& p : problems_) {
    log::warn(p.what, {{"module", "sync"}, {"file", p.file}, {"line", p.line}});
  }
}

// The pointer returned points into rules and holds only while that vector is unchanged.
const IgnoreFile::Rule* IgnoreFile::deciding(const std::vector<Rule>& rules,
                                             const std::vector<std::string_view>& elements,
                                             bool isDir, size_t& steps) {
  // A path such as "/" has no elements, and back() needs one.
  if (elements.empty()) return nullptr;
  const std::vector<std::string_view> name = {elements.back()};
  // The last rule that matches decides.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    if (it->pattern.matches(it->anchored ? elements : name, &steps)) return &*it;
  }
  return nullptr;
}

bool IgnoreFile::leftOut(const std::vector<Rule>& rules,
                         const std::vector<std::string_view>& elements, bool isDir, bool entryOnly,
                         size_t& steps) {
  if (rules.empty()) return false;
  if (entryOnly) {
    const Rule* rule = deciding(rules, elements, isDir, steps);
    return rule && !rule->negated;
  }
  // A directory above that is left out takes everything below with it: the
  // directories from the top, then the entry itself.
  std::vector<std::string_view> prefix;
  prefix.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    prefix.push_back(elements[i]);
    const bool last = i + 1 == elements.size();
    // Whatever has an element below it is a directory, so only the last one takes isDir. With
    // "tmp/" then "!tmp/keep.txt", the path /tmp/keep.txt is decided at the prefix "tmp", before
    // the '!' rule can match.
    const Rule* rule = deciding(rules, prefix, last ? isDir : true, steps);
    if (rule && !rule->negated) return true;
  }
  return false;
}

// Gives the same answer as ignores only if the caller has already turned back at ignored parents.
bool IgnoreFile::ignoresEntry(std::string_view syncPath, bool isDir, size_t* steps) const {
  if (empty()) return false;
  const std::vector<std::string_view> elements = pathElements(syncPath);
  if (isIgnoreFile(elements)) return false;
  size_t taken = 0;
  const bool out = leftOut(rules_, elements, isDir, true, taken) ||
                   leftOut(excludes_, elements, isDir, true, taken);
  // Adds to the caller's count, so one counter can run over many paths; the early returns leave it
  // as it was.
  if (steps) *steps += taken;
  return out;
}

bool IgnoreFile::ignores(std::string_view syncPath, bool isDir, size_t* steps) const {
  if (empty()) return false;
  const std::vector<std::string_view> elements = pathElements(syncPath);
  if (isIgnoreFile(elements)) return false;
  size_t taken = 0;
  const bool out = leftOut(rules_, elements, isDir, false, taken) ||
                   leftOut(excludes_, elements, isDir, false, taken);
  if (steps) *steps += taken;
  return out;
}

// True also when the file's own rules leave the path out as well, since rules_ is not consulted.
bool IgnoreFile::excludes(std::string_view syncPath, bool isDir) const {
  if (excludes_.empty()) return false;
  const std::vector<std::string_view> elements = pathElements(syncPath);
  if (isIgnoreFile(elements)) return false;
  size_t taken = 0;
  return leftOut(excludes_, elements, isDir, false, taken);
}

}  // namespace quorvel
