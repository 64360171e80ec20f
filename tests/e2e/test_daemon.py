"""Daemon modules end to end: reached through a remote shell (the far side
runs "korvo --server --daemon") and in inetd mode (a daemon serving the
connected socket on its standard input)."""
import os
import shutil
import pathlib
import random
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import TARGET, binary_command
from trees import assert_same_tree, write

ON_WINE = TARGET == "win"
POSIX_ONLY_HOOK = pytest.mark.skipif(
    ON_WINE, reason="the hook is a POSIX shell script; Windows hooks run through cmd")
HERE = pathlib.Path(__file__).resolve().parent
# The client's address as the daemon sees it through a remote shell.
CLIENT_ADDR = "10.9.8.7"
SSH_ENV = {"SSH_CONNECTION": f"{CLIENT_ADDR} 40000 10.0.0.1 22"}


def make_module_tree(root):
    write(root / "a.txt", "alpha\n", mtime=1_600_000_000)
    write(root / "secret.txt", "hidden\n", mtime=1_600_000_100)
    write(root / "sub" / "b.txt", "beta\n", mtime=1_600_000_200)
    write(root / "private" / "p.txt", "private\n", mtime=1_600_000_300)
    return root


class Daemon:
    """A configuration file and the client command that reaches it."""

    def __init__(self, korvo, tmp_path, rsh, modules, global_text=""):
        self.korvo = korvo
        self.root = tmp_path
        self.conf = tmp_path / "korvod.conf"
        text = "reverse lookup = no\n" + global_text
        for name, params in modules.items():
            text += f"[{name}]\n" + "".join(f"  {k} = {v}\n" for k, v in params.items())
        self.conf.write_text(text)
        if ON_WINE:
            # The Windows test shell takes the program path as one word; a
            # daemon that is not the superuser reads "korvod.conf" from the
            # directory it starts in, which is ours.
            self.rsh = ["-e", rsh, f"--korvo-path={korvo.cmd[-1]}"]
        else:
            self.rsh = ["-e", rsh, f"--korvo-path={korvo.cmd[-1]} --config={self.conf}"]

    def run(self, *args, env=None, **kw):
        full_env = dict(SSH_ENV)
        if env:
            full_env.update(env)
        return self.korvo(*self.rsh, *args, env=full_env, cwd=self.root, **kw)


@pytest.fixture
def served(tmp_path):
    """A module tree and a writable destination module's directory."""
    data = make_module_tree(tmp_path / "data")
    (tmp_path / "incoming").mkdir()
    return data, tmp_path / "incoming"


def test_module_list_shows_listable_modules_in_order_with_the_motd(korvo, tmp_path, test_rsh):
    motd = tmp_path / "motd"
    motd.write_text("Welcome here\n")
    d = Daemon(korvo, tmp_path, test_rsh, {
        "zeta": {"path": tmp_path, "comment": "last letter first"},
        "hidden": {"path": tmp_path, "list": "no"},
        "alpha": {"path": tmp_path},
    }, global_text=f"motd file = {motd}\n")
    rc, out, err = d.run("host::")
    assert rc == 0, err
    assert out == "Welcome here\n\nzeta           \tlast letter first\nalpha          \t\n"
    # The rows come through the same channel as the message of the day.
    rc, out, err = d.run("--no-motd", "host::")
    assert (rc, out) == (0, "")


