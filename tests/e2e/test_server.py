"""The running collector: its endpoints, its log lines and its shutdown."""
import json
import signal
import socket
import time

import requests

BASE = """
listenAddress: 127.0.0.1:{port}
metrics:
  prometheus: {}
  sanitization: prometheus
backend:
  type: noop
"""


def log_lines(collector):
    out = []
    for line in collector.logs().splitlines():
        line = line.strip()
        if line.startswith("{"):
            out.append(json.loads(line))
    return out


def wait_for_log(collector, msg, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for e in log_lines(collector):
            if e.get("msg") == msg:
                return e
        time.sleep(0.05)
    raise AssertionError(f"no log entry {msg!r}:\n{collector.logs()}")


def stop(collector, sig=signal.SIGTERM, timeout=70):
    collector.proc.send_signal(sig)
    return collector.proc.wait(timeout=timeout)


def test_health_ready_and_logs(start_collector):
    c = start_collector(BASE)
    c.wait_ready()
    r = requests.get(c.url + "/health")
    assert r.status_code == 200 and r.content == b'{"status":"ok"}'
    r = requests.get(c.url + "/ready")
    assert r.status_code == 200 and r.content == b'{"status":"ready","errors":null}'

    entries = log_lines(c)
    assert entries, c.logs()
    for e in entries:
        keys = list(e)
        assert keys[:2] == ["level", "ts"], keys
        assert "msg" in keys
        assert "caller" not in keys and "stacktrace" not in keys
    first = entries[0]
    assert first["msg"] == "build info"
    level_set = wait_for_log(c, "logger level set")
    assert level_set["loggerLevel"] == ""
    ts = entries[0]["ts"]
    assert ts[4] == "-" and "T" in ts and (ts.endswith("Z") or ts[-6] in "+-"), ts
    assert stop(c) == 0


def test_router_redirects_and_method_answers(start_collector):
    c = start_collector(BASE)
    c.wait_ready()
    r = requests.get(c.url + "/health/", allow_redirects=False)
    assert r.status_code == 301 and r.headers["Location"] == "/health"
    r = requests.post(c.url + "/health")
    assert r.status_code == 405
    assert "GET" in r.headers.get("Allow", "")
    assert requests.get(c.url + "/no/such/route").status_code == 404
    stop(c)


def test_metrics_endpoints_keep_scopes_apart(start_collector):
    c = start_collector(BASE)
    c.wait_ready()
    deadline = time.time() + 10
    while True:
        default = requests.get(c.url + "/metrics")
        if "build_information" in default.text or time.time() > deadline:
            break
        time.sleep(0.2)
    assert default.status_code == 200
    assert default.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    for name in ("build_information", "process_cpu_seconds_total", "process_resident_memory_bytes",
                 "process_start_time_seconds", "process_max_fds"):
        assert name in default.text, name
    extended = requests.get(c.url + "/metrics-extended")
    assert extended.status_code == 200
    assert "build_information" in extended.text
    assert "process_cpu_seconds_total" in extended.text
    stop(c)


def test_prometheus_listen_address_serves_both_registries_on_one_listener(start_collector):
    from conftest import free_port
    own = free_port()
    c = start_collector(BASE.replace("prometheus: {}", f"prometheus:\n    listenAddress: 127.0.0.1:{own}"))
    c.wait_ready()
    assert requests.get(f"http://127.0.0.1:{own}/metrics").status_code == 200
    assert requests.get(f"http://127.0.0.1:{own}/metrics-extended").status_code == 200
    stop(c)


def test_set_log_level(start_collector):
    c = start_collector(BASE)
    c.wait_ready()
    r = requests.post(c.url + "/set_log_level", data='{"log_level":"debug"}')
    assert r.status_code == 400 and r.text == "endpoint only accepts PUT requests\n"
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    r = requests.put(c.url + "/set_log_level", data='{"log_level":"INFO"}')
    assert r.status_code == 400
    assert r.text == "unknown log level. valid levels are [info, debug, warn, error, panic, fatal]\n"
    r = requests.put(c.url + "/set_log_level", data='{"log_level":"debug","level":1}')
    assert r.status_code == 400

    r = requests.put(c.url + "/set_log_level", data='{"log_level":"debug","duration":1}')
    assert r.status_code == 200 and r.content == b""
    e = wait_for_log(c, "log Level set to Debug")
    assert e["level"] == "info" and e["duration"] == "1"
    e = wait_for_log(c, "reset log level back to original level", timeout=5)
    assert e["level"] == "info"
    stop(c)


def test_superseded_reset_does_not_fire(start_collector):
    c = start_collector(BASE)
    c.wait_ready()
    assert requests.put(c.url + "/set_log_level", data='{"log_level":"debug","duration":1}').status_code == 200
    assert requests.put(c.url + "/set_log_level", data='{"log_level":"warn","duration":3}').status_code == 200
    time.sleep(1.8)
    resets = [e for e in log_lines(c) if e.get("msg") == "reset log level back to original level"]
    assert resets == [], "the first change's reset must not fire after a later change"
    wait_for_log(c, "reset log level back to original level", timeout=5)
    stop(c)


def test_pprof_index_on_loopback(start_collector):
    c = start_collector(BASE)
    c.wait_ready()
    r = requests.get(c.url + "/debug/pprof/")
    assert r.status_code == 200
    r = requests.get(c.url + "/debug/pprof/cmdline")
    assert r.status_code == 200 and b"quorvcollector" in r.content
    stop(c)


def test_sigint_and_sigterm_stop_cleanly(start_collector):
    for sig, text in ((signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")):
        c = start_collector(BASE)
        c.wait_ready()
        assert stop(c, sig) == 0
        e = wait_for_log(c, "interrupt")
        assert e["level"] == "warn" and e["error"] == text
        wait_for_log(c, "stopping collector server")


def test_listen_failure_is_fatal(start_collector):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        c = start_collector(BASE.replace("{port}", str(port)))
        assert c.proc.wait(timeout=30) == 1
        e = wait_for_log(c, "cannot start Collector")
        assert e["level"] == "fatal"
        assert e["error"].startswith(f"could not start collector HTTP listener: 127.0.0.1:{port}")


def test_bad_memory_percent_fails_start_and_tears_down(start_collector):
    c = start_collector(BASE + "performance:\n  reservedMemoryPercent: 100\n")
    assert c.proc.wait(timeout=30) == 1
    e = wait_for_log(c, "cannot start Collector")
    assert "reservedMemoryPercent limit should be a value in range [0; 100), got: 100" in e["error"]
    wait_for_log(c, "stopping collector server")


def test_logging_file_receives_lines(start_collector, tmp_path):
    log_file = tmp_path / "collector.log"
    c = start_collector(BASE + f"logging:\n  file: {log_file}\n")
    c.wait_ready()
    stop(c)
    lines = [json.loads(l) for l in log_file.read_text().splitlines() if l.strip()]
    assert any(e["msg"] == "build info" for e in lines)
