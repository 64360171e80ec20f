"""Batch files: recording an update (local, pushed, pulled; whole-file and
delta; with and without compression; every protocol family) and replaying it
onto another copy of the old destination, the replay script, the recorded
options, and batch files that are cut short, corrupted or hostile."""
import os
import pathlib
import random
import shutil
import stat
import struct
import subprocess

import pytest

from trees import assert_same_tree, make_tree, snapshot, write

T = 1_600_000_000


def make_old_destination(src, dst):
    """An older copy of src: one file edited in the middle (delta work), one
    missing, one extra (deletion), one with other times."""
    shutil.copytree(src, dst, symlinks=True)
    big = dst / "sub" / "b.bin"
    data = bytearray(big.read_bytes())
    data[100_000:100_400] = bytes(400)
    write(big, bytes(data), mtime=T - 50)
    os.remove(dst / "sub" / "deeper" / "c.txt")
    write(dst / "extra.txt", "not in the source\n", mtime=T)
    write(dst / "a.txt", "alpha\n", mtime=T - 1000)
    return dst


def three_copies(tmp_path, on_wine):
    src = make_tree(tmp_path / "src", with_symlinks=not on_wine, big=400_000)
    old = make_old_destination(src, tmp_path / "old")
    live = tmp_path / "live"
    replay = tmp_path / "replay"
    shutil.copytree(old, live, symlinks=True)
    shutil.copytree(old, replay, symlinks=True)
    return src, old, live, replay


def rsh_opts(korvo, test_rsh):
    return ["-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}"]


def record(korvo, test_rsh, how, opts, batch_opt, src, live):
    if how == "local":
        args = [f"{src}/", f"{live}/"]
    elif how == "push":
        args = rsh_opts(korvo, test_rsh) + [f"{src}/", f"somehost:{live}/"]
    else:
        args = rsh_opts(korvo, test_rsh) + [f"somehost:{src}/", f"{live}/"]
    return korvo(*opts, batch_opt, *args)


# (how, protocol, extra options): every transport with and without
# compression, and each protocol family, whole-file and delta.
CASES = [
    ("local", None, []),
    ("local", None, ["-z"]),
    ("local", None, ["--delete-after"]),
    ("local", "28", ["-z"]),
    ("local", "29", []),
    ("local", "30", ["-z"]),
    ("local", "31", []),
    ("local", None, ["-W"]),
    ("push", None, []),
    ("push", "29", ["-z"]),
    ("pull", None, ["-z"]),
    ("pull", "30", []),
]
WINE_CASES = {("local", None, ()), ("push", None, ()), ("pull", None, ("-z",))}


@pytest.mark.parametrize("only", [False, True], ids=["write", "only-write"])
@pytest.mark.parametrize("how,protocol,extra", CASES)
def test_replay_gives_what_the_live_run_gave(korvo, tmp_path, test_rsh, on_wine, how, protocol,
                                             extra, only):
    if on_wine and (how, protocol, tuple(extra)) not in WINE_CASES:
        pytest.skip("same code as the Linux run; Wine runs one row per transport to save time")
    src, old, live, replay = three_copies(tmp_path, on_wine)
    opts = ["-a", "--delete", "--no-whole-file"] + extra
    if protocol:
        opts.append(f"--protocol={protocol}")
    batch = tmp_path / "b"
    rc, out, err = record(korvo, test_rsh, how, opts,
                          f"--{'only-' if only else ''}write-batch={batch}", src, live)
    assert rc == 0, err
    if only:
        assert_same_tree(old, live)
    else:
        assert_same_tree(src, live)
    if not on_wine:
        assert stat.S_IMODE(os.stat(batch).st_mode) == 0o600
        assert stat.S_IMODE(os.stat(f"{batch}.sh").st_mode) == 0o700

    rc, out, err = korvo(*opts, f"--read-batch={batch}", f"{replay}/")
    assert rc == 0, err
    assert_same_tree(src, replay)
    # A second replay finds everything done and changes nothing.
    rc, out, err = korvo(*opts, f"--read-batch={batch}", f"{replay}/")
    assert rc == 0, err
    assert_same_tree(src, replay)


