#!/usr/bin/env bash
# Builds the collector and runs it on the example configuration in the foreground (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
echo "quorvcollector: serving on http://127.0.0.1:7711 (try /health, /ready, /metrics); Ctrl+C stops it"
exec build/release/quorvcollector -f examples/collector.yaml
