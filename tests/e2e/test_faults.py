"""Fault injection: a sync killed at many moments, a stream cut at a random
byte, a destination that fills up. Whatever stops a run, every destination
file is a whole old or new version, nothing outside the destination
changes, and the next run completes the tree."""
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import time

import pytest

import faults
from conftest import HERE, SANITIZED, binary_command
from trees import write

BASE = ["-a", "--delete"]
OPTIONS = {
    "plain": [],
    "partial": ["--partial"],
    "inplace": ["--inplace"],
    "delay-updates": ["--delay-updates"],
    "delete-delay": ["--delete-delay"],
}
# KiB/s that make a run of the changed trees last about 1.5 s (the local
# copy sends whole files, the remote shell deltas).
BWLIMIT = {"local": 6000, "push": 4000, "pull": 4000}


def sync_args(mode, src, dst, rsh):
    """Source and destination arguments for a local copy, or a push or
    pull through the remote shell rsh."""
    s, d = f"{src}/", f"{dst}/"
    if mode == "local":
        return [s, d]
    extra = ["-e", rsh, f"--korvo-path={binary_command()[-1]}"]
    return extra + ([s, f"somehost:{d}"] if mode == "push" else [f"somehost:{s}", d])


def sanitizer_report(stderr):
    return SANITIZED and ("runtime error:" in stderr or "ERROR: AddressSanitizer" in stderr)


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    root = tmp_path_factory.mktemp("trees")
    old, new = faults.build_trees(root)
    return old, new, faults.digest_map(new)


def make_case(tmp_path, old):
    """A destination holding the old tree, and a neighbour with files of
    its own that no run may touch."""
    dst = tmp_path / "dst"
    faults.copy_tree(old, dst)
    write(tmp_path / "outside" / "keep.txt", "not ours\n", mtime=faults.T)
    write(tmp_path / "outside" / ".keep.txt.Ab12Cd", "looks like a temporary\n",
          mtime=faults.T)
    return dst, faults.digest_map(tmp_path, skip=("dst",))


def assert_nothing_else_changed(tmp_path, around, new, new_map):
    now = faults.digest_map(tmp_path, skip=("dst",))
    assert now == around, f"changed beside the destination: {faults.diff_maps(around, now)}"
    now = faults.digest_map(new)
    assert now == new_map, f"the source changed: {faults.diff_maps(new_map, now)}"


def assert_rerun_completes(korvo, mode, new, dst, new_map, opts, rsh, note):
    """A run without faults ends with the destination equal to the source,
    times and modes included, and no temporaries left."""
    rc, out, err = korvo(*BASE, *opts, *sync_args(mode, new, dst, rsh))
    assert rc == 0, f"{note}: the re-run failed: {err}"
    got = faults.digest_map(dst)
    left = [n for n in got if faults.TEMP_NAME.match(pathlib.Path(n).name)
            or faults.DELAY_DIR in pathlib.Path(n).parts]
    assert not left, f"{note}: temporaries left after the re-run: {left}"
    assert got == new_map, f"{note}: " + "\n".join(faults.diff_maps(new_map, got)[:10])


# ---------------------------------------------------------------- kills

