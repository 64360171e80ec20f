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
from test_daemon import ON_WINE, Daemon, make_module_tree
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
    env = dict(os.environ, WINEDEBUG="-all", SSH_CONNECTION="10.9.8.7 40000 10.0.0.1 22")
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


@MODES
@pytest.mark.parametrize("fake, mode", [("no", 0o604), ("yes", 0o600)])
def test_fake_super_keeps_privileged_attributes_off_the_file(korvo, tmp_path, test_rsh, data,
                                                             fake, mode):
    # This build keeps no extended attributes: in fake form the file is
    # created owner-readable and writable and the sent mode is only noted.
    os.chmod(data / "a.txt", 0o604)
    (tmp_path / "in").mkdir()
    d = Daemon(korvo, tmp_path, test_rsh, {"in": {"path": tmp_path / "in", "read only": "no",
                                                  "fake super": fake}})
    rc, out, err = d.run("-p", f"{data}/a.txt", "host::in/")
    assert rc == 0, err
    assert (tmp_path / "in" / "a.txt").read_text() == "alpha\n"
    assert stat.S_IMODE(os.stat(tmp_path / "in" / "a.txt").st_mode) == mode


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
