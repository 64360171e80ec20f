"""Statistics, the summary line and progress output of real transfers."""
import re

import pytest

from trees import write

STATS_LINES = [
    "Number of files", "Number of regular files transferred", "Total file size",
    "Total transferred file size", "Literal data", "Matched data", "File list size",
    "Total bytes sent", "Total bytes received",
]


@pytest.fixture
def src(tmp_path):
    root = tmp_path / "src"
    write(root / "one", "1" * 1000, mtime=1_600_000_000)
    write(root / "d" / "two", "2" * 2_000_000, mtime=1_600_000_000)
    write(root / "d" / "three", "", mtime=1_600_000_000)
    return root


@pytest.mark.parametrize("protocol", ["33", "31", "30", "29", "28", "20"])
def test_stats_lines_in_every_protocol(korvo, src, tmp_path, protocol):
    rc, out, err = korvo("-a", "--stats", f"--protocol={protocol}", f"{src}/", f"{tmp_path}/dst/")
    assert rc == 0, err
    p = int(protocol)
    for label in STATS_LINES:
        assert re.search(rf"^{label}: ", out, re.M), label
    assert ("Number of created files" in out) == (p >= 29)
    assert ("Number of deleted files" in out) == (p >= 31)
    assert ("logical blocks touched" in out) == (p >= 33)
    assert re.search(r"^Number of files: 5 \(reg: 3, dir: 2\)$", out, re.M), out
    assert "Number of regular files transferred: 3" in out
    assert "Total file size: 2,001,000 bytes" in out
    assert re.search(r"^sent [\d,]+ bytes  received [\d,]+ bytes  [\d,.]+ bytes/sec$", out, re.M)
    assert re.search(r"^total size is 2,001,000  speedup is [\d.]+$", out, re.M)
    assert 0 < stat(out, "File list size") < stat(out, "Total bytes sent")


def stat(out, label):
    return int(re.search(rf"^{label}: ([\d,]+)", out, re.M).group(1).replace(",", ""))


@pytest.mark.parametrize("direction", ["push", "pull"])
def test_file_list_size_counts_the_list_in_both_directions(korvo, src, tmp_path, test_rsh,
                                                          direction):
    rsh = ["-e", test_rsh, f"--korvo-path={korvo.cmd[-1]}"]
    if direction == "push":
        args = [f"{src}/", f"somehost:{tmp_path}/dst/"]
        side = "Total bytes sent"
    else:
        args = [f"somehost:{src}/", f"{tmp_path}/dst/"]
        side = "Total bytes received"
    rc, out, err = korvo("-a", "--stats", *rsh, *args)
    assert rc == 0, err
    # Five short names: the list is tens of bytes, never the file data.
    assert 0 < stat(out, "File list size") < 1000, out
    assert stat(out, "File list size") < stat(out, side)


@pytest.mark.parametrize("level, size_text", [
    ("--no-human-readable", "2001000"),
    ("--stats", "2,001,000"),
    ("--human-readable", "2.00M"),
    ("-hh", "1.91Mi"),
])
def test_human_readable_levels(korvo, src, tmp_path, level, size_text):
    rc, out, err = korvo("-a", "--stats", level, f"{src}/", f"{tmp_path}/dst/")
    assert rc == 0, err
    assert f"Total file size: {size_text} bytes" in out, out
    assert f"total size is {size_text} " in out, out
    rate = re.search(r"  ([^ ]+) bytes/sec$", out, re.M).group(1)
    assert re.fullmatch(r"[\d,]+\.\d\d|[\d.]+[KMG]i?", rate), rate


def test_progress_lines(korvo, src, tmp_path):
    rc, out, err = korvo("-a", "--progress", f"{src}/", f"{tmp_path}/dst/")
    assert rc == 0, err
    finals = re.findall(r" +([\d,]+)B 100% +\S+B/s +\d+:\d\d:\d\d \(xfr#(\d+), to-chk=(\d+)/5\)", out)
    sizes = sorted(s for s, _, _ in finals)
    assert sizes == ["0", "1,000", "2,000,000"], out
    assert [int(x) for _, x, _ in finals] == [1, 2, 3]
    assert int(finals[-1][2]) == 0


def test_overall_progress(korvo, src, tmp_path):
    rc, out, err = korvo("-a", "--info=progress2", f"{src}/", f"{tmp_path}/dst/")
    assert rc == 0, err
    lines = [l for l in re.split(r"[\r\n]", out) if "%" in l]
    assert lines, out
    assert re.search(r"2,001,000B 100%", lines[-1]), lines[-1]
    assert not re.search(r"^\S+/\S+$", out, re.M)  # no per-file names
