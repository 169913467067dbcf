#!/usr/bin/env bash
# Checks the Debian package of the service the way an operator would meet it:
#   1. builds it with CPack from an already built tree (into a scratch directory), with its
#      debug symbols package aggregator-dbgsym;
#   2. lintian: no error or warning; the findings the package accepts are listed, with their
#      reasons, in its lintian overrides (packaging/lintian-overrides);
#   3. unpacks it with dpkg-deb -x into a scratch root and checks what it installs: the files,
#      the Debian changelog, a stripped binary whose debug file the dbgsym package holds, the
#      control data (computed dependencies, conffiles, maintainer scripts; a purge keeps the
#      system user) and that the example settings file documents every setting the service
#      reads;
#   4. systemd-analyze verify on the unit, and its exposure (systemd-analyze security) at most
#      2.0;
#   5. runs the unpacked binary: its start-up names the version and commit, and against the
#      local stack, under strace, it consumes a small scan into Elasticsearch, serves a heap
#      profile, a CPU profile and symbols, and stops with status 0 on SIGTERM; meanwhile it
#      makes no system call that the unit's filter denies and reads nothing under /proc that
#      the unit hides.
# Step 5 needs the local stack (found like the other stack tests: AGG_STACK_ENV, else
# <source>/.run/stack/stack.env); without it the run is reported as skipped (status 77).
# The binary binds the service's fixed ports 8087 and 6060: run nothing else that does meanwhile.
#
# Usage: check.sh BUILD_DIR VERSION SCAN_SIM
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 BUILD_DIR VERSION SCAN_SIM" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
version=$2
scan_sim=$3
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/aggregator-package.XXXXXX")
service_pid=
# The service itself when service_pid is strace, which holds back the signals sent to it.
signal_pid=
volume=
es_http=
cleanup() {
  if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
    [[ -z $signal_pid ]] || kill -KILL "$signal_pid" 2>/dev/null || true
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [[ -n $volume && -n $es_http ]]; then
    delete_volume "$volume" || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
# A time-out of the test runner ends the script with a signal: still stop the service.
trap 'exit 1' TERM INT HUP

# The script's error output, also inside blocks whose own error output is discarded.
exec 3>&2
failures=0
fail() {
  echo "FAIL: $*" >&3
  failures=$((failures + 1))
}
step() { printf '\n--- %s\n' "$*"; }

# --- 1. Build -------------------------------------------------------------------------------

step "Building the package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
debs=("$scratch"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "FAIL: expected one .deb in $scratch/out, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
arch=$(dpkg --print-architecture)
echo "$(basename "$deb")"
[[ $(basename "$deb") == "aggregator_${version}-1_${arch}.deb" ]] ||
  fail "package file name $(basename "$deb"), expected aggregator_${version}-1_${arch}.deb"
# The debug symbols: a .ddeb, the name Debian's own build tools give it.
ddeb=$scratch/out/aggregator-dbgsym_${version}-1_${arch}.ddeb
if [[ -f $ddeb ]]; then
  basename "$ddeb"
else
  fail "no debug symbols package $(basename "$ddeb"); found: $(ls "$scratch/out")"
fi

# --- 2. lintian -----------------------------------------------------------------------------

step "lintian"
# Shows the informational and the accepted (overridden, "O:") findings too, so that the log
# says what was accepted. Errors ("E:") and warnings ("W:") fail; with --show-overrides,
# lintian's own verdict would count the accepted ones as well, so the lines decide.
lintian_status=0
lintian_out=$(lintian --fail-on none --display-info --show-overrides "$deb" 2>&1) ||
  lintian_status=$?
grep -v '^running with root privileges' <<<"$lintian_out" || true
((lintian_status == 0)) || fail "lintian could not check the package (status $lintian_status)"
if grep -qE '^[EW]: ' <<<"$lintian_out"; then
  fail "lintian reports errors or warnings: accept them in packaging/lintian-overrides, with" \
    "the reason, or fix them"
fi

# --- 3. Contents ----------------------------------------------------------------------------

step "Contents"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == aggregator ]] || fail "Package is $(field Package)"
[[ $(field Version) == "${version}-1" ]] ||
  fail "Version is $(field Version), expected ${version}-1"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is $(field Architecture)"
