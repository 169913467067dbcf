#!/usr/bin/env bash
# Scale-out throughput: bench/e2e's end-to-end run against a second stack of its own with a
# topic of six partitions and a three-node store cluster, once with one instance of the service
# and once with two in one consumer group (group mode either way, since one instance must read
# all six partitions). Each run compares the service with a direct bulk load into the same
# cluster in the same run, and prints the CPU per document of the service and of the store's
# nodes together.
#
#   bench/scale/run.sh                                   # 200,000 records, 2 rounds each
#   AGG_BENCH_RECORDS=500000 AGG_BENCH_ROUNDS=4 bench/scale/run.sh
#
# The second stack runs on ports of its own beside the default one (as scripts/test.sh's scale
# step does; the STACK_*_PORT variables move them, AGG_SCALE_RUN_DIR its run directory) and is
# brought down at the end unless AGG_BENCH_KEEP_STACK=1. AGG_BENCH_INSTANCES
# ("1 2") lists the instance counts to run; AGG_BUILD_DIR, AGG_BENCH_VOLUMES, AGG_BENCH_CHUNK and
# AGGREGATOR_THREADS as for bench/e2e/run.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
build=${AGG_BUILD_DIR:-build/release}

export AGG_RUN_DIR=${AGG_SCALE_RUN_DIR:-$root/$build/scale-stack}
export STACK_PARTITIONS=6 STACK_ES_NODES=3 \
  STACK_ZK_PLAIN_PORT=${STACK_ZK_PLAIN_PORT:-22810} STACK_ZK_TLS_PORT=${STACK_ZK_TLS_PORT:-22811} \
  STACK_KAFKA_PLAIN_PORT=${STACK_KAFKA_PLAIN_PORT:-29092} \
  STACK_KAFKA_CONTROLLER_PORT=${STACK_KAFKA_CONTROLLER_PORT:-29093} \
  STACK_KAFKA_SSL_PORT=${STACK_KAFKA_SSL_PORT:-29094} STACK_ES_HTTP_PORT=${STACK_ES_HTTP_PORT:-29200} \
  STACK_ES_TRANSPORT_PORT=${STACK_ES_TRANSPORT_PORT:-29300} \
  STACK_ES_HTTPS_PORT=${STACK_ES_HTTPS_PORT:-29243}

scripts/install-deps.sh >/dev/null
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGG_BENCH=ON >/dev/null
fi
ninja -C "$build" aggregator e2e_bench
if [[ "${AGG_BENCH_KEEP_STACK:-0}" != 1 ]]; then
  trap 'stack/stack down || true' EXIT
fi
stack/stack up

export AGG_SOURCE_DIR=$root
export AGG_STACK_ENV=$AGG_RUN_DIR/stack/stack.env
for instances in ${AGG_BENCH_INSTANCES:-1 2}; do
  printf '\n=== %s instance(s)\n' "$instances"
  AGG_BENCH_LOG=$root/$build/scale_bench_aggregator-$instances.log \
    "$build/bench/e2e/e2e_bench" --aggregator "$root/$build/aggregator" \
    --records "${AGG_BENCH_RECORDS:-200000}" --volumes "${AGG_BENCH_VOLUMES:-12}" \
    --chunk-size "${AGG_BENCH_CHUNK:-1000}" --threads "${AGGREGATOR_THREADS:-5}" \
    --rounds "${AGG_BENCH_ROUNDS:-2}" --instances "$instances" "$@"
done
