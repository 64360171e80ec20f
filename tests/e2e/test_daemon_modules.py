"""Module parameters that shape a daemon transfer, end to end through a
remote shell: permission rules in each direction, symlink munging, the
transfer log, the connection limit and included configuration files."""
import fcntl
import os
import stat

import pytest

from test_daemon import CLIENT_ADDR, ON_WINE, Daemon, make_module_tree
from trees import write

MODES = pytest.mark.skipif(ON_WINE, reason="Wine keeps no mode bits")
SYMLINKS = pytest.mark.skipif(ON_WINE, reason="Wine makes no symbolic links")


@pytest.fixture
def data(tmp_path):
    return make_module_tree(tmp_path / "data")


@MODES
def test_incoming_and_outgoing_chmod(korvo, tmp_path, test_rsh, data):
    (tmp_path / "in").mkdir()
    os.chmod(data / "a.txt", 0o644)
    d = Daemon(korvo, tmp_path, test_rsh, {
        "out": {"path": data, "outgoing chmod": "F600"},
        "in": {"path": tmp_path / "in", "read only": "no", "incoming chmod": "Fo-r,Fg+w"},
    })
    rc, out, err = d.run("-rp", "host::out/", tmp_path / "pulled")
    assert rc == 0, err
    assert stat.S_IMODE(os.stat(tmp_path / "pulled" / "a.txt").st_mode) == 0o600
    rc, out, err = d.run("-rp", f"{data}/", "host::in/")
    assert rc == 0, err
    assert stat.S_IMODE(os.stat(tmp_path / "in" / "a.txt").st_mode) == 0o660


@SYMLINKS
@pytest.mark.parametrize("munge, stored", [
    (None, "/korvod-munged/../../escape"),  # unset means on
    ("yes", "/korvod-munged/../../escape"),
    # Unmunged, a module's paths are sanitized: the link cannot climb out.
    ("no", "escape"),
])
def test_symlinks_pushed_into_a_module_are_munged(korvo, tmp_path, test_rsh, munge, stored):
    src = tmp_path / "src"
    src.mkdir()
    os.symlink("../../escape", src / "link")
    (tmp_path / "in").mkdir()
    params = {"path": tmp_path / "in", "read only": "no"}
    if munge:
        params["munge symlinks"] = munge
    d = Daemon(korvo, tmp_path, test_rsh, {"in": params})
    rc, out, err = d.run("-rl", f"{src}/", "host::in/")
    assert rc == 0, err
    assert os.readlink(tmp_path / "in" / "link") == stored
    # Pulled back through the module, a munged link reads as it was sent.
    rc, out, err = d.run("-rl", "host::in/", tmp_path / "back")
    assert rc == 0, err
    assert os.readlink(tmp_path / "back" / "link") == stored.removeprefix("/korvod-munged/")


def test_transfer_logging_writes_the_module_log_format(korvo, tmp_path, test_rsh, data):
    log = tmp_path / "module.log"
    d = Daemon(korvo, tmp_path, test_rsh, {
        "data": {"path": data, "transfer logging": "yes", "log file": log},
        "fmt": {"path": data, "transfer logging": "yes", "log file": log,
                "log format": "%o|%m|%a|%f|%l"},
    })
    rc, out, err = d.run("host::data/a.txt", tmp_path / "a1")
    assert rc == 0, err
    rc, out, err = d.run("host::fmt/sub/b.txt", tmp_path / "b1")
    assert rc == 0, err
    lines = log.read_text().splitlines()
    # Every line starts with the time and the process id.
    default = [l for l in lines if l.endswith(" a.txt 6")]
    assert len(default) == 1, lines
    assert f"send UNDETERMINED [{CLIENT_ADDR}] data () a.txt 6" in default[0]
    custom = [l for l in lines if "|fmt|" in l]
    assert len(custom) == 1 and custom[0].endswith(f"send|fmt|{CLIENT_ADDR}|sub/b.txt|5"), lines


def test_max_connections_refuses_when_every_slot_is_held(korvo, tmp_path, test_rsh, data):
    lock = tmp_path / "korvod.lock"
    d = Daemon(korvo, tmp_path, test_rsh, {
        "data": {"path": data, "max connections": "2", "lock file": lock},
    })
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        # Two connections in progress hold the two slots.
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 4, 0)
        rc, out, err = d.run("host::data/a.txt", tmp_path / "one")
        assert rc == 0, err  # the second slot is free
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 4, 4)
        rc, out, err = d.run("host::data/a.txt", tmp_path / "two")
        assert rc == 5
        assert err.splitlines()[0] == "@ERROR: max connections (2) reached -- try again later"
        fcntl.lockf(fd, fcntl.LOCK_UN, 4, 0)
        rc, out, err = d.run("host::data/a.txt", tmp_path / "three")
        assert rc == 0, err
    finally:
        os.close(fd)


def test_included_configuration_files(korvo, tmp_path, test_rsh, data):
    conf_d = tmp_path / "conf.d"
    conf_d.mkdir()
    (conf_d / "b.conf").write_text(f"[beta]\n  path = {data}\n  comment = from b\n")
    (conf_d / "a.conf").write_text(f"[alpha]\n  path = {data}\n  comment = from a\n")
    (conf_d / "ignored.txt").write_text(f"[nope]\n  path = {data}\n")
    d = Daemon(korvo, tmp_path, test_rsh, {}, global_text=f"&include {conf_d}\n")
    rc, out, err = d.run("host::")
    assert (rc, out) == (0, "alpha          \tfrom a\nbeta           \tfrom b\n"), err