# dpkg-shlibdeps computed the libraries: without it CPack silently keeps only the typed ones.
depends=$(field Depends)
echo "Depends: $depends"
for dep in adduser libc6 libstdc++6 librdkafka1 libcurl4 libssl3 libgoogle-perftools4 libsimdjson14; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] ||
    fail "Depends lacks $dep"
done

# Every file of the package, with owner and mode.
listing=$(dpkg-deb -c "$deb")
expect_file() { # MODE PATH
  local line
  line=$(awk -v p="./$2" '$6 == p' <<<"$listing")
  if [[ -z $line ]]; then
    fail "the package lacks /$2"
  elif [[ $(awk '{print $1, $2}' <<<"$line") != "$1 root/root" ]]; then
    fail "/$2 is $(awk '{print $1, $2}' <<<"$line"), expected $1 root/root"
  fi
}
expect_file -rwxr-xr-x usr/sbin/aggregator
expect_file -rw-r--r-- lib/systemd/system/aggregator.service
expect_file -rw-r--r-- etc/default/aggregator
expect_file -rw-r--r-- usr/share/doc/aggregator/README.md
expect_file -rw-r--r-- usr/share/doc/aggregator/changelog.Debian.gz
expect_file -rw-r--r-- usr/share/lintian/overrides/aggregator
unexpected=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | grep -vxF -e ./usr/sbin/aggregator \
  -e ./lib/systemd/system/aggregator.service -e ./etc/default/aggregator \
  -e ./usr/share/doc/aggregator/README.md -e ./usr/share/doc/aggregator/changelog.Debian.gz \
  -e ./usr/share/lintian/overrides/aggregator || true)
[[ -z $unexpected ]] || fail "files the package should not hold: $unexpected"
cmp -s "$root/usr/share/doc/aggregator/README.md" "$source_dir/README.md" ||
  fail "the packaged README differs from the repository's"

# The changelog: Debian's format, its entry for the version built.
zcat "$root/usr/share/doc/aggregator/changelog.Debian.gz" >"$scratch/changelog"
changelog=$(dpkg-parsechangelog -l "$scratch/changelog" 2>&1) ||
  fail "dpkg-parsechangelog: $changelog"
[[ $(sed -n 's/^Version: //p' <<<"$changelog") == "${version}-1" ]] ||
  fail "the changelog's entry is not for ${version}-1: $changelog"

# The binary is stripped; its debug information is in the dbgsym package, under its build-id.
binary=$root/usr/sbin/aggregator
if readelf -S "$binary" | grep -qE ' \.(symtab|debug_info) '; then
  fail "/usr/sbin/aggregator is not stripped"
fi
build_id=$(readelf -n "$binary" 2>/dev/null | sed -n 's/^ *Build ID: //p')
if [[ -f $ddeb ]]; then
  debug_file=usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
  dpkg-deb -x "$ddeb" "$scratch/dbgsym"
  if [[ -z $build_id ]]; then
    fail "the binary has no build-id"
  elif [[ ! -f $scratch/dbgsym/$debug_file ]]; then
    fail "the dbgsym package lacks /$debug_file: $(dpkg-deb -c "$ddeb" | awk '{print $6}')"
  elif ! readelf -S "$scratch/dbgsym/$debug_file" 2>/dev/null | grep -qF ' .debug_info '; then
    fail "/$debug_file holds no debug information"
  elif ! dpkg-deb -I "$ddeb" md5sums | grep -qE "^[0-9a-f]{32}  ${debug_file//./\\.}$"; then
    fail "the dbgsym package's md5sums: $(dpkg-deb -I "$ddeb" md5sums)"
  else
    echo "debug symbols: /$debug_file"
  fi
  [[ $(dpkg-deb -f "$ddeb" Depends) == "aggregator (= ${version}-1)" ]] ||
    fail "the dbgsym package depends on '$(dpkg-deb -f "$ddeb" Depends)'"
fi

# The settings file is a conffile, so that an upgrade keeps the operator's edits.
[[ $(cat "$scratch/control/conffiles") == /etc/default/aggregator ]] ||
  fail "conffiles: $(tr '\n' ' ' <"$scratch/control/conffiles")"
