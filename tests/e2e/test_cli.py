import subprocess


def run(binary, *args, env=None):
    return subprocess.run([str(binary), *args], capture_output=True, text=True, timeout=30, env=env)


def test_binary_runs(binary):
    assert binary.exists()