# Which process dies, by mode: a local copy is a client (the sender) and a
# local server (the generator) with its forked receiver; a push is the same
# with a remote shell between client and server; in a pull the client is
# the generator and forks the receiver, and the server is the sender.
# "all" kills the whole process group at once, as a power cut would.
KILLS = [
    ("local", "plain", "receiver"), ("local", "plain", "client"),
    ("local", "partial", "client"), ("local", "partial", "receiver"),
    ("local", "inplace", "receiver"), ("local", "inplace", "generator"),
    ("local", "delay-updates", "generator"), ("local", "delay-updates", "all"),
    ("local", "delete-delay", "all"), ("local", "delete-delay", "client"),
    ("push", "plain", "shell"), ("push", "plain", "generator"),
    ("push", "partial", "client"), ("push", "partial", "generator"),
    ("push", "inplace", "client"), ("push", "inplace", "receiver"),
    ("push", "delay-updates", "receiver"), ("push", "delay-updates", "shell"),
    ("push", "delete-delay", "generator"), ("push", "delete-delay", "all"),
    ("pull", "plain", "server"), ("pull", "plain", "receiver"),
    ("pull", "partial", "server"), ("pull", "partial", "shell"),
    ("pull", "inplace", "all"), ("pull", "inplace", "generator"),
    ("pull", "delay-updates", "server"), ("pull", "delay-updates", "generator"),
    ("pull", "delete-delay", "receiver"), ("pull", "delete-delay", "shell"),
]
# Kill moments as fractions of an undisturbed run, spread evenly over it,
# and the two short stretches at the end that a moment in time seldom hits:
# the delayed renames (by the receiver) and the delayed deletions (by the
# generator), each killed once it has begun.
KILL_CASES = [
    pytest.param(mode, opt, role, fraction, id=f"{mode}-{opt}-{role}-{fraction}")
    for i, (mode, opt, role) in enumerate(KILLS)
    for fraction in [round(0.03 + 0.94 * ((i * 0.6180339887) % 1.0), 2)]
] + [
    pytest.param(mode, opt, role, event, id=f"{mode}-{opt}-{role}-{event}")
    for mode, opt, role, event in [
        ("local", "delay-updates", "receiver", "renaming"),
        ("push", "delay-updates", "all", "renaming"),
        ("push", "delete-delay", "generator", "deleting"),
        ("pull", "delete-delay", "generator", "deleting"),
    ]
]


@pytest.fixture(scope="module")
def tally():
    """Kills made and temporaries they left, shown with -s."""
    counts = {"kills": 0, "missed": 0, "temporaries": 0, "parked": 0, "mixed": 0}
    yield counts
    print(f"\nfault suite: {counts}")


@pytest.fixture(scope="module")
def baseline(trees, tmp_path_factory):
    """Seconds an undisturbed, rate-limited run of each mode takes."""
    old, new, _ = trees
    seconds = {}

    def measure(mode):
        if mode not in seconds:
            dst = tmp_path_factory.mktemp("baseline") / "dst"
            faults.copy_tree(old, dst)
            began = time.monotonic()
            subprocess.run(binary_command() + BASE + [f"--bwlimit={BWLIMIT[mode]}"]
                           + sync_args(mode, new, dst, str(HERE / "local_rsh.sh")),
                           capture_output=True, check=True, timeout=60)
            seconds[mode] = time.monotonic() - began
            shutil.rmtree(dst)
        return seconds[mode]
    return measure


def kill_at(cmd, role, ready, dst):
    """Runs cmd and SIGKILLs its process of the given role once ready()
    holds (or as soon as that process exists). Returns the run's exit
    code, its error output, whether a process was killed, who had a file
    under dst open for writing at that moment, and the roles found."""
    program = binary_command()[-1]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    found, writers, hit = {}, {}, False
    while proc.poll() is None:
        if ready():
            tree = faults.process_tree(proc.pid)
            found = faults.roles(tree, proc.pid, program)
            if role == "all" or role in found:
                writers = faults.writers_under(tree, dst)
                try:
                    if role == "all":
                        os.killpg(proc.pid, signal.SIGKILL)
                    else:
                        os.kill(found[role], signal.SIGKILL)
                    hit = True
                except ProcessLookupError:
                    pass
                break
        time.sleep(0.005)
    try:
        _, err = proc.communicate(timeout=40)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"the run did not end within 40 s of the kill of the {role}")
    assert faults.wait_group_gone(proc.pid, 20), f"processes outlived the kill of the {role}"
    return proc.returncode, err.decode("utf-8", "replace"), hit, writers, found


