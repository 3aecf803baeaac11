// Throughput of the reference server, in-process, over loopback:
//   1. small JSON requests per second over keep-alive connections
//      (GET /api/folders and POST /api/sync/batch/hash-check with one hash);
//   2. a large upload (streamed chunk upload) and its download, with the
//      process's peak memory before and after.
// Or, with --files, a many-file account instead, as a client's first
// upload, first download and restart send it (--inflight requests at a
// time, default 4):
//   3. F top-level folders created one after another; N files of 1-8 KiB
//      (each content different) spread evenly over them, sent as inline
//      uploads in batches of 50;
//   4. every folder's tree, then every content fetched by batch download,
//      50 hashes a request;
//   5. every folder's Merkle tree, its diff against the hashes just
//      answered (nothing changed) and its tree; then the time a server
//      takes to start on that data directory.
// Or, with --large N, N files of --size-mib MiB (default 10) each uploaded
// through upload init and the chunk upload and downloaded again, --inflight
// (default 3) at a time.
//
// Each phase prints its wall time, the server's CPU time (the process's
// less the client threads') and per route the requests' count and their
// time as the client saw it.
//
//   devserver_bench [--seconds S] [--threads T] [--size-mib N] [--dir DIR]
//   devserver_bench --files N --folders F [--inflight K] [--dir DIR]
//   devserver_bench --large N [--size-mib M] [--inflight K] [--dir DIR]
//
// The client runs in the same process on the same cores, so the request
// rate is a lower bound for the server alone.
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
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

// A curl write callback that counts the body and drops it, so a large download adds nothing to the
// client's memory. counter must point to an int64_t. Returning less than size * n would make curl
// abort the transfer.
size_t discard(char*, size_t size, size_t n, void* counter) {
  *static_cast<int64_t*>(counter) += static_cast<int64_t>(size * n);
  return size * n;
}
// The counterpart of discard for answers that are parsed or measured: appends each piece to the
// std::string behind out, since curl may deliver one body in several calls.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One request on a reused handle; the body.
std::string request(CURL* c, const std::string& url, const std::string& token,
                    const std::string* body, long* status = nullptr) {
  std::string out;
  // The reset drops the options of the previous request, such as its body and header list, but
  // keeps the open connection, so requests on one handle can share a keep-alive connection.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Handles run on several threads at once, where curl must not use signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, including those named in the environment, so the loopback
  // traffic goes straight to the server.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  h = curl_slist_append(h, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // Setting a body turns the request into a POST; with null it stays a GET. curl does not copy the
  // body, so the caller's string must live until the transfer is done.
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_perform(c);
  // The status is 0 when no answer came, so callers that compare it with 200 count such a request
  // as failed.
  if (status) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
  curl_slist_free_all(h);
  return out;
}

// Reads the process's high-water mark of resident memory, which covers the client and the server
// together. stol skips the blanks before the number and stops at the unit after it. The result is
// -1 when no such line is found.
long peakRssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Each worker sends its next request only after the previous answer, so threads is also the number
// of requests in flight. The clock runs until the last worker has joined, which puts the requests
// still open at the stop into both the count and the time: 40,000 answers in 5 s print as 8000
// requests/s.
void smallRequests(const std::string& base, const std::string& token, const std::string& label,
                   const std::string& path, const std::string* body, int threads, int seconds) {
  std::atomic<int64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const std::string url = base + path;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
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
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{:<40} {:>8.0f} requests/s  ({} connections, {} failed)\n", label,
             static_cast<double>(done) / secs, threads, failed.load());
}

// The body of an upload init for a new file.
std::string uploadInitBody(const std::string& path, const std::string& folder,
                           const std::string& hash, int64_t size) {
  return nlohmann::json{
      {"path", path}, {"folder_id", folder}, {"hash", hash}, {"size", size}, {"base_version", 0}}
      .dump();
}

