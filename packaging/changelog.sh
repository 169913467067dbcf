#!/usr/bin/env bash
# Writes the package's Debian changelog, gzipped as Debian policy wants it: one entry, for the
# version being built, whose items are the subjects of the commits since the previous release
# tag (or the last 20 commits), dated with the commit's date so that the same commit gives the
# same file.
#
# Usage: changelog.sh SOURCE_DIR VERSION MAINTAINER OUTPUT
set -euo pipefail

if (($# != 4)); then
  echo "usage: $0 SOURCE_DIR VERSION MAINTAINER OUTPUT" >&2
  exit 2
fi
source_dir=$1
version=$2
maintainer=$3
output=$4

# One item per line of input, wrapped to Debian's 80 columns.
items() {
  local line
  while IFS= read -r line; do
    fold -s -w 74 <<<"$line" | sed -e 's/[[:space:]]*$//' -e '1s/^/  * /' -e '2,$s/^/    /'
  done
}

if head=$(git -C "$source_dir" rev-parse --short=12 HEAD 2>/dev/null); then
  date=$(git -C "$source_dir" log -1 --format=%cD HEAD)
  range=HEAD
  if tag=$(git -C "$source_dir" describe --tags --abbrev=0 HEAD 2>/dev/null); then
    range=$tag..HEAD
  fi
  body=$({
    echo "Built from commit $head. Changes:"
    git -C "$source_dir" log --no-merges -n 20 --format=%s "$range"
  } | items)
else
  date=$(LC_ALL=C date -R -u -d "@${SOURCE_DATE_EPOCH:-0}")
  body=$(echo "Built from a source tree without git history." | items)
fi

tmp=$(mktemp "$output.XXXXXX")
trap 'rm -f "$tmp"' EXIT
{
  echo "aggregator ($version) unstable; urgency=medium"
  echo
  echo "$body"
  echo
  echo " -- $maintainer  $date"
} | gzip -9n >"$tmp"
mv "$tmp" "$output"
chmod 0644 "$output"
trap - EXIT
