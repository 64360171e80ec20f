"""Daemon module hook commands end to end, through a remote shell: the
early-exec, pre-transfer and post-transfer commands, what they are given,
and how their result reaches the client."""
import os
import re
import time

import pytest

from test_daemon import ON_WINE, Daemon, make_module_tree
from trees import write

# The hook commands below are POSIX shell scripts; the Windows build runs
# hooks through the command interpreter, which is covered in its own test.
POSIX_HOOKS = pytest.mark.skipif(
    ON_WINE, reason="hook scripts are POSIX shell scripts; cmd hooks are tested separately")


def script(path, body):
    path.write_text("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


@pytest.fixture
def tree(tmp_path):
    return make_module_tree(tmp_path / "data")


@POSIX_HOOKS
def test_a_failing_pre_xfer_hook_refuses_the_transfer_with_its_output(korvo, tmp_path, test_rsh,
                                                                      tree):
    hook = script(tmp_path / "deny.sh", "echo denied\nexit 1\n")
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": tree, "pre-xfer exec": hook}})
    rc, out, err = d.run("-r", "host::mod/", tmp_path / "x")
    assert rc == 4, err
    # The wait status, not the exit code, and the output on its own line.
    assert "pre-xfer exec returned failure (256):\n" in err
    assert "denied\n" in err
    assert not (tmp_path / "x").exists()


@POSIX_HOOKS
def test_pre_xfer_hook_sees_the_request_and_the_arguments(korvo, tmp_path, test_rsh, tree):
    seen = tmp_path / "seen"
    hook = script(tmp_path / "env.sh", f'env | grep "^KORVO_" | sort > "{seen}"\n')
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": tree, "pre-xfer exec": hook}})
    rc, out, err = d.run("-rt", "host::mod/a.txt", "host::mod/sub", str(tmp_path / "x") + "/")
    assert rc == 0, err
    assert (tmp_path / "x" / "a.txt").read_text() == "alpha\n"
    env = dict(line.split("=", 1) for line in seen.read_text().splitlines())
    assert env["KORVO_REQUEST"] == "mod/a.txt mod/sub"
    args = [env[k] for k in sorted((k for k in env if k.startswith("KORVO_ARG")),
                                   key=lambda k: int(k[len("KORVO_ARG"):]))]
    # The placeholder program name, the options, ".", the two paths.
    assert args[0] == "korvod" and "--server" in args and "--sender" in args
    assert args[-3:] == [".", "a.txt", "sub"]
    assert env["KORVO_MODULE_NAME"] == "mod"
    assert env["KORVO_MODULE_PATH"] == str(tree)
    assert env["KORVO_HOST_ADDR"] == "10.9.8.7"
    assert env["KORVO_USER_NAME"] == ""
    assert int(env["KORVO_PID"]) > 0


@POSIX_HOOKS
def test_early_exec_gets_exactly_the_early_input(korvo, tmp_path, test_rsh, tree):
    got = tmp_path / "got"
    hook = script(tmp_path / "early.sh",
                  f'cat > "{got}"\necho "$KORVO_REQUEST|$KORVO_ARG0|" > "{got}.env"\n')
    early = tmp_path / "early.bin"
    payload = b"line one\n\x00\x01binary\xff" * 40
    early.write_bytes(payload)
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": tree, "early exec": hook}})
    rc, out, err = d.run("-r", f"--early-input={early}", "host::mod/", tmp_path / "x")
    assert rc == 0, err
    assert got.read_bytes() == payload
    assert (tmp_path / "got.env").read_text() == "(NONE)||\n"


@POSIX_HOOKS
def test_a_failing_early_exec_refuses_the_connection(korvo, tmp_path, test_rsh, tree):
    hook = script(tmp_path / "early.sh", "cat >/dev/null\nexit 3\n")
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": tree, "early exec": hook}})
    rc, out, err = d.run("-r", "host::mod/", tmp_path / "x")
    assert rc == 5
    assert "@ERROR: early exec failed\n" in err


@POSIX_HOOKS
@pytest.mark.parametrize("source, code", [("mod/", 0), ("mod/missing", 23)])
def test_post_xfer_hook_sees_the_transfer_exit_code(korvo, tmp_path, test_rsh, tree, source,
                                                    code):
    seen = tmp_path / "seen"
    hook = script(tmp_path / "post.sh",
                  f'echo "$KORVO_EXIT_STATUS $KORVO_RAW_STATUS" > "{seen}"\n')
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": tree, "post-xfer exec": hook}})
    rc, out, err = d.run("-r", f"host::{source}", tmp_path / "x")
    assert rc == code, err
    # The hook may still be finishing after the client has ended.
    for _ in range(100):
        if seen.exists() and seen.read_text().endswith("\n"):
            break
        time.sleep(0.05)
    assert seen.read_text() == f"{code} {code * 256}\n"


@POSIX_HOOKS
def test_a_user_name_with_a_shell_metacharacter_stops_the_connection(korvo, tmp_path, test_rsh,
                                                                     tree):
    ran = tmp_path / "ran"
    secrets = tmp_path / "secrets"
    secrets.write_text("a;b:sesame\n")
    os.chmod(secrets, 0o600)
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {
        "path": tree, "auth users": "a;b", "secrets file": secrets,
        "pre-xfer exec": f"touch {ran} %KORVO_USER_NAME%"}})
    rc, out, err = d.run("-r", "a;b@host::mod/", tmp_path / "x",
                         env={"KORVO_PASSWORD": "sesame"})
    # The daemon side ends with code 4 before answering the module request.
    assert rc == 5
    assert "requested action not supported (code 4)" in err
    assert not ran.exists()
    assert not (tmp_path / "x").exists()
    # Without the metacharacter the same hook runs.
    secrets.write_text("ab:sesame\n")
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {
        "path": tree, "auth users": "ab", "secrets file": secrets,
        "pre-xfer exec": f"touch {ran} %KORVO_USER_NAME%"}})
    rc, out, err = d.run("-r", "ab@host::mod/", tmp_path / "x", env={"KORVO_PASSWORD": "sesame"})
    assert rc == 0, err
    assert ran.exists()


