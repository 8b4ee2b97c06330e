#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing the collector need.
# Safe to run again: apt skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git lld
  clang-format clang-tidy-19
  clang-19 libclang-rt-19-dev
  libboost1.74-dev
  libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libyaml-cpp-dev libfmt-dev libabsl-dev nlohmann-json3-dev libsimdjson-dev
  libre2-dev libzstd-dev libsnappy-dev libxxhash-dev libcurl4-openssl-dev zlib1g-dev libssl-dev
  libisal-dev libpsl-dev libnghttp2-dev unicode-data
  libmsgpack-cxx-dev
  libc-ares-dev libexpat1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-requests python3-yaml python3-prometheus-client python3-zstandard python3-grpcio
  python3-thrift python3-pytest-xdist
  prometheus prometheus-node-exporter
  python3-kubernetes
  collectd-core graphite-carbon
  dnsmasq
  libzookeeper-mt-dev zookeeper python3-kazoo
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# kubectl is the real client of the fake Kubernetes API server; Debian's comes with kubernetes-client, unless a
# kubectl of another source is already installed (the two ship the same file).
if ! command -v kubectl >/dev/null; then missing+=(kubernetes-client); fi

# The end-to-end tests drive real client libraries from the npm registry (tests/e2e/node).
if ! command -v npm >/dev/null; then missing+=(nodejs npm); fi

# The client libraries, as the lock file pins them; again only when the lock changed since the last install.
install_node_peers() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/node"
  if [ -f "$dir/node_modules/.package-lock.json" ] && [ ! "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    return 0
  fi
  echo "install-deps: installing the npm peers of the end-to-end tests"
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
}

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  install_node_peers
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The test peers (Prometheus, node exporter, collectd, carbon) are packaged as services: keep apt from starting them.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod +x "$policy"
  made_policy=1
fi
cleanup() { if [ "$made_policy" = 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi; }
trap cleanup EXIT
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_node_peers
