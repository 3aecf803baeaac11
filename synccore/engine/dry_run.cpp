/*
 * Turns a cycle's plan into lines for the user and a closing count. decideDryRun plans the input
 * once and has linesOf map the plan's entries to lines; if that plan holds deletions back, it
 * plans a second time as confirmed and merges in just the deletions. A line's Kind then picks its
 * words in formatDryRunLine and its counter in dryRunSummary, both by position, so kKinds must
 * follow the enum's order.
 */
#include "synccore/engine/dry_run.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace quorvel {

namespace {

using Kind = DryRunLine::Kind;

struct KindText {
  std::string_view label;     // the column of a line
  std::string_view singular;  // the summary's word for one
  std::string_view plural;
};

// By Kind's order.
constexpr std::array<KindText, 7> kKinds = {{
    {"upload", "upload", "uploads"},
    {"download", "download", "downloads"},
    {"delete here", "deletion here", "deletions here"},
    {"delete on the server", "deletion on the server", "deletions on the server"},
    {"conflict", "conflict", "conflicts"},
    {"move", "move", "moves"},
    {"held deletion", "held deletion", "held deletions"},
}};

const KindText& textOf(Kind kind) {
  return kKinds[static_cast<size_t>(kind)];
}

// The lines of a plan's transfers, conflicts and deletions, moves as one.
std::vector<DryRunLine> linesOf(const CyclePlan& plan) {
  std::map<uint32_t, std::string> sources(plan.moves.sources.begin(), plan.moves.sources.end());
  // Paths whose deletion is one half of a move. If /a stays and /b is a copy of it, /a is a source
  // but not in this set, so /b is told as a download.
  std::set<std::string> pairedPaths;
  for (uint32_t i : plan.moves.pairedDeletions) pairedPaths.insert(plan.entries[i].Path);
  std::vector<DryRunLine> out;
  for (uint32_t i = 0; i < plan.entries.size(); ++i) {
    const PackedDiffEntry& entry = plan.entries[i];
    if (plan.moves.pairedDeletions.contains(i)) continue;
    const auto source = sources.find(i);
    // A download may also be placed from a copy of a file that stays.
    if (source != sources.end() && pairedPaths.contains(source->second)) {
      // Decided before the switch, so a move reads the same whether the entry is an upload or a
      // download.
      out.push_back({.kind = Kind::Move, .path = entry.Path, .from = source->second});
      continue;
    }
    switch (entry.Action) {
      case TTDiffUpload:
        out.push_back({.kind = Kind::Upload, .path = entry.Path});
        break;
      case TTDiffDownload:
        out.push_back({.kind = Kind::Download, .path = entry.Path});
        break;
      case TTDiffConflict:
      case TTDiffKeepRemote:
        out.push_back({.kind = Kind::Conflict, .path = entry.Path});
        break;
      case TTDiffDeleteLocal:
        out.push_back({.kind = Kind::DeleteHere, .path = entry.Path});
        break;
      case TTDiffDeleteRemote:
        out.push_back({.kind = Kind::DeleteOnServer, .path = entry.Path});
        break;
      default:  // the state alone changes
        break;
    }
  }
  return out;
}

}  // namespace

DryRun decideDryRun(const CycleInput& input) {
  const CyclePlan plan = planCycleEntries(input);
  DryRun out{.lines = linesOf(plan)};
  if (!plan.deletionsHeld) return out;
  out.heldReason = plan.heldReason;
  CycleInput confirmed = input;
  confirmed.deletionsConfirmed = true;
  for (DryRunLine& line : linesOf(planCycleEntries(confirmed))) {
    // The first plan already gave the uploads, downloads and other lines; taking them again would
    // list them twice.
    if (line.kind != Kind::DeleteHere && line.kind != Kind::DeleteOnServer) continue;
    line.kind = Kind::HeldDeletion;
    out.lines.push_back(std::move(line));
  }
  // The held deletions were appended at the end; sorting puts them among the rest by path.
  std::stable_sort(out.lines.begin(), out.lines.end(),
                   [](const DryRunLine& a, const DryRunLine& b) { return a.path < b.path; });
  return out;
}

std::string formatDryRunLine(const DryRunLine& line) {
  const std::string path =
      line.kind == Kind::Move ? fmt::format("{} -> {}", line.from, line.path) : line.path;
  // The width of 20 is the length of the longest label, "delete on the server"; a longer one would
  // push its path out of the column.
  return fmt::format("{:<20} {}", textOf(line.kind).label, path);
}

std::string dryRunSummary(const DryRun& run) {
  std::array<size_t, kKinds.size()> counts{};
  for (const DryRunLine& line : run.lines) ++counts[static_cast<size_t>(line.kind)];
  std::string parts;
  // The parts come in Kind's order, whatever order the lines have.
  for (size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] == 0) continue;
    if (!parts.empty()) parts += ", ";
    parts +=
        fmt::format("{} {}", counts[k], counts[k] == 1 ? kKinds[k].singular : kKinds[k].plural);
  }
  return fmt::format("Summary: {} (nothing changed)", parts.empty() ? "nothing to do" : parts);
}

}  // namespace quorvel