@pytest.mark.skipif(not ON_WINE, reason="the command-interpreter form of the Windows build")
def test_windows_hooks_run_through_the_command_interpreter(korvo, tmp_path, test_rsh, tree):
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": tree,
                                                   "pre-xfer exec": "echo denied& exit 1"}})
    rc, out, err = d.run("-r", "host::mod/", tmp_path / "x")
    assert rc == 4, err
    assert "pre-xfer exec returned failure (256):\n" in err
    assert "denied" in err


def win_path(path):
    return "Z:" + str(path).replace("/", "\\")


@pytest.mark.skipif(not ON_WINE, reason="the command-interpreter form of the Windows build")
def test_windows_hook_environment_and_post_xfer_status(korvo, tmp_path, test_rsh, tree):
    pre_seen, post_seen = tmp_path / "pre", tmp_path / "post"
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {
        "path": tree,
        "pre-xfer exec": f'set KORVO_> "{win_path(pre_seen)}"',
        "post-xfer exec": f'set KORVO_EXIT_STATUS> "{win_path(post_seen)}"'}})
    rc, out, err = d.run("-r", "host::mod/a.txt", "host::mod/missing", str(tmp_path / "x") + "/")
    assert rc == 23, err
    env = dict(line.split("=", 1) for line in pre_seen.read_text().splitlines())
    assert env["KORVO_REQUEST"] == "mod/a.txt mod/missing"
    assert env["KORVO_ARG0"] == "korvod"
    for _ in range(100):
        if post_seen.exists() and post_seen.read_text().strip():
            break
        time.sleep(0.05)
    assert post_seen.read_text().strip() == "KORVO_EXIT_STATUS=23"


# ---- the name converter -----------------------------------------------------------------

SUPERUSER = pytest.mark.skipif(ON_WINE or os.geteuid() != 0,
                               reason="owners are kept only by the superuser (never under Wine)")

# Answers the converter's lines from a table and logs every request; an
# unknown one gets an empty line, which is no name and no id.
CONVERTER = """echo "$KORVO_REQUEST|$KORVO_ARG0" > "{log}"
while read cmd arg; do
  echo "$cmd $arg" >> "{log}"
  case "$cmd $arg" in
{cases}    *) echo ;;
  esac
done
"""


def converter(path, log, table):
    cases = "".join(f'    "{k}") echo "{v}" ;;\n' for k, v in table.items())
    return script(path, CONVERTER.format(log=log, cases=cases))


@SUPERUSER
def test_name_converter_gives_the_names_and_ids_of_the_module(korvo, tmp_path, test_rsh, tree):
    import grp
    import pwd
    nobody = pwd.getpwnam("nobody").pw_uid
    group = next(g for g in grp.getgrall() if g.gr_gid not in (0, 4343))
    os.chown(tree / "a.txt", 4242, 4343)  # ids without a name on this system
    log = tmp_path / "cvt.log"
    cvt = converter(tmp_path / "cvt.sh", log, {"uid 4242": "nobody",
                                               "gid 4343": group.gr_name,
                                               "usr nobody": "4444",
                                               "grp " + group.gr_name: "4545"})
    incoming = tmp_path / "in"
    incoming.mkdir()
    d = Daemon(korvo, tmp_path, test_rsh, {
        "mod": {"path": tree, "name converter": cvt},
        "in": {"path": incoming, "read only": "no", "name converter": cvt}})

    # Pull: the daemon names its ids through the converter, and the client
    # maps those names to its own ids.
    rc, out, err = d.run("-a", "host::mod/a.txt", tmp_path / "pulled.txt")
    assert rc == 0, err
    st = os.stat(tmp_path / "pulled.txt")
    assert (st.st_uid, st.st_gid) == (nobody, group.gr_gid)
    lines = log.read_text().splitlines()
    assert lines[0] == "mod/a.txt|korvod"
    assert "uid 4242" in lines and "gid 4343" in lines

    # Push: the names the client sends are turned into ids by the converter.
    src = tmp_path / "src.txt"
    src.write_text("pushed\n")
    os.chown(src, nobody, group.gr_gid)
    rc, out, err = d.run("-a", "--super", src, "host::in/")
    assert rc == 0, err
    st = os.stat(incoming / "src.txt")
    assert (st.st_uid, st.st_gid) == (4444, 4545)
    # With --numeric-ids no name crosses and none is asked for.
    log.unlink()
    rc, out, err = d.run("-a", "--super", "--numeric-ids", src, "host::in/num.txt")
    assert rc == 0, err
    assert (os.stat(incoming / "num.txt").st_uid, log.read_text().count("\n")) == (nobody, 1)


