"""Module rules hold for every spelling of a name that the file system
accepts, and a Windows daemon keeps its machine-wide files in the machine's
program-data folder."""
import subprocess

import pytest

from test_daemon import ON_WINE, Daemon, make_module_tree
from trees import write

FOLDING = pytest.mark.skipif(not ON_WINE, reason="only Windows file systems fold case and "
                             "keep 8.3 aliases; on Linux another spelling is another file")


def short_alias(directory, name):
    """The 8.3 alias Windows gives name in directory, or None."""
    r = subprocess.run(["/usr/lib/wine/wine64", "cmd", "/c", "dir", "/x"], cwd=directory,
                       capture_output=True, text=True, env={"WINEDEBUG": "-all", "PATH": "/usr/bin:/bin"})
    for line in r.stdout.splitlines():
        words = line.split()
        if len(words) >= 2 and words[-1] == name and "~" in words[-2]:
            return words[-2]
    return None


@pytest.fixture
def data(tmp_path):
    root = make_module_tree(tmp_path / "data")
    write(root / "longsecretname.dat", "long hidden\n", mtime=1_600_000_400)
    return root


@pytest.mark.parametrize("asked", [
    "secret.txt", "private/p.txt", "longsecretname.dat",
    *(pytest.param(n, marks=FOLDING) for n in [
        "SECRET.TXT", "Secret.Txt", "PRIVATE/p.txt", "Private/P.TXT", "sub/../SECRET.txt",
        "LONGSECRETNAME.DAT", "alias"]),
])
def test_another_spelling_of_an_excluded_name_is_not_served(korvo, tmp_path, test_rsh, data, asked):
    if asked == "alias":
        asked = short_alias(data, "longsecretname.dat")
        if not asked:
            pytest.skip("the file system gave no 8.3 alias")
    d = Daemon(korvo, tmp_path, test_rsh, {
        "data": {"path": data, "exclude": "secret.txt /private/ longsecret*"},
    })
    out_dir = tmp_path / "got"
    out_dir.mkdir()
    rc, out, err = d.run(f"host::data/{asked}", out_dir)
    assert rc != 0, out
    assert list(out_dir.iterdir()) == []
    # A name the rules leave alone still comes, in any spelling.
    plain = "A.TXT" if ON_WINE else "a.txt"
    rc, out, err = d.run(f"host::data/{plain}", out_dir)
    assert rc == 0, err
    assert (out_dir / plain).read_text() == "alpha\n"


@FOLDING
def test_a_push_cannot_replace_an_excluded_name_by_another_spelling(korvo, tmp_path, test_rsh,
                                                                    data):
    src = tmp_path / "src"
    write(src / "SECRET.TXT", "replaced\n")
    write(src / "PRIVATE" / "P.TXT", "replaced\n")
    alias = short_alias(data, "longsecretname.dat")
    if alias:
        write(src / alias, "replaced\n")
    d = Daemon(korvo, tmp_path, test_rsh, {
        "data": {"path": data, "read only": "no", "exclude": "secret.txt /private/ longsecret*"},
    })
    rc, out, err = d.run("-r", "--delete", f"{src}/", "host::data/")
    assert (data / "secret.txt").read_text() == "hidden\n"
    assert (data / "private" / "p.txt").read_text() == "private\n"
    assert (data / "longsecretname.dat").read_text() == "long hidden\n"


@pytest.mark.skipif(not ON_WINE, reason="the POSIX defaults are the machine-wide places there")
def test_a_windows_daemon_looks_for_its_configuration_in_program_data(korvo, tmp_path):
    rc, out, err = korvo("--daemon", "--no-detach", "--port=1", cwd=tmp_path)
    assert rc == 1, err
    assert "Failed to parse config file:" in err
    assert "/korvo/korvod.conf" in err and "ProgramData".lower() in err.lower(), err
    assert "/etc/" not in err
