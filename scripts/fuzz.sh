#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan, UBSan) and runs each for a bounded time, starting from
# the seeds under fuzz/corpus/<target>/ and the test data of the code it decodes. Fails when a target crashes,
# leaks, hangs or trips a sanitizer; the input that did it is kept under build/fuzz/artifacts/<target>/, and
# `build/fuzz/fuzz/fuzz_<target> <input>` replays it. Ends with one summary line.
#
# Usage: scripts/fuzz.sh [target...]   (default: every target)
# Environment: FUZZ_SECONDS per target (default 30), FUZZ_PARALLEL targets at once (default half the processors),
# FUZZ_BUILD_JOBS (default the number of processors), FUZZ_KEEP_CORPUS=1 keeps the grown corpora under
# build/fuzz/corpus/<target>/ for the next run.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
procs=$(nproc)
parallel=${FUZZ_PARALLEL:-$(((procs + 1) / 2))}
build_jobs=${FUZZ_BUILD_JOBS:-$procs}
all_targets=(prometheus_text openmetrics_text delimited_protobuf metric_family proto_buffer write_request
             configuration gzip_body snappy_recompressor line_protocols line_processor commitlog_file dfa_regexp
             signalfx_datapoints push_request watch_events kube_objects sd_peer_answers cloud_discovery_answers
             slim_spans otlp_protobuf otlp_json jaeger_thrift zipkin_json zipkin_protobuf)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi

out=build/fuzz
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$build_jobs" --target fuzz_targets >/dev/null ||
  { echo "FUZZ: FAILED (build of the fuzz preset)"; exit 1; }

# Reports name functions and lines; a leak fails the run like a crash.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Copies of test data, with the option bytes that the target reads first put in front.
prefixed() {  # <dir> <prefix as printf escapes> <files...>
  local dir=$1 prefix=$2; shift 2
  for f in "$@"; do { printf "$prefix"; cat "$f"; } >"$dir/$(basename "$f")"; done
}

seed() {  # <target> <dir>: the starting corpus of target, in dir
  local t=$1 dir=$2 td=src/scrape/textparse/testdata
  cp fuzz/corpus/"$t"/* "$dir"/ 2>/dev/null
  if [ "${FUZZ_KEEP_CORPUS:-0}" = 1 ] && [ -d "$out/corpus/$t" ]; then cp "$out/corpus/$t"/* "$dir"/ 2>/dev/null; fi
  case $t in
    prometheus_text) prefixed "$dir" '\000\100' "$td"/*.prom ;;
    openmetrics_text) prefixed "$dir" '\000\100' "$td"/*.om ;;
    delimited_protobuf) prefixed "$dir" '\000\100' "$td"/*.pb ;;
    configuration) cp examples/*.yaml src/core/config/testdata/*.yaml "$dir"/ ;;
  esac
}

run() {  # <target>: one bounded run; its log goes to $tmp/<target>.log
  local t=$1 corpus=$tmp/corpus/$t artifacts=$out/artifacts/$t
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  seed "$t" "$corpus"
  # A leak is reported at exit; an input that takes 10 s or 2 GiB is a hang or a blow-up, not a slow machine.
  "$out/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" >"$tmp/$t.log" 2>&1
  local rc=$?
  if [ "${FUZZ_KEEP_CORPUS:-0}" = 1 ]; then mkdir -p "$out/corpus/$t" && cp "$corpus"/* "$out/corpus/$t"/; fi
  return $rc
}

start=$(date +%s)
failed=()
passed=()
running=0
for t in "${targets[@]}"; do
  if [ ! -x "$out/fuzz/fuzz_$t" ]; then echo "FUZZ: FAILED (no target $t)"; exit 1; fi
  # Each run leaves its exit status in a file: the order in which runs end is not known.
  (run "$t"; echo $? >"$tmp/$t.rc") &
  running=$((running + 1))
  # Start the next target once fewer than FUZZ_PARALLEL are running.
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
for t in "${targets[@]}"; do
  if [ "$(cat "$tmp/$t.rc" 2>/dev/null)" = 0 ]; then
    passed+=("$t $(grep -o 'stat::number_of_executed_units: [0-9]*' "$tmp/$t.log" | awk '{print $2}') runs")
  else
    failed+=("$t")
    echo "=== fuzz_$t failed:"
    grep -E -A40 '^==[0-9]+==ERROR|runtime error|^==[0-9]+== ERROR|deadly signal|Test unit written' "$tmp/$t.log" | head -80
  fi
done

elapsed=$(($(date +%s) - start))
if [ ${#failed[@]} -eq 0 ]; then
  echo "FUZZ: PASSED ($(IFS=,; echo "${passed[*]}"); ${seconds}s each, ${elapsed}s)"
  exit 0
fi
echo "FUZZ: FAILED (${failed[*]}; inputs under $out/artifacts/; ${elapsed}s)"
exit 1
