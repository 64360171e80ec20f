"""One row per option that changes a transfer: each row builds a small source
and destination, runs korvo once (locally, and through the test remote shell
in both directions where the server must know the option) and checks one
effect that would be absent if the option were ignored."""
import os
import pathlib
import re
import signal
import stat
import subprocess
import time
from dataclasses import dataclass, field
from typing import Callable

import pytest

from conftest import binary_command
from trees import write

OLD = 1_500_000_000
NEW = 1_600_000_000
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


def stat_value(text, label):
    m = re.search(re.escape(label) + r": ([\d,]+)", text)
    assert m, f"no '{label}' in output:\n{text}"
    return int(m.group(1).replace(",", ""))


def stream_bytes(c):
    """Both directions of the stream, so that a pull counts what came in."""
    return stat_value(c.out, "Total bytes sent") + stat_value(c.out, "Total bytes received")


class Ctx:
    """What a row's setup and check see: the trees, the run's result and a
    scratch directory beside the trees."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.src = tmp / "src"
        self.dst = tmp / "dst"
        self.src.mkdir()
        self.rc, self.out, self.err = None, "", ""
        self.keep = {}


@dataclass
class Row:
    id: str
    opts: list
    setup: Callable
    check: Callable
    rc: object = 0  # the exit code, or a tuple of the codes allowed
    # What the row needs that Wine lacks, with the reason for the skip.
    wine: str = ""
    root: bool = False
    dirs: tuple = ("local", "push", "pull")
    # The transfer's source and destination arguments; the default copies the
    # contents of src into dst.
    ends: Callable = field(default=lambda c: ([f"{c.src}/"], f"{c.dst}/"))


# ---- small fixture builders ---------------------------------------------------------

def one_file(mode=0o644, data="alpha\n", mtime=OLD):
    def setup(c):
        write(c.src / "a.txt", data, mode=mode, mtime=mtime)
    return setup


def changed_file(src_mode=0o644, dst_mode=0o644, src_mtime=NEW, dst_mtime=OLD,
                 src_data="new content\n", dst_data="old content\n"):
    def setup(c):
        write(c.src / "a.txt", src_data, mode=src_mode, mtime=src_mtime)
        write(c.dst / "a.txt", dst_data, mode=dst_mode, mtime=dst_mtime)
        c.keep["ino"] = (c.dst / "a.txt").stat().st_ino
    return setup


def with_extra(c):
    write(c.src / "a.txt", "alpha\n", mtime=OLD)
    write(c.dst / "a.txt", "alpha\n", mtime=OLD)
    write(c.dst / "extra.txt", "only here\n", mtime=OLD)


def text(c, name="a.txt"):
    return (c.dst / name).read_text()


def mode(p):
    return stat.S_IMODE(os.lstat(p).st_mode)


def gone(c, name):
    return not os.path.lexists(c.dst / name)


def big_pair(c, size=1 << 20):
    """A 1 MiB file at both ends with one changed byte in the middle."""
    data = bytearray(os.urandom(size))
    write(c.dst / "big.bin", bytes(data), mtime=OLD)
    data[500_000] ^= 0xFF
    write(c.src / "big.bin", bytes(data), mtime=NEW)


def compressible(c):
    write(c.src / "zeros.bin", b"\0" * 2_000_000, mtime=OLD)


def symlinks(c):
    write(c.src / "a.txt", "alpha\n", mtime=OLD)
    (c.src / "dir").mkdir()
    write(c.src / "dir" / "in.txt", "in dir\n")
    os.symlink("a.txt", c.src / "safe")
    os.symlink("/etc/hostname", c.src / "unsafe")
    os.symlink("dir", c.src / "dirlink")


def one_fs(c):
    write(c.src / "a.txt", "alpha\n")
    mnt = c.src / "mnt"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "none", str(mnt)], check=True)
    c.keep["umount"] = mnt
    write(mnt / "inner.txt", "on another file system\n")


def owned(uid, gid):
    def setup(c):
        write(c.src / "a.txt", "alpha\n", mtime=OLD)
        os.chown(c.src / "a.txt", uid, gid)
    return setup


def missing_arg_ends(c):
    return [f"{c.src}/a.txt", f"{c.src}/missing.txt"], f"{c.dst}/"


def missing_arg_setup(c):
    write(c.src / "a.txt", "alpha\n")
    write(c.dst / "missing.txt", "stale\n")


def relative_ends(c):
    return [f"{c.src}/./sub/b.txt"], f"{c.dst}/"


def sub_tree(c):
    write(c.src / "a.txt", "alpha\n", mtime=OLD)
    write(c.src / "sub" / "b.txt", "beta\n", mtime=OLD)
    (c.src / "empty" / "chain").mkdir(parents=True)
    os.utime(c.src / "sub", (OLD, OLD))


def files_from_setup(c, nul=False):
    sub_tree(c)
    sep = "\0" if nul else "\n"
    (c.tmp / "list").write_text(f"sub/b.txt{sep}")


def fuzzy_setup(c):
    data = os.urandom(200_000)
    write(c.src / "data-2.bin", data, mtime=NEW)
    write(c.dst / "data-1.bin", data, mtime=OLD)


def alt_dest_setup(c):
    write(c.src / "a.txt", "alpha\n", mtime=OLD)
    write(c.tmp / "prev" / "a.txt", "alpha\n", mtime=OLD)
    c.dst.mkdir()


def dst_dirlink(c):
    write(c.src / "dir" / "in.txt", "in dir\n")
    (c.tmp / "real").mkdir()
    c.dst.mkdir()
    os.symlink(str(c.tmp / "real"), c.dst / "dir")


def force_setup(c):
    write(c.src / "name", "a file now\n")
    write(c.dst / "name" / "inner", "was a directory\n")


def hard_links(c):
    write(c.src / "a.txt", "alpha\n")
    os.link(c.src / "a.txt", c.src / "b.txt")


def special_file(c):
    write(c.src / "a.txt", "alpha\n")
    os.mkfifo(c.src / "fifo")


def sparse_setup(c):
    write(c.src / "zeros", b"\0" * (4 << 20))


def atime_setup(c):
    write(c.src / "a.txt", "alpha\n")
    os.utime(c.src / "a.txt", (OLD, NEW))


def link_time_setup(c):
    write(c.src / "a.txt", "alpha\n")
    os.symlink("a.txt", c.src / "link")
    os.utime(c.src / "link", (OLD, OLD), follow_symlinks=False)


def eight_bit_setup(c):
    # Not UTF-8: a lone high-bit byte, which output escapes unless told not to.
    write(c.src / os.fsdecode(b"caf\xe9.txt"), "x\n")


def prefix_append(c):
    write(c.src / "a.txt", "abcdefgh\n", mtime=NEW)
    write(c.dst / "a.txt", "XXXX", mtime=OLD)


def prefix_same(c):
    write(c.src / "a.txt", "abcdefgh\n", mtime=NEW)
    write(c.dst / "a.txt", "abcd", mtime=OLD)
    c.keep["ino"] = (c.dst / "a.txt").stat().st_ino


def implied_dirs_setup(c):
    write(c.src / "sub" / "b.txt", "beta\n")
    os.utime(c.src / "sub", (OLD, OLD))


def device_at_dst(c):
    write(c.src / "dev", "data for the device\n")
    c.dst.mkdir()
    os.mknod(c.dst / "dev", 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # the null device


def filter_file(c):
    sub_tree(c)
    write(c.src / ".korvo-filter", "- a.txt\n")


def rules_file(c):
    sub_tree(c)
    (c.tmp / "rules").write_text("a.txt\n")


def no_mtime_set(p):
    return abs(os.lstat(p).st_mtime - time.time()) < 3600


ROWS = [
    # Attributes.
    Row("perms", ["-r", "-p"], changed_file(src_mode=0o600, dst_mode=0o644),
        lambda c: mode(c.dst / "a.txt") == 0o600, wine="Wine keeps no mode bits"),
    Row("executability", ["-r", "-E"], changed_file(src_mode=0o755, dst_mode=0o644),
        lambda c: mode(c.dst / "a.txt") & 0o111 == 0o111, wine="Wine keeps no mode bits"),
    Row("chmod", ["-r", "--chmod=F600"], one_file(mode=0o644),
        lambda c: mode(c.dst / "a.txt") == 0o600, wine="Wine keeps no mode bits"),
    Row("times", ["-r", "-t"], one_file(), lambda c: int((c.dst / "a.txt").stat().st_mtime) == OLD),
    Row("omit-dir-times", ["-r", "-t", "-O"], sub_tree, lambda c: no_mtime_set(c.dst / "sub")),
    Row("omit-link-times", ["-r", "-l", "-t", "-J"], link_time_setup,
        lambda c: no_mtime_set(c.dst / "link"), wine="Wine has no symlinks"),
    Row("atimes", ["-r", "-t", "-U"], atime_setup,
        lambda c: int(os.stat(c.dst / "a.txt").st_atime) == OLD,
        wine="Wine keeps no access times of its own"),
    Row("open-noatime", ["-r", "--open-noatime"], atime_setup,
        lambda c: int(os.stat(c.src / "a.txt").st_atime) == OLD,
        wine="the host file system, not Windows, updates access times under Wine"),
    Row("owner", ["-r", "-o"], owned(1234, 0), lambda c: os.stat(c.dst / "a.txt").st_uid == 1234,
        wine="Wine keeps no owners", root=True),
    Row("group", ["-r", "-g"], owned(0, 4321), lambda c: os.stat(c.dst / "a.txt").st_gid == 4321,
        wine="Wine keeps no owners", root=True),
    Row("chown", ["-r", "--chown=1234:4321"], one_file(),
        lambda c: (os.stat(c.dst / "a.txt").st_uid, os.stat(c.dst / "a.txt").st_gid) == (1234, 4321),
        wine="Wine keeps no owners", root=True),
    Row("usermap", ["-r", "--usermap=*:1234"], one_file(),
        lambda c: os.stat(c.dst / "a.txt").st_uid == 1234, wine="Wine keeps no owners", root=True),
    Row("groupmap", ["-r", "--groupmap=*:4321"], one_file(),
        lambda c: os.stat(c.dst / "a.txt").st_gid == 4321, wine="Wine keeps no owners", root=True),
    # Names are not mapped with --numeric-ids, so a rule naming "root" misses.
    Row("numeric-ids", ["-r", "-o", "--numeric-ids", "--usermap=root:1234"], one_file(),
        lambda c: os.stat(c.dst / "a.txt").st_uid == 0, wine="Wine keeps no owners", root=True),
    Row("no-super", ["-r", "-o", "--no-super"], owned(1234, 0),
        lambda c: os.stat(c.dst / "a.txt").st_uid == os.geteuid(), wine="Wine keeps no owners",
        root=True),
    Row("write-devices", ["-r", "--write-devices"], device_at_dst,
        lambda c: stat.S_ISCHR(os.lstat(c.dst / "dev").st_mode), wine="Wine has no devices",
        root=True),
    Row("specials", ["-r", "--specials"], special_file,
        lambda c: stat.S_ISFIFO(os.lstat(c.dst / "fifo").st_mode), wine="Wine has no named pipes"),
    Row("drop-D", ["-r", "-D", "--drop-D"], special_file,
        lambda c: gone(c, "fifo") and text(c) == "alpha\n", wine="Wine has no named pipes"),
    Row("hard-links", ["-r", "-H"], hard_links,
        lambda c: os.stat(c.dst / "a.txt").st_ino == os.stat(c.dst / "b.txt").st_ino),
    Row("sparse", ["-r", "-S"], sparse_setup,
        lambda c: os.stat(c.dst / "zeros").st_blocks * 512 < (1 << 20),
        wine="Wine reports no block counts for sparse files"),
    # Links.
    Row("links", ["-r", "-l"], symlinks, lambda c: os.readlink(c.dst / "safe") == "a.txt",
        wine="Wine has no symlinks"),
    Row("copy-links", ["-r", "-L"], symlinks,
        lambda c: not os.path.islink(c.dst / "safe") and text(c, "safe") == "alpha\n",
        wine="Wine has no symlinks"),
    Row("safe-links", ["-r", "-l", "--safe-links"], symlinks,
        lambda c: gone(c, "unsafe") and os.path.islink(c.dst / "safe"), wine="Wine has no symlinks"),
    Row("copy-unsafe-links", ["-r", "-l", "--copy-unsafe-links"], symlinks,
        lambda c: not os.path.islink(c.dst / "unsafe") and os.path.islink(c.dst / "safe"),
        wine="Wine has no symlinks"),
    Row("copy-dirlinks", ["-r", "-l", "-k"], symlinks,
        lambda c: not os.path.islink(c.dst / "dirlink") and (c.dst / "dirlink" / "in.txt").exists(),
        wine="Wine has no symlinks"),
    Row("keep-dirlinks", ["-r", "-K"], dst_dirlink,
        lambda c: os.path.islink(c.dst / "dir") and (c.tmp / "real" / "in.txt").exists(),
        wine="Wine has no symlinks"),
    # Munging is done by the receiving side the option is given to: the
    # client of a pull, or a server that is handed it as a remote option.
    Row("munge-links", ["-r", "-l", "--munge-links"], symlinks,
        lambda c: os.readlink(c.dst / "safe").startswith("/korvod-munged/"),
        wine="Wine has no symlinks", dirs=("pull",)),
    Row("remote-option", ["-r", "-l", "-M--munge-links"], symlinks,
        lambda c: os.readlink(c.dst / "safe").startswith("/korvod-munged/"),
        wine="Wine has no symlinks", dirs=("push",)),
    # Selection.
    Row("recursive", ["-r"], sub_tree, lambda c: text(c, "sub/b.txt") == "beta\n"),
    Row("dirs", ["-d"], sub_tree, lambda c: (c.dst / "sub").is_dir() and gone(c, "sub/b.txt")),
    Row("relative", ["-R"], sub_tree, lambda c: text(c, "sub/b.txt") == "beta\n", ends=relative_ends),
    Row("no-implied-dirs", ["-R", "-t", "--no-implied-dirs"], implied_dirs_setup,
        lambda c: int((c.dst / "sub").stat().st_mtime) != OLD, ends=relative_ends),
    Row("mkpath", ["--mkpath"], one_file(), lambda c: text(c, "x/y/a.txt") == "alpha\n",
        ends=lambda c: ([f"{c.src}/a.txt"], f"{c.dst}/x/y/")),
    Row("prune-empty-dirs", ["-r", "-m"], sub_tree, lambda c: gone(c, "empty")),
    Row("exclude", ["-r", "--exclude=a.txt"], sub_tree, lambda c: gone(c, "a.txt")),
    Row("include", ["-r", "--include=a.txt", "--exclude=*"], sub_tree,
        lambda c: text(c) == "alpha\n" and gone(c, "sub")),
    Row("filter", ["-r", "--filter=- sub/"], sub_tree, lambda c: gone(c, "sub") and text(c) == "alpha\n"),
    Row("F", ["-r", "-F"], filter_file, lambda c: gone(c, "a.txt") and (c.dst / "sub").is_dir()),
    Row("exclude-from", ["-r", "--exclude-from=TMP/rules"], rules_file,
        lambda c: gone(c, "a.txt") and (c.dst / "sub").is_dir()),
    Row("cvs-exclude", ["-r", "-C"], lambda c: (write(c.src / "x.o", "obj"), write(c.src / "a.txt", "a")),
        lambda c: gone(c, "x.o") and (c.dst / "a.txt").exists()),
    Row("files-from", ["-r", "--files-from=LIST"], files_from_setup,
        lambda c: text(c, "sub/b.txt") == "beta\n" and gone(c, "a.txt")),
    Row("from0", ["-r", "--from0", "--files-from=LIST"], lambda c: files_from_setup(c, nul=True),
        lambda c: text(c, "sub/b.txt") == "beta\n" and gone(c, "a.txt")),
    Row("one-file-system", ["-r", "-x"], one_fs,
        lambda c: (c.dst / "mnt").is_dir() and gone(c, "mnt/inner.txt"),
        wine="mount points are not visible through Wine", root=True),
    Row("max-size", ["-r", "--max-size=3"], one_file(), lambda c: gone(c, "a.txt")),
    Row("min-size", ["-r", "--min-size=100"], one_file(), lambda c: gone(c, "a.txt")),
    Row("existing", ["-r", "--existing"], one_file(), lambda c: gone(c, "a.txt")),
    Row("ignore-existing", ["-r", "--ignore-existing"], changed_file(),
        lambda c: text(c) == "old content\n"),
    Row("ignore-missing-args", ["--ignore-missing-args"], missing_arg_setup,
        lambda c: text(c) == "alpha\n", ends=missing_arg_ends),
    Row("delete-missing-args", ["--delete-missing-args"], missing_arg_setup,
        lambda c: gone(c, "missing.txt"), ends=missing_arg_ends),
    # Comparison.
    Row("update", ["-r", "-u"], changed_file(src_mtime=OLD, dst_mtime=NEW),
        lambda c: text(c) == "old content\n"),
    Row("ignore-times", ["-r", "-t", "-I"],
        changed_file(src_mtime=OLD, src_data="AAAA\n", dst_data="BBBB\n"),
        lambda c: text(c) == "AAAA\n"),
    Row("checksum", ["-r", "-t", "-c"],
        changed_file(src_mtime=OLD, src_data="AAAA\n", dst_data="BBBB\n"),
        lambda c: text(c) == "AAAA\n"),
    Row("size-only", ["-r", "-t", "--size-only"], changed_file(src_data="AAAA\n", dst_data="BBBB\n"),
        lambda c: text(c) == "BBBB\n"),
    Row("modify-window", ["-r", "-t", "--modify-window=5"],
        changed_file(src_mtime=OLD + 2, src_data="AAAA\n", dst_data="BBBB\n"),
        lambda c: text(c) == "BBBB\n"),
    # Deletion.
    Row("delete", ["-r", "--delete"], with_extra, lambda c: gone(c, "extra.txt")),
    Row("delete-before", ["-r", "--delete-before"], with_extra, lambda c: gone(c, "extra.txt")),
    Row("delete-during", ["-r", "--delete-during"], with_extra, lambda c: gone(c, "extra.txt")),
    Row("delete-delay", ["-r", "--delete-delay"], with_extra, lambda c: gone(c, "extra.txt")),
    Row("delete-after", ["-r", "--delete-after"], with_extra, lambda c: gone(c, "extra.txt")),
    Row("delete-excluded", ["-r", "--delete", "--delete-excluded", "--exclude=a.txt"], with_extra,
        lambda c: gone(c, "a.txt")),
    Row("max-delete", ["-r", "--delete", "--max-delete=0"], with_extra,
        lambda c: text(c, "extra.txt") == "only here\n", rc=25),
    Row("force", ["-r", "--force"], force_setup, lambda c: text(c, "name") == "a file now\n"),
    Row("remove-source-files", ["-r", "--remove-source-files"], one_file(),
        lambda c: text(c) == "alpha\n" and not (c.src / "a.txt").exists()),
    # Backups.
    Row("backup", ["-r", "-b"], changed_file(), lambda c: text(c, "a.txt~") == "old content\n"),
    Row("suffix", ["-r", "-b", "--suffix=.old"], changed_file(),
        lambda c: text(c, "a.txt.old") == "old content\n"),
    Row("backup-dir", ["-r", "--backup-dir=bk"], changed_file(),
        lambda c: text(c, "bk/a.txt") == "old content\n"),
    # How the receiver writes.
    Row("inplace", ["-r", "--inplace"], changed_file(),
        lambda c: text(c) == "new content\n" and (c.dst / "a.txt").stat().st_ino == c.keep["ino"],
        wine="Wine gives no stable inode numbers"),
    Row("append", ["-r", "--append"], prefix_append, lambda c: text(c) == "XXXXefgh\n"),
    Row("append-verify", ["-r", "--append-verify"], prefix_same,
        lambda c: text(c) == "abcdefgh\n" and (c.dst / "a.txt").stat().st_ino == c.keep["ino"],
        wine="Wine gives no stable inode numbers"),
    Row("temp-dir", ["-r", "--temp-dir=TMP/nowhere"], one_file(),
        lambda c: gone(c, "a.txt") and "The temp-dir does not exist" in c.err, rc=1),
    Row("whole-file", ["-r", "-W", "--stats"], big_pair,
        lambda c: stat_value(c.out, "Matched data") == 0, dirs=("push", "pull")),
    # Only a local copy sends whole files by default.
    Row("no-whole-file", ["-r", "--no-W", "--stats"], big_pair,
        lambda c: stat_value(c.out, "Matched data") > 900_000, dirs=("local",)),
    Row("block-size", ["-r", "--no-W", "--stats", "--block-size=64K"], big_pair,
        lambda c: stat_value(c.out, "Literal data") > 30_000),
    # The sums of 30000 blocks of 100 bytes do not fit in one mebibyte.
    Row("max-alloc", ["-r", "--no-W", "-B100", "--max-alloc=1M"], lambda c: big_pair(c, 3_000_000),
        lambda c: "exceeded --max-alloc=1048576" in c.err, rc=22),
    Row("fuzzy", ["-r", "--no-W", "-y", "--stats"], fuzzy_setup,
        lambda c: stat_value(c.out, "Matched data") > 100_000),
    Row("compare-dest", ["-r", "--compare-dest=TMP/prev"], alt_dest_setup, lambda c: gone(c, "a.txt")),
    Row("copy-dest", ["-r", "--copy-dest=TMP/prev", "--stats"], alt_dest_setup,
        lambda c: text(c) == "alpha\n" and stat_value(c.out, "Number of regular files transferred") == 0),
    Row("link-dest", ["-r", "--link-dest=TMP/prev"], alt_dest_setup,
        lambda c: os.stat(c.dst / "a.txt").st_ino == os.stat(c.tmp / "prev" / "a.txt").st_ino,
        wine="Wine gives no stable inode numbers"),
    # The stream.
    Row("compress", ["-r", "-z", "--stats"], compressible,
        lambda c: stream_bytes(c) < 200_000),
    Row("compress-choice", ["-r", "--zc=zstd", "--stats"], compressible,
        lambda c: stream_bytes(c) < 200_000),
    Row("new-compress", ["-r", "--new-compress", "--stats"], compressible,
        lambda c: stream_bytes(c) < 200_000),
    Row("old-compress", ["-r", "--old-compress", "--stats"], compressible,
        lambda c: stream_bytes(c) < 200_000),
    # zlib level 0 turns compression off.
    Row("compress-level", ["-r", "--zc=zlib", "--zl=0", "--stats"], compressible,
        lambda c: stream_bytes(c) > 1_900_000),
    # zlib stores a skipped file; zstd would still squeeze it at its lowest level.
    Row("skip-compress", ["-r", "--zc=zlib", "--skip-compress=bin", "--stats"], compressible,
        lambda c: stream_bytes(c) > 1_900_000),
    # Below protocol 30 there is no incremental recursion.
    Row("protocol", ["-r", "-v", "--protocol=29"], one_file(),
        lambda c: "file list" in c.out and "incremental" not in c.out),
    Row("no-inc-recursive", ["-r", "-v", "--no-i-r"], sub_tree,
        lambda c: "file list" in c.out and "incremental" not in c.out),
    # No side can preallocate on this system: the client says so before it
    # starts anything.
    Row("preallocate", ["-r", "--preallocate"], one_file(),
        lambda c: "preallocation is not supported on this Client" in c.err and gone(c, "a.txt"),
        rc=1),
    # Output.
    Row("verbose", ["-r", "-v"], one_file(), lambda c: "a.txt" in c.out),
    Row("msgs2stderr", ["-r", "-v", "--msgs2stderr"], one_file(),
        lambda c: "a.txt" in c.err and "a.txt" not in c.out),
    Row("log-file-format", ["-r", "--log-file=TMP/log", "--log-file-format=<%n>"], one_file(),
        lambda c: "<a.txt>" in (c.tmp / "log").read_text(), dirs=("local", "push")),    Row("itemize-changes", ["-r", "-i"], one_file(), lambda c: "f+++++++++ a.txt" in c.out),
    Row("out-format", ["-r", "--out-format=[%n|%l]"], one_file(), lambda c: "[a.txt|6]" in c.out),
    Row("stats", ["-r", "--stats"], one_file(), lambda c: "Number of files:" in c.out),
    Row("no-human-readable", ["-r", "--stats", "--no-h"], compressible,
        lambda c: "Total file size: 2000000 bytes" in c.out),
    Row("progress", ["-r", "--progress"], one_file(), lambda c: "100%" in c.out),
    Row("info", ["-r", "--info=name"], one_file(), lambda c: "a.txt" in c.out),
    Row("8-bit-output", ["-r", "-8", "--out-format=[%n]"], eight_bit_setup,
        lambda c: "[caf" in c.out and "\\#351" not in c.out,
        wine="Windows names are Unicode: a lone high-bit byte cannot be stored"),
    Row("log-file", ["-r", "--log-file=TMP/log"], one_file(),
        lambda c: "a.txt" in (c.tmp / "log").read_text(), dirs=("local", "push")),
    Row("list-only", ["-r", "--list-only"], one_file(),
        lambda c: "a.txt" in c.out and not c.dst.exists()),
    Row("dry-run", ["-r", "-n"], changed_file(), lambda c: text(c) == "old content\n"),
]

# Rows that interrupt a transfer: a large file is sent slowly and the client is
# stopped while it is on the way.
INTERRUPTED = [
    ("partial", ["--partial"], lambda c: (c.dst / "big.bin").exists()),
    ("partial-dir", ["--partial-dir=.pd"], lambda c: (c.dst / ".pd" / "big.bin").exists()),
    ("delay-updates", ["--delay-updates"],
     lambda c: gone(c, "a.txt") and (c.dst / ".~tmp~" / "a.txt").exists()),
]


def rsh_args(test_rsh):
    return ["-e", test_rsh, f"--korvo-path={binary_command()[-1]}"]


def ends_for(row, c, direction):
    srcs, dst = row.ends(c)
    if direction == "push":
        dst = "somehost:" + dst
    elif direction == "pull":
        srcs = ["somehost:" + s for s in srcs]
    return srcs, dst


def cases():
    for row in ROWS:
        for d in row.dirs:
            yield pytest.param(row, d, id=f"{row.id}-{d}")


@pytest.mark.parametrize("row, direction", list(cases()))
def test_option_has_its_effect(korvo, tmp_path, test_rsh, on_wine, row, direction):
    if on_wine and row.wine:
        pytest.skip(row.wine)
    if row.root and not IS_ROOT:
        pytest.skip("owners and mounts need root")
    c = Ctx(tmp_path)
    try:
        row.setup(c)
        opts = [o.replace("TMP", str(tmp_path)).replace("LIST", str(tmp_path / "list"))
                for o in row.opts]
        srcs, dst = ends_for(row, c, direction)
        extra = rsh_args(test_rsh) if direction != "local" else []
        c.rc, c.out, c.err = korvo(*opts, *extra, *srcs, dst)
        assert c.rc in (row.rc if isinstance(row.rc, tuple) else (row.rc,)), c.err
        assert row.check(c), f"no effect of {row.opts}:\n{c.out}{c.err}"
    finally:
        if "umount" in c.keep:
            subprocess.run(["umount", str(c.keep["umount"])], check=False)


@pytest.mark.parametrize("name, opts, check", INTERRUPTED, ids=[r[0] for r in INTERRUPTED])
@pytest.mark.parametrize("direction", ["local", "push"])
def test_interrupted_transfer_keeps_what_the_option_asks(korvo, tmp_path, test_rsh, on_wine,
                                                         name, opts, check, direction):
    if on_wine:
        pytest.skip("the run is stopped with a POSIX signal")
    c = Ctx(tmp_path)
    write(c.src / "a.txt", "alpha\n")
    write(c.src / "big.bin", os.urandom(3 << 20))
    c.dst.mkdir()
    extra = rsh_args(test_rsh) if direction != "local" else []
    dst = ("somehost:" if direction == "push" else "") + f"{c.dst}/"
    proc = subprocess.Popen(korvo.cmd + ["-r", "--bwlimit=512", *opts, *extra, f"{c.src}/", dst],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The whole file takes six seconds; after two it is well on its way and
    # the small file is done.
    time.sleep(2)
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=30)
    time.sleep(0.5)
    assert check(c), sorted(str(p.relative_to(c.dst)) for p in c.dst.rglob("*"))


def test_bwlimit_slows_the_transfer(korvo, tmp_path):
    """1.5 MiB at 512 KiB per second cannot finish in under two seconds."""
    c = Ctx(tmp_path)
    write(c.src / "big.bin", os.urandom(3 << 19))
    start = time.monotonic()
    rc, _, err = korvo("-r", "--bwlimit=512", f"{c.src}/", f"{c.dst}/")
    assert rc == 0, err
    assert time.monotonic() - start >= 2.0


def test_timeout_ends_a_silent_connection(korvo, tmp_path, test_rsh, on_wine):
    if on_wine:
        pytest.skip("the stalling server is a shell script")
    c = Ctx(tmp_path)
    write(c.src / "a.txt", "alpha\n")
    slow = tmp_path / "slow-korvo"
    slow.write_text(f"#!/bin/sh\nsleep 4\nexec {binary_command()[-1]} \"$@\"\n")
    slow.chmod(0o755)
    rc, _, err = korvo("-r", "--timeout=1", "-e", test_rsh, f"--korvo-path={slow}",
                       f"{c.src}/", f"somehost:{c.dst}/")
    assert rc == 30, err
    assert "io timeout after" in err


@pytest.mark.parametrize("direction", ["local", "pull"])
def test_copy_as_writes_the_destination_as_that_user(korvo, test_rsh, on_wine, direction):
    if on_wine:
        pytest.skip("Windows keeps no user accounts to switch to")
    if not IS_ROOT:
        pytest.skip("changing the user needs root")
    import pwd
    import shutil
    import tempfile
    nobody = pwd.getpwnam("nobody")
    # The other user must reach both trees, which the per-test directory
    # (private to root) does not allow.
    top = pathlib.Path(tempfile.mkdtemp(prefix="korvo-copy-as-"))
    try:
        top.chmod(0o755)
        src, dst = top / "src", top / "dst"
        write(src / "a.txt", "alpha\n")
        dst.mkdir()
        dst.chmod(0o777)
        extra = rsh_args(test_rsh) if direction == "pull" else []
        source = ("somehost:" if direction == "pull" else "") + f"{src}/"
        rc, _, err = korvo("-r", "--copy-as=nobody", *extra, source, f"{dst}/")
        assert rc == 0, err
        assert os.stat(dst / "a.txt").st_uid == nobody.pw_uid
        assert os.stat(dst / "a.txt").st_gid == nobody.pw_gid
        rc, _, err = korvo("-r", "--copy-as=no-such-user-here", f"{src}/", f"{dst}/")
        assert rc == 1
        assert "Invalid copy-as user: no-such-user-here" in err
    finally:
        shutil.rmtree(top, ignore_errors=True)
