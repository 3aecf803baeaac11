#include "synccore/local/ignore_file.h"

#include <fmt/format.h>

#include "base/fileutil.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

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
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trailing blanks go unless escaped.
    while (line.ends_with(' ') && !line.ends_with("\\ ")) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line.size() > kMaxIgnorePatternLength) {
      out.problems_.push_back({lineNo, fmt::format("ignore rule longer than {} bytes left out",
                                                   kMaxIgnorePatternLength)});
      continue;
    }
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
  if (const Rule* r = out.deciding({kIgnoreFileName}, false, steps); r && !r->negated) {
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

void IgnoreFile::logProblems() const {
  for (const Problem& p : problems_) {
    log::warn(p.what, {{"module", "sync"}, {"file", kIgnoreFileName}, {"line", p.line}});
  }
}

const IgnoreFile::Rule* IgnoreFile::deciding(const std::vector<std::string_view>& elements,
                                             bool isDir, size_t& steps) const {
  if (elements.empty()) return nullptr;
  const std::vector<std::string_view> name = {elements.back()};
  // The last rule that matches decides.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dirOnly && !isDir) continue;
    if (it->pattern.matches(it->anchored ? elements : name, &steps)) return &*it;
  }
  return nullptr;
}

bool IgnoreFile::ignoresEntry(std::string_view syncPath, bool isDir, size_t* steps) const {
  if (rules_.empty()) return false;
  const std::vector<std::string_view> elements = pathElements(syncPath);
  if (isIgnoreFile(elements)) return false;
  size_t taken = 0;
  const Rule* rule = deciding(elements, isDir, taken);
  if (steps) *steps += taken;
  return rule && !rule->negated;
}

bool IgnoreFile::ignores(std::string_view syncPath, bool isDir, size_t* steps) const {
  if (rules_.empty()) return false;
  const std::vector<std::string_view> elements = pathElements(syncPath);
  if (isIgnoreFile(elements)) return false;
  size_t taken = 0;
  bool ignored = false;
  // A directory above that is ignored takes everything below with it: the
  // directories from the top, then the entry itself.
  std::vector<std::string_view> prefix;
  prefix.reserve(elements.size());
  for (size_t i = 0; i < elements.size() && !ignored; ++i) {
    prefix.push_back(elements[i]);
    const bool last = i + 1 == elements.size();
    const Rule* rule = deciding(prefix, last ? isDir : true, taken);
    ignored = rule && !rule->negated;
  }
  if (steps) *steps += taken;
  return ignored;
}

}  // namespace quorvel
