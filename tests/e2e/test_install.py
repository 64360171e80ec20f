"""`cmake --install`: the program, its two manual pages and their HTML form
land under the prefix and nowhere else, the installed program runs, and the
installed pages render without a warning."""
import os
import pathlib
import re
import subprocess

import pytest

from conftest import SANITIZED, TARGET, VERSION, binary_command

pytestmark = [
    pytest.mark.skipif(TARGET == "win", reason="installs the Linux build; the Windows build is "
                       "packaged as a zip instead"),
    pytest.mark.skipif(SANITIZED, reason="installs the release build; the sanitizer build is "
                       "never installed"),
]

BUILD = pathlib.Path(binary_command()[0]).resolve().parent
PAGES = {"korvo.1": "KORVO(1)", "korvod.conf.5": "KORVOD.CONF(5)"}
EXPECTED = {"bin/korvo"} | {f"share/man/man{p[-1]}/{p}" for p in PAGES} \
    | {f"share/doc/korvo/html/{p}.html" for p in PAGES}
# Installed by the bash-completion rules when the build has them.
OPTIONAL = {"share/bash-completion/completions/korvo"}


def cache_value(name):
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return ""


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(root of the installed tree, output of the install step). The step
    runs with DESTDIR set to an empty staging folder, so a rule that writes
    outside the prefix shows up there instead of touching this machine."""
    if not (BUILD / "CMakeCache.txt").exists():
        pytest.skip(f"no CMake build tree holds the binary under test ({BUILD})")
    for tool in ("KORVO_RST2MAN", "KORVO_RST2HTML5"):
        value = cache_value(tool)
        if not value or value.endswith("-NOTFOUND"):
            pytest.skip("python3-docutils was not found when the build was configured: "
                        "no manual pages to install")
    # The pages belong to the full build; the test command builds only the
    # program and the completion script.
    built = subprocess.run(["cmake", "--build", str(BUILD), "--target", "korvo", "korvo_docs",
                            "korvo_completion"],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    tmp = tmp_path_factory.mktemp("install")
    stage, prefix = tmp / "stage", tmp / "prefix"
    stage.mkdir()
    env = dict(os.environ, DESTDIR=str(stage))
    proc = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                          env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return stage, pathlib.Path(str(stage) + str(prefix)), proc.stdout


def test_install_writes_the_program_and_pages_under_the_prefix_only(installed):
    stage, root, log = installed
    staged = {p for p in stage.rglob("*") if not p.is_dir()}
    outside = sorted(str(p) for p in staged if root not in p.parents)
    assert outside == [], "written outside the prefix"
    files = {p.relative_to(root).as_posix() for p in staged}
    assert EXPECTED <= files, f"missing: {sorted(EXPECTED - files)}"
    assert files <= EXPECTED | OPTIONAL, f"unexpected: {sorted(files - EXPECTED - OPTIONAL)}"
    # Every path the step reports lies under the prefix too.
    reported = [line.split(": ", 1)[1] for line in log.splitlines()
                if line.startswith(("-- Installing: ", "-- Up-to-date: "))]
    assert reported and all(r.startswith(str(root) + "/") for r in reported), log

    proc = subprocess.run([str(root / "bin/korvo"), "--version"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert VERSION in proc.stdout.splitlines()[0]


@pytest.mark.parametrize("page", sorted(PAGES))
def test_installed_page_renders_without_warnings(installed, page):
    _, root, _ = installed
    path = root / f"share/man/man{page[-1]}/{page}"
    env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
    proc = subprocess.run(["man", "--warnings", "-l", str(path)], env=env, capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "", "warnings:\n" + proc.stderr
    assert proc.stdout.splitlines()[0].startswith(PAGES[page])

    html = (root / f"share/doc/korvo/html/{page}.html").read_text()
    title = re.search(r"<title>([^<]*)</title>", html)
    assert title and page.rsplit(".", 1)[0] in title.group(1)
