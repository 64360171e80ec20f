"""Option parsing end to end: help and version texts, and every kind of bad
option, value or environment variable with its message and exit code."""
import json
import re

import pytest

from conftest import VERSION

SUMMARY = re.compile(
    r"korvo error: (.*) \(code (\d+)\) at [\w/.]+\(\d+\) \[(\w+)=" + re.escape(VERSION) + r"\]\n$")
VERSION_LINE = f"korvo  version {VERSION}  protocol version 33\n"


def section(lines, header):
    """The item lines that follow a header line of the version text."""
    start = lines.index(header) + 1
    out = []
    for line in lines[start:]:
        if not line.startswith("   "):
            break
        out.append(line)
    return out


def test_version_text(korvo):
    rc, out, err = korvo("--version")
    assert (rc, err) == (0, "")
    lines = out.split("\n")
    assert out.startswith(VERSION_LINE)
    assert lines[1].startswith("Copyright ")
    assert lines[2].startswith("Web site: ")
    caps = section(lines, "Capabilities:")
    opts = section(lines, "Optimizations:")
    for line in caps + opts:
        assert line.startswith("    ")
        assert len(line) - 3 <= 74
    items = " ".join(line.strip() for line in caps).split(", ")
    assert items[:4] == ["64-bit files", "64-bit inums", "64-bit timestamps", "64-bit long ints"]
    assert items[-1] == "no IDN"
    assert "optional secluded-args" in items and "no iconv" in items
    # The last item of a section has no comma, the others have one.
    assert caps[-1].endswith("no IDN") and all(line.endswith(",") for line in caps[:-1])
    assert section(lines, "Checksum list:") == ["    xxh128 xxh3 xxh64 (xxhash) md5 md4 none"]
    assert section(lines, "Compress list:") == ["    zstd lz4 zlibx zlib none"]
    assert section(lines, "Daemon auth list:") == ["    md5 md4"]
    assert "NO WARRANTY" in out


def test_version_twice_is_json(korvo):
    rc, out, err = korvo("--version", "--version")
    assert (rc, err) == (0, "")
    data = json.loads(out)
    assert data["program"] == "korvo"
    assert data["version"] == VERSION
    assert data["protocol"] == "33.0"
    caps = data["capabilities"]
    assert caps["file_bits"] == 64 and caps["long_int_bits"] == 64
    assert caps["iconv"] is False and caps["hardlink_specials"] is False
    assert caps["secluded_args"] == "optional"
    assert caps["symlinks"] is True and caps["IPv6"] is True
    assert data["optimizations"]["SIMD_roll"] is True
    assert data["optimizations"]["openssl_crypto"] is False
    assert data["checksum_list"] == ["xxh128", "xxh3", "xxh64", "md5", "md4", "none"]
    assert data["compress_list"] == ["zstd", "lz4", "zlibx", "zlib", "none"]
    assert data["daemon_auth_list"] == ["md5", "md4"]
    assert "license" in data and "caveat" in data
    assert out.startswith('{\n  "program": "korvo",\n  "version": "%s"' % VERSION)


def test_a_server_prints_the_human_version(korvo):
    rc, out, err = korvo("--server", "--version", "--version")
    assert rc == 0
    assert out.startswith(VERSION_LINE)


def test_help_text(korvo):
    rc, out, err = korvo("--help")
    assert (rc, err) == (0, "")
    rc2, out2, _ = korvo("-h")
    assert rc2 == 0 and out2 == out
    lines = out.split("\n")
    assert out.startswith(VERSION_LINE)
    i = lines.index("korvo is a file transfer program capable of efficient remote update")
    assert lines[i + 1] == "via a fast differencing algorithm."
    assert lines[i + 3] == "Usage: korvo [OPTION]... SRC [SRC]... DEST"
    assert lines[i + 9] == "  or   korvo [OPTION]... korvo://[USER@]HOST[:PORT]/SRC [DEST]"
    start = lines.index("Options") + 1
    end = lines.index("", start)
    options = lines[start:end]
    assert options[0] == "--verbose, -v            increase verbosity"
    assert options[-1] == "--help, -h (*)           show this help (* -h is help only on its own)"
    assert "-F                       same as --filter='dir-merge /.korvo-filter'" in options
    assert " " * 25 + "repeated: --filter='- .korvo-filter'" in options
    assert "--stderr=e|a|c           change stderr output mode (default: errors)" in options
    for line in options:
        assert len(line) > 25 and line[24] == " " and line[25] != " ", line
    assert len(options) == 157
    assert lines[end + 1] == 'Use "korvo --daemon --help" to see the daemon-mode command-line options.'
    assert lines[end + 2].startswith("Please see the korvo(1) and korvod.conf(5) manpages")
    assert out.endswith("\n")