for script in postinst prerm postrm; do
  if [[ ! -x $scratch/control/$script ]]; then
    fail "maintainer script $script missing or not executable"
  elif ! sh -n "$scratch/control/$script"; then
    fail "maintainer script $script has a syntax error"
  fi
done

# A purge keeps the system user and group. postrm runs with every command it may call replaced
# by a stub that only records its arguments (a command without a stub fails the script), so
# nothing on this host is touched; the user is reported present.
stubs=$scratch/stubs
mkdir -p "$stubs"
for cmd in rm rmdir systemctl deb-systemd-helper deb-systemd-invoke getent deluser delgroup \
  userdel groupdel; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$scratch/postrm.calls" >"$stubs/$cmd"
  chmod +x "$stubs/$cmd"
done
if ! env -i PATH="$stubs" /bin/sh "$scratch/control/postrm" purge >"$scratch/postrm.out" 2>&1; then
  fail "postrm purge failed: $(cat "$scratch/postrm.out")"
fi
if grep -qE '^(deluser|delgroup|userdel|groupdel) ' "$scratch/postrm.calls" 2>/dev/null; then
  fail "postrm purge removes the system user or group: $(cat "$scratch/postrm.calls")"
fi

# Every environment variable the service reads must be documented, with its default, in the
# example settings file. The names are taken from the sources: the constants that name them
# (kEnvFoo / kFooEnv) and literal getenv calls.
mapfile -t settings < <(
  {
    grep -rhoE '\b(kEnv[A-Za-z0-9]*|k[A-Za-z0-9]*Env) = "[A-Z][A-Z0-9_]*"' "$source_dir/src"
    grep -rhoE 'getenv\("[A-Z][A-Z0-9_]*"\)' "$source_dir/src"
  } | grep -oE '"[A-Z0-9_]+"' | tr -d '"' | sort -u
)
[[ " ${settings[*]} " == *" ZK_URI "* && " ${settings[*]} " == *" AGGREGATOR_THREADS "* ]] ||
  fail "the settings found in the sources (${settings[*]}) miss known ones: fix the search"
defaults=$root/etc/default/aggregator
for name in "${settings[@]}"; do
  # A commented-out assignment, preceded somewhere in its comment block by "Default:".
  if ! grep -qE "^#?${name}=" "$defaults"; then
    fail "/etc/default/aggregator does not document $name"
  elif ! awk -v n="$name" '/^$/ {d = 0} /^# .*Default:/ {d = 1} $0 ~ "^#?" n "=" {exit !d}' \
    "$defaults"; then
    fail "/etc/default/aggregator gives no default for $name"
  fi
  grep -qF "| \`$name\` |" "$source_dir/README.md" || fail "README's settings table lacks $name"
done
echo "settings the service reads: ${settings[*]}"
# Nothing but comments and blank lines, save the profiling server kept on the loopback
# interface: the service's defaults apply until the operator sets one.
if grep -vqE '^(#.*)?$|^AGGREGATOR_PPROF_ADDR=127\.0\.0\.1:6060$' "$defaults"; then
  fail "/etc/default/aggregator sets values"
fi

# --- 4. The unit ----------------------------------------------------------------------------

step "systemd-analyze verify"
# verify checks that ExecStart's binary exists and is executable, and the package is not
# installed here: a copy of the unit points into the scratch root instead, so the check also
# proves that the unit starts the binary the package installs. verify reports unknown or
# malformed settings on its output but still exits 0, so any output fails as well.
unit=$root/lib/systemd/system/aggregator.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == /usr/sbin/aggregator ]] || fail "ExecStart is '$exec_start'"
mkdir -p "$scratch/verify"
sed "s#^ExecStart=/#ExecStart=$root/#" "$unit" >"$scratch/verify/aggregator.service"
if ! out=$(systemd-analyze verify "$scratch/verify/aggregator.service" 2>&1) || [[ -n $out ]]; then
  fail "systemd-analyze verify: $out"
fi