@SUPERUSER
def test_a_malformed_converter_reply_fails_only_that_lookup(korvo, tmp_path, test_rsh, tree):
    import pwd
    other = next(p for p in pwd.getpwall() if p.pw_uid not in (0, 65534))
    incoming = tmp_path / "in"
    incoming.mkdir()
    log = tmp_path / "cvt.log"
    cvt = converter(tmp_path / "cvt.sh", log, {"usr nobody": "12a",
                                               "usr " + other.pw_name: "4444"})
    d = Daemon(korvo, tmp_path, test_rsh, {
        "in": {"path": incoming, "read only": "no", "name converter": cvt}})
    src = tmp_path / "src"
    write(src / "bad.txt", "bad\n")
    write(src / "good.txt", "good\n")
    os.chown(src / "bad.txt", 65534, 0)
    os.chown(src / "good.txt", other.pw_uid, 0)
    rc, out, err = d.run("-a", "--super", f"{src}/", "host::in/")
    assert rc == 0, err
    assert "usr nobody" in log.read_text().splitlines()
    # The failed name keeps the sender's id; the next lookup is answered.
    assert os.stat(incoming / "bad.txt").st_uid == 65534
    assert os.stat(incoming / "good.txt").st_uid == 4444


def test_the_name_converter_is_started_with_the_request(korvo, tmp_path, test_rsh, tree):
    def recording_converter(seen):
        if ON_WINE:
            return f'set KORVO_> "{win_path(seen)}"'
        return script(seen.with_suffix(".sh"), f'env | grep "^KORVO_" > "{seen}"\n')

    incoming = tmp_path / "in"
    incoming.mkdir()
    d = Daemon(korvo, tmp_path, test_rsh, {
        "mod": {"path": tree, "name converter": recording_converter(tmp_path / "seen-mod")},
        "in": {"path": incoming, "read only": "no",
               "name converter": recording_converter(tmp_path / "seen-in")}})
    # No owners asked for: the converter is fed and never consulted.
    rc, out, err = d.run("-rt", "host::mod/sub", tmp_path / "x")
    assert rc == 0, err
    assert (tmp_path / "x" / "sub" / "b.txt").read_text() == "beta\n"
    # A receiving module splits (by replay on Windows, which starts its own
    # converter) and is served all the same.
    rc, out, err = d.run("-rt", f"{tree}/", "host::in/")
    assert rc == 0, err
    assert (incoming / "sub" / "b.txt").read_text() == "beta\n"
    for module in ("mod", "in"):
        seen = tmp_path / f"seen-{module}"
        for _ in range(100):
            if seen.exists() and "KORVO_ARG" in seen.read_text():
                break
            time.sleep(0.05)
        env = dict(line.split("=", 1) for line in seen.read_text().splitlines())
        assert env["KORVO_REQUEST"] == {"mod": "mod/sub", "in": "in/"}[module]
        assert env["KORVO_ARG0"] == "korvod"


@pytest.mark.skipif(ON_WINE, reason="Wine's command interpreter reads its input ahead and "
                    "cannot answer a line protocol one line at a time")
def test_names_from_the_converter_reach_the_client(korvo, tmp_path, test_rsh, tree):
    cvt = script(tmp_path / "cvt.sh", "while read cmd arg; do echo cvt; done\n")
    d = Daemon(korvo, tmp_path, test_rsh, {"mod": {"path": tree, "name converter": cvt}})
    rc, out, err = d.run("-rtog", "--debug=OWN2", "host::mod/a.txt", tmp_path / "x")
    assert rc == 0, err
    assert re.search(r"^uid \d+\(cvt\) maps to \d+$", out + err, re.M), out + err
    assert re.search(r"^gid \d+\(cvt\) maps to \d+$", out + err, re.M), out + err