def test_pull_and_push_of_a_tree(korvo, tmp_path, test_rsh, served):
    data, incoming = served
    d = Daemon(korvo, tmp_path, test_rsh, {
        "data": {"path": data},
        "in": {"path": incoming, "read only": "no"},
    })
    rc, out, err = d.run("-rtp", "host::data/", tmp_path / "pulled")
    assert rc == 0, err
    assert_same_tree(data, tmp_path / "pulled")
    rc, out, err = d.run("-rtp", f"{data}/", "host::in/copy")
    assert rc == 0, err
    assert_same_tree(data, incoming / "copy")
    # Deletions in the module are reported to the client.
    (incoming / "copy" / "stale.txt").write_text("old\n")
    rc, out, err = d.run("-rtpv", "--delete", f"{data}/", "host::in/copy")
    assert rc == 0, err
    assert "deleting stale.txt\n" in out
    assert_same_tree(data, incoming / "copy")
    # "dir/" inside a module means the directory's contents.
    rc, out, err = d.run("-rtp", "host::data/sub/", tmp_path / "subcopy")
    assert rc == 0, err
    assert_same_tree(data / "sub", tmp_path / "subcopy")
    # A single file inside a module, and a name with a space.
    write(data / "two words", "spaced\n")
    rc, out, err = d.run("host::data/two words", tmp_path / "one")
    assert rc == 0, err
    assert (tmp_path / "one").read_text() == "spaced\n"


def test_paths_stay_inside_the_module(korvo, tmp_path, test_rsh, served):
    data, _ = served
    write(tmp_path / "outside.txt", "not exported\n")
    d = Daemon(korvo, tmp_path, test_rsh, {"data": {"path": data / "sub"}})
    rc, out, err = d.run("-r", "host::data/../../", tmp_path / "got")
    assert rc == 0, err
    assert sorted(os.listdir(tmp_path / "got")) == ["b.txt"]


@pytest.mark.skipif(ON_WINE, reason="Wine makes no symbolic links")
@pytest.mark.parametrize("target", ["absolute", "relative"])
def test_links_planted_in_a_module_lead_nowhere_outside(korvo, tmp_path, test_rsh, served,
                                                        target):
    data, _ = served
    outside = tmp_path / "outside"
    write(outside / "s.txt", "outside secret\n")
    os.symlink(outside if target == "absolute" else "../outside", data / "escape")
    os.symlink(outside / "s.txt", data / "s-link")
    d = Daemon(korvo, tmp_path, test_rsh, {"data": {"path": data, "read only": "no"}})
    # Pulls through the link, as a whole, with links followed.
    for args in (["host::data/escape/s.txt"], ["-r", "host::data/escape/"],
                 ["-rL", "host::data/"], ["-L", "host::data/s-link"]):
        got = tmp_path / "got"
        rc, out, err = d.run(*args, f"{got}/")
        assert rc == 23, (args, err)
        found = [p.read_text() for p in got.rglob("*") if p.is_file()] if got.exists() else []
        assert "outside secret\n" not in found, args
        shutil.rmtree(got, ignore_errors=True)
    # Pushes into it, with deletion, and in place through a file link.
    src = tmp_path / "src"
    write(src / "s.txt", "replaced\n")
    write(src / "new.txt", "new\n")
    rc, out, err = d.run("-r", "--delete", f"{src}/", "host::data/escape/")
    assert rc == 23, err
    # In place onto a file link, the link itself is replaced.
    rc, out, err = d.run("--inplace", f"{src}/s.txt", "host::data/s-link")
    assert rc == 0, err
    assert not os.path.islink(data / "s-link")
    assert (data / "s-link").read_text() == "replaced\n"
    assert sorted(os.listdir(outside)) == ["s.txt"]
    assert (outside / "s.txt").read_text() == "outside secret\n"


@pytest.mark.parametrize("name, error", [
    ("nosuch", "@ERROR: Unknown module 'nosuch'"),
    ("/abs", "ERROR: The remote path must start with a module name"),
])
def test_bad_module_requests(korvo, tmp_path, test_rsh, name, error):
    d = Daemon(korvo, tmp_path, test_rsh, {"data": {"path": tmp_path}})
    rc, out, err = d.run(f"host::{name}", tmp_path / "x")
    assert rc == 5
    assert error + "\n" in err
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize("params, answer", [
    ({"max connections": "2", "lock file": "/nonexistent-dir/k.lock"},
     "@ERROR: failed to open lock file"),
    ({"use chroot": "yes"}, "@ERROR: chroot failed"),
    ({"path": ""}, "@ERROR: no path setting."),
    ({"uid": "no-such-user-here"}, "@ERROR: invalid uid no-such-user-here"),
    ({"gid": "*"}, "@ERROR: invalid gid setting."),
    # Its fake form needs extended attributes, which this build does not keep.
    ({"fake super": "yes"}, "@ERROR: fake super needs extended attributes, which this server "
                            "does not keep"),
])
def test_module_settings_that_refuse_the_connection(korvo, tmp_path, test_rsh, params, answer):
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": tmp_path, **params}})
    rc, out, err = d.run("host::mod/", tmp_path / "x")
    assert rc == 5
    assert answer + "\n" in err
    assert not (tmp_path / "x").exists()


