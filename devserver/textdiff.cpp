/*
 * Turns the difference between two texts into line operations and applies such operations to a
 * base. diffLines cuts off the common start and end, numbers the remaining lines, has
 * shortestScript find the edits and joins neighbouring ones into operations. applyLines replays
 * them in order while copying the untouched base lines. Both rely on splitLines, so an operation's
 * start, a base line counted from 0, means the same line on either side.
 */
#include "devserver/textdiff.h"

#include <unordered_map>

#include "devserver/exchange.h"

namespace quorvel::devserver {

namespace {

// Beyond this many differing lines the search gives up and the rest of the
// middle becomes one delete and one insert: the delta stays correct, only
// longer, and time and memory stay bounded (the search keeps D² entries).
constexpr int kMaxEdits = 1500;

enum class Edit { Keep, Delete, Insert };

// Myers' greedy search for the shortest edit script of a → b (line IDs);
// empty optional when it needs more than kMaxEdits edits.
std::optional<std::vector<Edit>> shortestScript(const std::vector<int>& a,
                                                const std::vector<int>& b) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  // n + m edits are always enough (delete all, insert all), so the search can fail only when the
  // cap is the smaller.
  const int maxD = std::min(n + m, kMaxEdits);
  // trace[d] holds the furthest x on each diagonal k in [-d, d] after d edits.
  std::vector<std::vector<int>> trace;
  // Room for diagonals -(maxD+1) to maxD+1, so that reading k-1 and k+1 stays inside. The zeros
  // let d = 0 start at x = 0.
  std::vector<int> v(2 * maxD + 3, 0);
  const int off = maxD + 1;
  int found = -1;
  for (int d = 0; d <= maxD && found < 0; ++d) {
    // After d edits only diagonals of d's parity can be reached, hence the step of 2.
    for (int k = -d; k <= d; k += 2) {
      // Coming from k+1 is an insert and leaves x; coming from k-1 is a delete and adds 1. The
      // neighbour that got further wins, and at the edges only one exists.
      int x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1]
                                                                       : v[off + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[off + k] = x;
      if (x >= n && y >= m) found = d;
    }
    // Keeps just the 2d+1 diagonals in use; diagonal k lands at index k + d.
    trace.emplace_back(v.begin() + off - d, v.begin() + off + d + 1);
  }
  if (found < 0) return std::nullopt;

  // Walks back from the end, so edits are collected last first. For a = 1 2 and b = 2 3 it gathers
  // Insert, Keep, Delete, which reversed is Delete, Keep, Insert.
  std::vector<Edit> script;
  int x = n, y = m;
  for (int d = found; d > 0; --d) {
    const std::vector<int>& prev = trace[d - 1];  // diagonals -(d-1)..(d-1)
    auto at = [&](int k) { return prev[k + d - 1]; };
    int k = x - y;
    // Must make the same choice as the search above, ties included, or the walk leaves the
    // recorded path.
    int prevK = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    int prevX = at(prevK);
    int prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      script.push_back(Edit::Keep);
      --x, --y;
    }
    script.push_back(x == prevX ? Edit::Insert : Edit::Delete);
    x = prevX, y = prevY;
  }
  // What is left is the run of equal lines before the first edit.
  while (x > 0 && y > 0) {
    script.push_back(Edit::Keep);
    --x, --y;
  }
  return std::vector<Edit>(script.rbegin(), script.rend());
}

}  // namespace

// Each line keeps its newline, so joining the lines restores the text exactly. "a\nb" gives "a\n"
// and "b"; an empty text gives no lines.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

