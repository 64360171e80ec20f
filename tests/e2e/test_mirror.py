"""Mirroring: deletion of extraneous entries at every timing, filter rules
that keep names from deletion, the deletion limit, backups of deleted and
replaced files, type changes, deletion statistics and failed deletions."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import binary_command
from trees import write, snapshot

T = 1_600_000_000
TIMINGS = ["--delete", "--delete-before", "--delete-during", "--delete-delay", "--delete-after"]


def names(root):
    return sorted(snapshot(root, times=False))


def make_src(src):
    write(src / "a.txt", "alpha\n", mtime=T)
    write(src / "sub" / "b.txt", "beta\n", mtime=T)
    write(src / "sub" / "deep" / "c.txt", "gamma\n", mtime=T)
    (src / "emptydir").mkdir(parents=True)
    return src


def add_extras(dst):
    """Entries the source lacks, at several depths and of several kinds."""
    write(dst / "gone.txt", "old\n")
    write(dst / "sub" / "gone2.txt", "old\n")
    write(dst / "sub" / "deep" / "gone3.txt", "old\n")
    write(dst / "olddir" / "x" / "y.txt", "old\n")
    (dst / "olddir" / "empty").mkdir(parents=True)
    write(dst / "emptydir" / "stray", "old\n")


EXTRA_NAMES = {"gone.txt", "sub/gone2.txt", "sub/deep/gone3.txt", "olddir", "olddir/x",
               "olddir/x/y.txt", "olddir/empty", "emptydir/stray"}


@pytest.mark.parametrize("timing", TIMINGS)
def test_each_timing_leaves_exactly_the_source_names(korvo, tmp_path, timing):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    add_extras(dst)
    rc, out, err = korvo("-av", timing, f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert names(dst) == names(src)
    assert (dst / "sub" / "deep" / "c.txt").read_text() == "gamma\n"
    for gone in ("gone.txt", "sub/gone2.txt", "sub/deep/gone3.txt", "olddir/x/y.txt",
                 "olddir/", "emptydir/stray"):
        assert f"deleting {gone}\n" in out, (gone, out)


@pytest.mark.parametrize("timing", ["--delete-during", "--delete-delay", "--delete-after"])
def test_pull_through_a_remote_shell_deletes_locally(korvo, tmp_path, test_rsh, timing):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    add_extras(dst)
    exe = binary_command()[-1]
    rsh = ["-e", test_rsh, f"--korvo-path={exe}"]
    rc, out, err = korvo("-av", timing, *rsh, f"somehost:{src}/", f"{dst}/")
    assert rc == 0, err
    assert names(dst) == names(src)
    assert "deleting sub/deep/gone3.txt\n" in out
    # And a push to the remote side.
    dst2 = tmp_path / "dst2"
    add_extras(dst2)
    rc, out, err = korvo("-av", timing, *rsh, f"{src}/", f"somehost:{dst2}/")
    assert rc == 0, err
    assert names(dst2) == names(src)
    assert "deleting olddir/x/y.txt\n" in out


@pytest.mark.parametrize("timing", TIMINGS)
def test_excluded_and_protected_names_survive(korvo, tmp_path, timing):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    write(src / "X", "source copy of an excluded name\n")
    write(dst / "X", "destination X\n")
    write(dst / "Y", "destination Y\n")
    write(dst / "sub" / "X", "nested X\n")
    write(dst / "keepdir" / "Y", "protected inside an extraneous dir\n")
    write(dst / "keepdir" / "other", "deletable\n")
    write(dst / "plain", "deletable\n")
    rc, out, err = korvo("-av", timing, "--exclude=X", "--filter=P Y", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "X").read_text() == "destination X\n"
    assert (dst / "Y").read_text() == "destination Y\n"
    assert (dst / "sub" / "X").read_text() == "nested X\n"
    assert (dst / "keepdir" / "Y").exists()
    assert not (dst / "keepdir" / "other").exists()
    assert not (dst / "plain").exists()
    assert "cannot delete non-empty directory: keepdir\n" in out

    # --delete-excluded: the excluded names go, the protected ones stay.
    rc, out, err = korvo("-av", timing, "--delete-excluded", "--exclude=X", "--filter=P Y",
                         f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert not (dst / "X").exists() and not (dst / "sub" / "X").exists()
    assert (dst / "Y").exists() and (dst / "keepdir" / "Y").exists()


def test_risk_rule_before_protect_rule(korvo, tmp_path):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    for n in ("a.keep", "b.keep", "sub/c.keep", "plain"):
        write(dst / n, n)
    rc, out, err = korvo("-a", "--delete", "--filter=R b.keep", "--filter=P *.keep",
                         f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "a.keep").exists() and (dst / "sub" / "c.keep").exists()
    assert not (dst / "b.keep").exists() and not (dst / "plain").exists()


@pytest.mark.parametrize("timing", TIMINGS)
def test_max_delete_stops_and_exits_25(korvo, tmp_path, timing):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    for i in range(5):
        write(dst / f"extra{i}", "x")
    write(src / "newfile", "new\n")
    rc, out, err = korvo("-a", timing, "--max-delete=2", f"{src}/", f"{dst}/")
    assert rc == 25, err
    left = [n for n in os.listdir(dst) if n.startswith("extra")]
    assert len(left) == 3
    assert "Deletions stopped due to --max-delete limit (3 skipped)" in err
    assert (dst / "newfile").read_text() == "new\n"


def test_max_delete_zero_still_makes_way(korvo, tmp_path):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    write(dst / "emptydir", "a file where the source has a directory\n")
    write(dst / "extra", "x")
    rc, out, err = korvo("-a", "--delete", "--max-delete=0", f"{src}/", f"{dst}/")
    assert rc == 25, err
    assert (dst / "emptydir").is_dir()
    assert (dst / "extra").exists()
    assert "(1 skipped)" in err


def test_backup_suffix_for_deleted_and_replaced(korvo, tmp_path):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    write(dst / "a.txt", "old alpha\n", mtime=T - 100)
    write(dst / "gone.txt", "gone\n")
    write(dst / "sub" / "deep" / "gone3.txt", "gone3\n")
    write(dst / "older~", "an earlier backup\n")
    rc, out, err = korvo("-a", "--delete", "--backup", "--suffix=~", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "a.txt").read_text() == "alpha\n"
    assert (dst / "a.txt~").read_text() == "old alpha\n"
    assert (dst / "gone.txt~").read_text() == "gone\n"
    assert not (dst / "gone.txt").exists()
    assert (dst / "sub" / "deep" / "gone3.txt~").read_text() == "gone3\n"
    # Backups are protected from deletion; no backup of a backup is made.
    assert (dst / "older~").read_text() == "an earlier backup\n"
    rc, out, err = korvo("-a", "--delete", "--delete-excluded", "--backup", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert not (dst / "older~").exists() and not (dst / "older~~").exists()


@pytest.mark.parametrize("timing", ["--delete-during", "--delete-delay", "--delete-after"])
def test_backup_dir_recreates_the_hierarchy(korvo, tmp_path, timing):
    src, dst, bak = make_src(tmp_path / "src"), tmp_path / "dst", tmp_path / "bak"
    write(dst / "sub" / "b.txt", "old beta\n", mtime=T - 100)
    write(dst / "sub" / "deep" / "gone3.txt", "gone3\n")
    write(dst / "olddir" / "x" / "y.txt", "y\n")
    os.chmod(dst / "olddir" / "x", 0o750)
    rc, out, err = korvo("-a", timing, f"--backup-dir={bak}", "--suffix=.bak",
                         f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert names(dst) == names(src)
    assert (bak / "sub" / "b.txt.bak").read_text() == "old beta\n"
    assert (bak / "sub" / "deep" / "gone3.txt.bak").read_text() == "gone3\n"
    assert (bak / "olddir" / "x" / "y.txt.bak").read_text() == "y\n"
    assert (bak / "olddir" / "x").is_dir()


def test_mirror_with_renames_type_changes_and_protection(korvo, tmp_path, on_wine):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "renamed-new.txt", "same content\n", mtime=T)
    write(src / "f2d" / "inner.txt", "was a file\n", mtime=T)
    write(src / "d2f", "was a directory\n", mtime=T)
    write(src / "keep.txt", "kept\n", mtime=T)
    write(dst / "renamed-old.txt", "same content\n", mtime=T)
    write(dst / "f2d", "a file that becomes a directory\n")
    write(dst / "d2f" / "deep" / "z.txt", "a directory that becomes a file\n")
    write(dst / "keep.txt", "kept\n", mtime=T)
    write(dst / "secret.cfg", "protected\n")
    write(dst / "cache" / "secret.cfg", "protected too\n")
    write(dst / "cache" / "junk", "junk\n")
    if not on_wine:
        os.symlink("keep.txt", dst / "oldlink")
    rc, out, err = korvo("-av", "--delete", "--filter=P secret.cfg", f"{src}/", f"{dst}/")
    assert rc == 0, err
    want = set(names(src)) | {"secret.cfg", "cache", "cache/secret.cfg"}
    assert set(names(dst)) == want
    assert (dst / "f2d" / "inner.txt").read_text() == "was a file\n"
    assert (dst / "d2f").read_text() == "was a directory\n"
    assert (dst / "renamed-new.txt").read_text() == "same content\n"
    # Back again: directory to file and file to directory.
    (src / "f2d" / "inner.txt").unlink()
    (src / "f2d").rmdir()
    write(src / "f2d", "a file again\n")
    (src / "d2f").unlink()
    write(src / "d2f" / "new.txt", "a directory again\n")
    rc, out, err = korvo("-a", "--delete", "--stats", "--filter=P secret.cfg",
                         f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert set(names(dst)) == set(names(src)) | {"secret.cfg", "cache", "cache/secret.cfg"}
    assert (dst / "f2d").read_text() == "a file again\n"
    # A rerun changes nothing and deletes nothing.
    rc, out, err = korvo("-a", "--delete", "--stats", "--filter=P secret.cfg",
                         f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert "Number of deleted files: 0\n" in out


@pytest.mark.parametrize("timing", TIMINGS)
def test_stats_count_deletions_by_kind(korvo, tmp_path, timing, on_wine):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    add_extras(dst)
    detail = "reg: 5, dir: 3"
    total = 8
    if not on_wine:
        os.symlink("a.txt", dst / "sub" / "oldlink")
        detail += ", link: 1"
        total += 1
    rc, out, err = korvo("-a", timing, "--stats", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert f"Number of deleted files: {total} ({detail})\n" in out


def test_dry_run_reports_but_keeps(korvo, tmp_path):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    add_extras(dst)
    before = snapshot(dst)
    rc, out, err = korvo("-av", "--delete", "--dry-run", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert "deleting olddir/x/y.txt\n" in out and "deleting gone.txt\n" in out
    assert snapshot(dst) == before


def test_resync_through_large_directories_touches_exactly_what_changed(korvo, tmp_path):
    """The generator reads destination directories ahead while the sender
    lists a large one. What it then changes, reports and deletes must be
    what a plain look at each name would give."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    for d in ("a", "big", "big2"):
        for i in range(500):
            write(src / d / f"f{i:04}", "x", mtime=T)
    write(src / "big2" / "sub" / "s", "s", mtime=T)
    for d in ("a", "big", "big2", "big2/sub"):
        os.utime(src / d, (T, T))
    rc, out, err = korvo("-a", f"{src}/", f"{dst}/")
    assert rc == 0, err
    write(dst / "big" / "f0100", "longer\n", mtime=T)   # other size
    write(src / "big" / "f0200", "x", mtime=T + 5)      # newer source
    os.chmod(dst / "big" / "f0300", 0o600)              # other mode
    (dst / "big2" / "f0005").unlink()                   # missing
    write(dst / "big2" / "extra", "old\n")              # extraneous
    shutil.rmtree(dst / "big2" / "sub")
    write(dst / "big2" / "sub", "now a file\n")         # type change
    for d in ("big", "big2"):
        os.utime(dst / d, (T, T))                        # only the names differ
    rc, out, err = korvo("-a", "--delete", "--out-format=%i %n", f"{src}/", f"{dst}/")
    assert rc == 0, err
    reported = {name: flags.strip() for flags, name in (l.rsplit(" ", 1) for l in out.splitlines())}
    assert sorted(reported) == ["big/f0100", "big/f0200", "big/f0300", "big2/extra",
                                "big2/f0005", "big2/sub/", "big2/sub/s"]
    assert reported["big2/extra"] == "*deleting"
    assert reported["big/f0300"].startswith(".f") and "p" in reported["big/f0300"]
    assert snapshot(dst) == snapshot(src)


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture
def unprivileged(on_wine):
    """A command prefix and a work directory for runs where permissions must
    bite: as nobody when the tests run as root."""
    if on_wine:
        pytest.skip("Wine keeps no POSIX mode bits")
    base = pathlib.Path(tempfile.mkdtemp(prefix="korvo-mirror-", dir="/tmp"))
    os.chmod(base, 0o755)
    prefix = []
    if os.getuid() == 0:
        if subprocess.run(NOBODY + ["true"], capture_output=True).returncode != 0:
            pytest.skip("running as root without setpriv: nothing is refused")
        prefix = NOBODY
    yield prefix, base
    subprocess.run(["chmod", "-R", "u+rwx", str(base)], check=False)
    shutil.rmtree(base, ignore_errors=True)


