"""What the generator decides and how the receiver writes: the skip and
compare options, in-place and appending updates, partial and temporary
files, delayed updates, sparse files, source removal, dry runs, and the
exit codes of partial transfers."""
import os
import subprocess
import time

import pytest

from trees import write

OLD = 1_500_000_000
NEW = 1_600_000_000


@pytest.fixture
def pair(tmp_path):
    """A source and a destination that differ in known ways:
    same.txt equal, changed.txt differs in content with a newer source,
    newer-dst.txt newer at the destination, onlysrc.txt missing there,
    samesize.txt same size and time but other content."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "same.txt", "same\n", mtime=OLD)
    write(dst / "same.txt", "same\n", mtime=OLD)
    write(src / "changed.txt", "new content\n", mtime=NEW)
    write(dst / "changed.txt", "old\n", mtime=OLD)
    write(src / "newer-dst.txt", "from source\n", mtime=OLD)
    write(dst / "newer-dst.txt", "kept at destination\n", mtime=NEW)
    write(src / "onlysrc.txt", "only in source\n", mtime=OLD)
    write(src / "samesize.txt", "AAAA\n", mtime=OLD)
    write(dst / "samesize.txt", "BBBB\n", mtime=OLD)
    return src, dst


def contents(d):
    return {p.name: p.read_text() for p in d.iterdir() if p.is_file()}


@pytest.mark.parametrize("opts, updated, untouched", [
    ([], {"changed.txt", "newer-dst.txt", "onlysrc.txt"}, {"samesize.txt", "same.txt"}),
    (["--checksum"], {"changed.txt", "newer-dst.txt", "onlysrc.txt", "samesize.txt"}, {"same.txt"}),
    (["--ignore-times"], {"changed.txt", "newer-dst.txt", "onlysrc.txt", "samesize.txt"}, set()),
    (["--size-only"], {"changed.txt", "newer-dst.txt", "onlysrc.txt"}, {"samesize.txt"}),
    (["--update"], {"changed.txt", "onlysrc.txt"}, {"newer-dst.txt", "samesize.txt"}),
    (["--existing"], {"changed.txt", "newer-dst.txt"}, {"onlysrc.txt"}),
    (["--ignore-existing"], {"onlysrc.txt"}, {"changed.txt", "newer-dst.txt"}),
    (["--max-size=12"], {"newer-dst.txt", "changed.txt"}, {"onlysrc.txt"}),
    (["--min-size=13"], {"onlysrc.txt"}, {"changed.txt"}),
    (["--dry-run"], set(), {"changed.txt", "newer-dst.txt", "onlysrc.txt", "samesize.txt"}),
])
def test_generator_decisions(korvo, pair, opts, updated, untouched):
    src, dst = pair
    before = contents(dst)
    rc, out, err = korvo("-a", *opts, f"{src}/", f"{dst}/")
    assert rc == 0, err
    after = contents(dst)
    for name in updated:
        assert after.get(name) == (src / name).read_text(), name
    for name in untouched:
        assert after.get(name) == before.get(name), name


def test_modify_window_treats_close_times_as_equal(korvo, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "f", "new!\n", mtime=NEW + 2)
    write(dst / "f", "old!\n", mtime=NEW)
    assert korvo("-a", "--modify-window=2", f"{src}/", f"{dst}/")[0] == 0
    assert (dst / "f").read_text() == "old!\n"
    write(src / "f", "new!\n", mtime=NEW + 3)
    assert korvo("-a", "--modify-window=2", f"{src}/", f"{dst}/")[0] == 0
    assert (dst / "f").read_text() == "new!\n"


@pytest.mark.parametrize("opts", [
    ["--inplace"], ["--inplace", "--no-whole-file"], ["--partial"], ["--partial-dir=.part"],
    ["--temp-dir=TMP"], ["--delay-updates"], ["--sparse"], ["--fsync"], ["--no-whole-file", "-z"],
])
def test_receiver_write_modes_give_the_same_result(korvo, tmp_path, opts):
    src, dst = tmp_path / "src", tmp_path / "dst"
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    opts = [o.replace("TMP", str(tmpdir)) for o in opts]
    data = os.urandom(300_000)
    write(src / "d" / "f", data, mtime=NEW)
    write(dst / "d" / "f", data[:100_000] + b"x" * 1000 + data[101_000:250_000], mtime=OLD)
    write(src / "zeros", b"\0" * 2_000_000, mtime=NEW)
    rc, out, err = korvo("-a", *opts, f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "d" / "f").read_bytes() == data
    assert (dst / "zeros").read_bytes() == b"\0" * 2_000_000
    assert int((dst / "d" / "f").stat().st_mtime) == NEW
    # Nothing temporary is left behind.
    names = sorted(str(p.relative_to(dst)) for p in dst.rglob("*"))
    assert names == ["d", "d/f", "zeros"]
    assert list(tmpdir.iterdir()) == []


def test_sparse_file_has_holes(korvo, tmp_path, on_wine):
    if on_wine:
        pytest.skip("Wine reports no block counts for sparse files")
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "zeros", b"\0" * (10 << 20))
    assert korvo("-a", "--sparse", f"{src}/", f"{dst}/")[0] == 0
    st = (dst / "zeros").stat()
    assert st.st_size == 10 << 20
    assert st.st_blocks * 512 < (1 << 20)


def test_inplace_keeps_the_inode(korvo, tmp_path, on_wine):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "f", "changed content\n", mtime=NEW)
    write(dst / "f", "original content\n", mtime=OLD)
    ino = (dst / "f").stat().st_ino
    assert korvo("-a", "--inplace", f"{src}/", f"{dst}/")[0] == 0
    assert (dst / "f").read_text() == "changed content\n"
    if not on_wine:
        assert (dst / "f").stat().st_ino == ino


def test_append_adds_only_the_tail(korvo, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "log", "line 1\nline 2\nline 3\n", mtime=NEW)
    write(dst / "log", "line 1\n", mtime=OLD)
    write(src / "short", "abc", mtime=NEW)
    write(dst / "short", "abcdef", mtime=OLD)
    assert korvo("-a", "--append", f"{src}/", f"{dst}/")[0] == 0
    assert (dst / "log").read_text() == "line 1\nline 2\nline 3\n"
    assert (dst / "short").read_text() == "abcdef"  # never shortened
    # --append-verify checks the old part too: a mismatch is redone whole.
    write(dst / "log", "LINE 1\n", mtime=OLD)
    assert korvo("-a", "--append-verify", f"{src}/", f"{dst}/")[0] == 0
    assert (dst / "log").read_text() == "line 1\nline 2\nline 3\n"


def test_remove_source_files(korvo, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "a", "a\n")
    write(src / "sub" / "b", "b\n")
    rc, _, err = korvo("-a", "--remove-source-files", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "a").read_text() == "a\n" and (dst / "sub" / "b").read_text() == "b\n"
    assert not (src / "a").exists() and not (src / "sub" / "b").exists()
    assert (src / "sub").is_dir()


def test_itemized_lines_and_out_format(korvo, pair):
    src, dst = pair
    rc, out, err = korvo("-a", "--out-format=%o %n %l", f"{src}/", f"{dst}/")
    assert rc == 0, err
    lines = set(out.splitlines())
    assert "send onlysrc.txt 15" in lines
    assert "send changed.txt 12" in lines
    assert not any("same.txt" in l for l in lines)


def test_log_file_records_transfers(korvo, pair, tmp_path):
    src, dst = pair
    log = tmp_path / "korvo.log"
    rc, out, err = korvo("-a", f"--log-file={log}", f"{src}/", f"{dst}/")
    assert rc == 0, err
    text = log.read_text()
    assert "onlysrc.txt" in text and "changed.txt" in text


def run_while_a_file_vanishes(korvo, src, dst, args):
    """Runs a slow transfer of src/a-big and removes src/z-small once the
    list has been sent; returns (exit code, stderr bytes)."""
    write(src / "a-big", os.urandom(3 << 20))
    write(src / "z-small", "gone soon\n")
    env = dict(os.environ, WINEDEBUG="-all")
    proc = subprocess.Popen(korvo.cmd + ["-a", "--bwlimit=1500", *args],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Once the big file is being written the list has been sent.
    deadline = time.time() + 60
    while time.time() < deadline and not any(p.name.startswith(".a-big.")
                                             for p in dst.glob(".*")):
        time.sleep(0.05)
    os.unlink(src / "z-small")
    _, err = proc.communicate(timeout=120)
    return proc.returncode, err


def test_vanished_source_file_gives_code_24(korvo, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    rc, err = run_while_a_file_vanishes(korvo, src, dst, [f"{src}/", f"{dst}/"])
    assert rc == 24, err
    assert b"file has vanished" in err
    assert (dst / "a-big").read_bytes() == (src / "a-big").read_bytes()


def test_new_files_follow_the_umask_unless_perms_are_kept(korvo, tmp_path, on_wine):
    if on_wine:
        pytest.skip("Wine keeps no POSIX permission bits")
    src = tmp_path / "src"
    write(src / "d" / "script", "#!/bin/sh\n")
    write(src / "open", "data")
    os.chmod(src / "d" / "script", 0o777)
    os.chmod(src / "open", 0o666)
    os.chmod(src / "d", 0o777)
    rc, _, err = korvo("-r", f"{src}/", f"{tmp_path}/masked/", umask=0o077)
    assert rc == 0, err
    modes = {n: os.stat(tmp_path / "masked" / n).st_mode & 0o7777
             for n in ("open", "d", "d/script")}
    assert modes == {"open": 0o600, "d": 0o700, "d/script": 0o700}
    rc, _, err = korvo("-r", "-p", f"{src}/", f"{tmp_path}/kept/", umask=0o077)
    assert rc == 0, err
    assert os.stat(tmp_path / "kept" / "open").st_mode & 0o7777 == 0o666
    assert os.stat(tmp_path / "kept" / "d" / "script").st_mode & 0o7777 == 0o777


@pytest.mark.parametrize("direction", ["local", "pull", "push"])
def test_chmod_rules_change_the_modes_created(korvo, tmp_path, test_rsh, on_wine, direction):
    if on_wine:
        pytest.skip("Wine keeps no POSIX permission bits")
    src = tmp_path / "src"
    write(src / "d" / "tool", "#!/bin/sh\n")
    write(src / "notes", "text")
    os.chmod(src / "d" / "tool", 0o744)
    os.chmod(src / "notes", 0o644)
    os.chmod(src / "d", 0o755)
    dst = tmp_path / "dst"
    rsh = ["-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}"]
    where = {"local": [f"{src}/", f"{dst}/"],
             "pull": rsh + [f"somehost:{src}/", f"{dst}/"],
             "push": rsh + [f"{src}/", f"somehost:{dst}/"]}[direction]
    rc, _, err = korvo("-a", "--chmod=Dg+s,ug+w,Fo-w,+X", "--chmod=o-r", *where)
    assert rc == 0, err
    modes = {n: os.stat(dst / n).st_mode & 0o7777 for n in ("d", "d/tool", "notes")}
    assert modes == {"d": 0o2771, "d/tool": 0o771, "notes": 0o660}
    # The source keeps its modes.
    assert os.stat(src / "notes").st_mode & 0o7777 == 0o644


def test_invalid_chmod_text_is_refused(korvo, tmp_path):
    write(tmp_path / "src" / "f", "x")
    rc, _, err = korvo("-a", "--chmod=g+uw", f"{tmp_path}/src/", f"{tmp_path}/dst/")
    assert rc == 1
    assert "Invalid argument passed to --chmod (g+uw)" in err
    assert not (tmp_path / "dst").exists()


@pytest.mark.parametrize("where", ["local", "push", "pull"])
def test_missing_argument_outranks_a_vanished_file(korvo, tmp_path, test_rsh, where):
    src, dst = tmp_path / "src", tmp_path / "dst"
    missing = tmp_path / "missing"
    rsh = ["-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}"]
    ends = {"local": [f"{src}/", str(missing), f"{dst}/"],
            "push": [*rsh, f"{src}/", str(missing), f"somehost:{dst}/"],
            "pull": [*rsh, f"somehost:{src}/", f":{missing}", f"{dst}/"]}[where]
    rc, err = run_while_a_file_vanishes(korvo, src, dst, ends)
    assert rc == 23, err
    assert b"file has vanished" in err and b"failed: No such file or directory" in err
    assert b"korvo error: some files/attrs were not transferred" in err
    assert (dst / "a-big").read_bytes() == (src / "a-big").read_bytes()
