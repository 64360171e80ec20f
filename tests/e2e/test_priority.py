"""Process priority end to end: --nice settings read back from the running
client and server processes (nice value from /proc, I/O class from ionice)."""
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from conftest import TARGET, binary_command
from test_daemon import Daemon, SSH_ENV
from trees import write

HERE = pathlib.Path(__file__).resolve().parent
pytestmark = pytest.mark.skipif(
    TARGET == "win", reason="Wine shows no Windows priority class as a Linux nice value; "
    "the Windows priority calls are read back by the unit tests")
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def live_stat(pid):
    """The /proc stat fields after the name, or None for a process that is
    gone or has ended (an ended process reads as the default I/O class)."""
    try:
        fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] in ("Z", "X") else fields


def priority_of(pid):
    """(nice, I/O text) of a live process, or None once it has ended."""
    fields = live_stat(pid)
    if fields is None:
        return None
    nice = int(fields[16])  # field 19
    io = None
    if shutil.which("ionice"):
        r = subprocess.run(["ionice", "-p", str(pid)], capture_output=True, text=True)
        if r.returncode != 0:
            return None
        io = r.stdout.strip()
    # Still running after the question, so the answer was its own.
    return (nice, io) if live_stat(pid) is not None else None


def server_wrapper(tmp_path):
    """A program path for the far side that records the server's pid and
    arguments, then becomes the server."""
    w = tmp_path / "record_server.sh"
    w.write_text("#!/bin/sh\n"
                 f"printf '%s\\n' \"$@\" > {tmp_path}/server.args\n"
                 f"echo $$ > {tmp_path}/server.pid.new && mv {tmp_path}/server.pid.new {tmp_path}/server.pid\n"
                 f"exec {binary_command()[-1]} \"$@\"\n")
    w.chmod(0o755)
    return w


