"""The README's recipes, run as written against temporary trees.

A recipe is a fenced block right after a line "<!-- recipe: NAME -->". Its
example paths and host names are mapped into the test's temporary tree by the
tables below, its word "korvo" runs the korvo under test, and the test remote
shell stands in for ssh (through KORVO_RSH, as a user would set it). Every
recipe has a test here that checks what it did; a recipe without one, or a
block that runs korvo without being marked as a recipe, fails."""
import os
import random
import re
import shlex
import signal
import socket
import subprocess
import time

import pytest

from conftest import ROOT, SANITIZED, SANITIZER_EXIT, WineHostCrash, free_port
from trees import assert_same_tree, write

T = 1_600_000_000

# Where each example path of the recipes lands, relative to the test's
# temporary directory. The longest match is replaced first.
PATHS = {
    "~/photos/": "home/photos/",
    "~/photos-copy/": "home/photos-copy/",
    "~/projects/": "home/projects/",
    "~/projects-restored/": "home/projects-restored/",
    "~/videos/": "home/videos/",
    "~/videos/holiday.mkv": "home/videos/holiday.mkv",
    "~/scans/": "home/scans/",
    "/mnt/backup/photos/": "backup/photos/",
    "/mnt/backup/daily/": "backup/daily/",
    "/mnt/backup/videos/": "backup/videos/",
    "/etc/korvod.conf": "etc/korvod.conf",
    "/var/run/korvod.pid": "run/korvod.pid",
    "/var/log/korvod.log": "log/korvod.log",
    "/srv/photos": "srv/photos",
    "/srv/dropbox": "srv/dropbox",
}
# Drive-letter paths of the Windows recipe, as directories of the temporary tree.
WINDOWS_PATHS = {
    "C:\\Users\\ana\\Pictures\\": "pictures/",
    "D:\\Backup\\Pictures\\": "backup/pictures/",
}
# The remote shell runs the far side in the test's "remote home".
SSH_HOST = ("backup.example.org:", "somehost:")
DAEMON_HOST = "server.example.org"

RECIPE_MARK = re.compile(r"^<!-- recipe: ([\w-]+) -->\n```(\w*)\n(.*?)^```", re.M | re.S)
FENCED = re.compile(r"^```\w*\n(.*?)^```", re.M | re.S)
# A path at the start of a word that the tables above did not map.
UNMAPPED_PATH = re.compile(r"(?:^|(?<=[\s=]))(~\S*|/\S*|[A-Za-z]:\\\S*)")


def readme_recipes():
    text = (ROOT / "README.md").read_text()
    recipes = {}
    for name, lang, body in RECIPE_MARK.findall(text):
        assert name not in recipes, f"two README recipes are named {name!r}"
        recipes[name] = (lang, body)
    return text, recipes


KNOWN = ("mirror", "snapshots", "ssh", "resume", "append", "daemon-config", "daemon", "windows")


def test_every_recipe_in_the_readme_is_run_here():
    text, recipes = readme_recipes()
    assert text.count("<!-- recipe:") == len(recipes), "a recipe mark not right before its block"
    assert sorted(recipes) == sorted(KNOWN), (
        "a README recipe needs its test in this file, and a test here its recipe")
    marked = {body for _, body in recipes.values()}
    for body in FENCED.findall(text):
        runs_korvo = any(line.split()[:1] == ["korvo"] for line in body.splitlines())
        assert body in marked or not runs_korvo, (
            f"this README block runs korvo but is not marked as a recipe:\n{body}")


def test_exit_code_table_matches_the_program():
    """The README's table holds every exit code with the text korvo prints."""
    numbers = dict(re.findall(r"^\s*(EXIT_\w+) = (\d+),", (ROOT / "src/util/exit.h").read_text(),
                              re.M))
    texts = re.findall(r'\{(EXIT_\w+), "([^"]*)"\}', (ROOT / "src/util/exit.cpp").read_text())
    assert len(texts) > 20
    program = {0: "success"} | {int(numbers[name]): text for name, text in texts}
    text = readme_recipes()[0]
    table = text[text.index("## Exit codes"):]
    rows = re.findall(r"^\| (\d+) \| (.*) \|$", table, re.M)
    assert {int(code): meaning for code, meaning in rows} == program
    assert len(rows) == len(program)


def recipe(name, tmp_path, extra=None):
    """The recipe's text with its paths and names mapped into tmp_path."""
    assert name in KNOWN
    lang, body = readme_recipes()[1][name]
    table = WINDOWS_PATHS if lang == "bat" else PATHS
    for key in sorted(table, key=len, reverse=True):
        target = tmp_path / table[key]
        mapped = str(target) + ("/" if table[key].endswith("/") else "")
        if lang == "bat":
            # A Windows path to the same place: Wine's drive Z: is the root.
            mapped = "Z:" + mapped.replace("/", "\\")
        body = body.replace(key, mapped)
    for key, value in (extra or {}).items():
        body = body.replace(key, value)
    for line in body.splitlines():
        if line.lstrip().startswith("#"):
            continue
        for path in UNMAPPED_PATH.findall(line):
            assert path.startswith(("Z:", str(tmp_path))), (
                f"recipe {name!r} uses {path!r}, which the path table does not map")
    return body


