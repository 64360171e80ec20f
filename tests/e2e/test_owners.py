"""Owners, groups and devices at the destination: kept by name, by number and
through --usermap, --groupmap and --chown when the receiving side acts as the
superuser; left to the running user, without failed attempts, when it does
not. Every case runs locally, pushed and pulled through a remote shell."""
import grp
import os
import pathlib
import pwd
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import binary_command
from trees import write

T = 1_600_000_000
UNKNOWN = 12345  # an id with no name on this machine
NOBODY_ID = 65534
NOBODY = ["setpriv", f"--reuid={NOBODY_ID}", f"--regid={NOBODY_ID}", "--clear-groups"]
WAYS = ["local", "push", "pull"]


def named(uid):
    """The name of a user and of a group that both have id `uid`, or skip."""
    try:
        user, group = pwd.getpwuid(uid).pw_name, grp.getgrgid(uid).gr_name
    except KeyError:
        pytest.skip(f"this machine has no user and group {uid}")
    for getter in (pwd.getpwuid, grp.getgrgid):
        try:
            getter(UNKNOWN)
            pytest.skip(f"id {UNKNOWN} has a name on this machine")
        except KeyError:
            pass
    return user, group


@pytest.fixture
def as_root(on_wine):
    if on_wine:
        pytest.skip("Wine keeps no owners: every file reports user and group 1000")
    if os.geteuid() != 0:
        pytest.skip("setting other owners needs the superuser")


