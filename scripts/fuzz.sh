#!/usr/bin/env bash
# A long fuzzing run of one harness with AFL++ (Debian's afl++ package).
#
#   scripts/fuzz.sh HARNESS [SECONDS]   fuzz for SECONDS (default 3600)
#   scripts/fuzz.sh --list              the harnesses
#
# Builds build/afl: quorvel-fuzz instrumented by afl-g++ with AddressSanitizer
# and UndefinedBehaviorSanitizer (QUORVEL_AFL_SANITIZE=none: build/afl-plain,
# without them, several times faster). Starts from the seeds in
# fuzz/corpus/HARNESS with the harness's own dictionary, or resumes the
# previous run. Findings land in build/afl-out/HARNESS/default/crashes;
# replay one with build/afl/fuzz/quorvel-fuzz HARNESS FILE. The machine's
# kernel settings are left alone (afl-system-config would change them).
#
# afl-g++ is AFL++'s classic GCC mode (instrumentation through the
# assembler). Its faster GCC-plugin mode, afl-g++-fast, refuses to load
# when Debian's gcc was rebuilt after afl++ ("GCC and plugin have
# incompatible versions"), and clang 14 cannot compile this C++23 code.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v afl-fuzz >/dev/null; then scripts/bootstrap; fi

sanitize=${QUORVEL_AFL_SANITIZE:-address,undefined}
build=build/afl
if [ "$sanitize" = none ]; then
  sanitize=""
  build=build/afl-plain
fi
export AFL_QUIET=1
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=afl-g++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DQUORVEL_SANITIZE="$sanitize" -DQUORVEL_BENCH=OFF >/dev/null
cmake --build "$build" --target quorvel-fuzz >/dev/null
fuzzer=$build/fuzz/quorvel-fuzz

if [ $# -lt 1 ] || [ "$1" = --list ]; then
  "$fuzzer" --list
  exit 0
fi
harness=$1
seconds=${2:-3600}
if [ ! -d "fuzz/corpus/$harness" ]; then
  echo "no harness called $harness; try: scripts/fuzz.sh --list" >&2
  exit 2
fi

out=$build-out/$harness
mkdir -p "$out"
"$fuzzer" --dict "$harness" >"$out/dictionary"
input=fuzz/corpus/$harness
if [ -d "$out/default/queue" ]; then input=-; fi  # resume

# The sanitizers must abort (a signal is what AFL++ counts as a crash) and
# must not symbolize inside the fuzzing loop.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0
export AFL_SKIP_CPUFREQ=1
export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
if [ ! -t 1 ]; then export AFL_NO_UI=1; fi

status=0
afl-fuzz -i "$input" -o "$out" -x "$out/dictionary" -m none -t 2000 -V "$seconds" \
  -- "$fuzzer" "$harness" @@ || status=$?

crashes=$(find "$out/default/crashes" -type f -name 'id:*' 2>/dev/null | wc -l)
echo "afl-fuzz ended ($status); $crashes crashing inputs in $out/default/crashes"
if [ "$crashes" -gt 0 ]; then
  echo "replay one with: $fuzzer $harness FILE"
  exit 1
fi
exit "$status"