// Sends file as the chunk of uploadId on c (reset first); the answer's status.
long sendChunk(CURL* c, const std::string& base, const std::string& token,
               const std::string& uploadId, const std::string& file) {
  curl_easy_reset(c);
  std::string out;
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "upload_id");
  curl_mime_data(part, uploadId.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "data");
  // curl reads the file from disk while it sends, so the chunk does not have to fit in the
  // client's memory and adds little to the peak reported by bigTransfer.
  curl_mime_filedata(part, file.c_str());
  // Must follow curl_mime_filedata, which sets the part's file name to that of the local file;
  // this call replaces it.
  curl_mime_filename(part, "chunk");
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, (base + "/api/sync/upload/chunk").c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle refers to the form and the headers during the transfer, so they are freed only now.
  // It still holds the old pointers afterwards, which is why the next request on it has to begin
  // with a reset. Reading transfer figures such as the total time remains possible until then.
  curl_mime_free(mime);
  curl_slist_free_all(h);
  return status;
}

// Writes a file of sizeMib MiB, announces it by hash and size, sends it as one chunk and fetches
// it again by the same hash. Hashing and the init request come before the clock starts, so the
// upload rate covers the chunk request alone.
void bigTransfer(const std::string& base, const std::string& token, const std::string& folder,
                 const std::filesystem::path& dir, int64_t sizeMib) {
  const std::filesystem::path file = dir / "devserver-bench.bin";
  // MiB to bytes: 1024 becomes 1,073,741,824. The shift is done in 64 bits, so sizes of 2 GiB and
  // more do not overflow.
  const int64_t size = sizeMib << 20;
  {
    std::vector<char> block(1 << 20);
    // The start value must not be zero, because the shifts and xors below would then yield zeros
    // for ever. Being fixed, it gives the same content in every run.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    std::FILE* f = std::fopen(file.c_str(), "wb");
    for (int64_t i = 0; i < sizeMib; ++i) {
      for (size_t k = 0; k + 8 <= block.size(); k += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&block[k], &x, 8);
      }
      std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
  }
  quorvel::Sha256 sha;
  {
    // The file is hashed in 1 MiB blocks and not loaded whole, because the client's memory counts
    // towards the peak that is measured here.
    std::vector<char> block(1 << 20);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) sha.update(block.data(), n);
    std::fclose(f);
  }
  const std::string hash = sha.hexDigest();

  CURL* c = curl_easy_init();
  std::string init = uploadInitBody("/big.bin", folder, hash, size);
  auto answer = nlohmann::json::parse(request(c, base + "/api/sync/upload/init", token, &init));
  const std::string uploadId = answer.value("upload_id", "");
  // The mark can only rise, so the difference between this reading and the one printed at the end
  // is what the transfers added to the peak.
  const long rssBefore = peakRssKib();

  auto start = Clock::now();
  const long status = sendChunk(c, base, token, uploadId, file);
  double upSecs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("upload {} MiB (chunk, multipart)           {:>8.0f} MiB/s  (status {})\n", sizeMib,
             static_cast<double>(sizeMib) / upSecs, status);

  curl_easy_reset(c);
  // Has to be an int64_t, the type through which discard writes.
  int64_t received = 0;
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, (base + "/api/sync/download/" + hash).c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  start = Clock::now();
  curl_easy_perform(c);
  double downSecs = std::chrono::duration<double>(Clock::now() - start).count();
  // The rate is taken from the bytes that arrived and not from the file's size, so a transfer that
  // was cut short does not pass for a fast one.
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

// User plus system time. With RUSAGE_SELF it covers all threads of the process, also those that
// have ended; with RUSAGE_THREAD it covers just the calling thread, so a worker has to take its
// own readings.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The time each route took, as the client saw it (from sending the request
// to the end of the answer), and the server's CPU time of a phase: the
// process's CPU time less that of the client's threads.
class Phase {
 public:
  // The wall and CPU clocks start here, so requests are best prepared before the Phase is made:
  // manyFiles builds its upload and download bodies first to keep JSON and hashing out of the
  // server's figures.
  explicit Phase(std::string name)
      : name_(std::move(name)), start_(Clock::now()), cpuStart_(cpuSeconds(RUSAGE_SELF)) {}