def test_replay_script_and_standard_input(korvo, tmp_path, test_rsh, on_wine):
    src, old, live, replay = three_copies(tmp_path, on_wine)
    batch = tmp_path / "b"
    rc, out, err = korvo("-a", "--delete", "--exclude=*.dat", f"--write-batch={batch}",
                         f"{src}/", f"{live}/")
    assert rc == 0, err
    script = pathlib.Path(f"{batch}.sh").read_text()
    first, rest = script.split(" ", 1)
    assert rest == (f"--filter='._-' '-a' '--delete' --read-batch='{batch}' "
                    f"${{1:-'{live}/'}} <<'#E#'\n- *.dat\n#E#\n")
    # The destination of the replay comes from standard input's batch.
    with open(batch, "rb") as f:
        data = f.read()
    rc, out, err = korvo("-a", "--delete", "--exclude=*.dat", "--read-batch=-", f"{replay}/",
                         input=data)
    assert rc == 0, err
    assert_same_tree(live, replay)
    if on_wine:
        return  # the script names korvo.exe for a POSIX shell
    third = tmp_path / "third"
    shutil.copytree(old, third, symlinks=True)
    proc = subprocess.run(["sh", f"{batch}.sh", f"{third}/"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert_same_tree(live, third)


def test_recorded_options_win_over_the_replay_command(korvo, tmp_path, on_wine):
    src, old, live, replay = three_copies(tmp_path, on_wine)
    batch = tmp_path / "b"
    rc, _, err = korvo("-a", f"--write-batch={batch}", f"{src}/", f"{live}/")
    assert rc == 0, err
    # Without -r (and links, owners...) the batch turns them back on; an
    # explicit -r differs from the recorded value too and is set again.
    for opts in (["-t", "--info=misc"], ["-rt", "--info=misc"]):
        target = tmp_path / f"r{len(opts[0])}"
        shutil.copytree(old, target, symlinks=True)
        rc, out, err = korvo(*opts, f"--read-batch={batch}", f"{target}/")
        assert rc == 0, err
        assert "Setting the --recurse (-r) option to match the batchfile.\n" in out + err
        assert (target / "sub" / "deeper" / "c.txt").read_bytes() == \
            (src / "sub" / "deeper" / "c.txt").read_bytes()
    # The batch has no --iconv; asking for it is refused before anything runs.
    rc, out, err = korvo("-a", "--iconv=utf8", f"--read-batch={batch}", f"{replay}/")
    assert rc != 0
    assert_same_tree(old, replay)


def files_now(root):
    return {k: v[2] for k, v in snapshot(root, times=False).items() if v[0] == "file"}


def assert_each_file_old_or_new(target, old, src):
    """Nothing half-written under a final name, and no temporary left over."""
    before, after, now = files_now(old), files_now(src), files_now(target)
    for name, data in now.items():
        assert not pathlib.Path(name).name.startswith("."), f"left over: {name}"
        assert data in (before.get(name), after.get(name)), f"{name} is neither old nor new"
    for name in before:
        if name in after:
            assert name in now, f"{name} was lost"


def test_short_empty_and_corrupted_batches_fail_cleanly(korvo, tmp_path, on_wine):
    src, old, live, _ = three_copies(tmp_path, on_wine)
    batch = tmp_path / "b"
    rc, _, err = korvo("-a", "--no-whole-file", f"--write-batch={batch}", f"{src}/", f"{live}/")
    assert rc == 0, err
    good = batch.read_bytes()
    rnd = random.Random(7)
    bad = {"empty": b"", "flags-only": good[:4], "head-only": good[:12],
           "half": good[:len(good) // 2], "all-but-one": good[:-1]}
    for i in range(3 if on_wine else 25):
        data = bytearray(good)
        at = rnd.randrange(4, len(data))
        data[at] ^= 1 << rnd.randrange(8)
        bad[f"flip-{at}"] = bytes(data)
    for name, data in bad.items():
        target = tmp_path / f"t-{name}"
        shutil.copytree(old, target, symlinks=True)
        corrupt = tmp_path / f"c-{name}"
        corrupt.write_bytes(data)
        rc, out, err = korvo("-a", "--no-whole-file", f"--read-batch={corrupt}", f"{target}/",
                             timeout=60)
        assert rc >= 0, f"{name}: killed by signal {-rc}"
        if name in ("empty", "flags-only", "head-only", "half", "all-but-one"):
            assert rc != 0, f"{name}: a cut batch reported success"
            assert err.strip(), f"{name}: no message"
        assert_each_file_old_or_new(target, old, src)
        assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("escape")) == []


def test_hostile_names_and_lengths_in_a_batch_are_refused(korvo, tmp_path, on_wine):
    src = tmp_path / "src"
    write(src / "ABCDEFGHI", "payload\n", mtime=T)
    live, replay = tmp_path / "live", tmp_path / "replay"
    replay.mkdir()
    batch = tmp_path / "b"
    rc, _, err = korvo("-a", f"--write-batch={batch}", f"{src}/", f"{live}/")
    assert rc == 0, err
    data = batch.read_bytes()
    assert data.count(b"ABCDEFGHI") == 1
    for name in (b"../escape", b"/tmp/escp"):
        hostile = tmp_path / "hostile"
        hostile.write_bytes(data.replace(b"ABCDEFGHI", name))
        rc, out, err = korvo("-a", f"--read-batch={hostile}", f"{replay}/")
        assert rc != 0, out
        assert not (tmp_path / "escape").exists()
        assert not pathlib.Path("/tmp/escp").exists()
        assert list(replay.iterdir()) == []
    # The literal data's length: beyond the file, negative (a block that
    # does not exist), and the most the format can hold.
    literal = struct.pack("<i", 8) + b"payload\n"
    assert data.count(literal) == 1
    for length in (0x7FFFFFF0, -1000, -2, 2**31 - 1):
        hostile = tmp_path / "hostile"
        hostile.write_bytes(data.replace(literal, struct.pack("<i", length) + b"payload\n"))
        rc, out, err = korvo("-a", f"--read-batch={hostile}", f"{replay}/", timeout=60)
        assert rc in (2, 12), (length, err)
        assert list(replay.iterdir()) == [], length


def test_batch_files_that_cannot_be_opened(korvo, tmp_path, on_wine):
    src = make_tree(tmp_path / "src", with_symlinks=False, big=1000)
    dst = tmp_path / "dst"
    # The script's directory does not exist: exit 3, nothing transferred.
    rc, out, err = korvo("-a", f"--write-batch={tmp_path}/nodir/b", f"{src}/", f"{dst}/")
    assert rc == 3, err
    assert "Batch file" in err and "open error" in err
    assert not dst.exists()
    # The batch name is a directory: the script is made, the batch is not (11).
    (tmp_path / "isdir").mkdir()
    rc, out, err = korvo("-a", f"--write-batch={tmp_path}/isdir", f"{src}/", f"{dst}/")
    assert rc == 11, err
    assert not dst.exists()
    # Reading: missing, and not a regular file.
    rc, out, err = korvo("-a", f"--read-batch={tmp_path}/missing", f"{dst}/")
    assert rc == 11 and "Batch file" in err, err
    rc, out, err = korvo("-a", f"--read-batch={tmp_path}/isdir", f"{dst}/")
    assert rc == 11, err
    assert "is neither a regular file nor a FIFO" in err

def test_a_script_in_a_read_only_directory_stops_the_run(korvo, tmp_path, on_wine):
    if on_wine:
        pytest.skip("Wine keeps no directory permission bits")
    src = make_tree(tmp_path / "src", with_symlinks=False, big=1000)
    dst = tmp_path / "dst"
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o555)
    immutable = False
    if os.geteuid() == 0:
        # Permission bits do not stop the superuser; an immutable directory does.
        immutable = subprocess.run(["chattr", "+i", str(ro)], capture_output=True).returncode == 0
        if not immutable:
            pytest.skip("running as root and chattr +i is not available here")
    try:
        rc, out, err = korvo("-a", f"--write-batch={ro}/b", f"{src}/", f"{dst}/")
        assert rc == 3, err
        assert f"Batch file {ro}/b.sh open error" in err
        assert not dst.exists()
    finally:
        if immutable:
            subprocess.run(["chattr", "-i", str(ro)], check=True)
