#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the normal build: unit tests, the stack smoke and integration suites against the local
#      servers, and the black-box tests of the aggregator binary; then the scale-out and store
#      cluster tests against a second stack (six partitions, three store nodes); then the
#      production code built with clang, whose thread-safety analysis checks the lock
#      annotations;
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

# Scale-out: several instances of the service in one consumer group, and a store node killed
# mid-scan, against a second stack of its own (six partitions, three store nodes) on ports of
# its own. The default stack is down meanwhile, so that the second one has the machine's cores,
# and comes back up for the steps after. The second stack always goes down again.
scale_run=$root/build/release/scale-stack
scale_stack() {
  AGG_RUN_DIR=$scale_run STACK_PARTITIONS=6 STACK_ES_NODES=3 \
    STACK_ZK_PLAIN_PORT=22810 STACK_ZK_TLS_PORT=22811 STACK_KAFKA_PLAIN_PORT=29092 \
    STACK_KAFKA_CONTROLLER_PORT=29093 STACK_KAFKA_SSL_PORT=29094 STACK_ES_HTTP_PORT=29200 \
    STACK_ES_TRANSPORT_PORT=29300 STACK_ES_HTTPS_PORT=29243 stack/stack "$@"
}
step "Scale stack up (6 partitions, 3 store nodes)"
stack/stack down
trap 'step "Scale stack down"; scale_stack down || true; step "Local stack down"; stack/stack down || true' EXIT
if scale_stack up; then
  step "Tests: scale-out and store cluster"
  AGG_SCALE_STACK_ENV=$scale_run/stack/stack.env run_ctest build/release -L 'scale|cluster'
else
  echo "The scale stack did not come up: see its errors above"
  failed=1
fi
step "Scale stack down"
scale_stack down || failed=1
trap 'step "Local stack down"; stack/stack down || true' EXIT
step "Local stack up again"
stack/stack up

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
