"""The command line: flags, exit codes and the messages printed before the logger exists."""
import subprocess

import pytest


def run(binary, *args, env=None, timeout=30):
    return subprocess.run([str(binary), *args], capture_output=True, text=True, timeout=timeout, env=env)


USAGE_FLAGS = [
    ("-f string", "configuration file"),
    ("-update-golden-files", "updates golden files containing expected outputs output of tests. "
                             "Defaults to true if environment variable UPDATE_GOLDEN_FILES=1"),
    ("-version", "prints the version and exists"),
    ("-winsvc", "true if running the collector as a Windows service"),
]


def assert_usage(text, binary):
    assert f"Usage of {binary}:" in text
    pos = 0
    for flag, help_text in USAGE_FLAGS:
        entry = f"  {flag}\n    \t{help_text}\n"
        found = text.find(entry, pos)
        assert found >= 0, f"missing or out of order: {entry!r} in\n{text}"
        pos = found


def assert_build_info(text):
    for label in ("Build Version:      v", "Build Revision:     ", "Build Branch:       ", "Build Date:         ",
                  "Build TimeUnix:     "):
        assert label in text, text


def test_version_prints_build_information_and_ignores_config(binary, tmp_path):
    for args in (["-version"], ["-version", "-f", str(tmp_path / "missing.yaml")]):
        r = run(binary, *args)
        assert r.returncode == 0, r
        assert_build_info(r.stderr)


@pytest.mark.parametrize("args", [[], ["-f", ""], ["-f="]])
def test_missing_config_flag_prints_usage(binary, args):
    r = run(binary, *args)
    assert r.returncode == 1
    assert_usage(r.stderr, binary)


def test_help_prints_usage_and_exits_zero(binary):
    for flag in ("-h", "-help", "--help"):
        r = run(binary, flag)
        assert r.returncode == 0, flag
        assert_usage(r.stderr, binary)


def test_unknown_flag_exits_two(binary):
    r = run(binary, "-bogus")
    assert r.returncode == 2
    assert r.stderr.startswith("flag provided but not defined: -bogus\n")
    assert_usage(r.stderr, binary)


def test_malformed_flag_value_exits_two(binary):
    r = run(binary, "-version=maybe")
    assert r.returncode == 2
    assert 'invalid boolean value "maybe" for -version' in r.stderr


def test_update_golden_files_flag_is_accepted(binary):
    r = run(binary, "-update-golden-files", "-version")
    assert r.returncode == 0


def config_error(binary, tmp_path, text, env=None):
    cfg = tmp_path / "c.yaml"
    cfg.write_text(text)
    r = run(binary, "-f", str(cfg), env=env)
    assert r.returncode == 1, r
    assert_build_info(r.stderr)
    marker = "config read error: "
    assert marker in r.stderr, r.stderr
    return r.stderr[r.stderr.index(marker) + len(marker):]


def test_unknown_key_fails_the_load(binary, tmp_path):
    msg = config_error(binary, tmp_path, "listenAddress: 127.0.0.1:0\nlisenAddress: x\n")
    assert "lisenAddress" in msg
    assert msg.endswith("\n")


def test_duplicate_key_fails_the_load(binary, tmp_path):
    msg = config_error(binary, tmp_path, "listenAddress: a\nlistenAddress: b\n")
    assert msg.startswith("couldn't decode source: ")


def test_unset_variable_fails_with_tip(binary, tmp_path):
    env = {"PATH": "/usr/bin:/bin"}
    msg = config_error(binary, tmp_path, "listenAddress: ${QUORV_E2E_UNSET}\n", env=env)
    assert msg.startswith("couldn't expand environment: ")
    assert 'default is empty for "QUORV_E2E_UNSET" (use "" for empty string)' in msg
    assert ("\n\tTip: If you are using regex capture group references in relabel rule config, escape them by "
            "adding an additional '$' to the expression.\n\tSee Quorvant documentation for more information.") in msg


def test_oversized_variable_fails(binary, tmp_path):
    env = {"PATH": "/usr/bin:/bin", "BIG": "x" * 4097}
    msg = config_error(binary, tmp_path, "listenAddress: ${BIG}\n", env=env)
    assert "transform: short destination buffer" in msg


def test_bad_enumeration_word_fails(binary, tmp_path):
    msg = config_error(binary, tmp_path, "backend:\n  compressionFormat: ZSTD\n")
    assert "invalid compression format: ZSTD, must be one of: [zstd snappy]" in msg


def test_bad_log_level_fails_without_line_ending(binary, tmp_path):
    cfg = tmp_path / "c.yaml"
    cfg.write_text("logging:\n  level: verbose\n")
    r = run(binary, "-f", str(cfg))
    assert r.returncode == 1
    assert_build_info(r.stderr)
    assert r.stderr.endswith('unable to create logger: unable to parse log level verbose: unrecognized level: "verbose"')


def test_winsvc_outside_service_manager_fails(binary, tmp_path):
    cfg = tmp_path / "c.yaml"
    cfg.write_text("listenAddress: 127.0.0.1:0\n")
    r = run(binary, "-f", str(cfg), "-winsvc")
    assert r.returncode == 1
    last = r.stdout.rstrip("\n").splitlines()[-1]
    assert last.startswith("failed to start Windows service: "), r
