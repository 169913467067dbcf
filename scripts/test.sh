#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the normal build: unit tests, the stack smoke and integration suites against the local
#      servers, and the black-box tests of the aggregator binary; then the production code
#      built with clang, whose thread-safety analysis checks the lock annotations;
#   2. the same suites built with AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the concurrency suites built with ThreadSanitizer;
#   4. the search store suites (the aggregation stack suite and the end-to-end tests) again
#      against Elasticsearch 7.10 and OpenSearch 2.19, the typeless stores;
#   5. the decoders' fuzz targets for a bounded time.
# The local stack (ZooKeeper, Kafka, Elasticsearch 6.8 behind a TLS proxy) is brought up first and
# always brought down again. Installs what it needs on a fresh machine.
#
# Environment: AGG_TEST_SKIP_SANITIZERS=1 skips steps 2 and 3, AGG_TEST_SEARCH_STORES the stores
# of step 4 (default "es7 os2"; empty skips it), AGG_TEST_SKIP_FUZZ=1 skips step 5,
# AGG_FUZZ_SECONDS sets the fuzzing time (default 60).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc)

step() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

step "Installing build dependencies"
scripts/install-deps.sh

failed=0
run_ctest() {
  local dir=$1
  shift
  # ctest prints its own summary line ("N% tests passed, M tests failed out of K").
  if ! ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"; then
    failed=1
  fi
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
}

step "Format check"
if ! git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror; then
  echo "Some files are not formatted: run clang-format -i on them"
  failed=1
fi

step "Normal build"
configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGG_BENCH=ON

step "Thread-safety analysis build (clang)"
# clang checks the GUARDED_BY/REQUIRES annotations (common/mutex.h) with warnings as errors.
# Only the production code is built: the aggregator and every library it links. Debug: the
# analysis needs no optimiser, and the build is quicker without it.
if ! CC=clang-14 CXX=clang++-14 cmake -S "$root" -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DAGG_BENCH=OFF -DAGG_THREAD_SAFETY=ON >/dev/null ||
  ! ninja -C build/clang -j "$jobs" aggregator; then
  echo "The clang build failed: see its errors above"
  failed=1
fi

step "Local stack up"
trap 'step "Local stack down"; stack/stack down || true' EXIT
stack/stack up

step "Tests: unit, stack, black-box"
run_ctest build/release

if [[ "${AGG_TEST_SKIP_SANITIZERS:-0}" != 1 ]]; then
  step "AddressSanitizer + UBSan build"
  configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DAGG_BENCH=OFF -DAGG_SANITIZE=address
  step "Tests under AddressSanitizer + UBSan"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build/asan

  step "ThreadSanitizer build (concurrency suites)"
  cmake -S "$root" -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGG_BENCH=OFF \
    -DAGG_SANITIZE=thread >/dev/null
  # Only the suites labelled "concurrency" run here, so only their binaries are built.
  ninja -C build/tsan -j "$jobs" concurrency_tests
  step "Tests under ThreadSanitizer"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan -L concurrency
fi

# The suites that write and read the indices: the wire dialect shows in every request they make.
# The other stack suites speak to ZooKeeper and Kafka only, or pin Elasticsearch 6 forms.
for store in ${AGG_TEST_SEARCH_STORES-es7 os2}; do
  step "Local stack with search store $store"
  if ! STACK_SEARCH=$store stack/stack up; then
    failed=1
    continue
  fi
  step "Tests: aggregation stack suite and end-to-end tests against $store"
  run_ctest build/release -R '^(HandlersStack|EndToEnd)\.'
done

if [[ "${AGG_TEST_SKIP_FUZZ:-0}" != 1 && -x fuzz/run.sh ]]; then
  step "Fuzzing the decoders"
  fuzz/run.sh "${AGG_FUZZ_SECONDS:-60}" || failed=1
fi

if ((failed)); then
  step "Some tests FAILED"
  exit 1
fi
step "All tests passed"
