"""Bash completion: the script the build generates from the option table,
sourced in a plain bash and asked for the words of a few command lines."""
import re
import shlex
import subprocess

import pytest

from conftest import ROOT, SANITIZED, TARGET

SCRIPT = ROOT / "build" / "korvo.bash"

pytestmark = [
    pytest.mark.skipif(TARGET == "win", reason="the completion script is for bash; only the "
                       "Linux build makes it"),
    pytest.mark.skipif(SANITIZED, reason="the script does not run korvo; the Linux run covers "
                       "it"),
]


@pytest.fixture(scope="module")
def script():
    if not SCRIPT.exists():
        pytest.fail(f"not built: {SCRIPT}")
    return SCRIPT


def complete(script, words, cwd, hostfile):
    """COMPREPLY of _korvo for a command line whose last word is being
    completed."""
    program = (f"source {shlex.quote(str(script))} || exit 9\n"
               f"COMP_WORDS=(korvo {' '.join(shlex.quote(w) for w in words)})\n"
               f"COMP_CWORD={len(words)}\n"
               "_korvo\n"
               'for w in "${COMPREPLY[@]}"; do printf "%s\\0" "$w"; done\n')
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], cwd=cwd,
                          env={"PATH": "/usr/bin:/bin", "HOSTFILE": str(hostfile)},
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    return [w for w in proc.stdout.split("\0") if w]


@pytest.fixture
def place(tmp_path):
    """A working folder with a few names, and a host list naming one host."""
    (tmp_path / "src").mkdir()
    (tmp_path / "srcfile").write_text("x")
    (tmp_path / "--delete-me").write_text("x")
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 backuphost\n")
    return tmp_path, hosts


EXACT = [
    # Long options by prefix; none of these takes a value.
    (["--del"], ["--del", "--delay-symlinks", "--delay-updates", "--delete", "--delete-after",
                 "--delete-before", "--delete-delay", "--delete-during", "--delete-excluded",
                 "--delete-missing-args"]),
    # Choice words, with the option in the same word, split at "=" the way
    # bash splits words, and as the next word.
    (["--checksum-choice=x"], ["--checksum-choice=xxh128", "--checksum-choice=xxh3",
                               "--checksum-choice=xxh64", "--checksum-choice=xxhash"]),
    (["--cc", "=", "md"], ["md5", "md4"]),
    (["--cc=xxh3,m"], ["--cc=xxh3,md5", "--cc=xxh3,md4"]),
    (["--compress-choice", "z"], ["zstd", "zlibx", "zlib"]),
    (["--zc="], ["--zc=auto", "--zc=zstd", "--zc=lz4", "--zc=zlibx", "--zc=zlib", "--zc=none"]),
    # Category words: any case matches, the answer follows the case typed,
    # and a comma list completes its last item.
    (["--info=pro"], ["--info=progress"]),
    (["--info", "=", "PRO"], ["PROGRESS"]),
    (["--info=progress2,na"], ["--info=progress2,name"]),
    (["--debug", "fil"], ["filter"]),
    (["--debug=del,f"], ["--debug=del,filter", "--debug=del,flist", "--debug=del,fuzzy"]),
    # Paths and hosts.
    (["-av", "sr"], ["src", "srcfile"]),
    (["back"], ["backuphost:"]),
    (["--", "--del"], ["--delete-me"]),
    (["--exclude-from=sr"], ["--exclude-from=src/", "--exclude-from=srcfile"]),
    # A path on the far side is not listed from here.
    (["src/", "backuphost", ":", "s"], []),
]


@pytest.mark.parametrize("words,expected", EXACT, ids=[" ".join(c[0]) for c in EXACT])
def test_exact_answers(script, place, words, expected):
    cwd, hosts = place
    assert sorted(complete(script, words, cwd, hosts)) == sorted(expected)


def test_options_match_help(script, place, korvo):
    """Every option the help texts show is offered, with "=" where the help
    shows it taking a value; the internal ones are not offered."""
    cwd, hosts = place
    offered = complete(script, ["--"], cwd, hosts)
    assert "--server" not in offered and "--sender" not in offered
    short = complete(script, ["-"], cwd, hosts)
    assert {"-a", "-v", "-z", "-e", "-P", "--delete", "--info="} <= set(short)
    assert set(offered) <= set(short)

    shown = {}
    for args in (["--help"], ["--daemon", "--help"]):
        rc, out, err = korvo(*args)
        assert rc == 0, err
        for name, value in re.findall(r"(--[a-zA-Z0-9][a-zA-Z0-9-]*)(=?)", out):
            shown[name] = shown.get(name, False) or bool(value)
    del shown["--no-OPTION"]  # the pattern of the negated forms
    assert len(shown) > 100
    missing = sorted(n for n in shown if n not in offered and n + "=" not in offered)
    assert not missing, missing
    without_value = sorted(n for n, takes in shown.items() if takes and n + "=" not in offered)
    assert not without_value, without_value


def test_registered_for_korvo(script):
    proc = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                           f"source {shlex.quote(str(script))}; complete -p korvo"],
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "complete -F _korvo korvo"
