"""The remote-shell transport: arguments that travel through the stream
(--secluded-args) and the remote shell's own exit status."""
import os
import signal
import subprocess
import time

import pytest

from conftest import TARGET
from trees import assert_same_tree, write

ON_WINE = TARGET == "win"
NOT_IN_WINDOWS_NAMES = pytest.mark.skipif(
    ON_WINE, reason="Windows file names cannot hold this character")
POSIX_SHELL = pytest.mark.skipif(
    ON_WINE, reason="the remote shell here is a POSIX shell command line")

# Names that a remote shell would split, unquote or expand if they reached it.
ODD_NAMES = [
    pytest.param("two  words", id="spaces"),
    pytest.param("it's", id="single-quote"),
    pytest.param("semi;colon & $HOME `x`", id="shell-specials"),
    pytest.param('say "hi"', id="double-quote", marks=NOT_IN_WINDOWS_NAMES),
    pytest.param("st*r", id="star", marks=NOT_IN_WINDOWS_NAMES),
    pytest.param("new\nline", id="newline", marks=NOT_IN_WINDOWS_NAMES),
]


def secluded(how):
    """The options and environment that turn --secluded-args on."""
    if how == "option":
        return ["-s"], None
    return [], {"KORVO_PROTECT_ARGS": "1"}


def push_and_pull_odd_name(korvo, tmp_path, rsh, host, name, opts, env=None):
    src = tmp_path / "src"
    write(src / name, "odd\n", mtime=1_600_000_000)
    write(src / "plain", "plain\n", mtime=1_600_000_100)
    write(src / "sub" / name, "deeper\n", mtime=1_600_000_200)
    os.utime(src / "sub", (1_600_000_300, 1_600_000_300))

    # The destination's own name is the argument that reaches the server.
    pushed = tmp_path / f"to {name}"
    rc, out, err = korvo("-rt", *opts, *rsh, f"{src}/", f"{host}:{pushed}/", env=env)
    assert rc == 0, err
    assert_same_tree(src, pushed)

    # Each source is an argument of its own; "sub" must not pull in "plain".
    pulled = tmp_path / "pulled"
    rc, out, err = korvo("-rt", *opts, *rsh, f"{host}:{src}/{name}", f"{host}:{src}/sub",
                         f"{pulled}/", env=env)
    assert rc == 0, err
    assert sorted(os.listdir(pulled)) == sorted([name, "sub"])
    assert (pulled / name).read_text() == "odd\n"
    assert_same_tree(src / "sub", pulled / "sub")


@pytest.mark.parametrize("how", ["option", "environment"])
@pytest.mark.parametrize("name", ODD_NAMES)
def test_secluded_args_carry_odd_names_through_a_remote_shell(korvo, tmp_path, test_rsh,
                                                               name, how):
    opts, env = secluded(how)
    rsh = ["-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}"]
    push_and_pull_odd_name(korvo, tmp_path, rsh, "somehost", name, opts, env)


@pytest.mark.parametrize("name", ODD_NAMES)
def test_secluded_args_carry_odd_names_through_openssh(korvo, tmp_path, sshd, name):
    rsh = ["-e", sshd, f"--korvo-path={korvo.cmd[-1]}"]
    push_and_pull_odd_name(korvo, tmp_path, rsh, "127.0.0.1", name, ["-s"])


def test_secluded_args_expand_wildcards_in_remote_sources(korvo, tmp_path, test_rsh):
    """No shell expands the remote paths, so the server does, and a pattern
    that matches nothing stays a name that does not exist."""
    rsh = ["-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}"]
    src = tmp_path / "src"
    for name in ("x.txt", "y.txt", "z.log", "d1/f.txt", "d2/f.txt", "d2/g.log", "d3/h.txt"):
        write(src / name, f"{name}\n")
    got = tmp_path / "got"
    rc, out, err = korvo("-r", "-s", *rsh, f"somehost:{src}/*.txt", f"somehost:{src}/d[12]",
                         f"{got}/")
    assert rc == 0, err
    found = sorted(str(p.relative_to(got)) for p in got.rglob("*") if p.is_file())
    assert found == ["d1/f.txt", "d2/f.txt", "d2/g.log", "x.txt", "y.txt"]

    rc, out, err = korvo("-r", "-s", *rsh, f"somehost:{src}/*.none", f"somehost:{src}/z.log",
                         f"{tmp_path}/none/")
    assert rc == 23, err
    assert 'link_stat "' in err and '/*.none" failed: No such file or directory (2)' in err, err
    assert (tmp_path / "none" / "z.log").read_text() == "z.log\n"


def remote_args(direction, tmp_path):
    src = tmp_path / "src"
    write(src / "f", "data\n")
    if direction == "push":
        return [f"{src}/", f"somehost:{tmp_path}/dst/"]
    return [f"somehost:{src}/", f"{tmp_path}/dst/"]


def assert_exit(result, code, text):
    rc, out, err = result
    assert rc == code, err
    assert f"korvo error: {text} (code {code}) at " in err, err


