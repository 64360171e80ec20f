"""Hard-link groups (-H): names that share an inode at the source share one
at the destination; without -H they arrive as separate files. Groups across
directories, groups cut short by filters, skips or a vanished name, reruns
and changed contents."""
import os
import pathlib
import sys

import pytest

from trees import snapshot, write

# Each inner list is one inode with several names; the first name is written.
GROUPS = [["g2/a", "g2/b"], ["g3/x", "g3/y", "g3/z"], ["s0", "d1/s1", "d2/deep/s2"]]
PLAIN = ["plain", "d1/other"]


def make_src(root):
    root = pathlib.Path(root)
    for i, group in enumerate(GROUPS):
        write(root / group[0], f"group {i}\n" * (200 * (i + 1)), mtime=1_600_000_000 + i)
        for name in group[1:]:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            os.link(root / group[0], root / name)
    for name in PLAIN:
        write(root / name, f"plain {name}\n", mtime=1_600_000_500)
    return root


def files_of(root):
    root = pathlib.Path(root)
    out = []
    for dirpath, _, names in os.walk(root):
        out += [str((pathlib.Path(dirpath) / n).relative_to(root)) for n in names]
    return sorted(out)


def link_groups(root):
    """The regular files under root as sets of names that share an inode."""
    root = pathlib.Path(root)
    by_inode = {}
    for name in files_of(root):
        st = os.lstat(root / name)
        by_inode.setdefault((st.st_dev, st.st_ino), set()).add(name)
    return {frozenset(names) for names in by_inode.values()}


def link_counts(root):
    root = pathlib.Path(root)
    return {name: os.lstat(root / name).st_nlink for name in files_of(root)}


def inodes(root):
    root = pathlib.Path(root)
    return {name: os.lstat(root / name).st_ino for name in files_of(root)}


EXPECTED_GROUPS = {frozenset(g) for g in GROUPS} | {frozenset([p]) for p in PLAIN}


@pytest.fixture
def src(tmp_path):
    return make_src(tmp_path / "src")


def assert_linked_copy(src, dst):
    assert link_groups(dst) == EXPECTED_GROUPS
    assert link_counts(dst) == link_counts(src)
    assert snapshot(dst) == snapshot(src)