def give_to_nobody(prefix, root):
    if prefix:
        subprocess.run(["chown", "-R", "65534:65534", str(root)], check=True)


def test_io_error_on_the_sender_skips_deletion(unprivileged):
    prefix, base = unprivileged
    src, dst = make_src(base / "src"), base / "dst"
    add_extras(dst)
    write(src / "locked" / "f", "x")
    give_to_nobody(prefix, base)
    os.chmod(src / "locked", 0)
    cmd = prefix + binary_command()
    # Whole lists: the error is known before any directory is scanned. (With
    # sub-lists it protects the directories scanned after the failed one.)
    p = subprocess.run(cmd + ["-a", "--delete", "--no-inc-recursive", f"{src}/", f"{dst}/"],
                       capture_output=True, text=True)
    assert p.returncode == 23, p.stderr
    assert "IO error encountered -- skipping file deletion" in p.stdout
    assert (dst / "gone.txt").exists() and (dst / "olddir").exists()
    assert (dst / "sub" / "deep" / "c.txt").exists(), "the transfer itself goes on"
    p = subprocess.run(cmd + ["-a", "--delete", "--ignore-errors", f"{src}/", f"{dst}/"],
                       capture_output=True, text=True)
    assert p.returncode == 23, p.stderr
    assert not (dst / "gone.txt").exists() and not (dst / "olddir").exists()


