"""Fixtures for end-to-end tests of the real korvo binary.

KORVO_TARGET=win runs the cross-built korvo.exe under Wine instead of the
native build. Tests that need a feature Wine lacks skip with that reason.
"""
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The version as the build writes it (project() in CMakeLists.txt).
VERSION = re.search(r"project\(korvo VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
TARGET = os.environ.get("KORVO_TARGET", "linux")
WINE = os.environ.get("KORVO_WINE", "/usr/lib/wine/wine64")
# A run against the sanitizer build: a report fails the test that caused it,
# whatever exit code the test expects (the build exits 86 on undefined
# behaviour).
SANITIZED = os.environ.get("KORVO_SANITIZED") == "1"
SANITIZER_EXIT = 86


class WineHostCrash(Exception):
    """Wine's own host process died of SIGSEGV. A fault of the Windows
    program would end it with an exception code (0xC0000005 and the like),
    not a Unix signal, so this is Wine failing, seen rarely at process exit
    on a loaded machine. The Wine test step reruns a test once on it, and
    only on it."""


def binary_command():
    if TARGET == "win":
        exe = pathlib.Path(os.environ.get("KORVO_BIN", ROOT / "build-win" / "korvo.exe"))
        return [WINE, str(exe)]
    exe = pathlib.Path(os.environ.get("KORVO_BIN", ROOT / "build" / "korvo"))
    return [str(exe)]


class Runner:
    """Runs korvo and returns (exit code, stdout, stderr) as text."""

    def __init__(self):
        self.cmd = binary_command()
        self.is_win = TARGET == "win"

    def __call__(self, *args, env=None, cwd=None, input=None, timeout=120, umask=None):
        full_env = dict(os.environ)
        full_env["WINEDEBUG"] = "-all"
        if env:
            full_env.update(env)
        proc = subprocess.run(
            self.cmd + [str(a) for a in args],
            cwd=cwd,
            env=full_env,
            input=input,
            capture_output=True,
            timeout=timeout,
            preexec_fn=None if umask is None else (lambda: os.umask(umask)),
        )
        if self.is_win and proc.returncode == -signal.SIGSEGV:
            raise WineHostCrash(f"wine64 killed by SIGSEGV running {args}: "
                                + proc.stderr.decode("utf-8", "replace"))
        if SANITIZED and (proc.returncode == SANITIZER_EXIT or b"runtime error:" in proc.stderr
                          or b"ERROR: AddressSanitizer" in proc.stderr):
            pytest.fail("sanitizer report:\n" + proc.stderr.decode("utf-8", "replace"))
        return (proc.returncode,
                proc.stdout.decode("utf-8", "replace"),
                proc.stderr.decode("utf-8", "replace"))


@pytest.fixture(scope="session")
def korvo():
    runner = Runner()
    if runner.is_win:
        # A persistent Wine server makes each start of korvo.exe cheap.
        # The first start also launches Wine's own background services; they
        # must not inherit a test's captured pipes, or that test never sees
        # end of output. Warm up with the pipes pointing nowhere.
        env = dict(os.environ, WINEDEBUG="-all")
        subprocess.run([str(pathlib.Path(WINE).with_name("wineserver")), "-p"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        subprocess.run(runner.cmd + ["--version"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                       timeout=300)
    if not pathlib.Path(runner.cmd[-1]).exists():
        pytest.fail(f"binary not built: {runner.cmd[-1]}")
    return runner


@pytest.fixture(scope="session")
def on_wine():
    return TARGET == "win"


HERE = pathlib.Path(__file__).resolve().parent


@pytest.fixture
def test_rsh(on_wine):
    """The project's own remote shell: a shell script here, a console
    program of the Windows build under Wine."""
    if on_wine:
        exe = HERE.parents[1] / "build-win" / "korvo_test_rsh.exe"
        if not exe.exists():
            pytest.fail(f"not built: {exe}")
        return str(exe)
    return str(HERE / "local_rsh.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def sshd(tmp_path_factory):
    if os.environ.get("KORVO_TARGET", "linux") == "win":
        pytest.skip("the OpenSSH server and client are Linux programs")
    if not os.path.exists("/usr/sbin/sshd") or os.geteuid() != 0:
        pytest.skip("needs the openssh-server package and root to run a test server")
    d = tmp_path_factory.mktemp("sshd")
    for name in ("host_key", "user_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / name)],
                       check=True)
    shutil.copy(d / "user_key.pub", d / "authorized_keys")
    port = free_port()
    (d / "sshd_config").write_text(
        f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host_key\n"
        f"PidFile {d}/sshd.pid\nAuthorizedKeysFile {d}/authorized_keys\n"
        "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
        "PasswordAuthentication no\nKbdInteractiveAuthentication no\n")
    os.makedirs("/run/sshd", exist_ok=True)
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(d / "sshd_config")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    else:
        proc.kill()
        pytest.fail("test sshd did not start")
    yield (f"ssh -p {port} -i {d}/user_key -o StrictHostKeyChecking=no "
           "-o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR")
    os.kill(proc.pid, signal.SIGTERM)
    proc.wait(timeout=10)
