"""--files-from lists, and a pulling client's check that the sender returns
only what was asked for."""
import os
import sys

import pytest

from trees import write

LISTED = ["a.txt", "sub/b.txt", "sub/deep/c.txt"]


@pytest.fixture
def src(tmp_path):
    root = tmp_path / "src"
    for name in LISTED + ["unlisted.txt", "sub/other.txt"]:
        write(root / name, f"content of {name}\n")
    return root


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, names in os.walk(root) for f in names)


@pytest.mark.parametrize("direction", ["local", "push", "pull"])
def test_only_listed_names_are_copied(korvo, src, tmp_path, test_rsh, direction):
    # The last name has no line end: it still counts.
    names = tmp_path / "names"
    names.write_text("a.txt\n\nsub/b.txt\r\nsub/deep/c.txt")
    dst = tmp_path / "dst"
    rsh = ["-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}"]
    args = {"local": [f"{src}/", f"{dst}/"],
            "push": rsh + [f"{src}/", f"somehost:{dst}/"],
            "pull": rsh + [f"somehost:{src}/", f"{dst}/"]}[direction]
    rc, _, err = korvo("-a", f"--files-from={names}", *args)
    assert rc == 0, err
    assert files_under(dst) == sorted(LISTED)
    assert (dst / "sub" / "deep" / "c.txt").read_text() == "content of sub/deep/c.txt\n"


def test_pull_with_a_listed_directory_read_from_standard_input(korvo, src, tmp_path, test_rsh):
    # Recursion into a listed directory: its contents come in later lists
    # and pass the check as part of the requested name.
    dst = tmp_path / "dst"
    rc, _, err = korvo("-a", "-r", "--files-from=-", "-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}",
                       f"somehost:{src}/", f"{dst}/", input=b"a.txt\nsub\n")
    assert rc == 0, err
    assert files_under(dst) == sorted(["a.txt", "sub/b.txt", "sub/deep/c.txt", "sub/other.txt"])


def test_pull_refuses_names_it_did_not_ask_for(korvo, src, tmp_path, on_wine):
    if on_wine:
        pytest.skip("the misbehaving server is a Python script the Windows remote shell cannot start")
    # A server that sends the whole directory, whatever file was asked for.
    rogue = tmp_path / "rogue_server"
    rogue.write_text(
        f"#!{sys.executable}\n"
        "import os, sys\n"
        "args = sys.argv[1:]\n"
        "args[-1] = os.path.dirname(args[-1].rstrip('/')) + '/'\n"
        f"os.execv({korvo.cmd[-1]!r}, [{korvo.cmd[-1]!r}] + args)\n")
    rogue.chmod(0o755)
    rsh = os.path.join(os.path.dirname(__file__), "local_rsh.sh")
    dst = tmp_path / "dst"
    rc, _, err = korvo("-a", "-e", rsh, f"--korvo-path={rogue}", f"somehost:{src}/a.txt", f"{dst}/")
    assert rc == 4, err
    assert "rejecting unrequested file-list name" in err
    assert not (dst / "unlisted.txt").exists()
    assert not (dst / "sub").exists()
    # Trusting the sender takes the check away.
    rc, _, err = korvo("-a", "--trust-sender", "-e", rsh, f"--korvo-path={rogue}",
                       f"somehost:{src}/a.txt", f"{dst}/")
    assert rc == 0, err
    assert (dst / "unlisted.txt").exists()
