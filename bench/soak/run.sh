#!/usr/bin/env bash
# Soak: the service runs for a long time against a stack while scan-sim publishes at a steady,
# paced rate well under the service's capacity, re-scanning a fixed set of volumes again and
# again with new run numbers (so the file index stays the same size while summaries, statuses
# and recounts keep coming). Every AGG_SOAK_SAMPLE seconds it records the service's resident
# memory, the file documents it has written and its consumer lag in a CSV; every
# AGG_SOAK_HEAP_EVERY seconds it saves a heap profile. At the end it plots the memory over time
# to a PNG and prints the resident memory at the end of the first quarter and at the end, the
# growth between them, the peak and where the files are.
#
#   bench/soak/run.sh                                  # an hour, 5,000 file records a second
#   AGG_SOAK_SECONDS=900 AGG_BUILD_DIR=build/h bench/soak/run.sh
#   AGG_SOAK_EVENTS=20000000 AGG_SOAK_RATE=10000 bench/soak/run.sh
#
# Settings (environment):
#   AGG_BUILD_DIR        build directory with the aggregator and scan-sim (build/release)
#   AGG_SOAK_SECONDS     how long the service runs (3600); the run ends earlier once
#   AGG_SOAK_EVENTS      file records are published (0: no limit) and the service has written them
#   AGG_SOAK_RATE        file records published per second (5000)
#   AGG_SOAK_VOLUMES     volumes re-scanned in every round (10)
#   AGG_SOAK_FILES       file records per volume and round (2000)
#   AGG_SOAK_CHUNK       file records per "fileInfo" event (1000)
#   AGG_SOAK_SAMPLE      seconds between memory samples (5)
#   AGG_SOAK_HEAP_EVERY  seconds between heap profiles (300; 0: none)
#   AGG_SOAK_HEALTH_PORT the service's health port (8087), AGG_SOAK_PPROF_PORT its profiling port
#                        (6060)
#   AGG_SOAK_OUT         output directory (AGG_BUILD_DIR/soak/<UTC time>)
#   AGG_RUN_DIR and the STACK_*_PORT variables choose the stack, as for stack/stack; it is
#   brought up if needed and left running.
#
# The run owns the stack's topic and consumer group while it lasts: run it on a stack no other
# aggregator uses. The service and scan-sim are stopped by their PIDs at the end and on Ctrl-C.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
build=${AGG_BUILD_DIR:-build/release}
[[ $build = /* ]] || build=$root/$build
seconds=${AGG_SOAK_SECONDS:-3600}
max_records=${AGG_SOAK_EVENTS:-0}
rate=${AGG_SOAK_RATE:-5000}
volumes=${AGG_SOAK_VOLUMES:-10}
files=${AGG_SOAK_FILES:-2000}
chunk=${AGG_SOAK_CHUNK:-1000}
sample=${AGG_SOAK_SAMPLE:-5}
heap_every=${AGG_SOAK_HEAP_EVERY:-300}
health_port=${AGG_SOAK_HEALTH_PORT:-8087}
pprof_port=${AGG_SOAK_PPROF_PORT:-6060}
out=${AGG_SOAK_OUT:-$build/soak/$(date -u +%Y%m%dT%H%M%SZ)}
run_dir=${AGG_RUN_DIR:-$root/.run}

die() {
  echo "soak: $*" >&2
  exit 1
}

scripts/install-deps.sh >/dev/null
if ! command -v gnuplot >/dev/null; then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends gnuplot-nox >/dev/null
fi
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" aggregator scan-sim >/dev/null
stack/stack up >/dev/null
stack_env=$run_dir/stack/stack.env
[[ -f $stack_env ]] || die "no stack environment in $stack_env"
set -a
# shellcheck disable=SC1090
source "$stack_env"
set +a

health=http://127.0.0.1:$health_port
if curl -s -o /dev/null -m 2 "$health/metrics"; then
  die "another aggregator serves $health: stop it or set AGG_SOAK_HEALTH_PORT"
fi

mkdir -p "$out/heap"
csv=$out/soak.csv
log=$out/aggregator.log
published=$out/published
echo 0 >"$published"

# The digest password of the store's nodes, made once per checkout: the one scripts/run.sh, the
# tests and the other benches use, whichever stack they run on.
secrets=$root/.run/secrets
mkdir -p "$secrets" && chmod 700 "$secrets"
if [[ ! -s $secrets/zk-digest-password ]]; then
  (umask 077 && openssl rand -hex 24 >"$secrets/zk-digest-password")
fi

service_pid=
publisher_pid=
cleanup() {
  trap - EXIT INT TERM
  if [[ -n $publisher_pid ]]; then
    kill "$publisher_pid" 2>/dev/null || true
    wait "$publisher_pid" 2>/dev/null || true
  fi
  if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    for _ in $(seq 60); do
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
# An interruption ends the sampling early; the summary and the plot still follow.
stop=0
trap 'stop=1' INT TERM

(
  cd "$STACK_CERTS_WORKDIR"
  export ZK_URI=$STACK_ZK_TLS ZK_DIGEST_USER=aggregator
  export ZK_DIGEST_PASSWORD_FILE=$secrets/zk-digest-password
  export ES_URI=${STACK_ES_HTTPS_HOSTS:-${STACK_ES_HTTPS#https://}} ES_SECURE_MODE=yes
  export KAFKA_URI=$STACK_KAFKA_SSL KAFKA_SECURE_MODE=yes
  export AGGREGATOR_HEALTH_ADDR=127.0.0.1:$health_port
  export AGGREGATOR_PPROF_ADDR=127.0.0.1:$pprof_port
  export TCMALLOC_SAMPLE_PARAMETER=${TCMALLOC_SAMPLE_PARAMETER:-524288}
  exec "$build/aggregator" >"$log" 2>&1
) &
service_pid=$!

# Waits (bounded) until the service consumes.
for _ in $(seq 120); do
  kill -0 "$service_pid" 2>/dev/null || die "the service ended at start-up; see $log"
  [[ $(curl -s -o /dev/null -w '%{http_code}' -m 2 "$health/api/v1/aggregator/ready") == 200 ]] &&
    break
  sleep 1
done
[[ $(curl -s -o /dev/null -w '%{http_code}' -m 2 "$health/api/v1/aggregator/ready") == 200 ]] ||
  die "the service was not ready within 2 minutes; see $log"

# The scanner: the same volumes (one seed) scanned round after round, each round a new run, held
# to the rate by sleeping after each round until its records are due.
(
  sim=
  trap '[[ -n $sim ]] && kill "$sim" 2>/dev/null; exit 0' TERM
  per_round=$((volumes * files))
  total=0
  round=0
  start=$(date +%s.%N)
  while ((max_records == 0 || total < max_records)); do
    round=$((round + 1))
    "$build/tools/scan_sim/scan-sim" --brokers "$STACK_KAFKA_PLAIN" --seed 7 \
      --volumes "$volumes" --files-per-volume "$files" --chunk-size "$chunk" \
      --run-id "$round" --scanner-run-id $((200000000 + round)) \
      --start-time $((1735689600 + round * 3600)) --quiet >>"$out/scan-sim.log" 2>&1 &
    sim=$!
    wait "$sim" || echo "round $round: scan-sim failed" >>"$out/scan-sim.log"
    sim=
    total=$((total + per_round))
    echo "$total" >"$published"
    pause=$(awk -v s="$start" -v n="$total" -v r="$rate" -v now="$(date +%s.%N)" \
      'BEGIN { p = s + n / r - now; printf "%.3f", (p > 0 ? p : 0) }')
    sleep "$pause"
  done
) &
publisher_pid=$!

metric() { # name, metrics text: the sum of the series of that name
  awk -v n="$1" '$1 == n || index($1, n "{") == 1 { s += $2 } END { printf "%.0f", s }' <<<"$2"
}

echo "time_s,rss_mib,heap_inuse_mib,allocated_mib,allocator_free_mib,documents_written,published_records,lag,page_heap_free_mib,cache_free_mib" >"$csv"
echo "soak: writing to $out (service PID $service_pid, scan-sim loop PID $publisher_pid)"
t0=$(date +%s)
next_heap=0
heap_inuse=
while :; do
  kill -0 "$service_pid" 2>/dev/null || die "the service ended; see $log"
  ((stop)) && break
  now=$(($(date +%s) - t0))
  rss_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status")
  text=$(curl -s -m 5 "$health/metrics" || true)
  docs=$(metric aggregator_bulk_documents_written_total "$text")
  lag=$(metric aggregator_consumer_lag "$text")
  if ((heap_every > 0 && now >= next_heap)); then
    heap_file=$out/heap/heap-$(printf '%06d' "$now").heap
    if curl -sf -m 60 -o "$heap_file" "http://127.0.0.1:$pprof_port/debug/pprof/heap"; then
      # What tcmalloc's sample says is in use, in MiB.
      heap_inuse=$(google-pprof --text --inuse_space "$build/aggregator" "$heap_file" 2>/dev/null |
        awk '/^Total:/ { v = $2; if ($3 == "kB") v /= 1024; if ($3 == "GB") v *= 1024; print v }')
    fi
    next_heap=$((next_heap + heap_every))
  fi
  # The allocator's own figures (what is allocated, what it keeps free and resident), when the
  # service serves them.
  alloc=$(curl -sf -m 5 "http://127.0.0.1:$pprof_port/debug/pprof/allocator" || true)
  allocated=$(awk '$1 == "allocated_bytes" { printf "%.1f", $2 / 1048576 }' <<<"$alloc")
  kept=$(awk '$1 == "page_heap_free_bytes" || $1 == "cache_free_bytes" { s += $2 }
    END { if (NR) printf "%.1f", s / 1048576 }' <<<"$alloc")
  # Of what it keeps free: whole free pages (given back at the watchdog's next tick) and the
  # objects in its per-thread, central and transfer caches (never given back).
  page_free=$(awk '$1 == "page_heap_free_bytes" { printf "%.1f", $2 / 1048576 }' <<<"$alloc")
  cache_free=$(awk '$1 == "cache_free_bytes" { printf "%.1f", $2 / 1048576 }' <<<"$alloc")
  printf '%d,%.1f,%s,%s,%s,%s,%s,%s,%s,%s\n' "$now" "$(awk -v k="$rss_kib" 'BEGIN { print k / 1024 }')" \
    "$heap_inuse" "$allocated" "$kept" "$docs" "$(cat "$published")" "$lag" "$page_free" \
    "$cache_free" >>"$csv"
  heap_inuse=
  ((now >= seconds || stop)) && break
  if ((max_records > 0 && docs >= max_records)); then break; fi
  sleep "$sample" || true
  ((stop)) && break
done
trap - INT TERM
hwm_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$service_pid/status")
cleanup

# RSS at the end of the first quarter of the run and at its end: the highest sample of the
# minute before each, since the resident set rises and falls with each round of the scan and
# with the allocator's releases.
read -r quarter last peak < <(awk -F, 'NR > 1 { t[NR] = $1; r[NR] = $2; n = NR; if ($2 > p) p = $2 }
  END {
    if (n < 3) exit 1
    q = t[n] / 4
    for (i = 2; i <= n; i++) {
      if (t[i] > q - 60 && t[i] <= q && r[i] > a) a = r[i]
      if (t[i] > t[n] - 60 && r[i] > b) b = r[i]
    }
    print a, b, p
  }' "$csv") || die "too few samples in $csv"
growth=$(awk -v q="$quarter" -v l="$last" 'BEGIN { print (l - q) * 100 / q }')

png=$out/rss.png
gnuplot <<GP
set terminal pngcairo size 1200,600 noenhanced
set output '$png'
set datafile separator ','
set title 'aggregator soak: ${rate} file records/s, ${volumes} volumes x ${files} records per round'
set xlabel 'minutes'
set ylabel 'MiB'
set y2label 'documents written (millions)'
set y2tics
set ytics nomirror
set yrange [0:*]
set key left top
plot '$csv' using (\$1/60):2 with lines lw 2 title 'resident (VmRSS)', \
     '' using (\$1/60):4 with lines title 'allocated (tcmalloc)', \
     '' using (\$1/60):5 with lines title 'kept free by tcmalloc', \
     '' using (\$1/60):10 with lines dt 3 title '... of which in its caches', \
     '' using (\$1/60):(\$3 > 0 ? \$3 : 1/0) with points pt 7 title 'heap in use (heap profile)', \
     '' using (\$1/60):(\$6/1e6) axes x1y2 with lines dt 2 title 'documents written'
GP

printf 'soak: %s s, %s file documents written, %s records published\n' "$(tail -1 "$csv" | cut -d, -f1)" \
  "$(tail -1 "$csv" | cut -d, -f6)" "$(cat "$published")"
printf 'soak: RSS (highest of the minute before) %.1f MiB at the end of the first quarter, %.1f MiB at the end: %+.1f%% (target <= 5%%)\n' \
  "$quarter" "$last" "$growth"
printf 'soak: peak RSS %.1f MiB (sampled), %.1f MiB (VmHWM)\n' "$peak" "$(awk -v k="$hwm_kib" 'BEGIN { print k / 1024 }')"
# The RSS of each quarter, as the spread of its samples: a single minute's highest sample moves
# with how the scan's bursts fell in it, the quarter's median and 90th percentile much less.
last_t=$(tail -1 "$csv" | cut -d, -f1)
for q in 1 2 3 4; do
  awk -F, -v q="$q" -v t="$last_t" 'NR > 1 && $1 > (q - 1) * t / 4 && $1 <= q * t / 4 { print $2 }' \
    "$csv" | sort -n | awk -v q="$q" '{ v[NR] = $1 }
      END {
        if (NR == 0) exit
        p90 = int(NR * 0.9 + 0.5)
        if (p90 < 1) p90 = 1
        printf "soak: quarter %d: RSS median %.1f MiB, 90th percentile %.1f, highest %.1f\n", q,
          v[int((NR + 1) / 2)], v[p90], v[NR]
      }'
done
printf 'soak: plot %s\nsoak: samples %s, heap profiles %s/heap, service log %s\n' "$png" "$csv" "$out" "$log"