def test_read_only_and_write_only_modules(korvo, tmp_path, test_rsh, served):
    data, incoming = served
    d = Daemon(korvo, tmp_path, test_rsh, {
        "ro": {"path": incoming},  # "read only" is the default
        "wo": {"path": data, "read only": "no", "write only": "yes"},
    })
    rc, out, err = d.run("-r", f"{data}/", "host::ro/")
    assert rc == 1
    assert "ERROR: module is read only\n" in err
    assert os.listdir(incoming) == []
    rc, out, err = d.run("-r", "host::wo/", tmp_path / "pulled")
    assert rc == 1
    assert "ERROR: module is write only\n" in err
    assert not (tmp_path / "pulled" / "a.txt").exists()


@pytest.mark.parametrize("listed, answer", [
    ("yes", f"@ERROR: access denied to mod from UNDETERMINED ({CLIENT_ADDR})"),
    ("no", "@ERROR: Unknown module 'mod'"),
])
def test_hosts_deny(korvo, tmp_path, test_rsh, listed, answer):
    d = Daemon(korvo, tmp_path, test_rsh, {
        "mod": {"path": tmp_path, "list": listed, "hosts deny": "10.9.0.0/16"},
        "open": {"path": tmp_path, "hosts deny": "10.1.0.0/16"},
    })
    rc, out, err = d.run("host::mod/", tmp_path / "x")
    assert rc == 5
    assert answer + "\n" in err
    rc, out, err = d.run("host::open/")
    assert rc == 0, err


def test_excluded_names_can_be_neither_read_nor_replaced_nor_deleted(korvo, tmp_path, test_rsh,
                                                                     served):
    data, _ = served
    d = Daemon(korvo, tmp_path, test_rsh, {
        "mod": {"path": data, "read only": "no", "exclude": "secret.txt private/"},
    })
    rc, out, err = d.run("-r", "host::mod/", tmp_path / "pulled")
    assert rc == 0, err
    assert sorted(os.listdir(tmp_path / "pulled")) == ["a.txt", "sub"]
    # Asked for by name, the excluded file does not exist for the client.
    rc, out, err = d.run("host::mod/secret.txt", tmp_path / "one")
    assert rc == 23
    assert not (tmp_path / "one").exists()
    # A push that would replace or delete excluded names leaves them alone.
    src = tmp_path / "src"
    write(src / "secret.txt", "replaced\n")
    write(src / "new.txt", "new\n")
    rc, out, err = d.run("-r", "--delete", f"{src}/", "host::mod/")
    assert rc == 23
    assert 'ERROR: daemon refused to receive file "secret.txt"\n' in err
    assert (data / "secret.txt").read_text() == "hidden\n"
    assert (data / "private" / "p.txt").read_text() == "private\n"
    assert (data / "new.txt").read_text() == "new\n"
    assert not (data / "a.txt").exists()
    # An option naming an excluded directory is refused as a whole.
    rc, out, err = d.run("-r", "--temp-dir=private", f"{src}/", "host::mod/")
    assert rc == 4
    assert "Your options have been rejected by the server.\n" in err


