#!/usr/bin/env bash
# Checks the formatting of every tracked source file under src/ and bench/ (clang-format) and runs the repository's
# .clang-tidy checks over every .cc under src/, in parallel, against the release build's compile commands.
# Exits non-zero on any finding and ends with one summary line.
#
# Environment: LINT_JOBS (default: the number of processors), CLANG_FORMAT (default clang-format-14),
# CLANG_TIDY (default clang-tidy-19; clang-tidy 14 cannot read this C++23 code).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=${LINT_JOBS:-$(nproc)}
clang_format=${CLANG_FORMAT:-clang-format-14}
clang_tidy=${CLANG_TIDY:-clang-tidy-19}
build_dir=build/release
start=$(date +%s)

for tool in "$clang_format" "$clang_tidy"; do
  if ! command -v "$tool" >/dev/null; then
    echo "LINT: FAILED ($tool is not installed; scripts/install-deps.sh installs it)"
    exit 1
  fi
done

# The compile commands, and the generated protobuf headers they reach, come from the release build.
cmake --preset release >/dev/null && cmake --build --preset release -j "$jobs" >/dev/null ||
  { echo "LINT: FAILED (release build)"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Formatting: one warning per misformatted place.
git ls-files -z -- 'src/*.h' 'src/*.cc' 'bench/*.h' 'bench/*.cc' |
  xargs -0 -r -n 50 -P "$jobs" "$clang_format" --dry-run -Werror >"$tmp/format.out" 2>&1
format_findings=$(grep -c ': error: ' "$tmp/format.out")
if [ "$format_findings" -gt 0 ]; then
  grep ': error: ' "$tmp/format.out" | sort -u
fi

# clang-tidy: one process per file; generated code lives under build/ and is not listed by git.
# Boost 1.74 does not detect clang's coroutine support on its own. Compiler warnings are the build's to fail (CI builds
# with -Werror); here they would only repeat as findings.
git ls-files -z -- 'src/*.cc' |
  xargs -0 -r -n 1 -P "$jobs" "$clang_tidy" -p "$build_dir" --quiet \
    --extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT=1 --extra-arg=-DBOOST_ASIO_HAS_STD_COROUTINE=1 --extra-arg=-Wno-error \
    >"$tmp/tidy.out" 2>"$tmp/tidy.err"
tidy_status=$?
# A finding in a header shows once per file that includes it: count each place once.
grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$tmp/tidy.out" | sort -u >"$tmp/tidy.findings"
tidy_findings=$(wc -l <"$tmp/tidy.findings")
if [ "$tidy_findings" -gt 0 ]; then
  cat "$tmp/tidy.findings"
fi
# clang-tidy fails without a finding of ours when it cannot read a file: show why.
if [ "$tidy_status" -ne 0 ] && [ "$tidy_findings" -eq 0 ]; then
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$tmp/tidy.err" | head -50
fi

elapsed=$(($(date +%s) - start))
if [ "$format_findings" -eq 0 ] && [ "$tidy_findings" -eq 0 ] && [ "$tidy_status" -eq 0 ]; then
  echo "LINT: PASSED (clang-format and clang-tidy clean, ${elapsed}s)"
  exit 0
fi
echo "LINT: FAILED ($format_findings formatting, $tidy_findings clang-tidy findings, ${elapsed}s)"
exit 1