  // Called from the workers at the same time, hence the lock. The first use of a route inserts a
  // count and a total of zero.
  void add(const std::string& route, double seconds) {
    std::lock_guard lock(mu_);
    auto& [count, total] = routes_[route];
    ++count;
    total += seconds;
  }
  void addClientCpu(double seconds) {
    std::lock_guard lock(mu_);
    clientCpu_ += seconds;
  }

  // Takes no lock and needs the complete client CPU time, so it must run after inParallel has
  // joined its workers. If the process used 6 s since the start and the workers report 2 s, the
  // server is given 4 s.
  void print() const {
    const double wall = secondsSince(start_);
    const double serverCpu = cpuSeconds(RUSAGE_SELF) - cpuStart_ - clientCpu_;
    fmt::print("{:<44} {:>7.2f} s wall, server cpu {:.2f} s\n", name_, wall, serverCpu);
    // The total adds up requests that overlap, so it can exceed the wall time: four requests of
    // 0.5 s side by side come to 2 s. A route is in the map only after an add, so the count
    // divided by is at least 1.
    for (const auto& [route, ct] : routes_) {
      fmt::print("    {:<42} x{:<5} {:>7.3f} s  ({:.2f} ms each)\n", route, ct.first, ct.second,
                 ct.second * 1000 / ct.first);
    }
  }

 private:
  const std::string name_;
  const Clock::time_point start_;
  const double cpuStart_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, double>> routes_;
  double clientCpu_ = 0;
};

// Runs work(i) for i in [0, n) on `inflight` threads, each with a curl
// handle of its own; their CPU time goes to the phase as the client's.
void inParallel(Phase& phase, int inflight, size_t n,
                const std::function<void(CURL*, size_t)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < inflight; ++t) {
    workers.emplace_back([&] {
      // Read inside the worker because it covers the calling thread alone. The second reading
      // follows the clean-up of the handle, so that cost goes to the client as well.
      const double cpu = cpuSeconds(RUSAGE_THREAD);
      CURL* c = curl_easy_init();
      // Workers claim indices from the shared counter, so each index is handled once and a slow
      // request holds up one worker only. With n = 0 the loop ends at once.
      for (size_t i; (i = next++) < n;) work(c, i);
      curl_easy_cleanup(c);
      phase.addClientCpu(cpuSeconds(RUSAGE_THREAD) - cpu);
    });
  }
  for (auto& w : workers) w.join();
}

// One timed request on c; the body of the answer.
std::string timed(Phase& phase, const std::string& route, CURL* c, const std::string& url,
                  const std::string& token, const std::string* body, long* status = nullptr) {
  std::string out = request(c, url, token, body, status);
  curl_off_t micros = 0;
  // curl keeps the figures of the last transfer on the handle, so they must be read before the
  // handle is used again.
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &micros);
  phase.add(route, static_cast<double>(micros) / 1e6);
  return out;
}

// Continues the sequence in x, so successive calls give different content; x must not be zero.
// Only whole 8-byte words are written: of 1030 bytes the first 1024 are filled and the last 6 keep
// the value they had.
void fillRandom(std::string& s, uint64_t& x) {
  for (size_t k = 0; k + 8 <= s.size(); k += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&s[k], &x, 8);
  }
}

