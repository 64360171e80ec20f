"""Listing a tree with --list-only, or with a source and no destination,
locally and through a remote shell; filters apply."""
import os
import pathlib
import re
import time

import pytest

from trees import write

LINE = re.compile(r"^([-dlcbps][-rwxsStT]{9}) +([\d,]+) (\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)$")


def listing(out):
    rows = {}
    for line in out.splitlines():
        m = LINE.match(line)
        assert m, f"not a listing line: {line!r}"
        rows[m.group(4)] = (m.group(1), int(m.group(2).replace(",", "")), m.group(3))
    return rows


@pytest.fixture
def small_tree(tmp_path, on_wine):
    root = tmp_path / "src"
    write(root / "notes.txt", "x" * 1234, mode=0o640, mtime=1_600_000_000)
    write(root / "sub" / "big.bin", b"\0" * 2_000_000, mtime=1_600_000_000)
    write(root / "sub" / "skip.o", "object", mtime=1_600_000_000)
    os.utime(root / "sub", (1_600_000_000, 1_600_000_000))
    os.utime(root, (1_600_000_000, 1_600_000_000))
    if not on_wine:
        os.symlink("notes.txt", root / "ln")
    return root


def local_time(t):
    return time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(t))


@pytest.mark.parametrize("args", [["--list-only", "-r"], ["-r"]])
def test_local_listing_lines(korvo, small_tree, args, on_wine):
    rc, out, err = korvo(*args, f"{small_tree}/")
    assert rc == 0, err
    rows = listing(out)
    expect = {".", "notes.txt", "sub", "sub/big.bin", "sub/skip.o"} | (set() if on_wine else {"ln"})
    assert set(rows) == expect
    assert rows["notes.txt"][1] == 1234
    if not on_wine:  # Wine derives permissions from file attributes
        assert rows["notes.txt"][0] == "-rw-r-----"
    assert rows["notes.txt"][2] == local_time(1_600_000_000)
    assert rows["sub/big.bin"][1] == 2_000_000
    # Sizes are grouped and right-aligned in 14 columns.
    mode = rows["sub/big.bin"][0]
    assert f"{mode} {'2,000,000':>14} {local_time(1_600_000_000)} sub/big.bin" in out.splitlines()
    assert rows["sub"][0].startswith("d")


def test_listing_without_recursion_shows_the_top_level(korvo, small_tree):
    rc, out, err = korvo("--list-only", f"{small_tree}/")
    assert rc == 0, err
    names = set(listing(out))
    assert "sub" in names and "notes.txt" in names
    assert "sub/big.bin" not in names


def test_filters_apply_to_listings(korvo, small_tree):
    rc, out, err = korvo("-r", "--exclude=*.o", f"{small_tree}/")
    assert rc == 0, err
    assert "sub/skip.o" not in listing(out)
    assert "sub/big.bin" in listing(out)


def test_listing_through_a_remote_shell(korvo, small_tree, test_rsh, on_wine):
    exe = korvo.cmd[-1]
    rc, out, err = korvo("-r", "-e", test_rsh, f"--korvo-path={exe}", f"somehost:{small_tree}/")
    assert rc == 0, err
    rows = listing(out)
    assert rows["sub/big.bin"][1] == 2_000_000
    if not on_wine:
        assert rows["notes.txt"][0] == "-rw-r-----"


def test_missing_source_is_reported(korvo, tmp_path):
    rc, out, err = korvo("-r", f"{tmp_path}/nothing-here/")
    assert rc == 23
    assert "nothing-here" in err


def test_listing_is_the_same_with_and_without_sub_lists(korvo, small_tree):
    rc, inc, err = korvo("-r", f"{small_tree}/")
    assert rc == 0, err
    rc, whole, err = korvo("-r", "--no-inc-recursive", f"{small_tree}/")
    assert rc == 0, err
    assert sorted(inc.splitlines()) == sorted(whole.splitlines())
    assert len(inc.splitlines()) == len(set(inc.splitlines()))
