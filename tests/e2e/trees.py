"""Building and comparing small real trees for the transfer tests."""
import os
import pathlib
import random
import stat


def write(path, data, mode=0o644, mtime=None):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def make_tree(root, with_symlinks=True, big=300_000, seed=1):
    """A tree with nested directories, small, empty and larger files,
    executable bits, old times and (where possible) symlinks."""
    rnd = random.Random(seed)
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    write(root / "a.txt", "alpha\n", mtime=1_600_000_000)
    write(root / "empty", b"", mtime=1_600_000_100)
    write(root / "run.sh", "#!/bin/sh\necho hi\n", mode=0o755, mtime=1_600_000_200)
    write(root / "sub" / "b.bin", rnd.randbytes(big), mtime=1_600_000_300)
    write(root / "sub" / "deeper" / "c.txt", "gamma " * 1000, mtime=1_600_000_400)
    write(root / "sub" / "deeper" / "d.dat", rnd.randbytes(5000), mode=0o600)
    (root / "emptydir").mkdir(exist_ok=True)
    if with_symlinks:
        os.symlink("a.txt", root / "link-to-a")
        os.symlink("../a.txt", root / "sub" / "up-link")
    for d in ("sub/deeper", "sub", "emptydir"):
        os.utime(root / d, (1_600_001_000, 1_600_001_000))
    return root


def snapshot(root, times=True):
    """Name -> (kind, mode bits, content or link target, mtime) for every entry."""
    root = pathlib.Path(root)
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath) / name
            rel = str(p.relative_to(root))
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", None, os.readlink(p), None)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode), None,
                            int(st.st_mtime) if times else None)
            else:
                out[rel] = ("file", stat.S_IMODE(st.st_mode), p.read_bytes(),
                            int(st.st_mtime) if times else None)
    return out


def assert_same_tree(src, dst, times=True):
    a = snapshot(src, times)
    b = snapshot(dst, times)
    assert sorted(a) == sorted(b), f"names differ: only src {sorted(set(a) - set(b))}, " \
                                   f"only dst {sorted(set(b) - set(a))}"
    for name in a:
        assert a[name] == b[name], f"{name} differs: {a[name][:2]} vs {b[name][:2]}"