def test_h_with_other_arguments_is_not_help(korvo):
    rc, out, err = korvo("-h", "--bogus")
    assert rc == 1
    assert "Usage:" not in out + err
    assert err.startswith("korvo: --bogus: unknown option\n")


def test_daemon_help(korvo):
    for args in (["--daemon", "--help"], ["--daemon", "-h"]):
        rc, out, err = korvo(*args)
        assert (rc, err) == (0, "")
        lines = out.split("\n")
        i = lines.index("Usage: korvo --daemon [OPTION]...")
        assert lines[i + 1] == "--daemon                 run as an korvo daemon"
        assert lines[i + 16] == "--help, -h               show this help (when used with --daemon)"
        assert lines[i + 18:] == [
            "If you were not trying to invoke korvo as a daemon, avoid using any of the",
            "daemon-specific korvo options.  See also the korvod.conf(5) manpage.",
            "",
        ]


def test_usage_without_arguments_goes_to_stderr(korvo):
    rc, out, err = korvo()
    assert rc == 1 and out == ""
    assert "Usage: korvo [OPTION]... SRC [SRC]... DEST" in err


def test_sender_without_server_prints_usage(korvo):
    rc, out, err = korvo("--sender", "a", "b")
    assert rc == 1 and out == ""
    assert "Usage: korvo [OPTION]..." in err
    assert SUMMARY.search(err).group(2) == "1"


@pytest.mark.parametrize("option, word", [("--info", "NAME"), ("--debug", "DELTASUM")])
def test_category_help(korvo, option, word):
    rc, out, err = korvo(option + "=help")
    assert (rc, err) == (0, "")
    lines = out.split("\n")
    assert lines[0] == "Use OPT or OPT1 for level 1 output, OPT2 for level 2, etc.; OPT0 silences."
    assert any(line.startswith(word.ljust(10) + " ") for line in lines)
    assert "ALL        Set all %s options (e.g. all4)" % option in lines
    assert "NONE       Silence all %s options (same as all0)" % option in lines
    assert "HELP       Output this help message" in lines
    ladder = lines[lines.index("Options added at each level of verbosity:") + 1:]
    if option == "--debug":
        assert ladder[0] == "2) BIND,CONNECT,CMD,DEL,DELTASUM,DUP,FILTER,FLIST,ICONV"
        assert ladder[3] == "5) CHDIR,DELTASUM4,FLIST4,FUZZY2,HASH,HLINK"
    else:
        assert ladder[:3] == ["0) NONREG", "1) COPY,DEL,FLIST,MISC,NAME,STATS,SYMSAFE",
                              "2) BACKUP,MISC2,MOUNT,NAME2,REMOVE,SKIP"]


# Parse failures: "korvo: " and the message, then the summary with code 1.
@pytest.mark.parametrize(
    "args, message",
    [
        (["--bogus"], "--bogus: unknown option\n"),
        (["--port=x1"], "--port=x1: invalid numeric value\n"),
        (["--stderr="], '--stderr mode "" is not one of errors, all, or client\n'),
        (["--bwlimit=100b"], "--bwlimit=100b is too small (min: 512 or 0 for unlimited)\n"),
        (["--block-size=200K"], "--block-size=200K is too large (max: 128Ki)\n"),
        (["--max-alloc=1000"], "--max-alloc=1000 is too small (min: 1.00Mi or 0 for unlimited)\n"),
        (["--max-size=+1"], "--max-size=+1 is invalid\n"),
        (["--max-size=9000000P"], "--max-size=9000000P is too large\n"),
        (["-A"], "ACLs are not supported on this client\n"),
        (["-X"], "extended attributes are not supported on this client\n"),
        (["--fake-super"], "--fake-super requires an korvo with extended attributes enabled\n"),
        (["-N"], "This korvo does not support --crtimes (-N)\n"),
        (["--iconv=utf8"], "This korvo does not support --iconv\n"),
        (["--old-args", "-s"], "--secluded-args conflicts with --old-args.\n"),
        (["--compare-dest=a", "--link-dest=b"],
         "ERROR: the --link-dest option conflicts with the --compare-dest option\n"),
        (["--chown=:staff", "--groupmap=x"], "--groupmap conflicts with prior --chown.\n"),
        (["--stop-after=0"], "invalid --stop-after value: 0\n"),
        (["--stop-at=2001-01-01T00:00"], "--stop-at time is not in the future: 2001-01-01T00:00\n"),
        (["--stop-at=T5"], "invalid --stop-at format: T5\n"),
        (["--stop-at=2030-13-01"], "invalid --stop-at format: 2030-13-01\n"),
        (["--delete"], "--delete does not work without --recursive (-r) or --dirs (-d).\n"),
        (["-r", "--delete-before", "--delete-after"],
         "You may not combine multiple --delete-WHEN options.\n"),
        (["--append", "-W"], "--append cannot be used with --whole-file\n"),
        (["--append", "--partial-dir=p"], "--append cannot be used with --partial-dir\n"),
        (["--inplace", "--delay-updates"], "--inplace cannot be used with --delay-updates\n"),
        (["--backup-dir=./."],
         "--suffix cannot be empty when --backup-dir is the same as the dest dir\n"),
        (["--outbuf=Q"], "Invalid --outbuf setting -- specify N, L, or B.\n"),
        (["-M", "x"], "Remote option must start with a dash: x\n"),
        (["--files-from=host:-"], "Invalid --files-from remote filename\n"),
    ],
)
def test_parse_failures(korvo, args, message):
    rc, out, err = korvo(*args, "src", "dst")
    assert rc == 1
    assert out == ""
    assert err.startswith("korvo: " + message)
    m = SUMMARY.search(err)
    assert m and m.group(2) == "1" and m.group(3) == "client"


