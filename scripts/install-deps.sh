#!/usr/bin/env bash
# Installs the Debian packages needed to build and test the aggregator. Idempotent: packages
# already present are not touched, and the package lists are refreshed at most once.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make git curl openssl ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  librdkafka-dev rapidjson-dev libsimdjson-dev libcpp-httplib-dev
  libcurl4-openssl-dev libssl-dev
  # sd_notify: start, stop and watchdog notifications under systemd.
  libsystemd-dev
  libgoogle-perftools-dev google-perftools
  prometheus-cpp-dev prometheus
  clang-format
  # The thread-safety analysis build (scripts/test.sh): Debian bookworm's clang.
  clang-14
  # The Debian package: CPack needs dpkg-shlibdeps (dpkg-dev) and file; its check lintian and
  # systemd-analyze (systemd).
  dpkg-dev file lintian systemd
  # The check runs the packaged binary under strace to compare its system calls with the
  # unit's filter.
  strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
