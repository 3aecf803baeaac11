// The short fuzzing pass that runs with the test suite (and under the
// sanitizers in CI): every harness over its seed corpus and a fixed number
// of deterministic mutations of each seed.
//
//   QUORVEL_FUZZ_RUNS  mutated inputs per harness, shared out among its
//                      seeds (default kDefaultRuns)
//   QUORVEL_FUZZ_SEED  seed number of the mutations (default 1)
//
// An input that breaks a promise, or crashes under a sanitizer, is saved as
// fuzz-failure-<harness> in the test's working directory before the process
// ends, with the command that replays it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "base/fileutil.h"
#include "fuzz/harness.h"
#include "fuzz/mutator.h"
#include "testutil/process.h"

namespace quorvel::fuzz {
namespace {

constexpr long kDefaultRuns = 20000;

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (*end == '\0' && n >= 0) ? n : fallback;
}

// The input being run, for the crash reporter. Plain data: the reporter
// runs in a signal handler or a sanitizer's death callback.
struct CurrentCase {
  char harness[64] = "";
  char seedFile[256] = "";
  long mutation = -1;  // -1: the seed itself
  long seedNumber = 0;
  const char* data = nullptr;
  size_t size = 0;
  char savePath[PATH_MAX] = "";
  bool reported = false;
} gCase;

void copyText(char* to, size_t cap, std::string_view from) {
  const size_t n = std::min(cap - 1, from.size());
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

void writeText(int fd, const char* s) {
  if (::write(fd, s, std::strlen(s)) < 0) return;
}

void writeNumber(int fd, long n) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  const bool negative = n < 0;
  unsigned long u = negative ? 0ul - static_cast<unsigned long>(n) : static_cast<unsigned long>(n);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (negative) *--p = '-';
  writeText(fd, p);
}

// Saves the current input and says how to replay it. Uses only calls that
// are safe in a signal handler.
void reportCase() {
  if (gCase.reported || !gCase.data) return;
  gCase.reported = true;
  const int fd = ::open(gCase.savePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    size_t done = 0;
    while (done < gCase.size) {
      const ssize_t n = ::write(fd, gCase.data + done, gCase.size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  writeText(2, "\nfuzz case: harness ");
  writeText(2, gCase.harness);
  writeText(2, ", seed file ");
  writeText(2, gCase.seedFile);
  writeText(2, ", mutation ");
  writeNumber(2, gCase.mutation);
  writeText(2, " (QUORVEL_FUZZ_SEED=");
  writeNumber(2, gCase.seedNumber);
  writeText(2, ")\nsaved as ");
  writeText(2, gCase.savePath);
  writeText(2, "\nreplay: " QUORVEL_FUZZ_BIN " ");
  writeText(2, gCase.harness);
  writeText(2, " ");
  writeText(2, gCase.savePath);
  writeText(2, "\n");
}

void onFatalSignal(int sig) {
  reportCase();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

#if defined(__SANITIZE_ADDRESS__)
// UBSan's halt skips the death callback; as an abort it reaches the SIGABRT
// handler below. Options from the environment still come on top.
extern "C" const char* __ubsan_default_options() {
  return "abort_on_error=1";
}
#endif

void installCrashReporter() {
  setFailureHook(&reportCase);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers report their own findings (and own SIGSEGV); they call
  // this when they end the process.
  __sanitizer_set_death_callback(&reportCase);
  const int signals[] = {SIGABRT};
#else
  const int signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
  // A stack overflow can only be reported from a stack of its own.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
#endif
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = &onFatalSignal;
    sa.sa_flags = SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
  }
}

void runCase(const Harness& h, std::string_view seedFile, long mutation, std::string_view input) {
  copyText(gCase.seedFile, sizeof gCase.seedFile, seedFile);
  gCase.mutation = mutation;
  gCase.data = input.data();
  gCase.size = input.size();
  runHarness(h, input);
  gCase.data = nullptr;
}

struct Seed {
  std::string file;
  std::string bytes;
};

std::vector<Seed> loadCorpus(std::string_view harness) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(QUORVEL_SOURCE_DIR) / "fuzz" / "corpus" / harness;
  std::vector<Seed> seeds;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    auto bytes = readFile(entry.path().string());
    if (bytes) seeds.push_back(Seed{entry.path().filename().string(), std::move(*bytes)});
  }
  std::sort(seeds.begin(), seeds.end(),
            [](const Seed& a, const Seed& b) { return a.file < b.file; });
  return seeds;
}

uint64_t nameHash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

class HarnessTest : public testing::TestWithParam<const Harness*> {
 protected:
  void SetUp() override {
    const Harness& h = *GetParam();
    copyText(gCase.harness, sizeof gCase.harness, h.name);
    const std::string path =
        (std::filesystem::current_path() / fmt::format("fuzz-failure-{}", h.name)).string();
    copyText(gCase.savePath, sizeof gCase.savePath, path);
    installCrashReporter();
  }
};

TEST_P(HarnessTest, SeedsAndTheirMutationsKeepEveryPromise) {
  const Harness& h = *GetParam();
  const std::vector<Seed> seeds = loadCorpus(h.name);
  ASSERT_FALSE(seeds.empty()) << "no seeds in fuzz/corpus/" << h.name;
  const long runs = envNumber("QUORVEL_FUZZ_RUNS", kDefaultRuns);
  const long mutations =
      (runs + static_cast<long>(seeds.size()) - 1) / static_cast<long>(seeds.size());
  gCase.seedNumber = envNumber("QUORVEL_FUZZ_SEED", 1);

  Mutator mutator(static_cast<uint64_t>(gCase.seedNumber) ^ nameHash(h.name), h.tokens,
                  h.json ? jsonTokens() : std::span<const std::string_view>{});
  for (size_t i = 0; i < seeds.size(); ++i) {
    runCase(h, seeds[i].file, -1, seeds[i].bytes);
    std::string previous = seeds[i].bytes;
    for (long k = 0; k < mutations; ++k) {
      // Mostly fresh variants of the seed, now and then one more step from
      // the last variant, so that edits also pile up.
      const std::string& base = (k % 4 == 3) ? previous : seeds[i].bytes;
      std::string input = mutator.mutate(base, seeds[(i + 1 + k) % seeds.size()].bytes);
      runCase(h, seeds[i].file, k, input);
      previous = std::move(input);
    }
  }
}

long maxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Nesting a million levels deep must neither exhaust the stack nor take
// memory in proportion to the depth beyond the input itself.
TEST_P(HarnessTest, DeepNestingStaysInBoundedMemory) {
  const Harness& h = *GetParam();
  constexpr size_t kDepth = 1'000'000;
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string inputs[] = {
      repeat("[", kDepth),
      repeat("{\"children\":[", kDepth / 8) + repeat("]}", kDepth / 8),
      "{\"files\":" + repeat("{\"a\":", kDepth / 4),
      "{\"type\":\"file_changed\",\"event\":" + repeat("[", kDepth) + repeat("]", kDepth) + "}",
  };
  const long before = maxRssKiB();
  for (size_t i = 0; i < std::size(inputs); ++i) {
    // The multipart harness reads its first line as a header.
    const std::string input =
        h.name == "multipart" ? "multipart/form-data; boundary=B\n" + inputs[i] : inputs[i];
    runCase(h, "deep nesting", static_cast<long>(i), input);
  }
  const long grownMiB = (maxRssKiB() - before) / 1024;
  EXPECT_LT(grownMiB, 256) << "deeply nested input took " << grownMiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Fuzz, HarnessTest, testing::ValuesIn([] {
                           std::vector<const Harness*> all;
                           for (const Harness& h : allHarnesses()) all.push_back(&h);
                           return all;
                         }()),
                         [](const testing::TestParamInfo<const Harness*>& info) {
                           return std::string(info.param->name);
                         });

// The driver that AFL++ runs and that replays saved inputs.
TEST(QuorvelFuzzTest, ListsHarnessesAndReplaysSeeds) {
  auto list = testutil::runProcess({QUORVEL_FUZZ_BIN, "--list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  for (const Harness& h : allHarnesses()) {
    EXPECT_NE(list.out.find(std::string(h.name) + "\n"), std::string::npos) << h.name;
    auto dict = testutil::runProcess({QUORVEL_FUZZ_BIN, "--dict", std::string(h.name)});
    EXPECT_EQ(dict.exitCode, 0) << dict.err;
    EXPECT_EQ(dict.out.rfind("t0=\"", 0), 0u) << dict.out;
  }
  const std::string seedDir = std::string(QUORVEL_SOURCE_DIR) + "/fuzz/corpus/state_file";
  std::vector<std::string> argv = {QUORVEL_FUZZ_BIN, "state_file"};
  for (const Seed& s : loadCorpus("state_file")) argv.push_back(seedDir + "/" + s.file);
  auto replay = testutil::runProcess(argv);
  EXPECT_EQ(replay.exitCode, 0) << replay.err;

  auto unknown = testutil::runProcess({QUORVEL_FUZZ_BIN, "no-such-harness"});
  EXPECT_EQ(unknown.exitCode, 2);
}

}  // namespace
}  // namespace quorvel::fuzz
