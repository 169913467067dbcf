#!/usr/bin/env bash
# Runs the aggregator against a local stack: builds the service and the scanner simulator,
# brings up ZooKeeper, Kafka and Elasticsearch (all over TLS with client certificates), starts
# the service with TLS everywhere, and replays a sample scan into Kafka so that the three indices
# fill up. Ctrl-C stops the service in order; the stack keeps running (stack/stack down stops it).
#
# Environment: AGG_SAMPLE_VOLUMES (default 3) and AGG_SAMPLE_FILES (per volume, default 2000)
# size the sample scan; AGG_SAMPLE_SCAN=0 skips it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

scripts/install-deps.sh
cmake -S "$root" -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGG_BENCH=OFF >/dev/null
ninja -C build/release aggregator scan-sim

stack/stack up
set -a
# shellcheck disable=SC1091
source .run/stack/stack.env
set +a

# The store's digest credentials are settings of the service; the password is made once per
# run directory and handed over in a file readable only by its owner.
secrets=.run/secrets
mkdir -p "$secrets" && chmod 700 "$secrets"
if [[ ! -s $secrets/zk-digest-password ]]; then
  (umask 077 && openssl rand -hex 24 >"$secrets/zk-digest-password")
fi

export ZK_URI=$STACK_ZK_TLS
export ZK_DIGEST_USER=aggregator
export ZK_DIGEST_PASSWORD_FILE=$root/$secrets/zk-digest-password
# The client takes host:port entries; the secure mode picks https.
export ES_URI=${STACK_ES_HTTPS#https://} ES_SECURE_MODE=yes
export KAFKA_URI=$STACK_KAFKA_SSL KAFKA_SECURE_MODE=yes
# Heap profiles need tcmalloc's sampling switched on at start-up.
export TCMALLOC_SAMPLE_PARAMETER=${TCMALLOC_SAMPLE_PARAMETER:-524288}

if [[ "${AGG_SAMPLE_SCAN:-1}" != 0 ]]; then
  (
    # Give the watchdog its first tick (30 s) before the scan arrives; events wait in Kafka
    # anyway, so this only keeps the two outputs apart.
    sleep 5
    build/release/tools/scan_sim/scan-sim --brokers "$STACK_KAFKA_SSL" \
      --ca "$STACK_CERTS_WORKDIR/certs/rootCAs/SSCert.pem" \
      --cert "$STACK_CERTS_WORKDIR/certs/servercert.pem" \
      --key "$STACK_CERTS_WORKDIR/certs/serverkey.pem" \
      --volumes "${AGG_SAMPLE_VOLUMES:-3}" --files-per-volume "${AGG_SAMPLE_FILES:-2000}" --quiet ||
      echo "run.sh: the sample scan could not be sent" >&2
  ) &
fi

cat >&2 <<MSG
run.sh: starting the aggregator (health: curl -X POST http://127.0.0.1:8087/api/v1/aggregator/isalive)
run.sh: look at the indices with:
  curl -s '$STACK_ES_HTTP/_cat/indices/insights_*?v'
  curl -s '$STACK_ES_HTTP/insights_volume_summary/_search?pretty'
MSG
cd "$STACK_CERTS_WORKDIR"
exec "$root/build/release/aggregator"
