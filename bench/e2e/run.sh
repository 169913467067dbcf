#!/usr/bin/env bash
# End-to-end throughput: scan-sim's scan of 1,000,000 file records (AGG_BENCH_RECORDS) goes
# through Kafka and the aggregator into the local Elasticsearch node, and the same documents are
# bulk-loaded directly into the same node. After a warm-up round 0 (a smaller scan, both phases), it runs
# AGG_BENCH_ROUNDS (4; an odd number is rounded up) rounds, each with a fresh scan, alternating
# which phase goes first, and prints every round (rates, ratio, CPU time of the service, the store,
# the broker and the proxy, the service's timeline and its requests by kind), then the median
# ratio and its spread, and the figures paired by order: the geometric mean of the ratio over
# each pair of rounds (one of each order), and of the store's CPU in the service phase over the
# direct phase. The
# service's rate counts from the moment it consumes to its last document written; the direct
# load's from its first request to its last.
#
#   bench/e2e/run.sh                      # build/release, 1,000,000 records
#   AGG_BUILD_DIR=build/wd AGG_BENCH_RECORDS=200000 bench/e2e/run.sh
#
# The run owns the service's topic and consumer group while it lasts: stop any aggregator that
# uses the local stack first. It removes what it wrote afterwards. The local stack is brought up
# if needed and left running. AGG_BENCH_VOLUMES (10), AGG_BENCH_CHUNK (1000 records per event) and
# AGGREGATOR_THREADS (5) shape the run; the service's output goes to AGG_BENCH_LOG. The service
# drains the scan as a backlog, and its peak resident memory is printed. AGG_BENCH_OUTAGE=N
# refuses its connections to Elasticsearch for N seconds at 30% of the scan and prints the
# catch-up time after it (no direct load then), for example:
#   AGG_BENCH_RECORDS=200000 AGG_BENCH_OUTAGE=60 bench/e2e/run.sh
# With AGG_BENCH_HEALTH_PORT set, the service's profiling port is off unless
# AGG_BENCH_PPROF_ADDR (host:port) gives it one, for google-pprof during the drain.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
build=${AGG_BUILD_DIR:-build/release}

scripts/install-deps.sh >/dev/null
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGG_BENCH=ON >/dev/null
fi
ninja -C "$build" aggregator e2e_bench
stack/stack up

export AGG_SOURCE_DIR=$root
export AGG_BENCH_LOG=${AGG_BENCH_LOG:-$root/$build/e2e_bench_aggregator.log}
exec "$build/bench/e2e/e2e_bench" --aggregator "$root/$build/aggregator" \
  --records "${AGG_BENCH_RECORDS:-1000000}" --volumes "${AGG_BENCH_VOLUMES:-10}" \
  --chunk-size "${AGG_BENCH_CHUNK:-1000}" --threads "${AGGREGATOR_THREADS:-5}" \
  --rounds "${AGG_BENCH_ROUNDS:-4}" ${AGG_BENCH_OUTAGE:+--outage-seconds "$AGG_BENCH_OUTAGE"} "$@"
