"""Transfers of real trees: local copies, remote shells, the delta path,
every checksum, protocol and compression choice, and interrupted runs."""
import os
import pathlib
import random
import re
import signal
import subprocess
import time

import pytest

from conftest import HERE, WINE
from trees import assert_same_tree, make_tree, write

def stat_value(text, label):
    m = re.search(re.escape(label) + r": ([\d,]+)", text)
    assert m, f"no '{label}' in output:\n{text}"
    return int(m.group(1).replace(",", ""))


@pytest.fixture
def tree(tmp_path, on_wine):
    # Wine cannot create symbolic links, so its trees have none.
    return make_tree(tmp_path / "src", with_symlinks=not on_wine)


def test_local_copy_is_identical_and_second_run_sends_nothing(korvo, tree, tmp_path):
    dst = tmp_path / "dst"
    rc, out, err = korvo("-a", f"{tree}/", f"{dst}/")
    assert rc == 0, err
    assert_same_tree(tree, dst)

    rc, out, err = korvo("-a", "-i", "--stats", f"{tree}/", f"{dst}/")
    assert rc == 0, err
    assert stat_value(out, "Number of regular files transferred") == 0
    assert not [l for l in out.splitlines() if l.startswith(("<f", "cd", "cL"))], out


def test_changed_file_and_new_file_are_updated(korvo, tree, tmp_path):
    dst = tmp_path / "dst"
    assert korvo("-a", f"{tree}/", f"{dst}/")[0] == 0
    write(tree / "a.txt", "alpha changed\n", mtime=1_700_000_000)
    write(tree / "sub" / "new.txt", "new\n")
    rc, out, err = korvo("-a", "-i", f"{tree}/", f"{dst}/")
    assert rc == 0, err
    # A local copy is a push: its client sends.
    changed = sorted(l.split(" ", 1)[1] for l in out.splitlines() if l.startswith("<f"))
    assert changed == ["a.txt", "sub/new.txt"], out
    assert_same_tree(tree, dst)


def test_single_file_to_new_name(korvo, tree, tmp_path):
    dst = tmp_path / "copy.txt"
    rc, _, err = korvo("-t", tree / "a.txt", dst)
    assert rc == 0, err
    assert dst.read_text() == "alpha\n"
    assert int(dst.stat().st_mtime) == 1_600_000_000


