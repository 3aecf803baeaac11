// Throughput of the reference server, in-process, over loopback:
//   1. small JSON requests per second over keep-alive connections
//      (GET /api/folders and POST /api/sync/batch/hash-check with one hash);
//   2. a large upload (streamed chunk upload) and its download, with the
//      process's peak memory before and after.
// Or, with --files, a many-file account instead:
//   3. N files of 1-8 KiB (each content different) spread evenly over F
//      top-level folders, sent as inline uploads in batches of 50, one
//      request after another; then every folder's Merkle tree and folder
//      tree listed once each, as a client's cycle without changes does; then
//      the time a server takes to start on that data directory.
//
//   devserver_bench [--seconds S] [--threads T] [--size-mib N] [--dir DIR]
//   devserver_bench --files N --folders F [--dir DIR]
//
// The client runs in the same process on the same cores, so the request
// rate is a lower bound for the server alone.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "devserver/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::devserver::Server;

// counter must point to an int64_t, as the cast assumes. libcurl takes a return value other than
// size * n as a write error and aborts the transfer.
size_t discard(char*, size_t size, size_t n, void* counter) {
  *static_cast<int64_t*>(counter) += static_cast<int64_t>(size * n);
  return size * n;
}
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One request on a reused handle; the body.
std::string request(CURL* c, const std::string& url, const std::string& token,
                    const std::string* body, long* status = nullptr) {
  // Stays empty when the transfer fails before a body arrives; status tells the caller, and reads
  // 0 if no response came.
  std::string out;
  // Drops the last call's options, such as a POST body, but keeps open connections, so the
  // keep-alive that the request rate depends on survives.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, even one named in the environment, so requests go straight
  // to the loopback server.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  h = curl_slist_append(h, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  if (body) {
    // Setting a body makes the request a POST; without one it stays a GET. libcurl keeps only the
    // pointer, so body must outlive the perform call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_perform(c);
  if (status) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_slist_free_all(h);
  return out;
}

long peakRssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "VmHWM:  20480 kB" gives 20480, as stol skips the blanks and stops at the
    // unit. This is a high-water mark, so it does not fall when memory is given back.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void smallRequests(const std::string& base, const std::string& token, const std::string& label,
                   const std::string& path, const std::string* body, int threads, int seconds) {
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const std::string url = base + path;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // Each worker has a handle of its own, as an easy handle must not be used by two threads at
      // once; this also gives each worker its own connection.
      CURL* c = curl_easy_init();
      while (!stop) {
        long status = 0;
        request(c, url, token, body, &status);
        (status == 200 ? done : failed)++;
      }
      curl_easy_cleanup(c);
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // Workers look at stop only between requests, so the last ones finish and are counted after the
  // sleep. Taking the time after the joins covers them as well.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{:<40} {:>8.0f} requests/s  ({} connections, {} failed)\n", label,
             static_cast<double>(done) / secs, threads, failed.load());
}