@pytest.mark.parametrize("protocol", [22, 21])
def test_pull_and_push_below_protocol_23(korvo, tmp_path, test_rsh, served, protocol):
    data, incoming = served
    d = Daemon(korvo, tmp_path, test_rsh, {
        "data": {"path": data},
        "in": {"path": incoming, "read only": "no"},
    })
    # The daemon's output is multiplexed at 22, or at 21 only when it sends.
    rc, out, err = d.run(f"--protocol={protocol}", "-rt", "host::data/", tmp_path / "pulled")
    assert rc == 0, err
    assert_same_tree(data, tmp_path / "pulled")
    rc, out, err = d.run(f"--protocol={protocol}", "-rt", f"{data}/", "host::in/")
    assert rc == 0, err
    assert_same_tree(data, incoming)


def test_module_rule_files_are_found_inside_the_module(korvo, tmp_path, test_rsh, served):
    data, _ = served
    write(data / "conf" / "rules", "- secret.txt\n- conf/\n")
    # The daemon starts elsewhere: a name relative to its own directory
    # would not be found at all.
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": data, "filter": "merge conf/rules"}})
    rc, out, err = d.run("-r", "host::mod/", tmp_path / "pulled")
    assert rc == 0, err
    assert sorted(os.listdir(tmp_path / "pulled")) == ["a.txt", "private", "sub"]


@pytest.mark.parametrize("protocol", [None, 22, 21])
@pytest.mark.parametrize("args, refused", [
    (["-c", "host::mod/", "pulled"], "--checksum (-c)"),
    (["-r", "--delete", "SRC/", "host::mod/"], "--delete"),
])
def test_refused_options(korvo, tmp_path, test_rsh, served, args, refused, protocol):
    data, _ = served
    d = Daemon(korvo, tmp_path, test_rsh, {
        "mod": {"path": data, "read only": "no", "refuse options": "checksum delete"},
    })
    args = [str(tmp_path / "src") + "/" if a == "SRC/" else
            str(tmp_path / a) if a == "pulled" else a for a in args]
    if protocol:
        # Below protocol 23 the refusal comes without the protocol set-up.
        args.insert(0, f"--protocol={protocol}")
    (tmp_path / "src").mkdir()
    rc, out, err = d.run(*args)
    # An old protocol cannot carry the daemon's exit code: the client sees
    # the reason, then the end of the stream.
    assert rc == (4 if protocol is None else 12), err
    assert f"The server is configured to refuse {refused}\n" in err
    assert sorted(os.listdir(data)) == ["a.txt", "private", "secret.txt", "sub"]


def test_authentication(korvo, tmp_path, test_rsh, served):
    data, _ = served
    secrets = tmp_path / "secrets"
    secrets.write_text("alice:sesame\n")
    os.chmod(secrets, 0o600)
    d = Daemon(korvo, tmp_path, test_rsh, {
        "mod": {"path": data, "auth users": "alice", "secrets file": secrets},
    })
    rc, out, err = d.run("-rtp", "alice@host::mod/", tmp_path / "ok",
                         env={"KORVO_PASSWORD": "sesame"})
    assert rc == 0, err
    assert_same_tree(data, tmp_path / "ok")
    for user, password in (("alice", "wrong"), ("mallory", "sesame")):
        rc, out, err = d.run("-r", f"{user}@host::mod/", tmp_path / "no",
                             env={"KORVO_PASSWORD": password})
        assert rc == 5
        assert "@ERROR: auth failed on module mod\n" in err
    assert not (tmp_path / "no").exists()
    pw = tmp_path / "pw"
    pw.write_text("sesame\n")
    os.chmod(pw, 0o600)
    rc, out, err = d.run("-r", f"--password-file={pw}", "alice@host::mod/", tmp_path / "pf")
    assert rc == 0, err