@pytest.mark.parametrize("protocol", [None, 30, 29, 27])
def test_groups_are_linked_at_the_destination(korvo, src, tmp_path, protocol):
    dst = tmp_path / "dst"
    args = ["-a", "-H"] + ([f"--protocol={protocol}"] if protocol else [])
    rc, out, err = korvo(*args, f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert_linked_copy(src, dst)


def test_groups_through_a_remote_shell(korvo, src, tmp_path, test_rsh):
    rsh = ["-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}"]
    pushed, pulled = tmp_path / "pushed", tmp_path / "pulled"
    rc, _, err = korvo("-a", "-H", *rsh, f"{src}/", f"somehost:{pushed}/")
    assert rc == 0, err
    assert_linked_copy(src, pushed)
    rc, _, err = korvo("-a", "-H", *rsh, f"somehost:{src}/", f"{pulled}/")
    assert rc == 0, err
    assert_linked_copy(src, pulled)


def test_without_H_every_name_is_its_own_file(korvo, src, tmp_path):
    dst = tmp_path / "dst"
    rc, _, err = korvo("-a", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert link_groups(dst) == {frozenset([n]) for n in files_of(src)}
    assert set(link_counts(dst).values()) == {1}
    assert snapshot(dst) == snapshot(src)


def test_second_run_changes_nothing(korvo, src, tmp_path):
    dst = tmp_path / "dst"
    rc, _, err = korvo("-a", "-H", f"{src}/", f"{dst}/")
    assert rc == 0, err
    before = inodes(dst)
    rc, out, err = korvo("-a", "-H", "-i", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert out.strip() == "", out
    assert inodes(dst) == before
    assert_linked_copy(src, dst)


def test_changed_content_reaches_every_name_of_the_group(korvo, src, tmp_path):
    dst = tmp_path / "dst"
    rc, _, err = korvo("-a", "-H", f"{src}/", f"{dst}/")
    assert rc == 0, err
    # New content through one name (the inode is shared, so every name sees it).
    write(src / "g3/y", "changed through y\n" * 50, mtime=1_700_000_000)
    # And one destination name that no longer belongs to its group.
    os.unlink(dst / "d1/s1")
    write(dst / "d1/s1", "a stray copy\n", mtime=1_500_000_000)
    rc, out, err = korvo("-a", "-H", "-i", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert_linked_copy(src, dst)
    assert (dst / "g3/x").read_text() == "changed through y\n" * 50
    # One name of the changed group carries the data; the others are linked.
    data_lines = [l for l in out.splitlines() if l[:2] in ("<f", ">f")]
    assert len(data_lines) == 1 and data_lines[0].split()[-1].startswith("g3/"), out
    assert "d1/s1 => " in out, out


def test_dry_run_shows_every_name_and_changes_nothing(korvo, src, tmp_path):
    dst = tmp_path / "dst"
    dst.mkdir()
    rc, out, err = korvo("-a", "-H", "-n", "-i", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert files_of(dst) == []
    shown = {line.split()[1]: line for line in out.splitlines() if line[1:2] == "f"}
    assert set(shown) == set(files_of(src)), out
    for group in GROUPS:
        linked = [n for n in group if " => " in shown[n]]
        # One name per group would carry data, the others are links to it.
        assert len(linked) == len(group) - 1, out


@pytest.mark.parametrize("excludes, expected", [
    # The last name of a group (the one that would be transferred) is excluded.
    (["--exclude=z"], {frozenset(["g3/x", "g3/y"])}),
    # Only one name of a group is left: an ordinary file.
    (["--exclude=y", "--exclude=z"], {frozenset(["g3/x"])}),
    # The names are split over directories, one directory excluded.
    (["--exclude=deep/"], {frozenset(["s0", "d1/s1"])}),
])
def test_groups_cut_short_by_filters(korvo, src, tmp_path, excludes, expected):
    dst = tmp_path / "dst"
    rc, _, err = korvo("-a", "-H", *excludes, f"{src}/", f"{dst}/")
    assert rc == 0, err
    groups = link_groups(dst)
    for group in expected:
        assert group in groups
    counts = link_counts(dst)
    for group in expected:
        for name in group:
            assert counts[name] == len(group)
            assert (dst / name).read_bytes() == (src / name).read_bytes()


@pytest.mark.parametrize("option, dest_newer", [
    ("--update", True),
    ("--ignore-existing", False),
])
def test_skipped_last_member_hands_the_transfer_to_another(korvo, src, tmp_path, option,
                                                            dest_newer):
    dst = tmp_path / "dst"
    # The destination already has the group's last name, which is kept.
    write(dst / "g3/z", "the destination's own z\n",
          mtime=1_900_000_000 if dest_newer else 1_000_000_000)
    rc, _, err = korvo("-a", "-H", option, f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "g3/z").read_text() == "the destination's own z\n"
    groups = link_groups(dst)
    assert frozenset(["g3/x", "g3/y"]) in groups
    assert (dst / "g3/x").read_bytes() == (src / "g3/x").read_bytes()
    assert frozenset(["g2/a", "g2/b"]) in groups


# Runs the far end and removes a file as soon as its name has gone by in the
# file list, so the name is listed but gone when its data is asked for.
VANISH_SHIM = r'''
import os, subprocess, sys, threading
marker, victim = sys.argv[1].encode(), sys.argv[2]
child = subprocess.Popen(sys.argv[3:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
def feed():
    try:
        while True:
            data = os.read(0, 65536)
            if not data:
                break
            child.stdin.write(data)
    except OSError:
        pass
    try:
        child.stdin.close()
    except OSError:
        pass
threading.Thread(target=feed, daemon=True).start()
seen, tail = False, b""
while True:
    data = os.read(child.stdout.fileno(), 65536)
    if not data:
        break
    if not seen and marker in tail + data:
        os.unlink(victim)
        seen = True
    tail = data[-len(marker):]
    view = memoryview(data)
    while view:
        view = view[os.write(1, view):]
sys.exit(child.wait())
'''


def test_vanished_last_member_hands_the_transfer_to_another(korvo, tmp_path, test_rsh, on_wine):
    if on_wine:
        pytest.skip("the helper that removes a file mid-transfer is a Linux script, which the "
                    "Windows remote shell cannot start as the far end")
    src = tmp_path / "src"
    write(src / "v/a", "shared data\n" * 100, mtime=1_600_000_000)
    os.link(src / "v/a", src / "v/b")
    os.link(src / "v/a", src / "v/zz-vanishing")
    shim = tmp_path / "shim.py"
    shim.write_text(VANISH_SHIM)
    far_end = f"{sys.executable} {shim} zz-vanishing {src / 'v/zz-vanishing'} {korvo.cmd[-1]}"
    dst = tmp_path / "dst"
    rc, out, err = korvo("-a", "-H", "-e", test_rsh, f"--korvo-path={far_end}",
                         f"somehost:{src}/", f"{dst}/")
    assert rc == 24, err
    assert "vanished" in err
    assert not (dst / "v/zz-vanishing").exists()
    assert link_groups(dst) == {frozenset(["v/a", "v/b"])}
    assert (dst / "v/a").read_text() == "shared data\n" * 100
