// Speed of the JSON layer on the documents the program reads and writes
// most, built from a fixed seed: json::parse, the dump functions and
// json::readEvents beside nlohmann's own path with the same rules
// (json_reference.h: what they did before; Json::sax_parse), with two
// floors: a copy of the text (what any writer costs at least) and a copy of
// the document (the allocations any reader makes).
//
//   json_bench [--reps N] [--only WHAT]
//
// Each figure is the best of N runs (default 20) in CPU time of the thread,
// as MB/s of the document's text. --only runs one measurement alone, N
// times, for a profiler or callgrind: WHAT is <op>:<document>:<path> with op
// parse, dump or events, document download, upload, record, tree or state,
// and path nlohmann or now (e.g. --only parse:download:now).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_events.h"
#include "base/json_reference.h"

using namespace quorvel;

namespace {

using Rng = std::mt19937_64;

std::string randomBytes(Rng& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string id(Rng& rng) {
  return sha256Hex(randomBytes(rng, 8)).substr(0, 24);
}

std::string fileName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05d.txt", i);
  return name;
}

std::string dirName(int d) {
  char name[16];
  std::snprintf(name, sizeof name, "d%03d", d);
  return name;
}

// A batch-download answer: 50 items with the base64 of 1-8 KiB each.
OrderedJson downloadAnswer(Rng& rng) {
  OrderedJson items = OrderedJson::array();
  for (int i = 0; i < 50; ++i) {
    const std::string content = randomBytes(rng, 1024 + rng() % (7 * 1024));
    OrderedJson item;
    item["hash"] = sha256Hex(content);
    item["content"] = base64Encode(content);
    item["size"] = content.size();
    items.push_back(std::move(item));
  }
  OrderedJson answer;
  answer["items"] = std::move(items);
  return answer;
}

// A batch inline-upload body: 50 items with the base64 of 1-8 KiB each.
OrderedJson uploadBody(Rng& rng) {
  const std::string folder = id(rng);
  OrderedJson items = OrderedJson::array();
  for (int i = 0; i < 50; ++i) {
    const std::string content = randomBytes(rng, 1024 + rng() % (7 * 1024));
    OrderedJson item;
    item["path"] = "/" + dirName(i % 4) + "/" + fileName(i);
    item["folder_id"] = folder;
    item["content"] = base64Encode(content);
    item["base_version"] = 0;
    items.push_back(std::move(item));
  }
  OrderedJson body;
  body["items"] = std::move(items);
  return body;
}

// One file record, as an upload's answer or a notification holds it.
OrderedJson fileRecord(Rng& rng) {
  OrderedJson file;
  file["id"] = id(rng);
  file["name"] = fileName(42);
  file["path"] = "/" + dirName(4) + "/" + fileName(42);
  file["hash"] = sha256Hex(randomBytes(rng, 8));
  file["size"] = 4711;
  file["version"] = 2;
  file["owner_id"] = id(rng);
  file["folder_id"] = id(rng);
  file["updated_at"] = "2026-12-30T19:32:11Z";
  return file;
}

// A folder tree of 100 folders of 100 files each, as the server lists it.
OrderedJson folderTree(Rng& rng) {
  const std::string owner = id(rng);
  const std::string time = "2026-12-30T19:32:11Z";
  auto folder = [&](const std::string& folderID, const std::string& name, const std::string& path) {
    OrderedJson f;
    f["id"] = folderID;
    f["name"] = name;
    f["path"] = path;
    f["owner_id"] = owner;
    f["parent_id"] = nullptr;
    f["merkle_hash"] = sha256Hex(randomBytes(rng, 8));
    f["updated_at"] = time;
    return f;
  };
  OrderedJson root = folder(id(rng), "root", "/");
  OrderedJson children = OrderedJson::array();
  for (int d = 0; d < 100; ++d) {
    const std::string folderID = id(rng);
    OrderedJson child = folder(folderID, dirName(d), "/" + dirName(d));
    OrderedJson files = OrderedJson::array();
    for (int i = 0; i < 100; ++i) {
      OrderedJson file;
      file["id"] = id(rng);
      file["name"] = fileName(d * 100 + i);
      file["path"] = "/" + dirName(d) + "/" + fileName(d * 100 + i);
      file["hash"] = sha256Hex(randomBytes(rng, 8));
      file["size"] = 1024 + rng() % (7 * 1024);
      file["version"] = 1 + rng() % 3;
      file["owner_id"] = owner;
      file["folder_id"] = folderID;
      file["updated_at"] = time;
      files.push_back(std::move(file));
    }
    child["files"] = std::move(files);
    children.push_back(std::move(child));
  }
  root["children"] = std::move(children);
  return root;
}

// A state file of 10,000 paths, each in the files and in the three trees.
Json stateFile(Rng& rng) {
  Json state;
  state["last_event_id"] = id(rng);
  for (int i = 0; i < 10000; ++i) {
    const std::string path = "/" + dirName(i / 100) + "/" + fileName(i);
    const std::string hash = sha256Hex(path);
    const uint64_t size = 1024 + rng() % (7 * 1024);
    const std::string mtime = "2026-12-30T19:32:11.123456789+01:00";
    state["files"][path] = {{"hash", hash}, {"version", 1}, {"mtime", mtime}};
    for (const char* tree : {"remote_tree", "local_tree", "synced_tree"}) {
      state[tree][path] = {{"hash", hash}, {"size", size}, {"version", 1}, {"mtime", mtime}};
    }
  }
  return state;
}

double threadCpu() {
  timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Best CPU time of one call of fn over reps runs of `calls` calls each (a
// small document is measured over many calls). What fn returns is kept
// until the clock stops and destroyed after: freeing a document costs the
// same whichever path built it.
template <class Fn>
double best(int reps, size_t calls, const Fn& fn) {
  double least = 1e100;
  for (int i = 0; i < reps; ++i) {
    std::vector<decltype(fn())> results;
    results.reserve(calls);
    const double start = threadCpu();
    for (size_t k = 0; k < calls; ++k) results.push_back(fn());
    least = std::min(least, threadCpu() - start);
  }
  return least / static_cast<double>(calls);
}

struct Document {
  const char* name;
  const char* label;
  Json dom;             // as read
  OrderedJson ordered;  // as written (records in field order); null for the state file
  std::string text;     // as sent or stored
  int indent;
};

// An event handler that only counts, so that the reading alone is measured.
struct Counter {
  size_t events = 0;
  bool count() {
    ++events;
    return true;
  }
  bool null() { return count(); }
  bool boolean(bool) { return count(); }
  bool number_integer(int64_t) { return count(); }
  bool number_unsigned(uint64_t) { return count(); }
  bool number_float(double, const std::string&) { return count(); }
  bool string(std::string&) { return count(); }
  bool binary(Json::binary_t&) { return count(); }
  bool start_object(size_t) { return count(); }
  bool key(std::string&) { return count(); }
  bool end_object() { return count(); }
  bool start_array(size_t) { return count(); }
  bool end_array() { return count(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// What an operation gives: a parsed document or a written text.
struct Output {
  Json doc;
  std::string text;
};

std::function<Output()> operation(const Document& d, const std::string& op, bool now) {
  if (op == "events") {
    return [&d, now] {
      Counter counter;
      const bool read = now ? json::readEvents(d.text, counter) == json::EventsRead::done
                            : Json::sax_parse(d.text, &counter);
      if (!read) std::abort();
      return Output{};
    };
  }
  if (op == "parse") {
    return [&d, now] {
      auto r = now ? json::parse(d.text) : json::reference::parse(d.text);
      if (!r) std::abort();
      return Output{std::move(*r), {}};
    };
  }
  return [&d, now] {
    std::string text;
    if (d.ordered.is_null()) {
      text = now ? (d.indent < 0 ? json::dumpCompact(d.dom) : json::dumpIndented(d.dom))
                 : json::reference::dump(d.dom, d.indent);
    } else {
      text = now ? (d.indent < 0 ? json::dumpCompact(d.ordered) : json::dumpIndented(d.ordered))
                 : json::reference::dump(d.ordered, d.indent);
    }
    if (text.size() != d.text.size()) std::abort();
    return Output{{}, std::move(text)};
  };
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 20;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: json_bench [--reps N] [--only parse|dump|events:DOC:nlohmann|now]\n");
      return 2;
    }
  }

  Rng rng(20261230);
  std::vector<Document> docs;
  auto add = [&](const char* name, const char* label, OrderedJson ordered, int indent) {
    Json dom = Json::parse(ordered.dump());
    std::string text = json::reference::dump(ordered, indent);
    docs.push_back({name, label, std::move(dom), std::move(ordered), std::move(text), indent});
  };
  add("download", "batch download answer", downloadAnswer(rng), -1);
  add("upload", "inline upload body", uploadBody(rng), -1);
  add("record", "one file record", fileRecord(rng), -1);
  add("tree", "folder tree, 10,000 files", folderTree(rng), -1);
  {
    Json state = stateFile(rng);
    std::string text = json::reference::dump(state, 2);
    docs.push_back(
        {"state", "state file, 10,000 paths", std::move(state), OrderedJson(), std::move(text), 2});
  }

  if (!only.empty()) {
    const size_t a = only.find(':'), b = only.rfind(':');
    for (const Document& d : docs) {
      if (a == std::string::npos || a == b || only.substr(a + 1, b - a - 1) != d.name) continue;
      const auto fn = operation(d, only.substr(0, a), only.substr(b + 1) == "now");
      std::printf("%s: %.2f ms\n", only.c_str(), 1e3 * best(reps, 1, fn));
      return 0;
    }
    std::fprintf(stderr, "no such measurement: %s\n", only.c_str());
    return 2;
  }

  std::printf("best of %d, MB/s of the text (CPU time of one thread)\n\n", reps);
  std::printf("%-26s %6s  %8s %8s %6s  %8s %8s %6s  %8s %8s\n", "document", "KiB", "parse", "", "",
              "dump", "", "", "copy of", "");
  std::printf("%-26s %6s  %8s %8s %6s  %8s %8s %6s  %8s %8s\n", "", "", "nlohmann", "now", "",
              "nlohmann", "now", "", "text", "document");
  for (const Document& d : docs) {
    const size_t calls = std::max<size_t>(1, 100000 / d.text.size());
    const double mb = static_cast<double>(d.text.size()) / 1e6;
    const double parseOld = best(reps, calls, operation(d, "parse", false));
    const double parseNew = best(reps, calls, operation(d, "parse", true));
    const double dumpOld = best(reps, calls, operation(d, "dump", false));
    const double dumpNew = best(reps, calls, operation(d, "dump", true));
    const double copy = best(reps, calls, [&] { return std::string(d.text); });
    const double domCopy = best(reps, calls, [&] { return Json(d.dom); });
    std::printf("%-26s %6.1f  %8.0f %8.0f %5.1fx  %8.0f %8.0f %5.1fx  %8.0f %8.0f\n", d.label,
                static_cast<double>(d.text.size()) / 1024, mb / parseOld, mb / parseNew,
                parseOld / parseNew, mb / dumpOld, mb / dumpNew, dumpOld / dumpNew, mb / copy,
                mb / domCopy);
  }

  std::printf("\nevents to a handler that counts them: Json::sax_parse, json::readEvents\n\n");
  std::printf("%-26s %6s  %8s %8s\n", "document", "KiB", "nlohmann", "now");
  for (const Document& d : docs) {
    const size_t calls = std::max<size_t>(1, 100000 / d.text.size());
    const double mb = static_cast<double>(d.text.size()) / 1e6;
    const double old = best(reps, calls, operation(d, "events", false));
    const double now = best(reps, calls, operation(d, "events", true));
    std::printf("%-26s %6.1f  %8.0f %8.0f %5.1fx\n", d.label,
                static_cast<double>(d.text.size()) / 1024, mb / old, mb / now, old / now);
  }
  return 0;
}