def test_secrets_and_password_files_open_to_others_are_refused(korvo, tmp_path, test_rsh,
                                                               served):
    # Under Wine a file's access list follows its mode bits: read for others
    # is an allow entry for Everyone.
    data, _ = served
    open_secrets = tmp_path / "open-secrets"
    write(open_secrets, "alice:sesame\n", mode=0o644)
    # The same file under "strict modes = no" tells the refusal from a wrong
    # password.
    d = Daemon(korvo, tmp_path, test_rsh, {
        "strict": {"path": data, "auth users": "alice", "secrets file": open_secrets},
        "lax": {"path": data, "auth users": "alice", "secrets file": open_secrets,
                "strict modes": "no"},
    })
    env = {"KORVO_PASSWORD": "sesame"}
    rc, out, err = d.run("-r", "alice@host::strict/", tmp_path / "no", env=env)
    assert rc == 5
    assert "@ERROR: auth failed on module strict\n" in err
    rc, out, err = d.run("-r", "alice@host::lax/", tmp_path / "lax", env=env)
    assert rc == 0, err
    # The program's own means make a copy private, and that copy is used.
    private = tmp_path / "private-secrets"
    rc, out, err = korvo("--chmod=go=", open_secrets, private)
    assert rc == 0, err
    d = Daemon(korvo, tmp_path, test_rsh, {
        "strict": {"path": data, "auth users": "alice", "secrets file": private}})
    rc, out, err = d.run("-rt", "alice@host::strict/", tmp_path / "ok", env=env)
    assert rc == 0, err
    assert_same_tree(data, tmp_path / "ok")
    # The client's password file: refused before anything is sent when
    # others may read it, used once made private the same way.
    pw = tmp_path / "pw"
    write(pw, "sesame\n", mode=0o644)
    rc, out, err = d.run("-r", f"--password-file={pw}", "alice@host::strict/", tmp_path / "pw1")
    assert rc == 1
    assert "ERROR: password file must not be other-accessible\n" in err
    assert not (tmp_path / "pw1").exists()
    rc, out, err = korvo("--chmod=go=", pw, tmp_path / "pw-private")
    assert rc == 0, err
    rc, out, err = d.run("-rt", f"--password-file={tmp_path / 'pw-private'}",
                         "alice@host::strict/", tmp_path / "pw2")
    assert rc == 0, err
    assert_same_tree(data, tmp_path / "pw2")


@pytest.mark.parametrize("host, quoted_for_posix, windows_refuses", [
    ("daemon.example", "daemon.example", False),
    # '%' is inert in POSIX quotes; the Windows command interpreter would
    # expand %PATH% even inside its double quotes.
    ("h%PATH%x", "h%PATH%x", True),
])
def test_connect_program_gets_the_host_quoted_for_its_shell(korvo, tmp_path, host,
                                                            quoted_for_posix, windows_refuses):
    seen = tmp_path / "seen"
    if ON_WINE:
        prog = 'echo %H> "Z:' + str(seen).replace("/", "\\") + '"'
    else:
        prog = f"echo %H > '{seen}'"
    rc, out, err = korvo(f"{host}::mod/", tmp_path / "x", env={"KORVO_CONNECT_PROG": prog})
    # What the program writes is no daemon greeting: the run fails either way.
    assert rc != 0
    if ON_WINE and windows_refuses:
        assert "unsafe host characters for KORVO_CONNECT_PROG\n" in err
        assert not seen.exists()
    elif ON_WINE:
        assert seen.read_text().strip() == f'"{host}"'
    else:
        assert seen.read_text() == quoted_for_posix + "\n"


@pytest.mark.parametrize("hook, value", [
    ("pre-xfer exec", "exit 1"),
    ("early exec", "exit 1"),
    ("post-xfer exec", "exit 1"),
    ("name converter", "/bin/true"),
])
def test_hooks_are_off_with_korvo_no_xfer_exec(korvo, tmp_path, test_rsh, served, hook, value):
    data, _ = served
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": data, hook: value}})
    rc, out, err = d.run("-rtp", "host::mod/", tmp_path / "x", env={"KORVO_NO_XFER_EXEC": "1"})
    assert rc == 0, err
    assert_same_tree(data, tmp_path / "x")


