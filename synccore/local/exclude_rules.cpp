/*
 * Keeps a text file of patterns, one a line, below a sync directory and merges its rules with
 * those of the ignore file. An edit reads the whole file, splits it into lines, changes that list
 * and writes all of it back, so comments and blank lines pass through an edit. Reading for use
 * filters the same lines with isPattern instead.
 */
#include "synccore/local/exclude_rules.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "synccore/log/logger.h"

namespace quorvel {

namespace {

std::string excludesPath(const std::string& syncDir) {
  return joinPath(syncDir, std::string(kExcludesFileName));
}

// The file's text; empty when it is missing.
Result<std::string> readText(const std::string& path) {
  auto text = readFile(path);
  // A missing file counts as empty text, so the first addExclude can start from no lines and
  // removeExclude answers false. Other errors go up with the path in front.
  if (!text && text.error().is(std::errc::no_such_file_or_directory)) return std::string();
  if (!text) return fail(wrapf(std::move(text).error(), "read {}", path));
  return std::move(*text);
}

// The file's lines, without their line breaks (and a '\r' before one).
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Without a further '\n', end is npos and substr takes all that is left, so an unended last
    // line still counts. "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a".
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

bool isPattern(std::string_view line) {
  // Only spaces make a line blank, and '#' counts only as the first character: " #x" is a pattern.
  return line.find_first_not_of(' ') != std::string_view::npos && !line.starts_with('#');
}

Result<> writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  QV_TRY(makeDirs(parentDir(path), 0755));
  QV_TRY(writeFileAtomic(path, text));
  return {};
}

}  // namespace

IgnoreFile loadSyncRules(const std::string& syncDir) {
  const IgnoreFile shared = IgnoreFile::Load(syncDir);
  const std::string path = excludesPath(syncDir);
  auto text = readFile(path);
  if (!text) {
    if (!text.error().is(std::errc::no_such_file_or_directory)) {
      log::warn("excludes file not read; nothing is excluded",
                {{"module", "sync"}, {"path", path}, {"error", text.error()}});
    }
    // Both failures fall back to the ignore file's rules alone; only a missing file does so
    // silently.
    return shared;
  }
  return shared.withExcludes(IgnoreFile::Parse(*text));
}

Result<std::vector<std::string>> readExcludes(const std::string& syncDir) {
  const std::string text = QV_TRY(readText(excludesPath(syncDir)));
  std::vector<std::string> out;
  for (std::string& line : linesOf(text)) {
    if (isPattern(line)) out.push_back(std::move(line));
  }
  return out;
}

Result<> checkExcludePattern(std::string_view pattern) {
  if (pattern.find_first_not_of(' ') == std::string_view::npos) {
    return fail(Error("an exclude pattern cannot be empty"));
  }
  // linesOf would split the pattern at '\n' and drop a '\r' at its end, so the line read back
  // would no longer equal what was added.
  if (pattern.find_first_of("\r\n") != std::string_view::npos) {
    return fail(Error("an exclude pattern cannot hold a line break"));
  }
  if (pattern.starts_with('#')) {
    return fail(errorf("\"{}\" would be a comment; write \"\\{}\" for a name that begins with '#'",
                       pattern, pattern));
  }
  if (pattern.size() > kMaxIgnorePatternLength) {
    return fail(errorf("an exclude pattern can be at most {} bytes long", kMaxIgnorePatternLength));
  }
  return {};
}

Result<bool> addExclude(const std::string& syncDir, const std::string& pattern) {
  QV_TRY(checkExcludePattern(pattern));
  const std::string path = excludesPath(syncDir);
  std::vector<std::string> lines = linesOf(QV_TRY(readText(path)));
  // The texts are compared exactly: "/media" and "/media/" are two excludes.
  if (std::ranges::find(lines, pattern) != lines.end()) return false;
  lines.push_back(pattern);
  QV_TRY(writeLines(path, lines));
  return true;
}

Result<bool> removeExclude(const std::string& syncDir, const std::string& pattern) {
  const std::string path = excludesPath(syncDir);
  std::vector<std::string> lines = linesOf(QV_TRY(readText(path)));
  // The pattern is not checked beforehand, so isPattern is what keeps "" or "# laptop" from
  // deleting blank lines or comments. Duplicates of the pattern all go at once.
  if (std::erase_if(lines, [&](const std::string& l) { return isPattern(l) && l == pattern; }) ==
      0) {
    return false;
  }
  QV_TRY(writeLines(path, lines));
  return true;
}

}  // namespace quorvel
