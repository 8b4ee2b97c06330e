#!/usr/bin/env bash
# Builds the collector and runs it on the example configuration in the foreground (Ctrl+C stops it): it scrapes a
# node exporter and itself, and delivers the series to a Prometheus remote-write receiver. Both peers come from
# Debian's packages and are started here on loopback ports, with a throw-away data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

prometheus-node-exporter --web.listen-address=127.0.0.1:19100 >"$work/node-exporter.log" 2>&1 &
pids+=($!)
printf 'global: {}\n' >"$work/prometheus.yml"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address=127.0.0.1:19090 --web.enable-remote-write-receiver >"$work/prometheus.log" 2>&1 &
pids+=($!)

echo "quorvcollector: own endpoints on http://127.0.0.1:7711 (/health, /ready, /metrics)"
echo "series arrive in Prometheus: http://127.0.0.1:19090/graph?g0.expr=up  (Ctrl+C stops everything)"
build/release/quorvcollector -f examples/collector.yaml &
pids+=($!)
wait "${pids[-1]}"
