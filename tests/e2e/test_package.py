"""The Windows package: what the zip holds, the program run from the unpacked
folder, and the packaging step refusing to write a zip without a licence."""
import os
import pathlib
import re
import shutil
import subprocess
import zipfile

import pytest

from conftest import ROOT, TARGET, VERSION, WINE

BUILD = ROOT / "build-win"
NAME = f"korvo-{VERSION}-win64"
ZIP = BUILD / f"{NAME}.zip"
# A licence per library linked into korvo.exe, and a word its text must hold,
# so that an empty or misplaced file is caught.
LICENCES = {
    "zlib.txt": "zlib",
    "zstd.txt": "zstd",
    "lz4.txt": "lz4",
    "popt.txt": "popt",
    "xxhash.txt": "xxhash",
    "mingw-w64-runtime.txt": "mingw-w64",
    "gcc-runtime.txt": "gcc runtime library exception",
}

pytestmark = pytest.mark.skipif(TARGET != "win", reason="the package is made by the Windows "
                                "build; its tests run with KORVO_TARGET=win")


@pytest.fixture(scope="module")
def package():
    if not ZIP.exists():
        pytest.fail(f"not built: {ZIP}")
    return zipfile.ZipFile(ZIP)


def test_members(package):
    # The manual is in the package when the build made it.
    html = sorted(p.name for p in (BUILD / "doc" / "html").glob("*.html"))
    expected = {f"{NAME}/korvo.exe", f"{NAME}/README.txt"}
    expected |= {f"{NAME}/licences/{n}" for n in LICENCES}
    expected |= {f"{NAME}/doc/{n}" for n in html}
    files = {n for n in package.namelist() if not n.endswith("/")}
    assert files == expected

    for name, word in LICENCES.items():
        text = package.read(f"{NAME}/licences/{name}").decode("utf-8", "replace")
        assert word in text.lower(), name
    for name in html:
        assert package.read(f"{NAME}/doc/{name}") == (BUILD / "doc" / "html" / name).read_bytes()
    readme = package.read(f"{NAME}/README.txt")
    assert readme.count(b"\n") > 10 and readme.count(b"\n") == readme.count(b"\r\n")


def test_runs_from_unpacked_folder(package, korvo, tmp_path):
    package.extractall(tmp_path)
    folder = tmp_path / NAME
    proc = subprocess.run([WINE, str(folder / "korvo.exe"), "--version"], cwd=folder,
                          env=dict(os.environ, WINEDEBUG="-all"), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert re.match(rf"korvo\s+version {re.escape(VERSION)}\s", proc.stdout)


@pytest.mark.parametrize("drop", [None, "popt.txt"])
def test_packaging_needs_every_licence(tmp_path, drop):
    """The packaging step on inputs of its own: with a licence text missing it
    fails, names it, and leaves no zip (not even an older one)."""
    exe = tmp_path / "korvo.exe"
    exe.write_bytes(b"MZ")
    licences = []
    for name in LICENCES:
        path = tmp_path / "doc" / name.removesuffix(".txt") / "copyright"
        path.parent.mkdir(parents=True)
        if name != drop:
            path.write_text(f"licence of {name}\n")
        licences.append(f"{name}={path}")
    zip_path = tmp_path / "out.zip"
    zip_path.write_bytes(b"left from an earlier build")
    manifest = tmp_path / "manifest.cmake"
    manifest.write_text(
        f'set(PKG_NAME "pkg")\nset(PKG_ZIP "{zip_path}")\nset(PKG_STAGE "{tmp_path}/stage")\n'
        f'set(PKG_EXE "{exe}")\nset(PKG_README "{ROOT}/doc/README-Windows.txt")\n'
        f'set(PKG_HTML "")\nset(PKG_LICENCES "{";".join(licences)}")\n')
    cmake = shutil.which("cmake") or "cmake"
    proc = subprocess.run([cmake, f"-DMANIFEST={manifest}", "-P", str(ROOT / "cmake" / "package.cmake")],
                          capture_output=True, text=True, timeout=60)
    if drop is None:
        assert proc.returncode == 0, proc.stderr
        with zipfile.ZipFile(zip_path) as z:
            assert z.read("pkg/licences/zlib.txt") == b"licence of zlib.txt\n"
            assert z.read("pkg/korvo.exe") == b"MZ"
    else:
        assert proc.returncode != 0
        assert "licence texts missing" in proc.stderr and drop in proc.stderr
        assert not zip_path.exists()
        assert not pathlib.Path(f"{zip_path}.tmp").exists()