std::vector<TextOp> diffLines(std::string_view base, std::string_view next) {
  const std::vector<std::string> a = splitLines(base), b = splitLines(next);
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // Stops at what the prefix left over. For "x\nx\n" against "x\n" the prefix takes the only new
  // line, so the suffix stays 0 and nothing counts twice.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  const size_t aEnd = a.size() - suffix, bEnd = b.size() - suffix;

  // Lines compared by number, not by text.
  std::unordered_map<std::string_view, int> ids;
  auto idsOf = [&](const std::vector<std::string>& lines, size_t from, size_t to) {
    std::vector<int> out;
    out.reserve(to - from);
    for (size_t i = from; i < to; ++i) {
      // A text seen before keeps its number and a new one gets the next, across both sides. The
      // keys are views into a and b, which must stay unchanged.
      out.push_back(ids.emplace(lines[i], static_cast<int>(ids.size())).first->second);
    }
    return out;
  };
  std::vector<int> ma = idsOf(a, prefix, aEnd), mb = idsOf(b, prefix, bEnd);
  auto script = shortestScript(ma, mb);
  if (!script) {
    script.emplace();
    script->insert(script->end(), ma.size(), Edit::Delete);
    script->insert(script->end(), mb.size(), Edit::Insert);
  }

  std::vector<TextOp> ops;
  size_t x = prefix, y = prefix;
  for (Edit e : *script) {
    if (e == Edit::Keep) {
      ++x, ++y;
      continue;
    }
    const char* type = e == Edit::Delete ? "delete" : "insert";
    // An insert continues an insert at the same base position; a delete
    // continues a delete that ends where this one starts.
    bool extend =
        !ops.empty() && ops.back().type == type &&
        (e == Edit::Insert ? ops.back().start == static_cast<int64_t>(x)
                           : ops.back().start + static_cast<int64_t>(ops.back().lines.size()) ==
                                 static_cast<int64_t>(x));
    if (!extend) ops.push_back(TextOp{type, static_cast<int64_t>(x), {}});
    if (e == Edit::Delete) {
      // The deleted text goes along so that applyLines can check it against its base.
      ops.back().lines.push_back(a[x++]);
    } else {
      ops.back().lines.push_back(b[y++]);
    }
  }
  return ops;
}

Result<std::string> applyLines(std::string_view base, const std::vector<TextOp>& ops,
                               int64_t maxSize) {
  const std::vector<std::string> lines = splitLines(base);
  const int64_t n = static_cast<int64_t>(lines.size());
  std::string out;
  int64_t cursor = 0;
  auto copyUpTo = [&](int64_t end) {
    for (; cursor < end; ++cursor) out += lines[static_cast<size_t>(cursor)];
  };
  for (const TextOp& op : ops) {
    // An operation may not reach back before the cursor, but start == n is allowed, as an insert
    // there appends.
    if (op.start < cursor || op.start > n) {
      return fail(httpError(400, fmt::format("delta operation at line {} is out of order or "
                                             "beyond the base's {} lines",
                                             op.start, n)));
    }
    copyUpTo(op.start);
    if (op.type == "delete") {
      int64_t count = static_cast<int64_t>(op.lines.size());
      if (op.start + count > n) return fail(httpError(400, "delta deletes beyond the base"));
      for (int64_t i = 0; i < count; ++i) {
        if (lines[static_cast<size_t>(op.start + i)] != op.lines[static_cast<size_t>(i)]) {
          return fail(
              httpError(400, fmt::format("delta does not fit the base at line {}", op.start + i)));
        }
      }
      // Moves past the deleted lines without copying them. An insert leaves the cursor alone, so a
      // delete may follow at the same start.
      cursor = op.start + count;
    } else if (op.type == "insert") {
      for (const std::string& l : op.lines) out += l;
    } else {
      return fail(httpError(400, fmt::format("unknown delta operation \"{}\"", op.type)));
    }
    // Checked after each operation to stop growth early; the tail copied after the loop needs its
    // own check.
    if (static_cast<int64_t>(out.size()) > maxSize) {
      return fail(httpError(413, "delta result is too large"));
    }
  }
  copyUpTo(n);
  if (static_cast<int64_t>(out.size()) > maxSize) {
    return fail(httpError(413, "delta result is too large"));
  }
  return out;
}

}  // namespace quorvel::devserver
