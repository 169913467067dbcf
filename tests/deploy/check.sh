#!/usr/bin/env bash
# The files operators import: the Prometheus rules load in promtool, the Grafana dashboard is
# valid JSON, and every aggregator_ metric either one names is one the service exports.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rules=$root/deploy/prometheus-rules.yml
dashboard=$root/deploy/grafana-dashboard.json

promtool check rules "$rules"
python3 -m json.tool "$dashboard" >/dev/null

# The names the service registers, from its source.
exported=$(grep -o '"aggregator_[a-z_]*"' "$root/src/metrics/metrics.cc" | tr -d '"' | sort -u)
missing=0
for name in $(grep -oh 'aggregator_[a-z_]*' "$rules" "$dashboard" | sort -u); do
  base=${name%_bucket}
  if ! grep -qx "$base" <<<"$exported"; then
    echo "unknown metric in the deploy files: $name" >&2
    missing=1
  fi
done
((missing == 0))
echo "deploy files: rules and dashboard check out"
