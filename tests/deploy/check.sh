#!/usr/bin/env bash
# The files operators import: the Prometheus rules load in promtool and pass their unit tests,
# every alert names a runbook section that exists, the Grafana dashboard is valid JSON, and
# every aggregator_ metric either one names is one the service exports.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rules=$root/deploy/prometheus-rules.yml
dashboard=$root/deploy/grafana-dashboard.json

promtool check rules "$rules"
promtool test rules "$root/deploy/tests/prometheus-rules-test.yml"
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

# Every alert has a runbook_url, and its anchor is a heading of docs/runbook.md (GitHub's
# anchors: the heading in lower case).
runbook=$root/docs/runbook.md
alerts=$(grep -c '^ *- alert:' "$rules")
urls=$(grep -c '^ *runbook_url:' "$rules")
if ((alerts != urls)); then
  echo "$alerts alerts but $urls runbook_url annotations in $rules" >&2
  missing=1
fi
for anchor in $(grep -o 'runbook\.md#[a-z0-9-]*' "$rules" | cut -d'#' -f2 | sort -u); do
  if ! grep -qix "## $anchor" <(sed 's/`//g' "$runbook"); then
    echo "runbook_url names #$anchor, which is no section of docs/runbook.md" >&2
    missing=1
  fi
done
((missing == 0))
echo "deploy files: rules and dashboard check out"