step "systemd-analyze security"
# systemd's own estimate of what the service could do if taken over: 0 (nothing) to 10.
security=$(systemd-analyze security --offline=true "$scratch/verify/aggregator.service" 2>&1) ||
  true
grep -E '^(✗|→)' <<<"$security" || true
exposure=$(sed -nE 's/^.*Overall exposure level for [^:]*: ([0-9]+\.[0-9]+).*$/\1/p' <<<"$security")
if [[ -z $exposure ]]; then
  fail "systemd-analyze security gave no exposure level: $security"
elif ! awk -v e="$exposure" 'BEGIN {exit !(e <= 2.0)}'; then
  fail "the unit's exposure level is $exposure, above 2.0"
fi

# --- 5. Running the packaged binary ---------------------------------------------------------

service_log=$scratch/service.log

# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s until it succeeds or time runs out.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
service_running() { kill -0 "$service_pid" 2>/dev/null; }
stop_service() { # SIGNAL: the service's exit status, or 124 when it outlives the wait
  kill "-$1" "${signal_pid:-$service_pid}" 2>/dev/null || true
  if ! wait_for 60 bash -c "! kill -0 $service_pid 2>/dev/null"; then
    return 124
  fi
  local status=0
  # (Quietly: bash would report a killed job on its error output.)
  wait "$service_pid" 2>/dev/null || status=$?
  service_pid=
  signal_pid=
  return "$status"
}

step "Start-up line: version and commit"
# Without a store the logger writes at debug level, so the start-up lines show; the service
# then retries the store for minutes, and is killed as soon as the lines are there.
expected_commit=unknown
if head=$(git -C "$source_dir" rev-parse --short=12 HEAD 2>/dev/null); then
  expected_commit=$head
fi
version_line="msg=\"QUELTA aggregator version $version, commit $expected_commit"
# Error output discarded: bash reports the killed process there ("Killed"), which is no fault.
{
  (cd "$scratch" && exec env -i PATH=/usr/bin:/bin TMPDIR="$scratch" "$binary") \
    >"$service_log" 2>&1 &
  service_pid=$!
  if wait_for 20 grep -qsF "$version_line" "$service_log"; then
    # The first entry stays first; the version follows it.
    grep -F 'msg=' "$service_log" | head -2 | {
      read -r first && read -r second
      [[ $first == *'msg="[Starting QUELTA aggregator]"'* && $second == *"$version_line"* ]]
    } || fail "the start-up lines are out of order: $(grep -F 'msg=' "$service_log" | head -2)"
    grep -F "$version_line" "$service_log"
  else
    fail "no start-up line '$version_line'; output: $(head -5 "$service_log")"
  fi
  stop_service KILL || true
} 2>/dev/null

env_file=${AGG_STACK_ENV:-$source_dir/.run/stack/stack.env}
stack_value() { sed -n "s/^$1=//p" "$env_file"; }
if [[ ! -f $env_file ]] || ! curl -sf -o /dev/null --max-time 5 "$(stack_value STACK_ES_HTTP)"; then
  echo "the local stack is not up ($env_file): the run against it is skipped"
  ((failures == 0)) || exit 1
  exit 77
fi

step "Consuming a scan from the local stack"
es_http=$(stack_value STACK_ES_HTTP)
workdir=$(stack_value STACK_CERTS_WORKDIR)
es_https=$(stack_value STACK_ES_HTTPS)

# POST JSON to Elasticsearch's plain port; prints the answer.
es_post() {
  curl -sf --max-time 10 -H 'Content-Type: application/json' -X POST "$es_http/$1" -d "$2"
}
delete_volume() {
  local pairs=("insights_file_info volid" "insights_volume_summary volumeID"
    "insights_status_summary volumeID") pair
  for pair in "${pairs[@]}"; do
    set -- $pair
    es_post "$1/_delete_by_query?conflicts=proceed&refresh=true" \
      "{\"query\":{\"term\":{\"$2\":\"$volume\"}}}" >/dev/null || true
  done
}
count() { # INDEX FIELD: documents of the scanned volume
  es_post "$1/_count" "{\"query\":{\"term\":{\"$2\":\"$volume\"}}}" |
    grep -oE '"count":[0-9]+' | cut -d: -f2
}