def run_sh(korvo, script, cwd, korvo_args=(), env=None):
    """Runs a recipe under sh -e, its word "korvo" calling the korvo under test
    (with korvo_args put in front of the recipe's own arguments)."""
    words = " ".join(shlex.quote(w) for w in korvo.cmd + list(korvo_args))
    prelude = f'set -e\nkorvo() {{ {words} "$@"; }}\n'
    full_env = dict(os.environ, WINEDEBUG="-all", **(env or {}))
    os.makedirs(cwd, exist_ok=True)
    proc = subprocess.run(["/bin/sh", "-c", prelude + script], cwd=cwd, env=full_env,
                          capture_output=True, timeout=120)
    out = proc.stdout.decode("utf-8", "replace")
    err = proc.stderr.decode("utf-8", "replace")
    if korvo.is_win and proc.returncode == 128 + signal.SIGSEGV:
        raise WineHostCrash(f"wine64 killed by SIGSEGV in a recipe: {err}")
    if SANITIZED and (proc.returncode == SANITIZER_EXIT or "runtime error:" in err
                      or "ERROR: AddressSanitizer" in err):
        pytest.fail("sanitizer report:\n" + err)
    return proc.returncode, out, err


def remote_args(korvo):
    """What the far side needs to find this korvo: a real remote shell would
    find it on the remote machine's PATH."""
    return [f"--korvo-path={korvo.cmd[-1]}"]


def make_tree(root, seed=0):
    rnd = random.Random(seed)
    write(root / "a.jpg", "alpha %d\n" % seed, mtime=T)
    write(root / "b.jpg", rnd.randbytes(20_000), mtime=T + 10)
    write(root / "2024" / "c.jpg", "gamma\n", mtime=T + 20)
    write(root / "2024" / "deep" / "d.jpg", rnd.randbytes(5_000), mtime=T + 30)
    for d in ("2024/deep", "2024", ""):
        os.utime(root / d, (T + 100, T + 100))
    return root


def literal_bytes(out):
    return int(re.search(r"Literal data: ([\d,]+) bytes", out).group(1).replace(",", ""))


def test_mirror_deletes_what_the_source_lacks(korvo, tmp_path):
    script = recipe("mirror", tmp_path)
    src = make_tree(tmp_path / "home" / "photos")
    dst = tmp_path / "backup" / "photos"
    make_tree(dst)
    write(dst / "2024" / "old.jpg", "deleted at the source\n")
    write(dst / "a.jpg", "an older version\n", mtime=T - 100)
    rc, out, err = run_sh(korvo, script, tmp_path)
    assert rc == 0, err
    # The preview named the deletion; the real run made the copy exact.
    assert re.search(r"^\*deleting +2024/old\.jpg$", out, re.M), out
    assert_same_tree(src, dst)


def test_snapshots_share_unchanged_files(korvo, tmp_path):
    src = make_tree(tmp_path / "home" / "projects")
    daily = tmp_path / "backup" / "daily"
    days = ["2025-03-01", "2025-03-02"]
    rc, out, err = run_sh(korvo, recipe("snapshots", tmp_path, {"$(date +%F)": days[0]}),
                          tmp_path)
    assert rc == 0, err
    assert "--link-dest arg does not exist" in err  # the first day has nothing to share
    first = snapshot_of(src)
    write(src / "a.jpg", "changed on day two\n", mtime=T + 500)
    rc, out, err = run_sh(korvo, recipe("snapshots", tmp_path, {"$(date +%F)": days[1]}),
                          tmp_path)
    assert rc == 0, err
    assert_same_tree(src, daily / days[1])
    assert snapshot_of(daily / days[0]) == first  # day one keeps its own a.jpg
    assert os.readlink(daily / "latest") == days[1]
    for name in ("b.jpg", "2024/c.jpg", "2024/deep/d.jpg"):
        assert os.stat(daily / days[0] / name).st_ino == os.stat(daily / days[1] / name).st_ino, name
    assert os.stat(daily / days[0] / "a.jpg").st_ino != os.stat(daily / days[1] / "a.jpg").st_ino


