#!/usr/bin/env bash
# Refreshes cmake/startup-order.txt: the functions of the collector that run while it starts on the example
# configuration and then scrapes and delivers for a while, in the order callgrind lists them. Needs valgrind,
# prometheus and prometheus-node-exporter; the peers listen on loopback ports of their own.
#   cmake/startup-order.sh [build/release/quorvcollector] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(readlink -f "${1:-build/release/quorvcollector}")
secs=${2:-45}
work=$(mktemp -d)
export NODE_EXPORTER_ADDRESS=127.0.0.1:29100 REMOTE_WRITE_URL=http://127.0.0.1:29090/api/v1/write
sed -e 's/127\.0\.0\.1:7711/127.0.0.1:27711/g' examples/collector.yaml >"$work/collector.yaml"
printf 'global: {}\n' >"$work/prometheus.yml"
prometheus-node-exporter --web.listen-address="$NODE_EXPORTER_ADDRESS" >"$work/node-exporter.log" 2>&1 &
exporter=$!
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address=127.0.0.1:29090 --web.enable-remote-write-receiver >"$work/prometheus.log" 2>&1 &
receiver=$!
trap 'kill "$exporter" "$receiver" 2>/dev/null; wait; rm -rf "$work"' EXIT
sleep 2
valgrind --tool=callgrind --demangle=no --dump-instr=no --callgrind-out-file="$work/callgrind.out" \
  "$bin" -f "$work/collector.yaml" >"$work/collector.log" 2>&1 &
collector=$!
sleep "$secs"
kill -INT "$collector"
wait "$collector" || true

python3 - "$work/callgrind.out" "$bin" cmake/startup-order.txt <<'PY'
import re, sys
out, binary, dest = sys.argv[1:]
names, objects, current, order, seen = {}, {}, None, [], set()
for line in open(out):
    line = line.rstrip("\n")
    m = re.match(r"^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$", line)
    if not m:
        continue
    kind, key, name = m.groups()
    table = objects if kind.endswith("ob") else names
    if name:
        table[key] = name
    if kind == "ob":
        current = objects[key]
    elif kind == "fn" and current == binary:
        symbol = names[key].split("'")[0]
        if not symbol.startswith("0x") and symbol not in seen:
            seen.add(symbol)
            order.append(symbol)
with open(dest, "w") as f:
    f.write("# Functions of quorvcollector that run at start and at rest, first in its text (cmake/Linker.cmake).\n")
    f.write("# Made by cmake/startup-order.sh; refresh it when start-up changes much.\n")
    f.write("\n".join(order) + "\n")
print(f"{dest}: {len(order)} functions")
PY