# The store's digest password, shared with the other tests and scripts/run.sh.
secrets=$source_dir/.run/secrets
mkdir -p "$secrets" && chmod 700 "$secrets"
if [[ ! -s $secrets/zk-digest-password ]]; then
  (umask 077 && openssl rand -hex 24 >"$secrets/zk-digest-password")
fi

# A scan no earlier run published (fresh seed), with no deleted records, so that every record
# becomes a document.
files=40
seed=$(((($(date +%s) % 100000) * 10000 + RANDOM % 10000)))
certs=$workdir/certs
"$scan_sim" --brokers "$(stack_value STACK_KAFKA_SSL)" --ca "$certs/rootCAs/SSCert.pem" \
  --cert "$certs/servercert.pem" --key "$certs/serverkey.pem" --seed "$seed" --volumes 1 \
  --files-per-volume "$files" --chunk-size 10 --delete-share 0 --timeout 30 --quiet \
  --dump "$scratch/scan.jsonl" || fail "scan-sim could not publish the scan"
volume=vol_$(grep -m1 -oE '"volumeID":"[^"]+"' "$scratch/scan.jsonl" | cut -d'"' -f4)
echo "scanned volume $volume, $files file records"

# As the unit runs it: the working directory holds certs/; TLS on all three connections. The
# test-only watchdog period saves the 30 seconds before the first Elasticsearch check. The scan
# waits in Kafka as a backlog, so one worker takes its events in order: with several, the
# "running" status could be written after "completed". Heap sampling is on, for the heap
# profile below. strace records every system call of every thread (-s: little of the data).
trace=$scratch/strace.log
command -v strace >/dev/null || { fail "strace is missing: run scripts/install-deps.sh"; exit 1; }
(cd "$workdir" && exec env -i PATH=/usr/bin:/bin TMPDIR="$scratch" \
  ZK_URI="$(stack_value STACK_ZK_TLS)" ZK_DIGEST_USER=aggregator \
  ZK_DIGEST_PASSWORD_FILE="$secrets/zk-digest-password" \
  ES_URI="${es_https#https://}" ES_SECURE_MODE=yes \
  KAFKA_URI="$(stack_value STACK_KAFKA_SSL)" KAFKA_SECURE_MODE=yes AGGREGATOR_THREADS=1 \
  AGGREGATOR_TEST_WATCHDOG_PERIOD_MS=1000 TCMALLOC_SAMPLE_PARAMETER=524288 \
  strace -f -qq -s 16 -o "$trace" "$binary") >"$service_log" 2>&1 &
service_pid=$!
# The service's process id: the first line of the trace is its execve.
service_child() {
  signal_pid=$(awk 'NR == 1 && / execve\(/ {print $1}' "$trace" 2>/dev/null)
  [[ -n $signal_pid ]]
}
wait_for 10 service_child || fail "strace started no service process"

alive() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -X POST \
    http://127.0.0.1:8087/api/v1/aggregator/isalive) == 200 ]]
}
wait_for 30 alive || fail "the liveness probe does not answer 200"

status_docs() {
  es_post insights_status_summary/_search "{\"query\":{\"term\":{\"volumeID\":\"$volume\"}}}"
}
# Done when every file record is indexed, the volume has its summary and the scan's status says
# completed. The group's position may be behind events of earlier runs, which come first.
consumed() {
  service_running || return 0
  [[ $(count insights_file_info volid) == "$files" ]] &&
    [[ $(count insights_volume_summary volumeID) -ge 1 ]] &&
    status_docs | grep -q '"status":"completed"'
}
if ! wait_for 120 consumed || ! service_running; then
  state=$(service_running && echo running || echo ended)
  fail "the scan was not consumed (service $state): file records" \
    "$(count insights_file_info volid) of $files, volume summaries" \
    "$(count insights_volume_summary volumeID), status documents: $(status_docs)"
  echo "the service's output ends with:" >&3
  tail -20 "$service_log" >&3
else
  echo "consumed: $files file records indexed, the volume summarised, the scan completed"
fi