# ---- inetd mode ---------------------------------------------------------------------------

INETD = pytest.mark.skipif(
    ON_WINE, reason="Wine does not present a socket inherited as standard input to a Windows "
    "program as a socket, so the daemon never sees inetd mode")


@pytest.fixture
def inetd(tmp_path, served):
    """A loopback listener that starts "korvo --daemon" for every accepted
    connection, the connection being its standard input and output."""
    data, incoming = served
    conf = tmp_path / "inetd.conf"
    conf.write_text(f"[data]\n  path = {data}\n  comment = the data\n"
                    f"[in]\n  path = {incoming}\n  read only = no\n"
                    f"[hidden]\n  path = {data}\n  list = no\n")
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    procs = []

    def accept_loop():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            procs.append(subprocess.Popen(
                binary_command() + ["--daemon", f"--config={conf}"],
                stdin=conn.fileno(), stdout=conn.fileno(), stderr=subprocess.DEVNULL))
            conn.close()

    threading.Thread(target=accept_loop, daemon=True).start()
    yield srv.getsockname()[1]
    srv.close()
    for p in procs:
        p.wait(timeout=30)


def dialogue(port, *lines, raw=b""):
    """Greets, sends lines (and raw bytes), returns everything the daemon
    wrote until it closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        out = b""
        for line in lines:
            s.sendall(line.encode() + b"\n")
        if raw:
            s.sendall(raw)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out.decode()
            out += chunk


@INETD
@pytest.mark.parametrize("request_lines, answer", [
    (["@KORVOD: 33.0 md5 md4", ""], "data           \tthe data\nin             \t\n@KORVOD: EXIT\n"),
    (["@KORVOD: 33.0 md5 md4", "#list"],
     "data           \tthe data\nin             \t\n@KORVOD: EXIT\n"),
    # Before protocol 25 the end of the list is the end of the connection.
    (["@KORVOD: 24", ""], "data           \tthe data\nin             \t\n"),
    (["@KORVOD: 33.0 md5 md4", "nosuch"], "@ERROR: Unknown module 'nosuch'\n"),
    (["@KORVOD: 33.0 md5 md4", "#bogus"], "@ERROR: Unknown command '#bogus'\n"),
    (["@KORVOD: 33.0 md5 md4", "#early_input=0"], "@ERROR: invalid early_input length\n"),
    (["@KORVOD: 33.0 md5 md4", "#early_input=5121"], "@ERROR: invalid early_input length\n"),
    (["@KORVOD: 31 md5"], "@ERROR: your client omitted the subprotocol value: @KORVOD: 31 md5\n"),
    (["@KORVOD: 32.0"], "@ERROR: your client omitted the digest name list: @KORVOD: 32.0\n"),
    (["hello"], "@ERROR: protocol startup error\n"),
])
def test_inetd_dialogue(inetd, request_lines, answer):
    out = dialogue(inetd, *request_lines)
    greeting, _, rest = out.partition("\n")
    assert greeting.startswith("@KORVOD: 33.0 ")
    assert rest == answer


@INETD
def test_inetd_early_input_is_taken_before_the_request(inetd):
    out = dialogue(inetd, "@KORVOD: 33.0 md5 md4", "#early_input=5", raw=b"x\ny\nz\n")
    assert out.partition("\n")[2] == "data           \tthe data\nin             \t\n@KORVOD: EXIT\n"


@INETD
def test_inetd_transfer(korvo, inetd, tmp_path, served):
    data, incoming = served
    relay = ["-e", f"{sys.executable} {HERE / 'tcp_relay.py'}"]
    env = {"KORVO_TEST_RELAY_PORT": str(inetd)}
    rc, out, err = korvo("-rtp", *relay, "host::data/", tmp_path / "pulled", env=env)
    assert rc == 0, err
    assert_same_tree(data, tmp_path / "pulled")
    rc, out, err = korvo("-rtp", *relay, f"{data}/", "host::in/", env=env)
    assert rc == 0, err
    assert_same_tree(data, incoming)
    # "list = no" only keeps a module out of the list.
    rc, out, err = korvo("-rtp", *relay, "host::hidden/sub/", tmp_path / "h", env=env)
    assert rc == 0, err
    assert_same_tree(data / "sub", tmp_path / "h")


# ---- a listening daemon ---------------------------------------------------------------------

@pytest.fixture
def listening(tmp_path, served):
    """A daemon listening on a loopback port; yields (port, pid file, process)."""
    data, incoming = served
    pid_file = tmp_path / "korvod.pid"
    conf = tmp_path / "tcp.conf"
    conf.write_text(f"pid file = {pid_file}\nreverse lookup = no\n"
                    f"log file = {tmp_path / 'korvod.log'}\n"
                    f"[data]\n  path = {data}\n  comment = over tcp\n"
                    f"[in]\n  path = {incoming}\n  read only = no\n"
                    f"[near]\n  path = {incoming}\n  read only = no\n  list = no\n"
                    f"  hosts allow = 127.0.0.2\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(binary_command() + ["--daemon", "--no-detach", f"--port={port}",
                                                "--address=127.0.0.1", f"--config={conf}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        yield port, pid_file, proc
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    if not ON_WINE:  # a terminated Wine process runs no exit sequence
        assert not pid_file.exists()


def test_listening_daemon_over_tcp(korvo, tmp_path, served, listening):
    data, incoming = served
    port, pid_file, proc = listening
    if not ON_WINE:  # Wine's process ids are not the launcher's
        assert pid_file.read_text() == f"{proc.pid}\n"
    rc, out, err = korvo(f"--port={port}", "127.0.0.1::")
    assert (rc, out) == (0, "data           \tover tcp\nin             \t\n"), err
    rc, out, err = korvo("-rtp", f"korvo://127.0.0.1:{port}/data/", tmp_path / "pulled")
    assert rc == 0, err
    assert_same_tree(data, tmp_path / "pulled")
    rc, out, err = korvo(f"--port={port}", "127.0.0.1::nosuch/", tmp_path / "x")
    assert (rc, err.splitlines()[0]) == (5, "@ERROR: Unknown module 'nosuch'")


def test_push_to_a_listening_daemon(korvo, tmp_path, served, listening):
    data, incoming = served
    port = listening[0]
    rc, out, err = korvo("-rtp", f"--port={port}", f"{data}/", "127.0.0.1::in/")
    assert rc == 0, err
    assert_same_tree(data, incoming)
    # Logged once, though the receiving side runs in two processes.
    log = (tmp_path / "korvod.log").read_text()
    assert log.count("korvo to in/ from ") == 1, log
    # Deletions in the module.
    (incoming / "stale.txt").write_text("old\n")
    (incoming / "sub" / "gone").mkdir()
    rc, out, err = korvo("-rtpv", "--delete", f"--port={port}", f"{data}/", "127.0.0.1::in/")
    assert rc == 0, err
    assert "deleting stale.txt\n" in out
    assert_same_tree(data, incoming)
    # A large file changed in the middle goes as a delta against the
    # module's copy: most of it is matched, only the change is sent.
    body = bytearray(random.Random(7).randbytes(3 << 20))
    write(data / "big.bin", bytes(body), mtime=1_600_000_400)
    rc, out, err = korvo("-rtp", f"--port={port}", f"{data}/", "127.0.0.1::in/")
    assert rc == 0, err
    body[1 << 20:(1 << 20) + 5000] = b"x" * 5000
    write(data / "big.bin", bytes(body), mtime=1_600_000_500)
    rc, out, err = korvo("-rtp", "--no-whole-file", "--stats", f"--port={port}", f"{data}/",
                         "127.0.0.1::in/")
    assert rc == 0, err
    matched = int(re.search(r"Matched data: ([\d,]+) bytes", out).group(1).replace(",", ""))
    assert matched > 3_000_000, out
    assert_same_tree(data, incoming)


def test_push_from_another_address_passes_hosts_allow_in_both_receiving_processes(
        korvo, tmp_path, served, listening):
    # The module admits 127.0.0.2 only; the client connects from there. The
    # receiving side's second process must judge the same client address as
    # the first, not the loopback connection it is fed through.
    data, incoming = served
    port = listening[0]
    rc, out, err = korvo("-rt", f"--port={port}", "--address=127.0.0.2", f"{data}/",
                         "127.0.0.1::near/")
    assert rc == 0, err
    assert_same_tree(data, incoming)
    rc, out, err = korvo("-rt", f"--port={port}", f"{data}/", "127.0.0.1::near/")
    assert rc == 5
    # Refused, and not even named to a client it does not admit.
    assert "@ERROR: Unknown module 'near'\n" in err


def secluded_names(root):
    """Names a shell or the daemon's splitting would take apart."""
    write(root / "with space.txt", "space\n", mtime=1_600_000_400)
    write(root / "-dash.txt", "dash\n", mtime=1_600_000_500)
    write(root / "x data" / "y.txt", "why\n", mtime=1_600_000_600)


