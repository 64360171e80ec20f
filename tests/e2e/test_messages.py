"""Message routing to the log file and the exit summary."""
import re


def test_log_file_receives_errors_and_summary(korvo, tmp_path):
    log = tmp_path / "run.log"
    rc, out, err = korvo(f"--log-file={log}", "a", "")
    assert rc == 1
    lines = log.read_text().splitlines()
    stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[\d+\] "
    assert re.fullmatch(stamp + re.escape('Empty destination arg specified (use "." or see --old-args).'),
                        lines[0])
    assert re.fullmatch(stamp + "sent 0 bytes  received 0 bytes  total size 0", lines[1])
    assert re.fullmatch(stamp + r"korvo error: syntax or usage error \(code 1\) at .*\[sender=3\.5\.2\]",
                        lines[2])
    # The terminal gets the messages but never the log-only line.
    assert "sent 0 bytes" not in err and "sent 0 bytes" not in out


def test_unwritable_log_file_is_reported_once(korvo, tmp_path):
    log = tmp_path / "missing-dir" / "run.log"
    rc, out, err = korvo(f"--log-file={log}", "a", "")
    assert rc == 1
    assert err.count("failed to open log-file") == 1
    assert 'Ignoring "log file" setting.' in out


def test_untrusted_bytes_are_escaped(korvo):
    rc, out, err = korvo("a", "x\nev\x1bil:b", "dst")
    assert rc == 1
    assert err.startswith("Unexpected remote arg: x\\#012ev\\#033il:b\n")
