#!/usr/bin/env bash
# Installs what the local stack needs, and nothing twice:
#   - Debian packages (ZooKeeper, nginx, a Java 17 JDK, Maven, openssl, curl). `apt-get update`
#     runs only when a package is missing, and then once.
#   - The Kafka jars and those of the chosen search store, resolved by Maven into its own cache
#     (~/.m2) and copied into STACK_LIB_DIR (default: the default run directory's
#     <repo>/.run/stack/lib, shared by every run directory). A pom whose jars were already copied
#     is skipped; a warm Maven cache is used offline first, so a warm machine downloads nothing.
#   - The search store's small launcher class and the Kafka set-up class, compiled with javac
#     when their source changed, into the run directory's own lib.
#
# Environment: AGG_RUN_DIR (default <repo>/.run), STACK_LIB_DIR (see above), STACK_JAVA_HOME (default: Debian's Java 17),
# STACK_SEARCH: the search store, es6 (Elasticsearch 6.8, the default), es7 (Elasticsearch 7.10)
# or os2 (OpenSearch 2.19).
# Called by `stack/stack up`; safe to run by hand.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
run_dir=${AGG_RUN_DIR:-$repo/.run}/stack
lib_dir=$run_dir/lib
jar_dir=${STACK_LIB_DIR:-$repo/.run/stack/lib}

log() { printf 'stack-install: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
java_home=${STACK_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$arch}

# --- Debian packages --------------------------------------------------------------------------
apt_packages=(zookeeper nginx openjdk-17-jdk-headless maven openssl curl ca-certificates)

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

missing=()
for pkg in "${apt_packages[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done

if ((${#missing[@]})); then
  log "installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  if ((EUID != 0)); then
    command -v sudo >/dev/null || die "not root and no sudo: install ${missing[*]} by hand"
    sudo_cmd=(sudo)
  fi
  # The nginx package would start the system-wide nginx on port 80 where services may start;
  # the stack runs its own private nginx. A policy-rc.d that refuses starts stops that.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    made_policy=1
  fi
  status=0
  {
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  } >&2 || status=$?
  if ((made_policy)); then
    "${sudo_cmd[@]}" rm -f "$policy"
  fi
  ((status == 0)) || die "apt-get failed (status $status)"
fi

[[ -x $java_home/bin/java && -x $java_home/bin/javac ]] ||
  die "no Java 17 JDK at $java_home (set STACK_JAVA_HOME)"
export JAVA_HOME=$java_home
export PATH=$java_home/bin:$PATH

# --- Maven jars -------------------------------------------------------------------------------
# copy_jars NAME: resolves stack/maven/NAME/pom.xml and copies its runtime jars to lib/NAME.
copy_jars() {
  local name=$1 pom=$here/maven/$1/pom.xml
  local dest=$jar_dir/$name stamp
  stamp=$(sha256sum "$pom" | cut -d' ' -f1)
  if [[ -f $dest/.stamp && "$(cat "$dest/.stamp")" == "$stamp" ]]; then
    return 0
  fi
  local tmp=$jar_dir/.$name.tmp
  rm -rf "$tmp"
  mkdir -p "$tmp"
  local mvn_args=(-B -q -f "$pom" dependency:copy-dependencies
    -DoutputDirectory="$tmp" -DincludeScope=runtime)
  if ! mvn -o "${mvn_args[@]}" >/dev/null 2>&1; then
    log "resolving $name jars through Maven (first run on this machine)"
    mvn "${mvn_args[@]}" >&2 || die "Maven could not resolve $pom"
  fi
  # Maven may leave an empty target/ next to the pom; it belongs to nobody.
  rm -rf "$here/maven/$name/target"
  echo "$stamp" >"$tmp/.stamp"
  rm -rf "$dest"
  mv "$tmp" "$dest"
  log "copied $(find "$dest" -name '*.jar' | wc -l) $name jars to $dest"
}

# The search store: its pom (stack/maven/<jars>) and its launcher. Elasticsearch 7.10 comes with
# a newer release of the same cluster runner as 6.8; OpenSearch has a launcher that builds the
# node from the server and module jars.
search=${STACK_SEARCH:-es6}
case $search in
es6) search_jars=es launcher_src=$here/es/StackEsNode.java ;;
es7) search_jars=es7 launcher_src=$here/es/StackEs7Node.java ;;
os2) search_jars=os2 launcher_src=$here/os/StackOsNode.java ;;
*) die "STACK_SEARCH must be es6, es7 or os2, not '$search'" ;;
esac

mkdir -p "$lib_dir" "$jar_dir"
copy_jars kafka
copy_jars "$search_jars"

# --- Small Java classes: the search store's launcher, the Kafka set-up --------------------------
# compile_class DEST SOURCE JARS: compiles SOURCE against lib/JARS into lib/DEST when the source
# or the jars changed.
compile_class() {
  local dest=$lib_dir/$1 src=$2 jars=$3 stamp
  stamp=$( (sha256sum "$src"; cat "$jar_dir/$jars/.stamp") | sha256sum | cut -d' ' -f1)
  if [[ ! -f $dest/.stamp || "$(cat "$dest/.stamp")" != "$stamp" ]]; then
    rm -rf "$dest"
    mkdir -p "$dest"
    javac -nowarn -d "$dest" -cp "$jar_dir/$jars/*" "$src" >&2 || die "javac failed on $src"
    echo "$stamp" >"$dest/.stamp"
  fi
}
compile_class "launcher-$search" "$launcher_src" "$search_jars"
compile_class kafka-setup "$here/kafka/StackKafkaSetup.java" kafka