@pytest.mark.parametrize("timing", TIMINGS)
def test_failed_deletion_is_reported_and_the_run_goes_on(unprivileged, timing):
    prefix, base = unprivileged
    src, dst = make_src(base / "src"), base / "dst"
    write(src / "new.txt", "new\n")
    write(dst / "ro" / "stuck.txt", "cannot go\n")
    write(dst / "zgone.txt", "goes\n")
    write(dst / "agone.txt", "goes\n")
    write(src / "ro" / "keep", "k\n")
    give_to_nobody(prefix, base)
    os.chmod(dst / "ro", 0o555)
    if prefix:
        subprocess.run(["chown", "0:0", str(dst / "ro")], check=True)
    p = subprocess.run(prefix + binary_command() + ["-r", timing, f"{src}/", f"{dst}/"],
                       capture_output=True, text=True)
    assert p.returncode == 23, p.stderr
    assert "delete_file: unlink(" in p.stderr and "ro/stuck.txt" in p.stderr
    assert (dst / "ro" / "stuck.txt").exists()
    assert not (dst / "zgone.txt").exists() and not (dst / "agone.txt").exists()
    assert (dst / "new.txt").read_text() == "new\n"


def test_delete_missing_args(korvo, tmp_path):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    write(dst / "missing", "the source argument is gone\n")
    write(dst / "gonedir" / "f", "x")
    write(dst / "a.txt", "old\n", mtime=T - 5)
    rc, out, err = korvo("-r", "--delete-missing-args", "-v", f"{src}/a.txt", f"{src}/missing",
                         f"{src}/gonedir", f"{dst}/")
    assert rc == 0, err
    assert not (dst / "missing").exists()
    assert (dst / "a.txt").read_text() == "alpha\n"
    assert "deleting missing\n" in out
    # Without --delete or --force a directory is only removed when empty.
    assert (dst / "gonedir" / "f").exists()
    assert "cannot delete non-empty directory: gonedir\n" in out
    rc, out, err = korvo("-r", "--delete-missing-args", "--force", "-v", f"{src}/gonedir",
                         f"{dst}/")
    assert rc == 0, err
    assert not (dst / "gonedir").exists()
    assert "deleting gonedir/f\n" in out and "deleting gonedir/\n" in out