def run_sampled(cmd, tmp_path, env=None):
    """Runs korvo, sampling its priority and the server's until each ends.
    Returns (exit code, stderr, last client sample, last server sample)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env,
                            cwd=tmp_path)
    client = server = None
    server_pid = None
    pid_file = tmp_path / "server.pid"
    while proc.poll() is None:
        s = priority_of(proc.pid)
        client = s or client
        if server_pid is None and pid_file.exists():
            server_pid = int(pid_file.read_text())
        if server_pid is not None:
            server = priority_of(server_pid) or server
        time.sleep(0.02)
    out, err = proc.communicate()
    return proc.returncode, err.decode(), client, server


def slow_source(tmp_path):
    # Big enough that the bandwidth limit keeps both ends alive for a while.
    write(tmp_path / "src" / "big.bin", os.urandom(600 * 1024).hex()[:600 * 1024])
    return tmp_path / "src"


BASE = priority_of(os.getpid())
IO_IDLE = "idle"


@pytest.mark.parametrize("opts, client_want, server_want, server_option", [
    (["--nice=10"], (10, None), (10, None), "--nice=local:10"),
    (["--nice=local:12/idle,remote:15/be_6"], (12, IO_IDLE), (15, "best-effort: prio 6"),
     "--nice=local:15/be_6"),
    (["--nice=remote:idle"], (None, None), (None, IO_IDLE), "--nice=local:idle"),
    (["--nice=local"], (19, IO_IDLE), (None, None), None),
    (["--nice=18", "--no-nice"], (None, None), (None, None), None),
    (["--nice=-5"], (-5, None), (-5, None), "--nice=local:-5"),
])
@pytest.mark.parametrize("direction", ["push", "pull"])
def test_client_and_server_run_at_the_requested_priority(korvo, tmp_path, test_rsh, opts,
                                                         client_want, server_want,
                                                         server_option, direction):
    wanted = [n for n, _ in (client_want, server_want) if n is not None]
    if not IS_ROOT and any(n < BASE[0] for n in wanted):
        pytest.skip("raising the priority needs the superuser")
    src = slow_source(tmp_path)
    cmd = binary_command() + [*opts, "--bwlimit=400", "-r", "-e", test_rsh,
                              f"--korvo-path={server_wrapper(tmp_path)}",
                              *((f"{src}/", f"somehost:{tmp_path}/dst/") if direction == "push"
                                else (f"somehost:{src}/", f"{tmp_path}/dst/"))]
    rc, err, client, server = run_sampled(cmd, tmp_path)
    assert rc == 0, err
    assert "cannot set" not in err
    assert (tmp_path / "dst" / "big.bin").read_bytes() == (src / "big.bin").read_bytes()
    for got, want in ((client, client_want), (server, server_want)):
        assert got is not None
        assert got[0] == (BASE[0] if want[0] is None else want[0])
        if got[1] is not None:
            assert got[1] == (BASE[1] if want[1] is None else want[1])
    args = (tmp_path / "server.args").read_text().splitlines()
    assert [a for a in args if a.startswith("--nice")] == ([server_option] if server_option else [])


@pytest.mark.skipif(IS_ROOT, reason="the superuser may raise any priority")
@pytest.mark.parametrize("nice, warning", [
    ("local:-5", "cannot set client CPU priority to -5: Permission denied\n"),
    ("local:rt_1", "cannot set client I/O priority to rt_1: Operation not permitted\n"),
])
def test_a_refused_priority_is_a_warning(korvo, tmp_path, nice, warning):
    src = slow_source(tmp_path)
    rc, out, err = korvo(f"--nice={nice}", "-r", f"{src}/", tmp_path / "dst")
    assert rc == 0, err
    assert warning in err
    assert (tmp_path / "dst" / "big.bin").exists()


@pytest.mark.parametrize("nice, error, server_want", [
    ("5", "daemon clients may only request CPU nice 19\n", None),
    ("remote:19/be_4", "daemon clients may only request idle I/O priority\n", None),
    ("remote", None, (19, IO_IDLE)),
    # The client's own half is no business of the daemon.
    ("local:-20/rt_0,remote:idle" if IS_ROOT else "local:3,remote:idle", None, (None, IO_IDLE)),
])
def test_a_daemon_client_may_only_lower_the_priority(korvo, tmp_path, test_rsh, nice, error,
                                                     server_want):
    src = slow_source(tmp_path)
    (tmp_path / "incoming").mkdir()
    d = Daemon(korvo, tmp_path, test_rsh, {"in": {"path": tmp_path / "incoming",
                                                   "read only": "no"}})
    # The far side runs the daemon through the recording wrapper.
    cmd = binary_command() + ["-e", test_rsh,
                              f"--korvo-path={server_wrapper(tmp_path)} --config={d.conf}",
                              f"--nice={nice}", "--bwlimit=400", "-r", f"{src}/", "host::in/"]
    rc, err, _, server = run_sampled(cmd, tmp_path, env=SSH_ENV)
    if error:
        assert rc == 4, err
        assert err.startswith("korvo: " + error), err
        assert not (tmp_path / "incoming" / "big.bin").exists()
        return
    assert rc == 0, err
    assert "cannot set" not in err
    assert server is not None
    assert server[0] == (BASE[0] if server_want[0] is None else server_want[0])
    if server[1] is not None:
        assert server[1] == server_want[1]


def test_a_listening_daemon_runs_at_its_own_priority(korvo, tmp_path):
    (tmp_path / "data").mkdir()
    conf = tmp_path / "tcp.conf"
    conf.write_text(f"reverse lookup = no\nlog file = {tmp_path / 'korvod.log'}\n"
                    f"[data]\n  path = {tmp_path / 'data'}\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(binary_command() + ["--daemon", "--no-detach", f"--port={port}",
                                                "--address=127.0.0.1", f"--config={conf}",
                                                "--nice=14/idle"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        rc = out = err = None
        for _ in range(200):
            rc, out, err = korvo(f"--port={port}", "127.0.0.1::")
            if rc == 0:
                break
            time.sleep(0.05)
        assert (rc, out) == (0, "data           \t\n"), err
        got = priority_of(proc.pid)
        assert got is not None and got[0] == 14
        if got[1] is not None:
            assert got[1] == IO_IDLE
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    assert "cannot set" not in (tmp_path / "korvod.log").read_text()