def snapshot_of(root):
    return {p.relative_to(root): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def test_push_and_pull_over_a_remote_shell(korvo, tmp_path, test_rsh):
    script = recipe("ssh", tmp_path, dict([SSH_HOST]))
    src = make_tree(tmp_path / "home" / "projects")
    remote_home = tmp_path / "remote-home"
    rc, out, err = run_sh(korvo, script, remote_home, remote_args(korvo),
                          {"KORVO_RSH": test_rsh})
    assert rc == 0, err
    assert_same_tree(src, remote_home / "projects")
    assert_same_tree(src, tmp_path / "home" / "projects-restored")


def test_resume_uses_the_partial_copy_and_removes_it(korvo, tmp_path, test_rsh):
    script = recipe("resume", tmp_path, dict([SSH_HOST]))
    src = tmp_path / "home" / "videos"
    body = os.urandom(1_000_000)
    write(src / "holiday.mkv", body, mtime=T)
    write(src / "notes.txt", "short\n", mtime=T)
    remote_home = tmp_path / "remote-home"
    # What an interrupted first run left: the first part of the big file.
    write(remote_home / "videos" / ".korvo-partial" / "holiday.mkv", body[:600_000])
    # --stats only to see how much data travelled.
    rc, out, err = run_sh(korvo, script, remote_home, remote_args(korvo) + ["--stats"],
                          {"KORVO_RSH": test_rsh})
    assert rc == 0, err
    assert_same_tree(src, remote_home / "videos")  # and the partial directory is gone
    assert literal_bytes(out) < 500_000, out


# The destination before the run, and whether only the rest of the file travels.
APPEND_CASES = [
    pytest.param(lambda body: body[:700_000], True, id="cut-off-copy"),
    pytest.param(lambda body: os.urandom(700_000), False, id="old-part-differs"),
]


@pytest.mark.parametrize("before, only_the_rest", APPEND_CASES)
def test_append_verify_completes_a_cut_off_file(korvo, tmp_path, before, only_the_rest):
    script = recipe("append", tmp_path)
    body = os.urandom(1_000_000)
    write(tmp_path / "home" / "videos" / "holiday.mkv", body, mtime=T)
    dst = tmp_path / "backup" / "videos" / "holiday.mkv"
    write(dst, before(body), mtime=0)  # as --partial leaves it
    rc, out, err = run_sh(korvo, script, tmp_path, ["--stats"])
    assert rc == 0, err
    assert dst.read_bytes() == body
    assert os.stat(dst).st_mtime == T
    assert (literal_bytes(out) == 300_000) == only_the_rest, out


def test_append_verify_leaves_a_file_that_is_not_shorter(korvo, tmp_path):
    # What the README warns about: the recipe must not be used for files
    # that change in the middle.
    script = recipe("append", tmp_path)
    write(tmp_path / "home" / "videos" / "holiday.mkv", "new text\n", mtime=T)
    dst = tmp_path / "backup" / "videos" / "holiday.mkv"
    write(dst, "old text\n", mtime=T - 100)
    rc, out, err = run_sh(korvo, script, tmp_path)
    assert rc == 0, err
    assert dst.read_text() == "old text\n"


@pytest.fixture
def daemon_port(tmp_path, korvo):
    """The daemon of the README's recipe, from its own configuration and its
    own start line, on a free loopback port in the foreground."""
    conf = tmp_path / "etc" / "korvod.conf"
    write(conf, recipe("daemon-config", tmp_path))
    for d in ("run", "log", "srv/dropbox"):
        (tmp_path / d).mkdir(parents=True, exist_ok=True)
    start = [line for line in recipe("daemon", tmp_path).splitlines()
             if line.startswith("korvo --daemon")]
    assert len(start) == 1, "the daemon recipe starts one daemon"
    port = free_port()
    proc = subprocess.Popen(korvo.cmd + shlex.split(start[0])[1:]
                            + ["--no-detach", f"--port={port}"],
                            env=dict(os.environ, WINEDEBUG="-all"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.time() > deadline:
                    pytest.fail("the daemon did not listen: "
                                + proc.stderr.read().decode("utf-8", "replace"))
                time.sleep(0.05)
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def test_daemon_serves_its_modules(korvo, tmp_path, daemon_port):
    photos = make_tree(tmp_path / "srv" / "photos")
    scans = make_tree(tmp_path / "home" / "scans", seed=1)
    script = "\n".join(line for line in recipe("daemon", tmp_path, {
        f"korvo://{DAEMON_HOST}/": f"korvo://127.0.0.1:{daemon_port}/",
        f"{DAEMON_HOST}::": "127.0.0.1::",
    }).splitlines() if not line.startswith("korvo --daemon"))
    rc, out, err = run_sh(korvo, script, tmp_path, [f"--port={daemon_port}"])
    assert rc == 0, err
    # The listed module with its comment; the unlisted one stays hidden.
    rows = [line.split("\t") for line in out.splitlines()]
    assert [(name.rstrip(), comment) for name, comment in rows] == [("photos", "family photos")]
    assert_same_tree(photos, tmp_path / "home" / "photos-copy")
    assert_same_tree(scans, tmp_path / "srv" / "dropbox" / "scans")
    assert (tmp_path / "run" / "korvod.pid").exists()
    assert "korvo to dropbox/scans/ from " in (tmp_path / "log" / "korvod.log").read_text()


def test_windows_drive_letter_mirror(korvo, tmp_path, on_wine):
    if not on_wine:
        pytest.skip("drive-letter paths are Windows paths: this recipe runs under Wine")
    script = recipe("windows", tmp_path)
    src = make_tree(tmp_path / "pictures")
    dst = tmp_path / "backup" / "pictures"
    write(dst / "stale.jpg", "not in the source\n")
    for line in script.splitlines():
        words = line.split()
        assert words[0] == "korvo", line
        rc, out, err = korvo(*words[1:])
        assert rc == 0, err
    assert_same_tree(src, dst)