@pytest.mark.parametrize("via", ["rsh", "tcp"])
def test_secluded_arguments_with_a_daemon(korvo, tmp_path, test_rsh, served, listening, via):
    data, incoming = served
    secluded_names(data)
    if via == "tcp":
        port = listening[0]

        def run(*args):
            return korvo(f"--port={port}", *[str(a).replace("host::", "127.0.0.1::")
                                             for a in args])
    else:
        d = Daemon(korvo, tmp_path, test_rsh, {"data": {"path": data},
                                               "in": {"path": incoming, "read only": "no"}})
        run = d.run
    pulled = tmp_path / "pulled"
    rc, out, err = run("-s", "-rt", "host::data/with space.txt", "host::data/-dash.txt",
                       "host::data/x data/y.txt", f"{pulled}/")
    assert rc == 0, err
    assert sorted(os.listdir(pulled)) == ["-dash.txt", "with space.txt", "y.txt"]
    assert (pulled / "y.txt").read_text() == "why\n"
    if via == "tcp" and ON_WINE:
        return  # a Windows connection child cannot split to receive yet
    # A destination with a space and the module's name in it stays one name.
    (incoming / "x in").mkdir()
    rc, out, err = run("-s", "-rt", f"{data}/", "host::in/x in/dir")
    assert rc == 0, err
    assert_same_tree(data, incoming / "x in" / "dir")