// A client's first upload, first download and restart of N small files.
void manyFiles(const std::string& base, const std::string& token, int files, int folders,
               int inflight) {
  // Holds the folder ids in order of creation. The uploads spread their files over this list, and
  // the later phases walk it to ask for each folder's trees.
  std::vector<std::string> ids;
  {
    Phase phase("create folders (one at a time)");
    CURL* c = curl_easy_init();
    for (int i = 0; i < folders; ++i) {
      std::string body = nlohmann::json{{"name", fmt::format("dir{:04}", i)}}.dump();
      ids.push_back(nlohmann::json::parse(
                        timed(phase, "POST /api/folders", c, base + "/api/folders", token, &body))
                        .value("id", ""));
    }
    curl_easy_cleanup(c);
    phase.print();
  }

  constexpr int kBatch = 50;
  uint64_t x = 0x2545f4914f6cdd1dULL;
  std::vector<std::string> bodies;
  std::vector<std::string> hashes;
  // All bodies are built before the upload phase starts. 120 files give three bodies, of 50, 50
  // and 20 items.
  for (int first = 0; first < files; first += kBatch) {
    nlohmann::json items = nlohmann::json::array();
    for (int i = first; i < std::min(files, first + kBatch); ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // The remainder lies in 0 to 7168, so lengths run from 1024 to 8192 bytes. The same x then
      // goes on to produce the content.
      std::string content(1024 + x % (7 * 1024 + 1), '\0');
      fillRandom(content, x);
      hashes.push_back(quorvel::sha256Hex(content));
      items.push_back({{"path", fmt::format("/f{:06}.bin", i)},
                       {"folder_id", ids[static_cast<size_t>(i % folders)]},
                       {"content", quorvel::base64Encode(content)},
                       {"base_version", 0}});
    }
    bodies.push_back(nlohmann::json{{"items", std::move(items)}}.dump());
  }
  std::atomic<int> failed{0};
  {
    Phase phase(fmt::format("inline upload, {} files, {} in flight", files, inflight));
    inParallel(phase, inflight, bodies.size(), [&](CURL* c, size_t i) {
      long status = 0;
      timed(phase, "POST /api/sync/batch/inline-upload", c, base + "/api/sync/batch/inline-upload",
            token, &bodies[i], &status);
      if (status != 200) ++failed;
    });
    phase.print();
  }

  std::vector<std::string> downloads;
  // Cuts the hashes into groups as the uploads were cut, the last one holding what remains. The
  // bodies are again ready before the phase begins.
  for (size_t first = 0; first < hashes.size(); first += kBatch) {
    const auto end = hashes.begin() + static_cast<long>(std::min(hashes.size(), first + kBatch));
    downloads.push_back(nlohmann::json{
        {"hashes", std::vector<std::string>(hashes.begin() + static_cast<long>(first), end)}}
                            .dump());
  }
  std::atomic<size_t> received{0};
  {
    Phase phase(fmt::format("first download, {} in flight", inflight));
    // inParallel returns only after its workers have joined, so all the trees are answered before
    // the first content is asked for.
    inParallel(phase, inflight, ids.size(), [&](CURL* c, size_t i) {
      timed(phase, "GET /api/folders/:id/tree", c, base + "/api/folders/" + ids[i] + "/tree", token,
            nullptr);
    });
    inParallel(phase, inflight, downloads.size(), [&](CURL* c, size_t i) {
      long status = 0;
      std::string answer = timed(phase, "POST /api/sync/batch/download", c,
                                 base + "/api/sync/batch/download", token, &downloads[i], &status);
      if (status != 200) ++failed;
      // Adds the size of the answer's body as it arrived, not the length of the files in it.
      received += answer.size();
    });
    phase.print();
  }

  std::vector<std::string> diffs(ids.size());
  {
    Phase phase(fmt::format("restart, nothing changed, {} in flight", inflight));
    inParallel(phase, inflight, ids.size(), [&](CURL* c, size_t i) {
      // The three requests of a folder run in order on one handle, because the diff sends back the
      // hash that the first answer named; different folders overlap. Parsing without exceptions
      // matters here, as one that left a worker thread would end the program.
      auto tree = nlohmann::json::parse(timed(phase, "GET /api/sync/merkle/:id", c,
                                              base + "/api/sync/merkle/" + ids[i], token, nullptr),
                                        nullptr, false);
      nlohmann::json known = nlohmann::json::object();
      // Without a usable answer the object stays empty, and the diff is then requested with no
      // known hash.
      if (tree.is_object()) known[ids[i]] = tree.value("merkle_hash", "");
      const std::string body = nlohmann::json{{"hashes", known}}.dump();
      timed(phase, "POST /api/sync/merkle/:id/diff", c,
            base + "/api/sync/merkle/" + ids[i] + "/diff", token, &body);
      timed(phase, "GET /api/folders/:id/tree", c, base + "/api/folders/" + ids[i] + "/tree", token,
            nullptr);
    });
    phase.print();
  }
  fmt::print("{} requests failed; {} MiB of batch-download answers\n", failed.load(),
             received.load() >> 20);
}