SHELL_FAILURES = [
    pytest.param("sh -c 'exit 124'", 124, "remote shell failed", id="124"),
    pytest.param("sh -c 'exit 125'", 125, "remote shell killed", id="125"),
    pytest.param("sh -c 'exit 126'", 126, "remote command could not be run", id="126"),
    pytest.param("sh -c 'exit 127'", 127, "remote command not found", id="127"),
    pytest.param("sh -c 'kill -9 $$'", 16, "sibling process terminated abnormally",
                 id="killed"),
]


@POSIX_SHELL
@pytest.mark.parametrize("extra", [[], ["-s"]], ids=["plain-args", "secluded-args"])
@pytest.mark.parametrize("direction", ["push", "pull"])
@pytest.mark.parametrize("shell,code,text", SHELL_FAILURES)
def test_remote_shell_status_is_the_exit_code(korvo, tmp_path, shell, code, text, direction,
                                              extra):
    result = korvo("-r", *extra, "-e", shell, *remote_args(direction, tmp_path))
    assert_exit(result, code, text)
    assert not (tmp_path / "dst").exists()


@pytest.mark.parametrize("extra", [[], ["-s"]], ids=["plain-args", "secluded-args"])
@pytest.mark.parametrize("direction", ["push", "pull"])
def test_missing_remote_program_gives_code_127(korvo, tmp_path, test_rsh, direction, extra):
    result = korvo("-r", *extra, "-e", test_rsh, "--korvo-path=/no/such/dir/korvo",
                   *remote_args(direction, tmp_path))
    assert_exit(result, 127, "remote command not found")


@pytest.mark.parametrize("command,code,text", [
    ("/no/such/dir/korvo", 127, "remote command not found"),
    ("sh -c 'exit 126'", 126, "remote command could not be run"),
    ("sh -c 'exit 124'", 124, "remote shell failed"),
])
@pytest.mark.parametrize("direction", ["push", "pull"])
def test_remote_status_through_openssh(korvo, tmp_path, sshd, command, code, text, direction):
    args = remote_args(direction, tmp_path)
    args = [a.replace("somehost:", "127.0.0.1:") for a in args]
    result = korvo("-r", "-e", sshd, f"--korvo-path={command}", *args)
    assert_exit(result, code, text)


def child_pids(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


@pytest.mark.skipif(ON_WINE, reason="a Windows process cannot be killed by a POSIX signal")
def test_local_copy_whose_server_is_killed_ends_with_code_16(korvo, tmp_path):
    src = tmp_path / "src"
    write(src / "big", os.urandom(4 << 20))
    proc = subprocess.Popen(korvo.cmd + ["-r", "--bwlimit=500", f"{src}/", f"{tmp_path}/dst/"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The client's only child is its local server.
    deadline = time.time() + 30
    children = []
    while time.time() < deadline and not children:
        time.sleep(0.05)
        children = child_pids(proc.pid)
    assert len(children) == 1
    time.sleep(0.5)
    os.kill(children[0], signal.SIGKILL)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 16, err
    assert b"korvo error: sibling process terminated abnormally (code 16) at " in err, err


@pytest.mark.parametrize("stream,code,message", [
    # The options on the stream are parsed like any others.
    (b"korvo\0--no-such-option\0.\0dst\0\0", 1, "--no-such-option: unknown option"),
    # The list must end with its empty string before the protocol starts.
    (b"korvo\0-r\0.\0ds", 12, "korvo: connection unexpectedly closed (13 bytes received so far)"),
    (b"korvo\0.\0" + b"x" * 1100 + b"\0\0", 1, "a secluded argument is longer than 1023 bytes"),
], ids=["bad-option", "cut-short", "too-long"])
def test_server_refuses_a_bad_secluded_list(korvo, tmp_path, stream, code, message):
    rc, out, err = korvo("--server", "-s", ".", input=stream, cwd=tmp_path)
    assert rc == code, err
    assert message in err, err


def test_exit_time_messages_of_the_server_cannot_fail_a_finished_pull(korvo, tmp_path, test_rsh):
    # Once the run has ended the client may close the stream before the
    # server's exit-time debug lines are written; success stays success.
    write(tmp_path / "src" / "a", "a\n")
    for i in range(12):
        rc, out, err = korvo("-vvvv", "-r", "-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}",
                             f"somehost:{tmp_path}/src/",
                             f"{tmp_path}/dst{i}/")
        assert rc == 0, err
        assert (tmp_path / f"dst{i}" / "a").read_text() == "a\n"


@pytest.mark.parametrize("extra", [[], ["-s"]], ids=["plain-args", "secluded-args"])
def test_a_relative_remote_name_starting_with_a_dash_is_a_name(korvo, tmp_path, test_rsh, extra):
    # The far side starts in the same directory here, as a remote shell
    # starts in the user's home.
    write(tmp_path / "-dash.txt", "dash\n")
    rc, out, err = korvo(*extra, "-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}",
                         "somehost:-dash.txt", f"{tmp_path}/got/", cwd=tmp_path)
    assert rc == 0, err
    assert (tmp_path / "got" / "-dash.txt").read_text() == "dash\n"