@POSIX_ONLY_HOOK
def test_pre_xfer_hook_sees_the_early_list_of_secluded_arguments(korvo, tmp_path, test_rsh,
                                                                 served):
    data, _ = served
    secluded_names(data)
    seen = tmp_path / "seen"
    hook = tmp_path / "env.sh"
    hook.write_text(f'#!/bin/sh\nenv | grep "^KORVO_" > "{seen}"\n')
    os.chmod(hook, 0o755)
    d = Daemon(korvo, tmp_path, test_rsh, {"data": {"path": data, "pre-xfer exec": hook}})
    rc, out, err = d.run("-s", "-rt", "--timeout=50", "host::data/with space.txt",
                         "host::data/-dash.txt", tmp_path / "x")
    assert rc == 0, err
    env = dict(line.split("=", 1) for line in seen.read_text().splitlines())
    assert env["KORVO_REQUEST"] == "data/with space.txt data/-dash.txt"
    args = [env[k] for k in sorted((k for k in env if k.startswith("KORVO_ARG")),
                                   key=lambda k: int(k[len("KORVO_ARG"):]))]
    # The early list, placeholder first and only what was safe in the open;
    # then the protected list without its program name.
    assert args[:3] == ["korvod", "--server", "--sender"]
    assert args[3].startswith("-s")
    assert "--timeout=50" in args[4:] and "korvo" not in args
    assert args[-3:] == [".", "with space.txt", "./-dash.txt"]