// N files of sizeMib each, uploaded through init + chunk and downloaded
// again, `inflight` at a time.
void largeFiles(const std::string& base, const std::string& token, const std::string& folder,
                const std::filesystem::path& dir, int count, int64_t sizeMib, int inflight) {
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> hashes;
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  // One buffer serves all the files, so memory use grows with sizeMib and not with count. Its
  // length is a multiple of 8, so fillRandom leaves no tail unfilled.
  std::string content(static_cast<size_t>(sizeMib << 20), '\0');
  for (int i = 0; i < count; ++i) {
    // x carries on from file to file, so the contents differ, and so do the hashes under which
    // they are uploaded and fetched.
    fillRandom(content, x);
    paths.push_back(dir / fmt::format("devserver-bench-{:03}.bin", i));
    // The temporary stream closes at the end of this statement, so the data has left its buffer
    // before an upload opens the file.
    std::ofstream(paths.back(), std::ios::binary).write(content.data(), content.size());
    hashes.push_back(quorvel::sha256Hex(content));
  }
  std::atomic<int> failed{0};
  {
    Phase phase(fmt::format("upload {} x {} MiB, {} in flight", count, sizeMib, inflight));
    inParallel(phase, inflight, paths.size(), [&](CURL* c, size_t i) {
      std::string init =
          uploadInitBody(fmt::format("/big{:03}.bin", i), folder, hashes[i], sizeMib << 20);
      auto answer = nlohmann::json::parse(timed(phase, "POST /api/sync/upload/init", c,
                                                base + "/api/sync/upload/init", token, &init),
                                          nullptr, false);
      const std::string uploadId = answer.is_object() ? answer.value("upload_id", "") : "";
      const long status = sendChunk(c, base, token, uploadId, paths[i]);
      curl_off_t micros = 0;
      // Refers to the chunk request, the last transfer on c; the time of the init request was
      // already added by timed.
      curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &micros);
      phase.add("POST /api/sync/upload/chunk", static_cast<double>(micros) / 1e6);
      if (status != 200) ++failed;
    });
    phase.print();
  }
  std::atomic<int64_t> received{0};
  {
    Phase phase(fmt::format("download {} x {} MiB, {} in flight", count, sizeMib, inflight));
    inParallel(phase, inflight, hashes.size(), [&](CURL* c, size_t i) {
      curl_easy_reset(c);
      int64_t got = 0;
      curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
      curl_easy_setopt(c, CURLOPT_URL, (base + "/api/sync/download/" + hashes[i]).c_str());
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(c, CURLOPT_PROXY, "");
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
      curl_easy_perform(c);
      curl_off_t micros = 0;
      curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &micros);
      phase.add("GET /api/sync/download/:hash", static_cast<double>(micros) / 1e6);
      // Judged by the number of bytes, so a transfer that broke off counts as failed whatever its
      // status was.
      if (got != sizeMib << 20) ++failed;
      received += got;
      curl_slist_free_all(h);
    });
    phase.print();
  }
  fmt::print("{} transfers failed; {} MiB downloaded\n", failed.load(), received.load() >> 20);
  // The uploads read these files from disk, so they can go only after the upload phase has joined
  // its workers.
  for (const auto& p : paths) std::filesystem::remove(p);
}

}  // namespace

