"""Argument classification of the client: every malformed combination gets
its message and exit code, on both targets."""
import re

import pytest

from conftest import binary_command

SUMMARY = re.compile(r"korvo error: (.*) \(code (\d+)\) at [\w/.]+\(\d+\) \[(\w+)=[0-9.]+\]\n$")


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


def test_daemon_url_connects_to_its_port(korvo):
    from conftest import free_port
    rc, out, err = korvo(f"korvo://127.0.0.1:{free_port()}/mod/path", "dst")
    assert rc == 10
    assert "failed to connect to 127.0.0.1" in err


def _rsh(test_rsh):
    return ["-e", test_rsh, f"--korvo-path={binary_command()[-1]}"]


@pytest.mark.parametrize(
    "form",
    ["dirs", "dirs-dot", "recursive", "recursive-no-inc", "push", "pull"],
)
def test_a_lone_directory_never_replaces_a_file(korvo, tmp_path, test_rsh, form):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.txt").write_text("a\n")
    (tmp_path / "emptydir").mkdir()
    target = tmp_path / "afile"
    target.write_text("precious\n")
    src, empty, dst = str(tmp_path / "src"), str(tmp_path / "emptydir"), str(target)
    args = {
        "dirs": ["-d", src, dst],
        "dirs-dot": ["-d", empty + "/", dst],
        "recursive": ["-r", empty, dst],
        "recursive-no-inc": ["-r", "--no-inc-recursive", empty, dst],
        "push": ["-d", *_rsh(test_rsh), src, "somehost:" + dst],
        "pull": ["-r", *_rsh(test_rsh), "somehost:" + empty, dst],
    }[form]
    rc, out, err = korvo(*args)
    assert rc == 3, err
    assert "ERROR: cannot overwrite non-directory with a directory\n" in err
    assert target.read_text() == "precious\n"


@pytest.mark.parametrize("inc", ["--inc-recursive", "--no-inc-recursive"])
def test_a_lone_empty_directory_takes_a_new_name(korvo, tmp_path, inc):
    (tmp_path / "emptydir").mkdir()
    rc, out, err = korvo("-r", inc, tmp_path / "emptydir", tmp_path / "newname")
    assert rc == 0, err
    assert (tmp_path / "newname").is_dir()
    assert list((tmp_path / "newname").iterdir()) == []


@pytest.mark.parametrize(
    "option, message",
    [
        ("--confine-root=/srv", "korvo: --confine-root is not supported by this build yet\n"),
    ],
)
def test_unbuilt_features_refuse_and_touch_nothing(korvo, tmp_path, option, message):
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "new.txt").write_text("new\n")
    dst = tmp_path / "dst"
    dst.mkdir()
    (dst / "extra.txt").write_text("keep\n")
    rc, out, err = korvo("-r", "--delete", option, f"{tmp_path / 'src'}/", f"{dst}/",
                         cwd=tmp_path)
    assert rc == 4, err
    assert err.startswith(message)
    assert sorted(p.name for p in dst.iterdir()) == ["extra.txt"]
    assert not (tmp_path / "upd").exists() and not (tmp_path / "upd.sh").exists()


def test_daemon_start_refuses_where_the_user_sees_it(korvo, tmp_path):
    # A daemon logs to its own log; before one exists the refusal must
    # still reach the terminal that started it.
    rc, out, err = korvo("--daemon", "--no-detach", "--port=1", "--config=missing.conf",
                         cwd=tmp_path)
    assert rc == 1
    assert err == "Failed to parse config file: missing.conf\n"
