#!/usr/bin/env bash
# Builds the decoder and lane finder fuzzers (clang, libFuzzer, ASan, UBSan) into build/fuzz and runs each one
# for its share of a time budget, starting from the seeds in fuzz/corpus/<target>/.
#
#   fuzz/run.sh [seconds]     total budget, 60 by default
#
# Exits non-zero when a fuzzer finds a crash, a leak, undefined behaviour or a hang; the input
# is kept as build/fuzz/artifacts/<target>-crash-... New inputs found on the way go to
# build/fuzz/work/<target>/ and are reused by the next run; the committed seeds are only read.
# Installs clang-14 and its libFuzzer runtime with apt-get when they are missing.
set -euo pipefail

budget=${1:-60}
if ! [[ "$budget" =~ ^[0-9]+$ ]] || (( budget < 1 )); then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/fuzz"
targets=(volume_info file_chunks scanner_status status_update latest_full_run stat_response lanes)

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

if ! installed clang-14 || ! installed libclang-rt-14-dev; then
  sudo=()
  if (( EUID != 0 )); then sudo=(sudo); fi
  echo "installing clang-14 and libclang-rt-14-dev" >&2
  if ! "${sudo[@]}" apt-get install -y clang-14 libclang-rt-14-dev >&2; then
    "${sudo[@]}" apt-get update >&2
    "${sudo[@]}" apt-get install -y clang-14 libclang-rt-14-dev >&2
  fi
fi

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$root/fuzz" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
if ! cmake --build "$build" -j 2 >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  exit 1
fi

per_target=$(( budget / ${#targets[@]} ))
(( per_target >= 1 )) || per_target=1

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  work="$build/work/$target"
  mkdir -p "$work"
  echo "== ${target}_fuzzer for ${per_target}s" >&2
  if ! "$build/${target}_fuzzer" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 \
      -max_len=16384 -dict="$root/fuzz/json.dict" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$work" "$root/fuzz/corpus/$target" \
      2> "$build/$target.log"; then
    failed+=("$target")
    tail -n 40 "$build/$target.log" >&2
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/$target.log" >&2 || true
  fi
done

if (( ${#failed[@]} > 0 )); then
  echo "fuzzers that failed: ${failed[*]} (logs in $build)" >&2
  exit 1
fi
echo "all ${#targets[@]} fuzzers ran ${per_target}s each without a finding" >&2
