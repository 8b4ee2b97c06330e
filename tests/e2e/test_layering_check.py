"""scripts/check-layering.sh against small source trees whose graph and includes are known."""
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layering.sh"


def write(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def includes(*paths):
    return "".join(f'#include "{p}"\n' for p in paths)


def run(root):
    r = subprocess.run([str(SCRIPT), str(root)], capture_output=True, text=True, timeout=60)
    lines = r.stdout.splitlines()
    return r.returncode, lines[:-1], lines[-1] if lines else ""


# low <- mid <- top; low compiles the schemas under proto/; top's tests link low's test support; the executable
# links top and the benchmarks link mid.
GRAPH = {
    "src/CMakeLists.txt": "add_executable(app main.cc)\ntarget_link_libraries(app PRIVATE top)\n",
    "src/low/CMakeLists.txt": "quorv_subsystem(low)\nset(proto_root ${PROJECT_SOURCE_DIR}/proto)\n",
    "src/mid/CMakeLists.txt": "# mid builds on low\nquorv_subsystem(mid\n  DEPS low)\n",
    "src/top/CMakeLists.txt": "quorv_subsystem(top DEPS mid TEST_DEPS low_testing)\n",
    "bench/CMakeLists.txt": "target_link_libraries(${n} PRIVATE mid benchmark::benchmark)\n",
    "proto/pb/m.proto": "",
}


def test_sound_tree_passes(tmp_path):
    write(tmp_path, GRAPH)
    write(tmp_path, {
        "src/low/x.h": includes("low/y.h", "pb/m.pb.h", "gtest/gtest.h", "local.h"),
        "src/low/testing/f.h": includes("low/x.h"),
        "src/mid/a.cc": includes("low/x.h", "mid/a.h", "pb/m.pb.h"),
        "src/mid/a_test.cc": includes("mid/testing/g.h", "low/x.h"),
        "src/top/deep/t_test.cc": includes("low/testing/f.h", "top/testing/h.h", "mid/a.h"),
        "src/top/testing/h.cc": includes("low/testing/f.h"),
        "src/main.cc": includes("top/t.h", "low/x.h"),
        "bench/x_bench.cc": includes("mid/a.h", "low/testing/f.h", "alloc_counter.h"),
    })
    code, findings, summary = run(tmp_path)
    assert (code, findings) == (0, []), summary
    assert summary.startswith("LAYERING: ok (8 files, 3 libraries")


def test_includes_outside_the_linked_set_are_refused(tmp_path):
    write(tmp_path, GRAPH)
    write(tmp_path, {
        "src/low/b.cc": includes("low/x.h", "mid/a.h"),  # upwards
        "src/mid/c.cc": includes("top/t.h", "low/testing/f.h"),  # upwards; test support in library code
        "src/mid/c_test.cc": includes("low/testing/f.h", "mid/testing/g.h"),  # mid names no TEST_DEPS
        "src/main.cc": includes("top/t.h"),
        "bench/x_bench.cc": includes("top/t.h", "top/testing/h.h"),
    })
    code, findings, summary = run(tmp_path)
    assert code == 1
    assert findings == [
        'src/low/b.cc:2: #include "mid/a.h" of mid, which low does not link',
        'src/mid/c.cc:1: #include "top/t.h" of top, which mid does not link',
        'src/mid/c.cc:2: #include "low/testing/f.h" of the test support of low, which mid does not link',
        'src/mid/c_test.cc:1: #include "low/testing/f.h" of the test support of low, which mid_test does not link',
        'bench/x_bench.cc:1: #include "top/t.h" of top, which a benchmark does not link',
        'bench/x_bench.cc:2: #include "top/testing/h.h" of the test support of top, which a benchmark does not link',
    ]
    assert summary.startswith("LAYERING: FAILED (6 findings")


def test_broken_graphs_are_refused(tmp_path):
    write(tmp_path, GRAPH)
    write(tmp_path, {
        "src/low/CMakeLists.txt": "quorv_subsystem(low DEPS top)\n",
        "src/mid/CMakeLists.txt": "quorv_subsystem(mid DEPS low lwo TEST_DEPS nothing_testing)\n",
    })
    code, findings, _ = run(tmp_path)
    assert code == 1
    assert "mid: DEPS names lwo, which is no subsystem" in findings
    assert "mid: TEST_DEPS names nothing_testing, which is no subsystem or test support of one" in findings
    assert any(f.startswith("DEPS cycle: ") and "low" in f and "top" in f for f in findings), findings