@pytest.mark.parametrize("mode,opt,role,moment", KILL_CASES)
def test_a_killed_run_leaves_whole_versions(korvo, on_wine, trees, baseline, tally, tmp_path,
                                            mode, opt, role, moment):
    if on_wine:
        pytest.skip("killing one process of a run needs POSIX process groups and signals")
    old, new, new_map = trees
    dst, around = make_case(tmp_path, old)
    opts = OPTIONS[opt]
    if isinstance(moment, str):
        ready, when = faults.begun(moment, dst, old, new), f"once {moment} began"
    else:
        delay = moment * baseline(mode)
        deadline = time.monotonic() + delay
        ready, when = (lambda: time.monotonic() >= deadline), f"after {delay:.2f} s"
    cmd = (binary_command() + BASE + opts + [f"--bwlimit={BWLIMIT[mode]}"]
           + sync_args(mode, new, dst, str(HERE / "local_rsh.sh")))
    rc, err, hit, writers, found = kill_at(cmd, role, ready, dst)
    note = f"{mode} {' '.join(opts)}, {role} killed {when}"
    assert not sanitizer_report(err), f"{note}: {err}"
    tally["kills" if hit else "missed"] += 1
    # Only the receiver writes into the destination.
    others = {pid: names for pid, names in writers.items() if pid != found.get("receiver")}
    assert not others, f"{note}: written by others than the receiver: {others} ({found})"
    if hit and role not in ("client", "all"):
        assert rc != 0, f"{note}: the client reported success"

    def mixed_ok(path, data, before, after):
        if opt == "inplace":
            return faults.written_in_place(data, before, after)
        if opt == "partial":
            # Kept to resume from: the start of the new version, dated 0 so
            # that no later run takes it for complete.
            return after.startswith(data) and os.stat(path).st_mtime == 0
        return False
    try:
        temps, parked, mixed = faults.check_old_or_new(dst, old, new, mixed_ok)
    except AssertionError as e:
        raise AssertionError(f"{note}:\n{e}\nwriters: {writers}") from None
    tally["temporaries"] += len(temps)
    tally["parked"] += len(parked)
    tally["mixed"] += mixed is not None
    assert_nothing_else_changed(tmp_path, around, new, new_map)
    if temps:
        faults.next_second()
    assert_rerun_completes(korvo, mode, new, dst, new_map, opts, str(HERE / "local_rsh.sh"),
                           f"{note}, left {temps + parked}, mixed {mixed}")
    shutil.rmtree(dst)  # the next cases' room, on a small test disk


# ---------------------------------------------------------- cut streams


@pytest.fixture(scope="module")
def cut_rsh(on_wine):
    """The remote shell that cuts the stream. Wine starts a Linux program
    with /dev/null in place of the Windows pipes, so under Wine the project's
    Windows test shell does the cutting."""
    if on_wine:
        return str(HERE.parents[1] / "build-win" / "korvo_test_rsh.exe")
    return str(HERE / "cut_rsh.py")


# Per mode, the directions cut and how many random cut points each gets:
# mostly the direction that carries the file data.
CUTS = [("push", "up", i) for i in range(3)] + [("push", "down", i) for i in range(2)] \
    + [("pull", "down", i) for i in range(3)] + [("pull", "up", i) for i in range(2)]


@pytest.fixture(scope="module")
def stream_length(trees, cut_rsh, tmp_path_factory):
    """Bytes each direction of an undisturbed run carries, by mode."""
    old, new, _ = trees
    lengths = {}

    def measure(mode):
        if mode not in lengths:
            root = tmp_path_factory.mktemp("length")
            faults.copy_tree(old, root / "dst")
            count = root / "count"
            proc = subprocess.run(
                binary_command() + BASE + sync_args(mode, new, root / "dst", cut_rsh),
                env=dict(os.environ, KORVO_CUT_COUNT=str(count), WINEDEBUG="-all"),
                capture_output=True, timeout=30)
            assert proc.returncode == 0, proc.stderr
            up, down = map(int, count.read_text().split())
            shutil.rmtree(root)
            lengths[mode] = {"up": up, "down": down}
        return lengths[mode]
    return measure


