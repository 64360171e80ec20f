"""Argument classification of the client: every malformed combination gets
its message and exit code, on both targets."""
import re

import pytest

SUMMARY = re.compile(r"korvo error: (.*) \(code (\d+)\) at [\w/.]+\(\d+\) \[(\w+)=3\.5\.2\]\n$")


@pytest.mark.parametrize(
    "args, message, code",
    [
        (["a", "x:b", "y:c"], "Unexpected remote arg: x:b\n", 1),
        (["a", ""], 'Empty destination arg specified (use "." or see --old-args).\n', 1),
        (["", "b"], "Empty source arg specified.\n", 1),
        (["a", "", "c"], "Empty source arg specified.\n", 1),
        (["h:a", "h:b"], "The source and destination cannot both be remote.\n", 1),
        (["h:a", "other:b", "dst"], "All source args must come from the same machine.\n", 1),
        (["h:a", "h::b", "dst"], "All source args must use the same hostspec format.\n", 1),
        (["h:a", "local", "dst"],
         "Unexpected local arg: local\nIf arg is a remote file/dir, prefix it with a colon (:).\n", 1),
        (["--files-from=h:list", "a", "b"],
         "--files-from cannot be remote when the transfer is local\n", 1),
        (["--files-from=other:list", "h:a", "b"],
         "--files-from hostname is not the same as the transfer hostname\n", 1),
        (["--password-file=pw", "a", "h:b"],
         "The --password-file option may only be used when accessing an korvo daemon.\n", 1),
        (["--contimeout=5", "a", "h:b"],
         "The --contimeout option may only be used when connecting to an korvo daemon.\n", 1),
        (["a", "user@-host:b"],
         "Invalid remote host: hostnames may not start with '-'.\n", 1),
    ],
)
def test_bad_argument_combinations(korvo, args, message, code):
    rc, out, err = korvo(*args)
    assert rc == code
    assert out == ""
    assert err.startswith(message)
    m = SUMMARY.search(err)
    assert m and m.group(1) == "syntax or usage error" and m.group(2) == str(code)


def test_old_args_accepts_empty_destination(korvo, tmp_path):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a").write_text("a\n")
    (tmp_path / "dst").mkdir()
    rc, out, err = korvo("--old-args", tmp_path / "src" / "a", "", cwd=tmp_path / "dst")
    assert rc == 0, err
    assert (tmp_path / "dst" / "a").read_text() == "a\n"


NO_SHELL = "/nonexistent/remote-shell"


@pytest.mark.parametrize(
    "args, opening",
    [
        (["src", "dst"], "opening local server using: "),
        (["src/"], "opening local server using: "),
        (["src", "host:dst"], f"opening connection using: {NO_SHELL} host "),
        (["host:src", "dst"], f"opening connection using: {NO_SHELL} host "),
        (["host:src", ":more", "dst"], f"opening connection using: {NO_SHELL} host "),
        (["user@host:src", "dst"], f"opening connection using: {NO_SHELL} -l user host "),
    ],
)
def test_valid_forms_start_their_transport(korvo, tmp_path, args, opening):
    rc, out, err = korvo("--debug=cmd", "-e", NO_SHELL, *args, cwd=tmp_path)
    assert opening in out + err


def test_drive_letter_is_a_local_path(korvo, on_wine, tmp_path):
    # On Windows C:\Data\x is rewritten to /cygdrive/c/Data/x before
    # classification; on Linux it is host "C". Either way the path is never a
    # host of one letter on Windows.
    rc, out, err = korvo("--debug=cmd", "-e", NO_SHELL, "C:\\Data\\x", "dst", cwd=tmp_path)
    expected = "opening local server using: " if on_wine else f"opening connection using: {NO_SHELL} C "
    assert expected in out + err


def test_no_arguments_prints_usage_and_fails(korvo):
    rc, out, err = korvo()
    assert rc == 1
    assert out == ""
    assert "Usage: korvo [OPTION]... SRC [SRC]... DEST" in err
    assert SUMMARY.search(err)


def test_unknown_option(korvo):
    rc, out, err = korvo("--bogus", "a", "b")
    assert rc == 1
    assert err.startswith("korvo: --bogus: unknown option\n")


def test_daemon_url_without_daemon_support(korvo):
    rc, out, err = korvo("korvo://host/mod/path", "dst")
    assert rc == 4
    assert err.startswith("korvo: daemon connections are not supported by this build yet\n")
