"""Fixtures for end-to-end tests of the real korvo binary.

KORVO_TARGET=win runs the cross-built korvo.exe under Wine instead of the
native build. Tests that need a feature Wine lacks skip with that reason.
"""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TARGET = os.environ.get("KORVO_TARGET", "linux")
WINE = os.environ.get("KORVO_WINE", "/usr/lib/wine/wine64")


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