@pytest.mark.parametrize("mode,direction,which", CUTS,
                         ids=[f"{m}-{d}-{i}" for m, d, i in CUTS])
def test_a_cut_stream_fails_clearly_and_leaves_whole_versions(
        korvo, cut_rsh, test_rsh, trees, stream_length, tmp_path, mode, direction, which):
    old, new, new_map = trees
    length = stream_length(mode)[direction]
    rnd = random.Random(f"cut-{mode}-{direction}")
    cut = [rnd.randrange(1, length) for _ in range(which + 1)][which]
    dst, around = make_case(tmp_path, old)
    note = f"{mode}, {direction} stream cut after {cut} of {length} bytes"
    rc, out, err = korvo(*BASE, *sync_args(mode, new, dst, cut_rsh), timeout=60,
                         env={"KORVO_CUT_DIR": direction, "KORVO_CUT_BYTES": str(cut)})
    assert 0 < rc < 128, f"{note}: exit {rc}: {err}"
    # The end that saw the cut names it, whichever message reaches the
    # client first; the summary line gives the reason and code.
    assert re.search(r"connection unexpectedly closed|write error: Broken pipe", err), \
        f"{note}: {err}"
    assert re.search(rf"korvo error: .* \(code {rc}\)", err), f"{note}: {err}"
    # Every process saw the end of its stream and tidied up after itself.
    temps, parked, _ = faults.check_old_or_new(dst, old, new)
    assert not temps + parked, f"{note}: left {temps + parked}"
    assert_nothing_else_changed(tmp_path, around, new, new_map)
    assert_rerun_completes(korvo, mode, new, dst, new_map, [], test_rsh, note)
    shutil.rmtree(dst)


# ------------------------------------------------------------ full disk

DISK = 4 * 1024 * 1024


@pytest.fixture
def small_disk(tmp_path):
    """A file system of a few MiB mounted as the destination."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mnt = tmp_path / "dst"
    mnt.mkdir()
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK},mode=0755", "tmpfs",
                           str(mnt)], capture_output=True, text=True)
    if proc.returncode != 0:
        pytest.skip(f"mount -t tmpfs failed: {proc.stderr.strip()}")
    try:
        yield mnt
    finally:
        if subprocess.run(["umount", str(mnt)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(mnt)], capture_output=True)


@pytest.mark.parametrize("mode", ["local", "push"])
@pytest.mark.parametrize("filled_first", [False, True], ids=["one-large", "filled-first"])
def test_a_full_disk_fails_clearly_and_keeps_the_old_file(korvo, test_rsh, small_disk, tmp_path,
                                                          mode, filled_first):
    rnd = random.Random(f"disk-{mode}-{filled_first}")
    old, new, dst = tmp_path / "old", tmp_path / "new", small_disk
    write(old / "keep.bin", rnd.randbytes(DISK // 4), mtime=faults.T)
    if filled_first:
        # Sent before keep.bin, these fit and take most of the room it needs.
        for i in range(10):
            write(new / f"a{i:02d}.dat", rnd.randbytes(DISK // 16), mtime=faults.T + 1)
        write(new / "keep.bin", rnd.randbytes(DISK // 2), mtime=faults.T + 2)
    else:
        write(new / "keep.bin", rnd.randbytes(DISK), mtime=faults.T + 2)
    write(dst / "keep.bin", (old / "keep.bin").read_bytes(), mtime=faults.T)
    around = faults.digest_map(tmp_path, skip=("dst",))
    rc, out, err = korvo("-a", *sync_args(mode, new, dst, test_rsh), timeout=60)
    assert rc != 0, err
    assert "No space left on device" in err, err
    assert (dst / "keep.bin").read_bytes() == (old / "keep.bin").read_bytes()
    temps, _, _ = faults.check_old_or_new(dst, old, new)
    assert not temps
    assert faults.digest_map(tmp_path, skip=("dst",)) == around
    if filled_first:
        assert sorted(os.listdir(dst)) == sorted(os.listdir(new))
