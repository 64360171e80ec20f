"""Daemon module parameters and daemon features end to end: each case shows
the one effect a parameter has on a transfer, through a remote shell or a
listening daemon, and the daemon's answers to bad input."""
import os
import pathlib
import pwd
import re
import shutil
import socket
import stat
import struct
import subprocess
import threading
import time
from contextlib import contextmanager

import pytest

from conftest import binary_command, free_port
from test_daemon import ON_WINE, SSH_ENV, Daemon, make_module_tree
from trees import write

MODES = pytest.mark.skipif(ON_WINE, reason="Wine keeps no mode bits")
SYMLINKS = pytest.mark.skipif(ON_WINE, reason="Wine makes no symbolic links")
POSIX_SHELL = pytest.mark.skipif(ON_WINE, reason="the hook scripts here are POSIX shell scripts")
AS_ROOT = pytest.mark.skipif(ON_WINE or os.geteuid() != 0,
                             reason="setting a file's owner needs the superuser on Linux")


@pytest.fixture
def data(tmp_path):
    return make_module_tree(tmp_path / "data")


def script(path, body):
    path.write_text("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def stat_total(text, what):
    m = re.search(rf"^Total bytes {what}: ([\d,]+)$", text, re.M)
    assert m, text
    return int(m.group(1).replace(",", ""))


# ---- module parameters, through a remote shell ---------------------------------------------

@pytest.mark.parametrize("module_timeout, client_args, code", [
    (None, ["--timeout=60"], 0),   # no module timeout: the client's stands
    ("1", [], 30),                 # the client gave none
    ("1", ["--timeout=60"], 30),   # the client's is larger
])
def test_module_timeout_replaces_a_missing_or_larger_client_timeout(
        korvo, tmp_path, test_rsh, data, module_timeout, client_args, code):
    (tmp_path / "in").mkdir()
    params = {"path": tmp_path / "in", "read only": "no"}
    if module_timeout:
        params["timeout"] = module_timeout
    d = Daemon(korvo, tmp_path, test_rsh, {"in": params})
    # The list of names comes from a standard input that stalls for three
    # seconds: the receiving daemon hears nothing for that long.
    env = dict(os.environ, WINEDEBUG="-all", **SSH_ENV)
    names_in, names_out = os.pipe()
    proc = subprocess.Popen(d.korvo.cmd + [str(a) for a in d.rsh] + client_args + [
        "-r", "--files-from=-", f"{data}/", "host::in/"], cwd=tmp_path, env=env,
        stdin=names_in, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(names_in)
    time.sleep(3)
    try:
        os.write(names_out, b"a.txt\n")
    except BrokenPipeError:
        pass
    os.close(names_out)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == code, err
    if code:
        assert b"timeout in data send/receive (code 30)" in err
        assert not (tmp_path / "in" / "a.txt").exists()
    else:
        assert (tmp_path / "in" / "a.txt").read_text() == "alpha\n"


def test_max_verbosity_caps_the_daemons_messages(korvo, tmp_path, test_rsh, data):
    d = Daemon(korvo, tmp_path, test_rsh, {"low": {"path": data},
                                           "high": {"path": data, "max verbosity": "5"}})
    lines = {}
    for mod in ("low", "high"):
        rc, out, err = d.run("-rvvv", f"host::{mod}/", tmp_path / mod)
        assert rc == 0, err
        lines[mod] = (out + err).splitlines()
    server = lambda ls: [l for l in ls if l.startswith("[sender]")]
    assert server(lines["high"]), lines["high"]
    assert server(lines["low"]) == []
    assert len(lines["low"]) < len(lines["high"])


@SYMLINKS
@pytest.mark.parametrize("ignore, stale_left", [("no", True), ("yes", False)])
def test_ignore_errors_lets_deletion_go_on(korvo, tmp_path, test_rsh, data, ignore, stale_left):
    dest = tmp_path / "in"
    write(dest / "stale.txt", "old\n")
    # With --copy-links a dangling link is an I/O error of the sending side.
    os.symlink("nowhere", data / "dangling")
    d = Daemon(korvo, tmp_path, test_rsh, {"in": {"path": dest, "read only": "no",
                                                  "ignore errors": ignore}})
    rc, out, err = d.run("-rL", "--delete", f"{data}/", "host::in/")
    assert rc == 23, err
    assert "symlink has no referent" in err
    assert (dest / "stale.txt").exists() == stale_left
    assert (dest / "a.txt").read_text() == "alpha\n"


def unprivileged_reader():
    """The words that start the daemon without the power to read every file,
    or None where this machine cannot make that happen."""
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        return None
    # The superuser without its file-permission overrides.
    return ["setpriv", "--inh-caps=-all",
            "--bounding-set=-dac_override,-dac_read_search"]


@pytest.mark.skipif(ON_WINE, reason="Windows has no read permission bit to take away")
@pytest.mark.parametrize("ignore", ["no", "yes"])
def test_ignore_nonreadable_skips_unreadable_files_on_pull(korvo, tmp_path, test_rsh, data,
                                                           ignore):
    prefix = unprivileged_reader()
    if prefix is None:
        pytest.skip("the superuser reads every file and setpriv is missing to stop that")
    os.chmod(data / "secret.txt", 0)
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": data, "ignore nonreadable": ignore}})
    d.rsh[-1] = "--korvo-path=" + " ".join(prefix + [d.rsh[-1].split("=", 1)[1]])
    rc, out, err = d.run("-r", "host::mod/", tmp_path / "pulled")
    if ignore == "yes":
        assert rc == 0, err
        assert "secret.txt" not in err
    else:
        assert rc == 23, err
        assert "secret.txt" in err
    assert not (tmp_path / "pulled" / "secret.txt").exists()
    assert (tmp_path / "pulled" / "a.txt").read_text() == "alpha\n"


@pytest.mark.parametrize("dont_compress, name, compressed", [
    (None, "big.dat", True),
    (None, "big.gz", False),         # the built-in list
    ("*.dat", "big.dat", False),
    ("*.dat", "big.gz", True),       # the module's list replaces the built-in one
    ("*", "big.dat", False),
])
def test_dont_compress_sends_matching_files_uncompressed(korvo, tmp_path, test_rsh, data,
                                                         dont_compress, name, compressed):
    write(data / name, b"korvo " * 100_000)  # 600,000 highly compressible bytes
    params = {"path": data}
    if dont_compress:
        params["dont compress"] = dont_compress
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": params})
    rc, out, err = d.run("-z", "--compress-choice=zlib", "--stats", f"host::mod/{name}", tmp_path / name)
    assert rc == 0, err
    assert (tmp_path / name).read_bytes() == (data / name).read_bytes()
    received = stat_total(out, "received")
    assert (received < 60_000) if compressed else (received > 600_000), out


@AS_ROOT
@pytest.mark.parametrize("numeric, owner", [("no", "bin"), ("yes", "daemon")])
def test_numeric_ids_send_no_names(korvo, tmp_path, test_rsh, data, numeric, owner):
    # Sent with its name, the owner is mapped by the client's name rule;
    # without names only the number arrives and the rule does not apply.
    os.chown(data / "a.txt", pwd.getpwnam("daemon").pw_uid, -1)
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": data, "numeric ids": numeric}})
    rc, out, err = d.run("-o", "--usermap=daemon:bin", "--debug=OWN2", "host::mod/a.txt",
                         tmp_path / "a.txt")
    assert rc == 0, err
    assert os.stat(tmp_path / "a.txt").st_uid == pwd.getpwnam(owner).pw_uid
    uid = pwd.getpwnam("daemon").pw_uid
    named = f"uid {uid}(daemon) maps to"
    assert (named in out + err) == (numeric == "no"), out + err


def test_merged_configuration_file_and_directory(korvo, tmp_path, test_rsh, data):
    motd = tmp_path / "motd"
    motd.write_text("merged motd\n")
    one = tmp_path / "one.inc"
    one.write_text(f"motd file = {motd}\n[first]\n  path = {data}\n")
    parts = tmp_path / "parts"
    parts.mkdir()
    (parts / "b.inc").write_text("  comment = continues alpha\n")
    (parts / "a.inc").write_text(f"[alpha]\n  path = {data}\n")
    (parts / "c.conf").write_text(f"[ignored]\n  path = {data}\n")
    d = Daemon(korvo, tmp_path, test_rsh, {},
               global_text=f"&merge {one}\n&merge {parts}\n")
    rc, out, err = d.run("host::")
    # The merged text stands in place of the directive: the message of the
    # day is a global setting, and b.inc goes on in the section a.inc opened.
    assert (rc, out) == (0, "merged motd\n\nfirst          \t\n"
                            "alpha          \tcontinues alpha\n"), err
    rc, out, err = d.run("-r", "host::alpha/", tmp_path / "pulled")
    assert rc == 0, err
    assert (tmp_path / "pulled" / "a.txt").read_text() == "alpha\n"


@POSIX_SHELL
def test_hooks_run_through_korvo_shell(korvo, tmp_path, test_rsh, data):
    seen = tmp_path / "seen"
    shell = script(tmp_path / "shell.sh", f'printf "%s|" "$@" >> "{seen}"\necho >> "{seen}"\n'
                                          'exec /bin/sh "$@"\n')
    ran = tmp_path / "ran"
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": data,
                                                   "pre-xfer exec": f"touch {ran}"}})
    rc, out, err = d.run("host::mod/a.txt", tmp_path / "a.txt", env={"KORVO_SHELL": str(shell)})
    assert rc == 0, err
    assert seen.read_text() == f"-c|touch {ran}|\n"
    assert ran.exists()


