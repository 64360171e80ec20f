"""Message routing to the log file and the exit summary."""
import concurrent.futures
import hashlib
import re

import pytest

from conftest import binary_command


def test_log_file_receives_errors_and_summary(korvo, tmp_path):
    log = tmp_path / "run.log"
    rc, out, err = korvo(f"--log-file={log}", "a", "")
    assert rc == 1
    lines = log.read_text().splitlines()
    stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[\d+\] "
    assert re.fullmatch(stamp + re.escape('Empty destination arg specified (use "." or see --old-args).'),
                        lines[0])
    assert re.fullmatch(stamp + "sent 0 bytes  received 0 bytes  total size 0", lines[1])
    assert re.fullmatch(stamp + r"korvo error: syntax or usage error \(code 1\) at .*\[sender=[0-9.]+\]",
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


def _ends(where, src, dst, test_rsh):
    rsh = ["-e", test_rsh, f"--korvo-path={binary_command()[-1]}"]
    return {"local": [f"{src}/", f"{dst}/"],
            "push": [*rsh, f"{src}/", f"somehost:{dst}/"],
            "pull": [*rsh, f"somehost:{src}/", f"{dst}/"]}[where]


@pytest.mark.parametrize("where", ["local", "push", "pull"])
def test_info_levels_reach_the_far_side(korvo, tmp_path, test_rsh, where):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "sub").mkdir(parents=True)
    (src / "big").write_bytes(b"x" * 4096)
    (src / "sub" / "small").write_text("s\n")
    dst.mkdir()
    (dst / "extra").write_text("e\n")
    rc, out, err = korvo("-r", "--max-size=1K", "--delete", "--info=skip,del",
                         *_ends(where, src, dst, test_rsh))
    assert rc == 0, err
    assert out.splitlines() == ["deleting extra", "big is over max-size"], out
    assert not (dst / "big").exists() and (dst / "sub" / "small").exists()


@pytest.mark.parametrize("where", ["local", "push", "pull"])
@pytest.mark.parametrize("choice", ["md5", "md4", "xxh64", "xxh128"])
def test_checksum_escape_shows_the_transferred_data_digest(korvo, tmp_path, test_rsh, where,
                                                           choice):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    data = b"checksummed content\n" * 100
    (src / "f").write_bytes(data)
    (src / "d").mkdir()
    rc, out, err = korvo("-r", f"--cc={choice}", "--out-format=%C|%n",
                         *_ends(where, src, dst, test_rsh))
    assert rc == 0, err
    lines = dict(line.split("|")[::-1] for line in out.splitlines())
    if choice == "md5":
        assert lines["f"] == hashlib.md5(data).hexdigest()
    else:
        assert re.fullmatch(r"[0-9a-f]{%d}" % {"md4": 32, "xxh64": 16, "xxh128": 32}[choice],
                            lines["f"]), lines
    # Every way of getting there shows the same digest for the same data.
    assert lines["f"] == korvo("-r", f"--cc={choice}", "--out-format=%C|%n", f"{src}/f",
                               f"{tmp_path}/again")[1].split("|")[0]
    assert lines.get("d/", " ").strip() == ""

SUMMARY_1 = r"korvo error: syntax or usage error \(code 1\) at src/roles/client\.cpp\(\d+\) \[Receiver=[0-9.]+\]\n"
SUMMARY_11 = r"korvo error: error in file IO \(code 11\) at src/roles/local_name\.cpp\(\d+\) \[Receiver=[0-9.]+\]\n"


@pytest.mark.parametrize(
    "args, code, out_pattern, err_pattern, times",
    [
        # A client that stops within milliseconds of its start.
        (["--files-from=other:list", "h:a", "b"], 1, "",
         "--files-from hostname is not the same as the transfer hostname\n" + SUMMARY_1, 160),
        # Standard output at a quick, successful exit.
        (["--version"], 0, r"korvo  version [0-9.]+ .*that comes with the source for the details\.\n", "",
         60),
        # A fatal error of the local server after the switch to multiplexed
        # frames: its message and summary cross its output bridge as it ends.
        (["-r", "src", "missing/sub/dst"], 11, "",
         r'korvo: \[Receiver\] mkdir "[^"\n]*/missing/sub/dst" failed: No such file or directory \(2\)\n'
         + SUMMARY_11, 24),
    ],
    ids=["usage-error", "version", "server-fatal-error"],
)
def test_last_lines_survive_the_exit_every_time(korvo, tmp_path, args, code, out_pattern,
                                                err_pattern, times):
    # Run in parallel so that the processes compete for the processor: the
    # end of a run must not depend on how its threads happen to be scheduled.
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "f").write_text("f\n")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        runs = list(pool.map(lambda _: korvo(*args, cwd=tmp_path), range(times)))
    bad = [run for run in runs
           if run[0] != code or not re.fullmatch(out_pattern, run[1], re.S)
           or not re.fullmatch(err_pattern, run[2])]
    assert not bad, f"{len(bad)} of {times} runs ended differently, first: {bad[0]!r}"
