"""Alternate basis directories and fuzzy basis files end to end: unchanged
files compared against, copied from or hard-linked to earlier trees, and
files of similar name used as a basis."""
import os
import pathlib
import random
import re

import pytest

from trees import write

T = 1_600_000_000


def stat_value(text, label):
    m = re.search(re.escape(label) + r": ([\d,]+)", text)
    assert m, f"no '{label}' in output:\n{text}"
    return int(m.group(1).replace(",", ""))


def ino(path):
    return os.stat(path).st_ino


def make_src(root, seed=3):
    rnd = random.Random(seed)
    write(root / "same.txt", "unchanged\n" * 100, mtime=T)
    write(root / "sub" / "big.bin", rnd.randbytes(200_000), mtime=T + 1)
    write(root / "changed.txt", "old text\n", mtime=T + 2)
    return root


@pytest.fixture
def trees(korvo, tmp_path):
    """src, and prev: a copy of src made before changed.txt changed."""
    src = make_src(tmp_path / "src")
    prev = tmp_path / "prev"
    rc, _, err = korvo("-a", f"{src}/", f"{prev}/")
    assert rc == 0, err
    write(src / "changed.txt", "new text, longer than before\n", mtime=T + 50)
    return src, prev


def file_names(root):
    root = pathlib.Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def test_compare_dest_leaves_unchanged_files_out(korvo, trees, tmp_path):
    src, prev = trees
    dst = tmp_path / "dst"
    # A relative basis directory is taken from the destination directory.
    rc, out, err = korvo("-a", "--stats", "--compare-dest=../prev", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert file_names(dst) == ["changed.txt"]
    assert (dst / "changed.txt").read_text() == "new text, longer than before\n"
    assert (dst / "sub").is_dir()  # directories are made all the same
    assert stat_value(out, "Number of regular files transferred") == 1


def test_copy_dest_copies_locally(korvo, trees, tmp_path):
    src, prev = trees
    dst = tmp_path / "dst"
    rc, out, err = korvo("-a", "--no-whole-file", "--stats", f"--copy-dest={prev}",
                         f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert file_names(dst) == file_names(src)
    for name in file_names(src):
        assert (dst / name).read_bytes() == (src / name).read_bytes(), name
        assert ino(dst / name) != ino(prev / name), name
    # Only changed.txt came over the wire; the 200 KB file was copied here.
    assert stat_value(out, "Literal data") <= len("new text, longer than before\n")
    assert stat_value(out, "Number of regular files transferred") == 1


def test_link_dest_makes_hard_links(korvo, trees, tmp_path):
    src, prev = trees
    dst = tmp_path / "dst"
    rc, out, err = korvo("-a", "--stats", f"--link-dest={prev}", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert file_names(dst) == file_names(src)
    assert ino(dst / "same.txt") == ino(prev / "same.txt")
    assert ino(dst / "sub" / "big.bin") == ino(prev / "sub" / "big.bin")
    assert ino(dst / "changed.txt") != ino(prev / "changed.txt")
    assert (dst / "changed.txt").read_text() == "new text, longer than before\n"
    assert (prev / "changed.txt").read_text() == "old text\n"
    assert stat_value(out, "Number of regular files transferred") == 1

    # A second run finds the links in place and changes nothing.
    rc, out, err = korvo("-a", "-i", f"--link-dest={prev}", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert not [l for l in out.splitlines() if l[:2] in (">f", "<f", "hf", "cf")], out
    assert os.stat(dst / "same.txt").st_nlink == 2


def test_several_link_dests_are_searched_in_order(korvo, tmp_path):
    src, d1, d2, dst = (tmp_path / n for n in ("src", "d1", "d2", "dst"))
    write(src / "f1", "one\n", mtime=T)
    write(src / "f2", "two\n", mtime=T)
    write(src / "f3", "three\n", mtime=T)
    write(d1 / "f1", "one\n", mtime=T)        # full match in the first
    write(d1 / "f2", "two, older\n", mtime=T - 9)  # only a file of that name
    write(d2 / "f1", "one\n", mtime=T)        # also a match, but the first wins
    write(d2 / "f2", "two\n", mtime=T)
    rc, out, err = korvo("-a", "--stats", f"--link-dest={d1}", f"--link-dest={d2}",
                         f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert ino(dst / "f1") == ino(d1 / "f1")
    assert ino(dst / "f2") == ino(d2 / "f2")
    assert os.stat(dst / "f3").st_nlink == 1
    assert (dst / "f3").read_text() == "three\n"
    assert stat_value(out, "Number of regular files transferred") == 1


@pytest.mark.parametrize("level", [1, 2])
def test_fuzzy_uses_a_similar_name_as_basis(korvo, tmp_path, level):
    rnd = random.Random(7)
    data = rnd.randbytes(300_000)
    src, dst, old = (tmp_path / n for n in ("src", "dst", "old"))
    new = bytearray(data)
    new[1000:1010] = b"0123456789"
    write(src / "d" / "report-2024.csv", bytes(new), mtime=T + 100)
    write(src / "d" / "unrelated.bin", b"z" * 10, mtime=T)
    args = ["-a", "--no-whole-file", "--stats"]
    if level == 1:
        # The similar file sits in the destination directory itself.
        write(dst / "d" / "report-2023.csv", data, mtime=T)
        args.append("--fuzzy")
    else:
        # The second level also looks in the same directory of a basis dir.
        write(old / "d" / "report-2023.csv", data, mtime=T)
        (dst / "d").mkdir(parents=True)
        args += ["-yy", f"--compare-dest={old}"]
    rc, out, err = korvo(*args, f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "d" / "report-2024.csv").read_bytes() == bytes(new)
    assert stat_value(out, "Literal data") < 20_000, out
    if level == 1:
        assert (dst / "d" / "report-2023.csv").read_bytes() == data  # the basis is kept


def test_fuzzy_without_a_candidate_sends_the_file(korvo, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "only.txt", "x" * 5000, mtime=T)
    dst.mkdir()
    rc, out, err = korvo("-a", "-y", "--no-whole-file", "--stats", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "only.txt").read_text() == "x" * 5000
    assert stat_value(out, "Literal data") == 5000


def test_daily_snapshots_share_unchanged_files(korvo, tmp_path):
    src, snaps = tmp_path / "src", tmp_path / "snaps"
    rnd = random.Random(11)
    for i in range(6):
        write(src / f"dir{i % 2}" / f"file{i}.dat", rnd.randbytes(4000 + i), mtime=T + i)
    snaps.mkdir()

    def day(n):
        args = ["-a", f"{src}/", f"{snaps}/day{n}/"]
        if n > 1:
            args.insert(1, f"--link-dest=../day{n - 1}")
        rc, out, err = korvo(*args)
        assert rc == 0, err
        assert file_names(snaps / f"day{n}") == file_names(src)
        for name in file_names(src):
            assert (snaps / f"day{n}" / name).read_bytes() == (src / name).read_bytes()

    day(1)
    write(src / "dir0" / "file0.dat", b"changed on day 2", mtime=T + 1000)
    day(2)
    write(src / "dir1" / "file1.dat", b"changed on day 3", mtime=T + 2000)
    write(src / "dir1" / "new.dat", b"new on day 3", mtime=T + 2000)
    day(3)

    inodes = {}
    for n in (1, 2, 3):
        for name in file_names(snaps / f"day{n}"):
            inodes.setdefault(name, []).append(ino(snaps / f"day{n}" / name))
    # Unchanged for three days: one inode with three links.
    for i in (2, 3, 4, 5):
        name = f"dir{i % 2}/file{i}.dat"
        assert len(set(inodes[name])) == 1, name
        assert os.stat(snaps / "day3" / name).st_nlink == 3, name
    # Changed on day 2: day 1 alone, then shared by days 2 and 3.
    a, b, c = inodes["dir0/file0.dat"]
    assert a != b and b == c
    # Changed on day 3: days 1 and 2 share, day 3 has its own.
    a, b, c = inodes["dir1/file1.dat"]
    assert a == b and b != c
    assert len(inodes["dir1/new.dat"]) == 1
    total = sum(len(set(v)) for v in inodes.values())
    assert total == 4 + 2 + 2 + 1


@pytest.mark.parametrize("direction", ["push", "pull"])
def test_basis_dirs_through_a_remote_shell(korvo, trees, tmp_path, test_rsh, direction):
    """The basis directories travel in the server's options (push) or stay
    with the client that receives (pull)."""
    src, prev = trees
    rsh = ["-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}"]
    dst = tmp_path / "dst"
    if direction == "push":
        ends = [f"{src}/", f"somehost:{dst}/"]
    else:
        ends = [f"somehost:{src}/", f"{dst}/"]
    rc, out, err = korvo("-a", "--stats", *rsh, f"--link-dest={prev}", *ends)
    assert rc == 0, err
    assert ino(dst / "same.txt") == ino(prev / "same.txt")
    assert ino(dst / "changed.txt") != ino(prev / "changed.txt")
    assert (dst / "changed.txt").read_text() == "new text, longer than before\n"
    assert stat_value(out, "Number of regular files transferred") == 1


def test_fuzzy_search_with_a_comparison_dir_and_an_empty_destination_dir(korvo, tmp_path):
    src, cmp, dst = tmp_path / "src", tmp_path / "cmp", tmp_path / "dst"
    write(src / "d" / "f.txt", "new data " * 1000, mtime=1_600_000_000)
    write(cmp / "d" / "f.txt", "old data " * 1000, mtime=1_500_000_000)
    (dst / "d").mkdir(parents=True)
    rc, out, err = korvo("-a", "-yy", "--no-whole-file", f"--compare-dest={cmp}", f"{src}/",
                         f"{dst}/")
    assert rc == 0, err
    assert (dst / "d" / "f.txt").read_text() == "new data " * 1000
