#!/usr/bin/env bash
# Builds the Debian package of the service: the release build of the aggregator, then CPack.
# The .deb and the .ddeb of its debug symbols (aggregator-dbgsym) are written to build/release
# and their paths printed, the .deb last.
#
# Environment: AGG_BUILD_DIR sets the build directory (default build/release).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${AGG_BUILD_DIR:-build/release}

scripts/install-deps.sh
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" aggregator
# CPack packs what the install rules name; only the aggregator target has to be built.
(cd "$build" && cpack -G DEB)
ls -1t "$build"/aggregator-dbgsym_*.ddeb | head -1
ls -1t "$build"/aggregator_*.deb | head -1