def test_nothing_outside_the_destination_is_touched(korvo, tmp_path, on_wine):
    if on_wine:
        pytest.skip("Wine cannot create symlinks")
    src, dst, outside = make_src(tmp_path / "src"), tmp_path / "dst", tmp_path / "outside"
    write(outside / "precious", "must survive\n")
    write(outside / "b.txt", "must survive too\n")
    dst.mkdir()
    # A symlink where the source has a directory: replaced, never followed.
    os.symlink(outside, dst / "sub")
    for timing in TIMINGS:
        rc, out, err = korvo("-a", timing, f"{src}/", f"{dst}/")
        assert rc == 0, err
        assert (outside / "precious").read_text() == "must survive\n"
        assert (outside / "b.txt").read_text() == "must survive too\n"
        assert (dst / "sub").is_dir() and not (dst / "sub").is_symlink()
        (dst / "sub" / "b.txt").unlink()
        subprocess.run(["rm", "-rf", str(dst / "sub")], check=True)
        os.symlink(outside, dst / "sub")


@pytest.mark.parametrize("timing", TIMINGS)
def test_anchored_and_per_directory_rules_keep_names(korvo, tmp_path, timing):
    src, dst = make_src(tmp_path / "src"), tmp_path / "dst"
    write(dst / "sub" / "anch", "anchored exclude\n")
    write(dst / "anch", "same name at the top: not covered\n")
    write(dst / "sub" / "deep" / ".korvo-filter", "P local-*\n")
    write(dst / "sub" / "deep" / "local-cache", "kept by the per-directory file\n")
    write(dst / "sub" / "local-other", "not covered there\n")
    rc, out, err = korvo("-a", timing, "-FF", "--exclude=/sub/anch", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "sub" / "anch").exists()
    assert not (dst / "anch").exists()
    assert (dst / "sub" / "deep" / "local-cache").exists()
    assert (dst / "sub" / "deep" / ".korvo-filter").exists()
    assert not (dst / "sub" / "local-other").exists()