@pytest.fixture
def work(as_root):
    """A work directory that an unprivileged user can also reach."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="korvo-owners-", dir="/tmp"))
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def run(test_rsh):
    """run(way, prefix, *options, src=, dst=): one transfer of src/ into dst/,
    local, pushed or pulled, with `prefix` (a change of user) in front; the
    far end of the remote shell runs as the same user."""
    def transfer(way, prefix, *args, src, dst):
        cmd = prefix + binary_command()
        rsh = ["-e", test_rsh, f"--korvo-path={cmd[-1]}"]
        if way == "local":
            where = [f"{src}/", f"{dst}/"]
        elif way == "push":
            where = rsh + [f"{src}/", f"somehost:{dst}/"]
        else:
            where = rsh + [f"somehost:{src}/", f"{dst}/"]
        p = subprocess.run(cmd + list(args) + where, capture_output=True, text=True,
                           timeout=120)
        return p.returncode, p.stdout, p.stderr
    return transfer


# Owner and group of every entry of the source tree.
SOURCE_IDS = {
    "unknown": (UNKNOWN, UNKNOWN),
    "named": (1, 1),
    "mixed": (1, UNKNOWN),
    "rootfile": (0, 0),
    "dir": (UNKNOWN, 1),
    "dir/inner": (1, UNKNOWN),
}


def make_source(src):
    for name in SOURCE_IDS:
        if name != "dir":
            write(src / name, f"{name}\n", mtime=T)
    for name, (uid, gid) in SOURCE_IDS.items():
        os.lchown(src / name, uid, gid)
    return src


def ids(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid


def owners(root):
    return {name: ids(root / name) for name in SOURCE_IDS}


def mapped(user=None, group=None):
    """The source ids with the owner, the group or both rewritten by the
    functions given."""
    return {name: ((user or (lambda i: i))(u), (group or (lambda i: i))(g))
            for name, (u, g) in SOURCE_IDS.items()}


def to(new, old=None):
    """An id rewrite: every id (or only `old`) becomes `new`."""
    return lambda i: new if old is None or i == old else i


# (options, expected owner and group of every entry). The user and group
# with id 1 have a name here ("daemon" on most systems), 12345 has none.
# Names travel unless --numeric-ids, so only then do name rules not match.
ROOT_CASES = [
    (["-a"], mapped()),
    (["-a", "--numeric-ids"], mapped()),
    (["-a", "--no-inc-recursive"], mapped()),
    (["-a", "--chown={u}:{g}"], mapped(to(1), to(1))),
    (["-a", "--chown=:{g}"], mapped(None, to(1))),
    (["-a", "--numeric-ids", "--chown={u}:{g}"], mapped(to(1), to(1))),
    (["-a", "--numeric-ids", "--no-inc-recursive", "--chown={u}:{g}"], mapped(to(1), to(1))),
    (["-a", f"--usermap={UNKNOWN}:{{u}}", f"--groupmap={{g}}:{UNKNOWN}"],
     mapped(to(1, UNKNOWN), to(UNKNOWN, 1))),
    (["-a", "--no-inc-recursive", f"--usermap={UNKNOWN}:{{u}}", f"--groupmap={{g}}:{UNKNOWN}"],
     mapped(to(1, UNKNOWN), to(UNKNOWN, 1))),
    # A name pattern matches the sender's name for id 1...
    (["-a", f"--usermap={{u}}*:{UNKNOWN}"], mapped(to(UNKNOWN, 1))),
    # ...which --numeric-ids does not send; an id rule still applies.
    (["-a", "--numeric-ids", f"--usermap={{u}}*:{UNKNOWN}"], mapped()),
    (["-a", "--numeric-ids", f"--groupmap=1-99:{UNKNOWN}"], mapped(None, to(UNKNOWN, 1))),
    # Without the superuser state owners stay with the running user, and only
    # the user's own group can be given.
    (["-a", "--no-super"], mapped(to(0), to(0))),
]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("opts,want", ROOT_CASES, ids=[" ".join(c[0]) for c in ROOT_CASES])
def test_superuser_keeps_and_maps_owners(work, run, way, opts, want):
    user, group = named(1)
    src, dst = make_source(work / "src"), work / "dst"
    opts = [o.format(u=user, g=group) for o in opts]
    rc, out, err = run(way, [], *opts, src=src, dst=dst)
    assert (rc, err) == (0, "")
    assert owners(dst) == want
    # Nothing is left to change on a second run.
    rc, out, err = run(way, [], "-i", *opts, src=src, dst=dst)
    assert (rc, out, err) == (0, "", "")


@pytest.mark.parametrize("way", WAYS)
def test_superuser_repairs_owners_of_existing_files(work, run, way):
    named(1)
    src, dst = make_source(work / "src"), work / "dst"
    # A copy by a run without the superuser state: same data, times and
    # modes, but every entry belongs to root.
    rc, _, err = run(way, [], "-a", "--no-super", src=src, dst=dst)
    assert (rc, err) == (0, "")
    assert set(owners(dst).values()) == {(0, 0)}
    rc, out, err = run(way, [], "-ai", src=src, dst=dst)
    assert (rc, err) == (0, "")
    assert sorted(out.splitlines()) == [
        ".d....og... dir/", ".f....og... dir/inner", ".f....og... mixed",
        ".f....og... named", ".f....og... unknown"]
    assert owners(dst) == SOURCE_IDS


@pytest.mark.parametrize("way", WAYS)
def test_names_travel_and_unknown_ids_keep_their_number(work, run, way):
    user, group = named(1)
    src, dst = make_source(work / "src"), work / "dst"
    # Debug levels reach a receiving server only through -M.
    rc, out, err = run(way, [], "-a", "--debug=OWN2", "-M--debug=OWN2", src=src, dst=dst)
    assert (rc, err) == (0, "")
    lines = set(out.splitlines())
    assert {f"uid 1({user}) maps to 1", f"gid 1({group}) maps to 1",
            f"uid {UNKNOWN}() maps to {UNKNOWN}", f"gid {UNKNOWN}() maps to {UNKNOWN}"} <= lines
    assert owners(dst) == SOURCE_IDS


def add_devices(src):
    os.mknod(src / "null", stat.S_IFCHR | 0o640, os.makedev(1, 3))
    os.mkfifo(src / "fifo", 0o640)
    for name in ("null", "fifo"):
        os.chown(src / name, UNKNOWN, 1)
        os.utime(src / name, (T, T))


# Device numbers travel in three forms over the protocol versions.
DEVICE_RUNS = [(way, []) for way in WAYS] + [("local", ["--protocol=29"]),
                                             ("local", ["--protocol=27"])]


@pytest.mark.parametrize("way,proto", DEVICE_RUNS)
def test_superuser_makes_devices_and_specials(work, run, way, proto):
    src = work / "src"
    src.mkdir()
    try:
        add_devices(src)
    except PermissionError:
        pytest.skip("this machine does not let root make device nodes")
    dst = work / "dst"
    rc, out, err = run(way, [], "-a", *proto, src=src, dst=dst)
    assert (rc, err) == (0, "")
    st = os.lstat(dst / "null")
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_mtime) == (0o640, UNKNOWN, 1, T)
    st = os.lstat(dst / "fifo")
    assert stat.S_ISFIFO(st.st_mode)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_mtime) == (0o640, UNKNOWN, 1, T)


@pytest.fixture
def nobody(work):
    if subprocess.run(NOBODY + ["true"], capture_output=True).returncode != 0:
        pytest.skip("cannot change to an unprivileged user here (setpriv)")
    return NOBODY


UNPRIVILEGED_CASES = [
    ["-a"],
    ["-a", "--numeric-ids"],
    ["-a", "--no-inc-recursive"],
    ["-a", "--chown={u}:{g}"],
    ["-a", "--numeric-ids", "--no-inc-recursive"],
    ["-a", "--numeric-ids", "--no-inc-recursive", "--chown={u}:{g}"],
    ["-a", "--usermap=*:{u}", f"--groupmap=*:{UNKNOWN}"],
]


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("opts", UNPRIVILEGED_CASES, ids=[" ".join(c) for c in UNPRIVILEGED_CASES])
def test_unprivileged_run_owns_what_it_makes(work, run, nobody, way, opts):
    user, group = named(1)
    src, dst = make_source(work / "src"), work / "dst"
    for name in SOURCE_IDS:
        os.chmod(src / name, 0o755 if name == "dir" else 0o644)
    dst.mkdir()
    os.chown(dst, NOBODY_ID, NOBODY_ID)
    opts = [o.format(u=user, g=group) for o in opts]
    rc, out, err = run(way, nobody, *opts, src=src, dst=dst)
    # No change of owner or group is tried, so none fails.
    assert (rc, err) == (0, "")
    assert set(owners(dst).values()) == {(NOBODY_ID, NOBODY_ID)}
    rc, out, err = run(way, nobody, "-i", *opts, src=src, dst=dst)
    assert (rc, out, err) == (0, "", "")


@pytest.mark.parametrize("way", WAYS)
def test_unprivileged_run_gives_only_its_own_group(work, run, nobody, way):
    src, dst = make_source(work / "src"), work / "dst"
    os.chown(src / "named", 1, NOBODY_ID)
    for name in ("named", "unknown"):
        os.chmod(src / name, 0o644)
        write(dst / name, f"{name}\n", mtime=T)
        os.chown(dst / name, NOBODY_ID, 1)
    os.chown(dst, NOBODY_ID, NOBODY_ID)
    rc, out, err = run(way, nobody, "-ai", "--exclude=dir", "--exclude=mixed",
                       "--exclude=rootfile", src=src, dst=dst)
    # The group the user is in is given; another one is left as it is.
    assert (rc, out, err) == (0, ".f.....g... named\n", "")
    assert ids(dst / "named") == (NOBODY_ID, NOBODY_ID)
    assert ids(dst / "unknown") == (NOBODY_ID, 1)


@pytest.mark.parametrize("way", WAYS)
def test_unprivileged_run_skips_devices_and_makes_specials(work, run, nobody, way):
    src = work / "src"
    src.mkdir()
    try:
        add_devices(src)
    except PermissionError:
        pytest.skip("this machine does not let root make device nodes")
    dst = work / "dst"
    dst.mkdir()
    os.chown(dst, NOBODY_ID, NOBODY_ID)
    rc, out, err = run(way, nobody, "-a", "-v", src=src, dst=dst)
    assert (rc, err) == (0, "")
    assert 'skipping non-regular file "null"\n' in out
    assert not os.path.lexists(dst / "null")
    assert stat.S_ISFIFO(os.lstat(dst / "fifo").st_mode)
    assert ids(dst / "fifo") == (NOBODY_ID, NOBODY_ID)
