"""Trees, process lookup and the old-or-new checks of the fault-injection
tests: whatever stops a run, each destination file is a whole version."""
import hashlib
import os
import pathlib
import random
import re
import shutil
import signal
import stat
import time

T = 1_600_000_000
# The receiver's temporary names: a dot, the name, a dot, six letters/digits.
TEMP_NAME = re.compile(r"^\..+\.[A-Za-z0-9]{6}$")
# Where --delay-updates parks finished files when no partial dir is given.
DELAY_DIR = ".~tmp~"


def _put(root, rel, data, mtime):
    p = root / rel
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data)
    os.chmod(p, 0o644)
    os.utime(p, (mtime, mtime))


def _edit(rnd, data, count):
    """A few bytes changed in place at random offsets."""
    b = bytearray(data)
    for _ in range(count):
        at = rnd.randrange(len(b))
        b[at] = (b[at] + 1 + rnd.randrange(255)) % 256
    return bytes(b)


def build_trees(root, seed=7, big=2_500_000):
    """An old tree and a changed new one: a few hundred small files (some
    edited, some rewritten, some added, some gone, a directory gone and one
    new) and large random files (small edits, a whole rewrite, a rewritten
    tail, one unchanged, one gone, one added)."""
    rnd = random.Random(seed)
    old, new = pathlib.Path(root) / "old", pathlib.Path(root) / "new"
    for i in range(300):
        rel = f"d{i % 12:02d}/f{i:03d}.dat"
        data = rnd.randbytes(rnd.randrange(50, 4000))
        _put(old, rel, data, T + i)
        if i % 11 == 3:
            continue  # gone from the new tree
        if i % 5 == 1:
            data, mtime = _edit(rnd, data, 3), T + 500_000 + i
        elif i % 7 == 2:
            data, mtime = rnd.randbytes(rnd.randrange(50, 4000)), T + 500_000 + i
        else:
            mtime = T + i
        _put(new, rel, data, mtime)
    for i in range(40):
        _put(new, f"d{i % 12:02d}/added{i:02d}.dat", rnd.randbytes(rnd.randrange(50, 4000)),
             T + 600_000 + i)
    for i in range(10):
        _put(old, f"olddir/sub/x{i}.dat", rnd.randbytes(500), T)
        _put(new, f"newdir/sub/y{i}.dat", rnd.randbytes(500), T + 600_100)
    edit = rnd.randbytes(big)
    _put(old, "big/edit.bin", edit, T)
    _put(new, "big/edit.bin", _edit(rnd, edit, 5), T + 700_000)
    _put(old, "big/rewrite.bin", rnd.randbytes(big), T)
    _put(new, "big/rewrite.bin", rnd.randbytes(big), T + 700_001)
    grow = rnd.randbytes(big * 4 // 5)
    _put(old, "big/grow.bin", grow, T)
    _put(new, "big/grow.bin", grow[: big // 2] + rnd.randbytes(big // 2), T + 700_002)
    same = rnd.randbytes(big // 2)
    _put(old, "big/same.bin", same, T)
    _put(new, "big/same.bin", same, T)
    _put(old, "big/gone.bin", rnd.randbytes(big // 2), T)
    _put(new, "big/added.bin", rnd.randbytes(big * 4 // 5), T + 700_003)
    for tree in (old, new):
        for d in sorted((p for p in tree.rglob("*") if p.is_dir()), reverse=True):
            os.utime(d, (T, T))
    return old, new


def digest_map(root, skip=()):
    """Relative name -> ("dir", None, None) or ("file", sha256, mtime, mode)."""
    root = pathlib.Path(root)
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in skip]
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath) / name
            rel = str(p.relative_to(root))
            st = os.lstat(p)
            if stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", None, None, None)
            else:
                out[rel] = ("file", hashlib.sha256(p.read_bytes()).hexdigest(),
                            int(st.st_mtime), stat.S_IMODE(st.st_mode))
    return out


def diff_maps(want, got):
    """The names whose entries differ, for assertion messages."""
    names = sorted(set(want) | set(got))
    return [f"{n}: want {want.get(n, 'absent')!s:.60} got {got.get(n, 'absent')!s:.60}"
            for n in names if want.get(n) != got.get(n)]


def common_prefix(a, b):
    n = min(len(a), len(b))
    i = 0
    while i < n and a[i:i + 65536] == b[i:i + 65536]:
        i += 65536
    i = min(i, n)
    while i < n and a[i] == b[i]:
        i += 1
    return i


def written_in_place(data, old, new):
    """True when data is the new version written over the old one up to
    some offset: new[:k] followed by the untouched rest of the old file."""
    k = common_prefix(data, new)
    return data[k:] == old[k:] and len(data) == max(k, len(old))


def check_old_or_new(dst, old, new, mixed_ok=None):
    """Every file under dst must be a complete old or new version; names
    that both trees hold must still be there. mixed_ok(rel, data, old_data,
    new_data) may accept one file that is neither (what --inplace and
    --partial mean). Returns (temporaries, parked files, the accepted file)."""
    dst, old, new = pathlib.Path(dst), pathlib.Path(old), pathlib.Path(new)
    old_map, new_map = digest_map(old), digest_map(new)
    problems, temps, parked, mixed = [], [], [], []
    seen = set()
    for dirpath, dirnames, filenames in os.walk(dst):
        here = pathlib.Path(dirpath)
        if DELAY_DIR in dirnames:
            # Finished files waiting for their move, or a start kept to
            # resume from: the new version or its beginning.
            dirnames.remove(DELAY_DIR)
            for p in (here / DELAY_DIR).iterdir():
                rel = str(p.relative_to(dst))
                target = new / here.relative_to(dst) / p.name
                if not (target.is_file() and target.read_bytes().startswith(p.read_bytes())):
                    problems.append(f"{rel}: parked, but not the start of the new version")
                parked.append(rel)
        for name in dirnames + filenames:
            p = here / name
            rel = str(p.relative_to(dst))
            seen.add(rel)
            if p.is_dir():
                if rel not in old_map and rel not in new_map:
                    problems.append(f"{rel}: a directory neither tree has")
                continue
            if TEMP_NAME.match(name) and rel not in old_map and rel not in new_map:
                temps.append(rel)
                continue
            data = p.read_bytes()
            digest = hashlib.sha256(data).hexdigest()
            if any(m.get(rel, (None, None))[1] == digest for m in (old_map, new_map)):
                continue
            if rel not in old_map and rel not in new_map:
                problems.append(f"{rel}: a file neither tree has")
                continue
            before = (old / rel).read_bytes() if rel in old_map else b""
            after = (new / rel).read_bytes() if rel in new_map else b""
            if mixed_ok and not mixed and mixed_ok(p, data, before, after):
                mixed.append(rel)
            else:
                problems.append(f"{rel}: neither the old nor the new version "
                                f"({len(data)} bytes; old {len(before)}, new {len(after)})")
    for rel in sorted((set(old_map) & set(new_map)) - seen):
        problems.append(f"{rel}: lost (both trees have it)")
    assert not problems, "\n".join(problems)
    return temps, parked, mixed[0] if mixed else None


def begun(stretch, dst, old, new):
    """A test that turns true once a run into dst has begun its delayed
    renames ("renaming": a parked file has left its partial dir) or its
    delayed deletions ("deleting": a name only the old tree has is gone)."""
    dst, old, new = pathlib.Path(dst), pathlib.Path(old), pathlib.Path(new)
    if stretch == "deleting":
        only_old = [dst / n for n, e in digest_map(old).items()
                    if e[0] == "file" and not (new / n).exists()]
        return lambda: any(not p.exists() for p in only_old)
    parks = [dst / n / DELAY_DIR for n, e in digest_map(new).items() if e[0] == "dir"]
    parks.append(dst / DELAY_DIR)
    seen = set()

    def ready():
        now = set()
        for d in parks:
            try:
                now.update(str(d / n) for n in os.listdir(d))
            except FileNotFoundError:
                pass
        left = seen - now
        seen.update(now)
        return bool(left)
    return ready


def process_tree(root):
    """pid -> (parent pid, argument vector) for root and its descendants."""
    out = {}
    todo = [(root, None)]
    while todo:
        pid, parent = todo.pop()
        try:
            argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
            kids = []
            for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
                kids += (task / "children").read_text().split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        out[pid] = (parent, [a.decode("utf-8", "replace") for a in argv])
        todo += [(int(k), pid) for k in kids]
    return out


def roles(tree, root, program):
    """The transfer's processes by role. The receiving side's receiver is
    a forked copy of the generator (same command line, parent and child);
    the remote shell is the one process of the run that is not korvo."""
    base = os.path.basename(program)
    ours = {pid for pid, (_, argv) in tree.items()
            if argv and os.path.basename(argv[0]) == base}
    found = {"client": root}
    for pid in ours:
        parent = tree[pid][0]
        if parent in ours and tree[parent][1] == tree[pid][1]:
            found["receiver"], found["generator"] = pid, parent
    for pid in ours:
        if pid != found.get("receiver") and "--server" in tree[pid][1]:
            found["server"] = pid
    for pid in tree:
        if pid not in ours:
            found["shell"] = pid
    return found


def writers_under(tree, dst):
    """The processes of the tree that hold a file under dst open for
    writing (files already unlinked aside)."""
    dst = str(dst) + "/"
    out = {}
    for pid in tree:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                    flags = pathlib.Path(f"/proc/{pid}/fdinfo/{fd}").read_text()
                except OSError:
                    continue
                mode = int(re.search(r"flags:\s*([0-7]+)", flags).group(1), 8) & os.O_ACCMODE
                if (target.startswith(dst) and not target.endswith(" (deleted)")
                        and mode != os.O_RDONLY):
                    out.setdefault(pid, []).append(target[len(dst):])
        except OSError:
            continue
    return out


def live_in_group(pgid):
    """Processes of the group that are still running (zombies aside)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = pathlib.Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            out.append(int(entry))
    return out


def wait_group_gone(pgid, timeout):
    deadline = time.monotonic() + timeout
    while live_in_group(pgid):
        if time.monotonic() > deadline:
            os.killpg(pgid, signal.SIGKILL)
            return False
        time.sleep(0.02)
    return True


def next_second():
    """Sleep past the current whole second: a later run takes temporaries
    written before it began for stale, and times have whole seconds."""
    time.sleep(1.02 - time.time() % 1)


def copy_tree(src, dst):
    shutil.copytree(src, dst, symlinks=True)
    for d in sorted((p for p in pathlib.Path(dst).rglob("*") if p.is_dir()), reverse=True):
        os.utime(d, (T, T))