// Builds the file on disk, hashes it, announces it with an init request, sends it as one chunk
// under the returned upload id, then fetches it back by hash.
void bigTransfer(const std::string& base, const std::string& token, const std::string& folder,
                 const std::filesystem::path& dir, int64_t sizeMib) {
  const std::filesystem::path file = dir / "devserver-bench.bin";
  const int64_t size = sizeMib << 20;
  {
    std::vector<char> block(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    std::FILE* f = std::fopen(file.c_str(), "wb");
    for (int64_t i = 0; i < sizeMib; ++i) {
      for (size_t k = 0; k + 8 <= block.size(); k += 8) {
        // The xorshift state carries over from block to block, so the content does not repeat per
        // block, and the fixed start gives the same file each run. The start must not be zero, as
        // zero would stay zero.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&block[k], &x, 8);
      }
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
  }
  // The hash has to be known before the upload, since init sends it. Reading in 1 MiB blocks keeps
  // the whole file out of memory and so out of the peak.
  quorvel::Sha256 sha;
  {
    std::vector<char> block(1 << 20);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) sha.update(block.data(), n);
    std::fclose(f);
  }
  const std::string hash = sha.hexDigest();

  CURL* c = curl_easy_init();
  std::string init = nlohmann::json{
      {"path", "/big.bin"},
      {"folder_id", folder},
      {"hash", hash},
      {"size", size},
      {"base_version",
       0}}.dump();
  auto answer = nlohmann::json::parse(request(c, base + "/api/sync/upload/init", token, &init));
  const std::string uploadId = answer.value("upload_id", "");
  // Taken after hashing and the small requests, so that a later rise comes from the transfers.
  // Client and server share the process, so both count.
  const long rssBefore = peakRssKib();

  curl_easy_reset(c);
  std::string out;
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "upload_id");
  curl_mime_data(part, uploadId.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "data");
  // libcurl reads the file as it sends, rather than loading it first. The call also sets the
  // part's file name to the path's last component, which the next call replaces.
  curl_mime_filedata(part, file.c_str());
  curl_mime_filename(part, "chunk");
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, (base + "/api/sync/upload/chunk").c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  auto start = Clock::now();
  curl_easy_perform(c);
  double upSecs = std::chrono::duration<double>(Clock::now() - start).count();
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_mime_free(mime);
  fmt::print("upload {} MiB (chunk, multipart)           {:>8.0f} MiB/s  (status {})\n", sizeMib,
             static_cast<double>(sizeMib) / upSecs, status);

  // Turns the handle back into a plain GET and clears its pointers to the freed mime and to out.
  // The header list h is still alive and is used again.
  curl_easy_reset(c);
  int64_t received = 0;
  curl_easy_setopt(c, CURLOPT_URL, (base + "/api/sync/download/" + hash).c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // Counts the bytes without keeping them, so the body does not pile up in the peak memory.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  start = Clock::now();
  curl_easy_perform(c);
  double downSecs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("download {} MiB                            {:>8.0f} MiB/s  ({} bytes)\n", sizeMib,
             static_cast<double>(received) / (1 << 20) / downSecs, received);
  fmt::print("peak memory of the process: {} MiB before the transfers, {} MiB after\n",
             rssBefore / 1024, peakRssKib() / 1024);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  std::filesystem::remove(file);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void manyFiles(const std::string& base, const std::string& token, int files, int folders) {
  CURL* c = curl_easy_init();
  std::vector<std::string> ids;
  for (int i = 0; i < folders; ++i) {
    std::string body = nlohmann::json{{"name", fmt::format("dir{:04}", i)}}.dump();
    ids.push_back(
        nlohmann::json::parse(request(c, base + "/api/folders", token, &body)).value("id", ""));
  }

  constexpr int kBatch = 50;
  uint64_t x = 0x2545f4914f6cdd1dULL;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  int failed = 0;
  auto start = Clock::now();
  // With 120 files the batches start at 0, 50 and 100, and the last holds 20.
  for (int first = 0; first < files; first += kBatch) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = first; i < std::min(files, first + kBatch); ++i) {
      // The remainder is 0 to 7168, so lengths run from 1024 to 8192 bytes.
      std::string content(1024 + next() % (7 * 1024 + 1), '\0');
      // Only whole 8-byte steps are filled: in 1029 bytes the last five stay zero.
      for (size_t k = 0; k + 8 <= content.size(); k += 8) {
        uint64_t v = next();
        std::memcpy(&content[k], &v, 8);
      }
      // Files are dealt out to the folders in turn: with 120 files and 100 folders, the first 20
      // folders get two each and the others one.
      items.push_back({{"path", fmt::format("/f{:06}.bin", i)},
                       {"folder_id", ids[static_cast<size_t>(i % folders)]},
                       {"content", quorvel::base64Encode(content)},
                       {"base_version", 0}});
    }
    std::string body = nlohmann::json{{"items", std::move(items)}}.dump();
    long status = 0;
    request(c, base + "/api/sync/batch/inline-upload", token, &body, &status);
    // Counts batches, not files, and looks at the HTTP status alone.
    if (status != 200) ++failed;
  }
  double upSecs = secondsSince(start);
  const int batches = (files + kBatch - 1) / kBatch;
  fmt::print(
      "inline upload of {} files in {} folders    {:>8.2f} s  ({:.1f} ms per batch of {}, "
      "{} failed)\n",
      files, folders, upSecs, upSecs * 1000 / batches, kBatch, failed);

  size_t listed = 0;
  start = Clock::now();
  for (const std::string& id : ids) {
    request(c, base + "/api/sync/merkle/" + id, token, nullptr);
    // The false argument makes a malformed answer a discarded value instead of an exception;
    // is_object() is then false and the folder adds nothing to the count.
    auto tree = nlohmann::json::parse(
        request(c, base + "/api/folders/" + id + "/tree", token, nullptr), nullptr, false);
    if (tree.is_object() && tree.contains("files")) listed += tree["files"].size();
  }
  double listSecs = secondsSince(start);
  fmt::print(
      "Merkle tree + folder tree of each folder   {:>8.2f} s  ({:.1f} ms per folder, {} "
      "files listed)\n",
      listSecs, listSecs * 1000 / folders, listed);
  curl_easy_cleanup(c);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, threads = 4;
  int64_t sizeMib = 1024;
  int files = 0, folders = 100;
  std::string dir = std::filesystem::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    if (a == "--size-mib") sizeMib = std::stoll(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--files") files = std::stoi(argv[i + 1]);
    // At least one, because manyFiles uses the count as a modulus and a divisor.
    if (a == "--folders") folders = std::max(1, std::stoi(argv[i + 1]));
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  quorvel::devserver::Options options;
  options.dataDir = (std::filesystem::path(dir) / "devserver-bench-data").string();
  // Data left by an earlier run would add to the folders and files being measured, so each run
  // begins empty.
  std::filesystem::remove_all(options.dataDir);
  auto server = Server::Start(options);
  if (!server) {
    fmt::print(stderr, "start: {}\n", server.error().message());
    return 1;
  }
  const std::string base = (*server)->url();
  const std::string token = (*server)->issueToken("bench@example.com").value();
  if (files > 0) {
    manyFiles(base, token, files, folders);
    (*server)->stop();
    // The first server is destroyed before the second opens the same data directory, which still
    // holds what was uploaded.
    server->reset();
    auto start = Clock::now();
    auto again = Server::Start(options);
    fmt::print("start on that data directory               {:>8.2f} s  ({})\n", secondsSince(start),
               again ? "ok" : again.error().message());
    if (again) again->reset();
    std::filesystem::remove_all(options.dataDir);
    return 0;
  }
  CURL* c = curl_easy_init();
  std::string folderBody = R"({"name":"bench"})";
  auto folder = nlohmann::json::parse(request(c, base + "/api/folders", token, &folderBody));
  curl_easy_cleanup(c);

  const std::string hashCheck = nlohmann::json{{"hashes", {quorvel::sha256Hex("x")}}}.dump();
  smallRequests(base, token, "GET /api/folders", "/api/folders", nullptr, threads, seconds);
  smallRequests(base, token, "POST /api/sync/batch/hash-check (1 hash)",
                "/api/sync/batch/hash-check", &hashCheck, threads, seconds);
  // The same request as the first run, but with one worker, shows the rate without concurrent
  // connections.
  smallRequests(base, token, "GET /api/folders, 1 connection", "/api/folders", nullptr, 1, seconds);
  if (sizeMib > 0) bigTransfer(base, token, folder.value("id", ""), dir, sizeMib);
  (*server)->stop();
  server->reset();
  std::filesystem::remove_all(options.dataDir);
  return 0;
}