step "Profiling endpoints"
pprof=http://127.0.0.1:6060/debug/pprof
if ! heap=$(curl -sf --max-time 20 "$pprof/heap") || [[ $heap != heap* ]]; then
  fail "the heap profile: '${heap:0:200}'"
fi
curl -sf --max-time 30 -o "$scratch/cpu.prof" "$pprof/profile?seconds=2" ||
  fail "the CPU profile could not be taken"
[[ -s $scratch/cpu.prof ]] || fail "the CPU profile is empty"
# The stripped binary still names its functions: the symbol endpoint reads the dynamic symbol
# table. One of the service's exported functions, at its address in the running process (the
# binary's load address from the heap profile's list of mappings).
read -r sym_value sym_name < <(nm -D --defined-only "$binary" |
  awk '$2 == "T" && $3 ~ /^_ZN3agg/ {print $1, $3; exit}') || true
base=$(awk -v b="$binary" 'index($0, b) && $3 == "00000000" {split($1, r, "-"); print r[1]; exit}' \
  <<<"$heap")
if [[ -z ${sym_value:-} || -z $base ]]; then
  fail "no exported function of the service ('${sym_name:-}') or no load address ('$base')"
else
  address=$(printf '0x%x' $((16#$base + 16#$sym_value)))
  symbols=$(curl -sf --max-time 20 -X POST --data-binary "$address" "$pprof/symbol") || true
  if [[ $symbols == "$address $sym_name" ]]; then
    echo "heap profile $(wc -c <<<"$heap") bytes, CPU profile $(wc -c <"$scratch/cpu.prof")" \
      "bytes; the symbol endpoint names $address: $sym_name"
  else
    fail "the symbol endpoint answers '${symbols:0:300}' for $address, expected $sym_name"
  fi
fi

status=0
stop_service TERM || status=$?
((status == 0)) || fail "after SIGTERM the service ended with status $status (124: still running)"
echo "SIGTERM: exit status $status"

step "System calls and /proc, against the unit's sandbox"
# The unit's system call filter: its allow list less its deny lists, groups expanded as systemd
# expands them.
expand_syscalls() { # NAME...
  local name
  for name in "$@"; do
    if [[ $name == @* ]]; then
      # shellcheck disable=SC2046
      expand_syscalls $(systemd-analyze syscall-filter "$name" |
        awk 'NR > 1 && $1 != "#" {print $1}')
    else
      echo "$name"
    fi
  done
}
allow=() deny=()
while IFS= read -r value; do
  if [[ $value == ~* ]]; then
    read -ra words <<<"${value#\~}" && deny+=("${words[@]}")
  else
    read -ra words <<<"$value" && allow+=("${words[@]}")
  fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
((${#allow[@]} > 0)) || fail "the unit has no allow list of system calls"
expand_syscalls "${allow[@]}" | sort -u >"$scratch/allowed"
expand_syscalls "${deny[@]}" | sort -u >"$scratch/denied"
used=$(sed -nE 's/^[0-9]+ +(<\.\.\. )?([a-z0-9_]+)[( ].*/\2/p' "$trace" | sort -u)
echo "system calls made: $(paste -sd' ' <<<"$used")"
outside=$(comm -23 <(echo "$used") <(comm -23 "$scratch/allowed" "$scratch/denied"))
[[ -z $outside ]] || fail "system calls the unit's filter denies: $(paste -sd' ' <<<"$outside")"
# SystemCallArchitectures=native: strace says so when a process switches.
if grep -q 'runs in .* mode' "$trace"; then
  fail "a system call of another architecture: $(grep -m1 'runs in' "$trace")"
fi
# ProcSubset=pid and ProtectProc=invisible leave the process only its own /proc/<pid>.
pids=$(awk '{print $1}' "$trace" | sort -u | paste -sd'|')
proc_paths=$(grep -oE '"/proc/[^"]*"' "$trace" | tr -d '"' | sort -u)
echo "/proc paths: $(paste -sd' ' <<<"$proc_paths")"
hidden=$(grep -vE "^/proc/(self|thread-self|${pids})(/|$)" <<<"$proc_paths" || true)
[[ -z $hidden ]] || fail "paths under /proc that the unit hides: $(paste -sd' ' <<<"$hidden")"

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "package checks passed"