# ---- a listening daemon ---------------------------------------------------------------------

def wait_for_port(host, port, proc):
    for _ in range(400):
        if proc.poll() is not None:
            pytest.fail("daemon ended: " + proc.stderr.read().decode("utf-8", "replace"))
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    pytest.fail("daemon did not listen")


@contextmanager
def listening_daemon(tmp_path, conf_text, host="127.0.0.1", env=None):
    """A daemon on a free port of host with a log file; yields (port, log)."""
    log = tmp_path / "korvod.log"
    conf = tmp_path / "listen.conf"
    conf.write_text(f"log file = {log}\nreverse lookup = no\n" + conf_text)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen(binary_command() + ["--daemon", "--no-detach", f"--port={port}",
                                                f"--address={host}", f"--config={conf}"],
                            env=dict(os.environ, WINEDEBUG="-all", **(env or {})),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        wait_for_port(host, port, proc)
        yield port, log
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def log_text(log, needle, count=1, seconds=10):
    """The log once it holds needle count times (connection children write
    late)."""
    for _ in range(seconds * 20):
        text = log.read_text() if log.exists() else ""
        if text.count(needle) >= count:
            return text
        time.sleep(0.05)
    return log.read_text() if log.exists() else ""


def talk(port, data, host="127.0.0.1"):
    """Sends data and returns all the daemon wrote until it closed."""
    with socket.create_connection((host, port), timeout=60) as s:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk


@contextmanager
def relay(port, header=b"", record=None):
    """A loopback relay to the daemon's port that sends header first and,
    with a record list, keeps what clients sent; yields its own port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)

    def pump(src, dst, rec):
        try:
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                if rec is not None:
                    rec.append(chunk)
                dst.sendall(chunk)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def accept_loop():
        while True:
            try:
                client, _ = srv.accept()
            except OSError:
                return
            up = socket.create_connection(("127.0.0.1", port))
            up.sendall(header)
            threading.Thread(target=pump, args=(client, up, record), daemon=True).start()
            threading.Thread(target=pump, args=(up, client, None), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    try:
        yield srv.getsockname()[1]
    finally:
        srv.close()


def proxy_v2(family, source, length=None, extra=b""):
    """A binary proxy header; family 0x11 (TCP over IPv4) or 0x21 (IPv6)."""
    af = socket.AF_INET if family == 0x11 else socket.AF_INET6
    dest = "198.51.100.2" if family == 0x11 else "2001:db8::2"
    body = socket.inet_pton(af, source) + socket.inet_pton(af, dest) + struct.pack(
        ">HH", 5000, 873) + extra
    return (b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, family]) +
            struct.pack(">H", len(body) if length is None else length) + body)


GREETING = b"@KORVOD: 33.0 md5 md4\n"


@pytest.mark.parametrize("header, address", [
    (b"PROXY TCP4 192.0.2.1 198.51.100.2 5000 873\r\n", "192.0.2.1"),
    (proxy_v2(0x11, "192.0.2.1"), "192.0.2.1"),
    (proxy_v2(0x21, "2001:db8::7"), "2001:db8::7"),
], ids=["text", "binary-ipv4", "binary-ipv6"])
def test_proxy_header_gives_the_client_address(korvo, tmp_path, data, header, address):
    conf = ("proxy protocol = true\nproxy protocol hosts = 127.0.0.1\n"
            f"[ok]\n  path = {data}\n  hosts allow = 192.0.2.0/24 2001:db8::/32\n"
            f"[no]\n  path = {data}\n  hosts deny = 192.0.2.1 2001:db8::7\n")
    with listening_daemon(tmp_path, conf) as (port, log), relay(port, header) as via:
        rc, out, err = korvo("-r", f"korvo://127.0.0.1:{via}/ok/", tmp_path / "pulled")
        assert rc == 0, err
        assert (tmp_path / "pulled" / "a.txt").read_text() == "alpha\n"
        rc, out, err = korvo("-r", f"korvo://127.0.0.1:{via}/no/", tmp_path / "denied")
        assert rc == 5
        assert f"@ERROR: access denied to no from UNDETERMINED ({address})\n" in err
        # Without the header's address the "ok" module would have refused.
        text = log_text(log, "korvo denied on module no")
        assert f"connect from UNDETERMINED ({address})\n" in text
        assert f"korvo allowed access on module ok from UNDETERMINED ({address})\n" in text


def test_bad_proxy_headers_and_untrusted_peers_are_refused(korvo, tmp_path, data):
    conf = ("proxy protocol = true\nproxy protocol hosts = 127.0.0.1\ntimeout = 3\n"
            f"[ok]\n  path = {data}\n")
    bad = [
        proxy_v2(0x11, "192.0.2.1", length=300),         # longer than any header
        proxy_v2(0x21, "2001:db8::7", length=12),        # too short for IPv6
        proxy_v2(0x11, "192.0.2.1", length=20, extra=b"\0" * 8),  # IPv4 must be 12
        b"PROXY TCP4 192.0.2.1 198.51.100.2 0 873\r\n",  # port 0
        b"PROXY TCP4 192.0.2.1 198.51.100.2 5000 873\n",  # no carriage return
        b"PROXY " + b"x" * 120 + b"\r\n",                # runs past the line limit
        GREETING,                                        # no header at all
    ]
    with listening_daemon(tmp_path, conf) as (port, log):
        for header in bad:
            # Refused without an answer: not even the greeting.
            assert talk(port, header + GREETING + b"ok\n") == b"", header
        with relay(port, b"PROXY TCP4 192.0.2.1 198.51.100.2 5000 873\r\n") as via:
            rc, out, err = korvo("-r", f"korvo://127.0.0.1:{via}/ok/", tmp_path / "pulled")
            assert rc == 0, err
    # A peer that is not a trusted proxy is refused before its header is read.
    (tmp_path / "untrusted").mkdir()
    conf = f"proxy protocol = true\nproxy protocol hosts = 192.0.2.99\n[ok]\n  path = {data}\n"
    with listening_daemon(tmp_path / "untrusted", conf) as (port, log):
        header = b"PROXY TCP4 192.0.2.1 198.51.100.2 5000 873\r\n"
        assert talk(port, header + GREETING + b"ok\n") == b""
        text = log_text(log, "proxy protocol rejected from untrusted peer")
        assert re.search(r"proxy protocol rejected from untrusted peer \S+ \(127\.0\.0\.1\)\n",
                         text), text


def ipv6_loopback():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="this machine has no IPv6 loopback address")
def test_listening_and_transfer_over_ipv6(korvo, tmp_path, data):
    conf = f"[mod]\n  path = {data}\n  hosts allow = ::1\n"
    with listening_daemon(tmp_path, conf, host="::1") as (port, log):
        rc, out, err = korvo("-rt", f"korvo://[::1]:{port}/mod/", tmp_path / "pulled")
        assert rc == 0, err
        assert (tmp_path / "pulled" / "sub" / "b.txt").read_text() == "beta\n"
        assert "connect from UNDETERMINED (::1)\n" in log_text(log, "(::1)")


@POSIX_SHELL
def test_hooks_run_for_every_connection_of_a_listening_daemon(korvo, tmp_path, data):
    seen = tmp_path / "seen"
    pre = script(tmp_path / "pre.sh", f'echo "pre $KORVO_PID $KORVO_REQUEST" >> "{seen}"\n')
    post = script(tmp_path / "post.sh", f'echo "post $KORVO_PID $KORVO_EXIT_STATUS" >> "{seen}"\n')
    conf = f"[mod]\n  path = {data}\n  pre-xfer exec = {pre}\n  post-xfer exec = {post}\n"
    with listening_daemon(tmp_path, conf) as (port, log):
        for source, code in (("mod/a.txt", 0), ("mod/missing", 23)):
            rc, out, err = korvo(f"korvo://127.0.0.1:{port}/{source}", tmp_path / "x")
            assert rc == code, err
        for _ in range(100):
            lines = seen.read_text().splitlines() if seen.exists() else []
            if len(lines) == 4:
                break
            time.sleep(0.05)
    words = [line.split() for line in lines]
    assert [(w[0], w[2]) for w in words] == [("pre", "mod/a.txt"), ("post", "0"),
                                             ("pre", "mod/missing"), ("post", "23")], lines
    # Each connection is served by a process of its own.
    assert words[0][1] == words[1][1] != words[2][1] == words[3][1]


@pytest.mark.parametrize("post, env", [
    ("/nonexistent/post-xfer", {}),
    pytest.param("true", {"KORVO_SHELL": "/nonexistent/shell"}, marks=pytest.mark.skipif(
        ON_WINE, reason="the Windows build runs hooks through its command interpreter, not "
        "through KORVO_SHELL")),
], ids=["missing-command", "missing-shell"])
def test_a_post_xfer_command_that_cannot_start_leaves_the_transfer_result(
        korvo, tmp_path, test_rsh, data, post, env):
    # Through a remote shell the serving process's exit code reaches the
    # client: it stays the transfer's.
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": data, "post-xfer exec": post}})
    rc, out, err = d.run("-r", "host::mod/", tmp_path / "pulled", env=env)
    assert rc == 0, err
    assert (tmp_path / "pulled" / "a.txt").read_text() == "alpha\n"
    rc, out, err = d.run("host::mod/missing", tmp_path / "none", env=env)
    assert rc == 23, err


def test_bad_dialogue_input_gets_its_answer_and_the_daemon_goes_on(korvo, tmp_path, data):
    secrets = tmp_path / "secrets"
    secrets.write_text("alice:sesame\n")
    os.chmod(secrets, 0o600)
    conf = (f"timeout = 2\n[open]\n  path = {data}\n"
            f"[mod]\n  path = {data}\n  auth users = alice\n  secrets file = {secrets}\n")
    with listening_daemon(tmp_path, conf) as (port, log):
        # A real client's answer to its challenge, as a relay saw it.
        sent = []
        with relay(port, record=sent) as via:
            rc, out, err = korvo("-r", f"korvo://alice@127.0.0.1:{via}/mod/", tmp_path / "ok",
                                 env={"KORVO_PASSWORD": "sesame"})
            assert rc == 0, err
        answer = next(l for l in b"".join(sent).split(b"\n") if l.startswith(b"alice "))
        long_name = b"m" * 2000
        cases = [
            (b"hello\n", b"@ERROR: protocol startup error\n"),
            # The request line is cut at the daemon's limit.
            (GREETING + long_name + b"\n", b"@ERROR: Unknown module '" + b"m" * 1023 + b"'\n"),
            (GREETING + b"mod\nalice 0123456789abcdef0123456789abcdef\n",
             b"AUTHREQD", b"@ERROR: auth failed on module mod\n"),
            # The same answer again meets a fresh challenge.
            (GREETING + b"mod\n" + answer + b"\n", b"AUTHREQD", b"@ERROR: auth failed on module mod\n"),
        ]
        for sent_bytes, *expected in cases:
            got = talk(port, sent_bytes)
            assert got.startswith(b"@KORVOD: "), got
            for part in expected:
                assert part in got, (sent_bytes[:60], got[:200])
            assert got.endswith(expected[-1])
        # A client that stops mid-dialogue is ended by the handshake deadline.
        for stalled in (GREETING, GREETING + b"mod\n"):
            start = time.monotonic()
            got = talk(port, stalled)
            assert time.monotonic() - start < 15
            assert b"@ERROR" not in got
        text = log_text(log, "daemon handshake timeout -- exiting", count=2)
        assert text.count("daemon handshake timeout -- exiting\n") == 2, text
        assert "(code 30)" in text
        rc, out, err = korvo("-r", f"korvo://127.0.0.1:{port}/open/", tmp_path / "after")
        assert rc == 0, err
        assert (tmp_path / "after" / "a.txt").read_text() == "alpha\n"


def test_a_listening_daemon_serves_clients_at_the_same_time(korvo, tmp_path, data):
    conf = f"[data]\n  path = {data}\n"
    with listening_daemon(tmp_path, conf) as (port, log):
        # The first client stops after the greeting and holds its connection;
        # a second one is served in full meanwhile.
        with socket.create_connection(("127.0.0.1", port), timeout=30) as held:
            assert held.recv(1024).startswith(b"@KORVOD: ")
            held.sendall(GREETING)
            rc, out, err = korvo("-r", f"korvo://127.0.0.1:{port}/data/", tmp_path / "second")
            assert rc == 0, err
            assert (tmp_path / "second" / "a.txt").read_text() == "alpha\n"
            # The held connection is still being served: its list request
            # gets its answer now.
            held.sendall(b"#list\n")
            got = b""
            while not got.endswith(b"@KORVOD: EXIT\n"):
                chunk = held.recv(65536)
                assert chunk, got
                got += chunk
            assert b"data" in got


@AS_ROOT
@pytest.mark.parametrize("where", ["module", "daemon"])
def test_the_connection_runs_as_the_configured_user(korvo, tmp_path, test_rsh, data, where,
                                                    request):
    import grp
    nobody = pwd.getpwnam("nobody")
    group = grp.getgrgid(nobody.pw_gid).gr_name
    # The user must reach the module: pytest's own directories are private.
    import tempfile
    reachable = pathlib.Path(tempfile.mkdtemp(prefix="korvo-uid-"))
    os.chmod(reachable, 0o755)
    request.addfinalizer(lambda: shutil.rmtree(reachable, ignore_errors=True))
    incoming = reachable / "in"
    incoming.mkdir()
    os.chmod(incoming, 0o777)
    params = {"path": incoming, "read only": "no"}
    global_text = ""
    if where == "module":
        params.update({"uid": "nobody", "gid": group})
    else:
        global_text = f"daemon uid = nobody\ndaemon gid = {group}\n"
    d = Daemon(korvo, tmp_path, test_rsh, {"in": params}, global_text=global_text)
    rc, out, err = d.run(f"{data}/a.txt", "host::in/")
    assert rc == 0, err
    st = os.stat(incoming / "a.txt")
    assert (st.st_uid, st.st_gid) == (nobody.pw_uid, nobody.pw_gid)
    # What that user may not read, the connection may not send.
    secret = incoming / "root-only.txt"
    secret.write_text("root only\n")
    os.chmod(secret, 0o600)
    rc, out, err = d.run("host::in/root-only.txt", tmp_path / "got")
    assert rc == 23, err
    assert not (tmp_path / "got").exists()
