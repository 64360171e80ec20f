"""Daemon module hook commands end to end, through a remote shell: the
early-exec, pre-transfer and post-transfer commands, what they are given,
and how their result reaches the client."""
import os
import time

import pytest

from test_daemon import ON_WINE, Daemon, make_module_tree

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