def test_files_from_that_cannot_be_opened(korvo, tmp_path):
    rc, out, err = korvo("--files-from=" + str(tmp_path / "none"), "src", "dst")
    assert rc == 1
    assert err.startswith("korvo: failed to open files-from file ")


# Direct exits from inside the parse: the message as printed, then the code.
@pytest.mark.parametrize(
    "args, message, code",
    [
        (["--info=bogus", "a", "b"], 'Unknown --info item: "bogus"\n', 1),
        (["--debug=2", "a", "b"], 'Unknown --debug item: "2"\n', 1),
        (["--zc=bogus", "a", "b"], "unknown compress name: bogus\n", 4),
        (["--cc=bogus", "a", "b"], "unknown checksum name: bogus\n", 4),
        (["--daemon", "--bogus"],
         "korvo: --bogus: unknown option (in daemon mode)\n"
         '(Type "korvo --daemon --help" for assistance with daemon mode.)\n', 1),
        (["--daemon", "--dparam=novalue"],
         "--dparam value is missing an '=': novalue\n"
         '(Type "korvo --daemon --help" for assistance with daemon mode.)\n', 1),
        (["--config=x", "a"],
         "Daemon option(s) used without --daemon.\n"
         '(Type "korvo --daemon --help" for assistance with daemon mode.)\n', 1),
    ],
)
def test_direct_exits(korvo, args, message, code):
    rc, out, err = korvo(*args)
    assert rc == code
    assert out == ""
    assert err.startswith(message)
    assert SUMMARY.search(err).group(2) == str(code)


def test_unreadable_exclude_file(korvo, tmp_path):
    missing = tmp_path / "none"
    rc, out, err = korvo("--exclude-from=" + str(missing), "a", "b")
    assert rc == 11
    assert err.startswith("korvo: [client] failed to open exclude file ")
    assert SUMMARY.search(err).group(1) == "error in file IO"


@pytest.mark.parametrize(
    "env, message",
    [
        ({"KORVO_MAX_ALLOC": "1k"}, "--max-alloc=1k is too small (min: 1.00Mi or 0 for unlimited)\n"),
        ({"KORVO_MAX_ALLOC": "lots"}, "--max-alloc=lots is invalid\n"),
        ({"KORVO_OLD_ARGS": "1"}, None),
        ({"KORVO_PROTECT_ARGS": "yes"}, None),
    ],
)
def test_environment_values(korvo, env, message):
    # Help alone never reaches the settlement; a parse error after it shows
    # whether the environment was accepted.
    rc, out, err = korvo("--bogus-after-env", "a", "b", env=env)
    assert rc == 1
    if message is None:
        assert err.startswith("korvo: --bogus-after-env: unknown option\n")
    rc, out, err = korvo("--delete", "a", "b", env=env)
    assert rc == 1
    expected = message or "--delete does not work without --recursive (-r) or --dirs (-d).\n"
    assert err.startswith("korvo: " + expected)


def test_popt_alias_files_apply_to_clients_only(korvo, on_wine, tmp_path):
    if on_wine:
        pytest.skip("the alias file is looked up through HOME, a POSIX path Wine does not map")
    (tmp_path / ".popt").write_text(
        "korvo alias --wipe --delete\n"
        "korvo alias --daemon --delete\n")
    env = {"HOME": str(tmp_path)}
    # A user alias expands on a client.
    rc, out, err = korvo("--wipe", "a", "b", env=env)
    assert rc == 1
    assert err.startswith("korvo: --delete does not work without --recursive (-r) or --dirs (-d).\n")
    # "daemon" keeps its meaning whatever the alias file says.
    rc, out, err = korvo("--daemon", "--help", env=env)
    assert rc == 0 and "Usage: korvo --daemon [OPTION]..." in out
    # A server reads no alias file.
    rc, out, err = korvo("--server", "--wipe", ".", env=env)
    assert rc == 1
    assert err.startswith("korvo: on remote machine: --wipe: unknown option\n")
