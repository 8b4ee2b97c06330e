#!/usr/bin/env bash
# Refuses an #include "x/..." of a project library x that the including target does not link, directly or through
# the DEPS of the libraries it links. The graph comes from the quorv_subsystem(<name> DEPS ... TEST_DEPS ...) calls
# in src/*/CMakeLists.txt, nothing is listed here:
#   - library code of src/<x>/ may include x and what x's DEPS reach, and no test support (a testing/ directory);
#   - tests and test support of x may include that too, x's own test support, and what each TEST_DEPS entry links
#     (y_testing: y, y's deps, y's test support and y's TEST_DEPS in turn);
#   - files directly in src/ and benchmarks may include what their targets link (target_link_libraries in
#     src/CMakeLists.txt and bench/CMakeLists.txt), benchmarks also the header-only test support of those.
# The protobuf headers generated from proto/ belong to the library whose CMakeLists compiles them.
#
# Usage: scripts/check-layering.sh [root]   (root: the source tree, by default this repository)
# Exits non-zero on any finding, on a DEPS cycle or on a DEPS entry that names no target; ends with one summary line.
set -uo pipefail
root=${1:-"$(dirname "$0")/.."}
exec /usr/bin/python3 - "$root" <<'EOF'
import os
import re
import sys

root = os.path.abspath(sys.argv[1])
src = os.path.join(root, "src")
findings = []


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def strip_comments(text):
    return re.sub(r"#[^\n]*", "", text)


# Subsystems by their directory below src/: name, DEPS, TEST_DEPS.
subsystems = {}  # dir -> name
deps = {}  # name -> [names]
test_deps = {}
proto_owner = None
for d in sorted(os.listdir(src)):
    cm = os.path.join(src, d, "CMakeLists.txt")
    if not os.path.isfile(cm):
        continue
    text = strip_comments(read(cm))
    calls = re.findall(r"quorv_subsystem\s*\(([^)]*)\)", text)
    if not calls:
        continue
    if len(calls) > 1:
        findings.append(f"src/{d}/CMakeLists.txt: more than one quorv_subsystem call")
    words = calls[0].split()
    name, lists, key = words[0], {"DEPS": [], "TEST_DEPS": []}, None
    for w in words[1:]:
        if w in lists:
            key = w
        elif key is None:
            findings.append(f"src/{d}/CMakeLists.txt: unexpected argument {w} to quorv_subsystem")
        else:
            lists[key].append(w)
    subsystems[d] = name
    deps[name] = lists["DEPS"]
    test_deps[name] = lists["TEST_DEPS"]
    if "${PROJECT_SOURCE_DIR}/proto" in text:
        proto_owner = name

names = set(subsystems.values())
# Targets that come from elsewhere (the dependency bundle, GoogleTest) may appear in DEPS; project-looking names
# that are no target are typos that CMake would take for a system library.
external = {"quorv_deps"}
for n in sorted(names):
    for t in deps[n]:
        if t not in names and t not in external and "::" not in t:
            findings.append(f"{n}: DEPS names {t}, which is no subsystem")
    for t in test_deps[n]:
        base = t[: -len("_testing")] if t.endswith("_testing") else t
        if base not in names:
            findings.append(f"{n}: TEST_DEPS names {t}, which is no subsystem or test support of one")

# Library closure, with cycle detection.
closure_cache = {}


def closure(n, stack=()):
    if n in closure_cache:
        return closure_cache[n]
    if n in stack:
        findings.append("DEPS cycle: " + " -> ".join(stack[stack.index(n):] + (n,)))
        return set()
    out = {(n, "lib")}
    for t in deps.get(n, []):
        if t in names:
            out |= closure(t, stack + (n,))
    closure_cache[n] = out
    return out


testing_cache = {}


def testing_closure(n, stack=()):
    """What <n>_testing links: n's closure, its own test support and its TEST_DEPS."""
    if n in testing_cache:
        return testing_cache[n]
    if n in stack:
        findings.append("TEST_DEPS cycle: " + " -> ".join(stack[stack.index(n):] + (n,)) + " (as _testing)")
        return set()
    out = closure(n) | {(n, "testing")}
    for t in test_deps.get(n, []):
        if t.endswith("_testing") and t[: -len("_testing")] in names:
            out |= testing_closure(t[: -len("_testing")], stack + (n,))
        elif t in names:
            out |= closure(t)
    testing_cache[n] = out
    return out


def linked_by(cmake_file):
    """The project libraries that any target_link_libraries call of the file names."""
    if not os.path.isfile(cmake_file):
        return set()
    out = set()
    for args in re.findall(r"target_link_libraries\s*\(([^)]*)\)", strip_comments(read(cmake_file))):
        for w in args.split()[1:]:
            if w in names:
                out |= closure(w)
    return out


proto_dirs = set()
if os.path.isdir(os.path.join(root, "proto")):
    proto_dirs = {p for p in os.listdir(os.path.join(root, "proto")) if os.path.isdir(os.path.join(root, "proto", p))}


def owner(include):
    """(library, "lib" or "testing") that a quoted include belongs to, or None for anything else."""
    parts = include.split("/")
    if len(parts) < 2:
        return None
    if parts[0] in subsystems:
        return (subsystems[parts[0]], "testing" if "testing" in parts[1:-1] else "lib")
    if parts[0] in proto_dirs and proto_owner:
        return (proto_owner, "lib")
    return None


include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def check(path, target, allowed, test_support_ok=None):
    rel = os.path.relpath(path, root)
    for lineno, line in enumerate(read(path).splitlines(), 1):
        m = include_re.match(line)
        if not m:
            continue
        o = owner(m.group(1))
        if o is None or o in allowed:
            continue
        if o[1] == "testing" and test_support_ok is not None and (o[0], "lib") in test_support_ok:
            continue
        what = f"the test support of {o[0]}" if o[1] == "testing" else o[0]
        findings.append(f'{rel}:{lineno}: #include "{m.group(1)}" of {what}, which {target} does not link')


def sources(top):
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for f in sorted(filenames):
            if f.endswith((".h", ".cc")):
                yield os.path.join(dirpath, f)


checked = 0
for d, n in sorted(subsystems.items()):
    for path in sources(os.path.join(src, d)):
        rel = os.path.relpath(path, os.path.join(src, d)).split(os.sep)
        if "testing" in rel[:-1]:
            check(path, f"{n}_testing", testing_closure(n))
        elif rel[-1].endswith("_test.cc"):
            check(path, f"{n}_test", testing_closure(n))
        else:
            check(path, n, closure(n))
        checked += 1

top_level = linked_by(os.path.join(src, "CMakeLists.txt"))
for f in sorted(os.listdir(src)):
    path = os.path.join(src, f)
    if os.path.isfile(path) and f.endswith((".h", ".cc")):
        check(path, "the executable", top_level)
        checked += 1

bench = os.path.join(root, "bench")
if os.path.isdir(bench):
    bench_libs = linked_by(os.path.join(bench, "CMakeLists.txt"))
    for path in sources(bench):
        check(path, "a benchmark", bench_libs, test_support_ok=bench_libs)
        checked += 1

for f in findings:
    print(f)
if findings:
    print(f"LAYERING: FAILED ({len(findings)} findings in {checked} files)")
    sys.exit(1)
print(f"LAYERING: ok ({checked} files, {len(names)} libraries)")
EOF