def test_delta_transfer_sends_little_literal_data(korvo, tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    rnd = random.Random(7)
    data = bytearray(rnd.randbytes(4 << 20))
    write(src / "big", bytes(data), mtime=1_600_000_000)
    assert korvo("-a", f"{src}/", f"{dst}/")[0] == 0
    for off in (1000, 1_500_000, 3_999_000):
        data[off:off + 20] = b"X" * 20
    write(src / "big", bytes(data), mtime=1_600_000_500)
    rc, out, err = korvo("-a", "--no-whole-file", "--stats", f"{src}/", f"{dst}/")
    assert rc == 0, err
    literal = stat_value(out, "Literal data")
    matched = stat_value(out, "Matched data")
    assert literal < len(data) // 20, out
    assert matched > len(data) * 9 // 10, out
    assert (dst / "big").read_bytes() == bytes(data)


def test_whole_file_is_the_default_for_local_copies(korvo, tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    write(src / "f", os.urandom(200_000), mtime=1_600_000_000)
    assert korvo("-a", f"{src}/", f"{dst}/")[0] == 0
    write(src / "f", (src / "f").read_bytes()[:-10] + b"0123456789", mtime=1_600_000_100)
    rc, out, err = korvo("-a", "--stats", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert stat_value(out, "Matched data") == 0
    assert stat_value(out, "Literal data") == 200_000


CHOICES = [
    # (protocol, checksum choice, compression choice)
    (None, None, None),
    ("33", "md4", None), ("31", "md4", None), ("30", "md4", None), ("29", "md4", None),
    ("27", "md4", None), ("26", "md4", None), ("24", "md4", None), ("21", "md4", None),
    ("20", "md4", None),
    (None, "md5", None), (None, "xxh64", None), (None, "xxh3", None), (None, "xxh128", None),
    (None, "none", None),
    (None, None, "zlib"), (None, None, "zlibx"), (None, None, "lz4"), (None, None, "zstd"),
    ("29", None, "zlib"), ("30", "md5", "zstd"),
]


# Rows that also run under Wine: one per protocol family, checksum and
# compression kind. The rest exercise code that is the same on both targets,
# and every Wine run costs seconds of emulated process start-up.
WINE_ROWS = {(None, None, None), ("29", "md4", None), ("20", "md4", None), (None, "md5", None),
             (None, "xxh128", None), (None, None, "zlib"), (None, None, "zstd"),
             ("30", "md5", "zstd")}


@pytest.mark.parametrize("protocol,checksum,compress", CHOICES)
def test_every_protocol_checksum_and_compression(korvo, tmp_path, protocol, checksum,
                                                 compress, on_wine):
    if on_wine and (protocol, checksum, compress) not in WINE_ROWS:
        pytest.skip("same code as the Linux run; Wine runs one row per family to save time")
    src = make_tree(tmp_path / "src", with_symlinks=not on_wine, big=150_000)
    dst = tmp_path / "dst"
    opts = ["-a", "--no-whole-file"]
    if protocol:
        opts.append(f"--protocol={protocol}")
    if checksum:
        opts.append(f"--checksum-choice={checksum}")
    if compress:
        opts += ["-z", f"--compress-choice={compress}"]
    rc, out, err = korvo(*opts, f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert_same_tree(src, dst)
    # A changed file goes through the delta path in the same settings.
    big = src / "sub" / "b.bin"
    data = bytearray(big.read_bytes())
    data[70_000:70_010] = b"0123456789"
    write(big, bytes(data), mtime=1_650_000_000)
    rc, out, err = korvo(*opts, f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "sub" / "b.bin").read_bytes() == bytes(data)


def test_push_and_pull_through_a_remote_shell(korvo, tree, tmp_path, test_rsh):
    exe = korvo.cmd[-1]
    rsh = ["-e", test_rsh, f"--korvo-path={exe}"]
    pushed = tmp_path / "pushed"
    rc, _, err = korvo("-a", *rsh, f"{tree}/", f"somehost:{pushed}/")
    assert rc == 0, err
    assert_same_tree(tree, pushed)
    pulled = tmp_path / "pulled"
    rc, _, err = korvo("-a", *rsh, f"somehost:{tree}/", f"{pulled}/")
    assert rc == 0, err
    assert_same_tree(tree, pulled)
    rc, out, err = korvo("-a", "--stats", *rsh, f"somehost:{tree}/", f"{pulled}/")
    assert rc == 0, err
    assert stat_value(out, "Number of regular files transferred") == 0



@pytest.fixture(scope="module")
def deep_tree(tmp_path_factory):
    """30 directories over 4 levels, some empty, and a few thousand small
    files: enough for the sender to run many lists ahead of the transfer."""
    root = tmp_path_factory.mktemp("deep") / "src"
    rnd = random.Random(5)
    dirs = []
    for a in range(3):
        dirs.append(f"d{a}")
        for b in range(3):
            dirs.append(f"d{a}/e{b}")
            for c in range(2):
                dirs.append(f"d{a}/e{b}/f{c}")
    dirs.append("d0/e0/f0/g0")
    dirs.append("d2/e2/f1/g1")
    empty = {"d1/e1/f0", "d2/e0", "d0/e2/f1"}
    n = 0
    for d in dirs:
        (root / d).mkdir(parents=True, exist_ok=True)
        if d in empty:
            continue
        for i in range(110):
            write(root / d / f"file{i:03d}.txt", rnd.randbytes(rnd.randrange(0, 300)),
                  mtime=1_600_000_000 + n)
            n += 1
    for i in range(50):
        write(root / f"top{i}.txt", f"top {i}\n", mtime=1_600_100_000)
    for d in sorted(dirs, key=len, reverse=True):
        os.utime(root / d, (1_600_200_000, 1_600_200_000))
    os.utime(root, (1_600_300_000, 1_600_300_000))
    return root


@pytest.mark.parametrize("protocol", [30, 31, 33])
@pytest.mark.parametrize("inc", [True, False], ids=["incremental", "whole-list"])
@pytest.mark.parametrize("direction", ["push", "pull"])
def test_deep_tree_through_a_remote_shell(korvo, deep_tree, tmp_path, test_rsh, on_wine, protocol,
                                          inc, direction):
    if on_wine and (direction, inc, protocol) not in (("push", True, 31), ("pull", False, 30)):
        pytest.skip("same code as the Linux run; Wine runs one row per direction to save time")
    exe = korvo.cmd[-1]
    opts = ["-a", "-e", test_rsh, f"--korvo-path={exe}", f"--protocol={protocol}"]
    if not inc:
        opts.append("--no-inc-recursive")
    dst = tmp_path / "dst"

    def run(*extra):
        if direction == "push":
            return korvo(*opts, *extra, f"{deep_tree}/", f"somehost:{dst}/")
        return korvo(*opts, *extra, f"somehost:{deep_tree}/", f"{dst}/")

    rc, out, err = run("-v")
    assert rc == 0, err
    # Only a pushing client sends the list; a pulling one receives it.
    word = "sending" if direction == "push" else "receiving"
    assert (f"{word} incremental file list" in out) == inc, out
    assert_same_tree(deep_tree, dst)

    rc, out, err = run("-i", "--stats")
    assert rc == 0, err
    assert stat_value(out, "Number of regular files transferred") == 0
    assert not [l for l in out.splitlines() if l[:2] in ("<f", ">f", "cd")], out
    assert_same_tree(deep_tree, dst)


def test_push_and_pull_through_openssh(korvo, tree, tmp_path, sshd):
    exe = korvo.cmd[-1]
    rsh = ["-e", sshd, f"--korvo-path={exe}"]
    pushed = tmp_path / "pushed"
    rc, _, err = korvo("-a", "-z", *rsh, f"{tree}/", f"127.0.0.1:{pushed}/")
    assert rc == 0, err
    assert_same_tree(tree, pushed)
    pulled = tmp_path / "pulled"
    rc, _, err = korvo("-a", *rsh, f"127.0.0.1:{tree}/", f"{pulled}/")
    assert rc == 0, err
    assert_same_tree(tree, pulled)


def test_interrupted_copy_leaves_no_truncated_file(korvo, tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    old = b"old contents\n"
    write(dst / "big", old, mtime=1_500_000_000)
    data = os.urandom(8 << 20)
    write(src / "big", data, mtime=1_600_000_000)
    for sig in (signal.SIGINT, signal.SIGKILL):
        env = dict(os.environ, WINEDEBUG="-all")
        proc = subprocess.Popen(korvo.cmd + ["-a", "--bwlimit=1000", f"{src}/", f"{dst}/"],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        proc.send_signal(sig)
        proc.wait(timeout=60)
        time.sleep(0.5)  # let an orphaned server notice the closed stream
        assert (dst / "big").read_bytes() in (old, data)
    rc, _, err = korvo("-a", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "big").read_bytes() == data
    leftovers = [p.name for p in dst.iterdir() if p.name != "big"]
    assert leftovers == []


def test_file_that_cannot_be_replaced_gives_partial_transfer_code(korvo, tmp_path):
    src = tmp_path / "src"
    dst = tmp_path / "dst"
    write(src / "x", "file\n")
    write(src / "y", "other\n")
    write(dst / "x" / "inside", "keeps the directory non-empty\n")
    rc, out, err = korvo("-r", f"{src}/", f"{dst}/")
    assert rc == 23, (out, err)
    assert (dst / "y").read_text() == "other\n"
    assert (dst / "x" / "inside").exists()


def test_names_windows_reserves_and_non_ascii_letters(korvo, tmp_path, on_wine):
    """Names with characters Windows reserves, device names, trailing dots
    and non-ASCII letters survive a copy and come back unchanged; a second
    run finds them up to date. Under Wine the names come from a Linux peer
    (a Linux tree holds them literally): the Linux build pushes them to
    korvo.exe as its server and pulls them back."""
    src, dst, back = tmp_path / "src", tmp_path / "dst", tmp_path / "back"
    names = ["a:b", "q?.txt", "star*", "pipe|x", 'quote"', "lt<gt>", "CON", "nul.txt",
             "trailing.", "Grüße", "日本語", "naïve café"]
    for i, name in enumerate(names):
        write(src / "dir" / name, f"{i}\n", mtime=1_600_000_000)
    write(src / "Größe" / "x", "x\n", mtime=1_600_000_000)
    if on_wine:
        linux = HERE.parents[1] / "build" / "korvo"
        server = f"--korvo-path={WINE} {korvo.cmd[-1]}"
        run = lambda *a: subprocess.run([str(linux), "-e", str(HERE / "local_rsh.sh"), server,
                                         *map(str, a)], capture_output=True, text=True)
        p = run("-rt", f"{src}/", f"host:{dst}/")
        assert p.returncode == 0, p.stderr
        p = run("-rt", f"host:{dst}/", f"{back}/")
        assert p.returncode == 0, p.stderr
        assert_same_tree(src, back)
        p = run("-rti", f"{src}/", f"host:{dst}/")
        assert p.returncode == 0 and not [l for l in p.stdout.splitlines() if "f" in l[:2]], p.stdout
        return
    rc, _, err = korvo("-a", f"{src}/", f"{dst}/")
    assert rc == 0, err
    for i, name in enumerate(names):
        assert (dst / "dir" / name).read_text() == f"{i}\n", name
    assert_same_tree(src, dst)
    rc, out, err = korvo("-a", "-i", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert not [l for l in out.splitlines() if l.startswith(("<f", ">f"))], out