@pytest.mark.parametrize("where", ["local", "push", "pull"])
@pytest.mark.parametrize("timing", TIMINGS)
def test_relative_partial_dir_survives_deletion_and_is_resumed(korvo, tmp_path, test_rsh,
                                                                timing, where):
    src, dst = tmp_path / "src", tmp_path / "dst"
    big = os.urandom(1 << 20)
    write(src / "big", big, mtime=T)
    # What an interrupted run left: the first half of big, and a partial
    # file of a name this run does not send.
    write(dst / ".part" / "big", big[: 1 << 19])
    write(dst / ".part" / "other", "kept\n")
    rsh = ["-e", test_rsh, f"--korvo-path={binary_command()[-1]}"]
    ends = {"local": [f"{src}/", f"{dst}/"],
            "push": [*rsh, f"{src}/", f"somehost:{dst}/"],
            "pull": [*rsh, f"somehost:{src}/", f"{dst}/"]}[where]
    rc, out, err = korvo("-rt", "--no-whole-file", "--stats", timing, "--partial-dir=.part",
                         *ends)
    assert rc == 0, err
    assert "deleting .part" not in out
    assert (dst / ".part" / "other").read_text() == "kept\n"
    assert (dst / "big").read_bytes() == big
    # The half already there was used, not sent again.
    matched = int(re.search(r"Matched data: ([\d,]+) bytes", out).group(1).replace(",", ""))
    assert matched >= 1 << 18, out