// Starts a server on an empty data directory, obtains a token and runs one of three modes: many
// files, large files, or the request rates with one big transfer. --files wins when --large is
// given too. Each mode stops the server before the data directory is removed.
int main(int argc, char** argv) {
  // Zero for inflight and sizeMib means not given, because the default depends on the mode: 4 or 3
  // requests in flight, and 10 MiB for a large file against 1024 MiB for the single transfer.
  int seconds = 5, threads = 4, inflight = 0;
  int64_t sizeMib = 0;
  int files = 0, folders = 100, large = 0;
  std::string dir = std::filesystem::temp_directory_path();
  // Arguments are read in pairs of name and value. Unknown names are passed over with their value,
  // and a last name without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    if (a == "--size-mib") sizeMib = std::stoll(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
    if (a == "--files") files = std::stoi(argv[i + 1]);
    // At least 1, because manyFiles takes the file number modulo the folder count.
    if (a == "--folders") folders = std::max(1, std::stoi(argv[i + 1]));
    if (a == "--large") large = std::stoi(argv[i + 1]);
    if (a == "--inflight") inflight = std::max(1, std::stoi(argv[i + 1]));
  }
  // Done before the server and the workers start their threads, since curl's global set-up is best
  // run while the process has just one.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  quorvel::devserver::Options options;
  options.dataDir = (std::filesystem::path(dir) / "devserver-bench-data").string();
  // Data left by an earlier run would change what is measured. The whole directory is deleted, so
  // nothing else may be kept under that name in dir.
  std::filesystem::remove_all(options.dataDir);
  auto server = Server::Start(options);
  if (!server) {
    fmt::print(stderr, "start: {}\n", server.error().message());
    return 1;
  }
  const std::string base = (*server)->url();
  const std::string token = (*server)->issueToken("bench@example.com").value();
  if (files > 0) {
    manyFiles(base, token, files, folders, inflight > 0 ? inflight : 4);
    (*server)->stop();
    // Destroys the first server before the second one opens the same directory, so that two never
    // work on it together and the time below is that of a fresh start.
    server->reset();
    auto start = Clock::now();
    auto again = Server::Start(options);
    fmt::print("start on that data directory                 {:>7.2f} s  ({})\n",
               secondsSince(start), again ? "ok" : again.error().message());
    if (again) again->reset();
    std::filesystem::remove_all(options.dataDir);
    return 0;
  }
  // The remaining two modes need a single folder to upload into; the handle is used for this one
  // request.
  CURL* c = curl_easy_init();
  std::string folderBody = R"({"name":"bench"})";
  auto folder = nlohmann::json::parse(request(c, base + "/api/folders", token, &folderBody));
  curl_easy_cleanup(c);
  if (large > 0) {
    largeFiles(base, token, folder.value("id", ""), dir, large, sizeMib > 0 ? sizeMib : 10,
               inflight > 0 ? inflight : 3);
  } else {
    const std::string hashCheck = nlohmann::json{{"hashes", {quorvel::sha256Hex("x")}}}.dump();
    smallRequests(base, token, "GET /api/folders", "/api/folders", nullptr, threads, seconds);
    smallRequests(base, token, "POST /api/sync/batch/hash-check (1 hash)",
                  "/api/sync/batch/hash-check", &hashCheck, threads, seconds);
    // Repeats the first request on one connection: set against the figure for several threads, it
    // shows how much the rate gains from requests in parallel.
    smallRequests(base, token, "GET /api/folders, 1 connection", "/api/folders", nullptr, 1,
                  seconds);
    bigTransfer(base, token, folder.value("id", ""), dir, sizeMib > 0 ? sizeMib : 1024);
  }
  (*server)->stop();
  // The server object is gone before its data directory is deleted.
  server->reset();
  std::filesystem::remove_all(options.dataDir);
  return 0;
}
