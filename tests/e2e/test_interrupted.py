"""An interrupted run and the next one: a receiver killed while writing
leaves its temporary file beside the target; the run that completes that
file removes it, and nothing else."""
import os
import signal
import subprocess
import time

import pytest

from conftest import binary_command
from trees import write

T = 1_600_000_000


def test_completing_a_file_removes_only_its_stale_temporaries(korvo, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "big.bin", os.urandom(200_000), mtime=T)
    write(src / "other.txt", "same\n", mtime=T)
    write(dst / "other.txt", "same\n", mtime=T)
    stale = [".big.bin.Ab12Cd", ".big.bin.zz99QQ"]
    kept = {
        ".big.bin.Ab12": "not six letters",
        ".big.bin.Ab_2Cd": "not a letter or digit",
        ".other.txt.Ab12Cd": "its file was not completed",
        "big.bin.Ab12Cd": "no leading dot",
        ".big.bin.Rc3nt9": "changed after the run began",
    }
    for name in stale + list(kept):
        write(dst / name, "left over\n", mtime=T)
    # Written "now": a run going on beside this one may still own it.
    future = time.time() + 3600
    os.utime(dst / ".big.bin.Rc3nt9", (future, future))
    rc, out, err = korvo("-a", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert (dst / "big.bin").read_bytes() == (src / "big.bin").read_bytes()
    for name in stale:
        assert not (dst / name).exists(), name
    for name, why in kept.items():
        assert (dst / name).exists(), f"{name} removed though {why}"


def test_a_killed_receivers_temporary_goes_with_the_next_run(korvo, tmp_path, on_wine):
    if on_wine:
        pytest.skip("the kill needs a POSIX process group")
    src, dst = tmp_path / "src", tmp_path / "dst"
    write(src / "big.bin", os.urandom(3_000_000), mtime=T)
    dst.mkdir()
    proc = subprocess.Popen(binary_command() + ["-a", "--bwlimit=300", f"{src}/", f"{dst}/"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    deadline = time.time() + 30
    temps = []
    while time.time() < deadline and not temps:
        temps = [p for p in dst.iterdir() if p.name.startswith(".big.bin.")
                 and p.stat().st_size > 0]
        time.sleep(0.05)
    # Every process of the run at once, as a power cut would: nothing tidies up.
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    assert temps, "no temporary file appeared"
    assert not (dst / "big.bin").exists()
    time.sleep(1.1)  # the next run begins after the temporary was last written
    rc, out, err = korvo("-a", f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert sorted(p.name for p in dst.iterdir()) == ["big.bin"]
    assert (dst / "big.bin").read_bytes() == (src / "big.bin").read_bytes()


@pytest.mark.parametrize("opts", [["--delay-updates"], ["--partial-dir=.part"]])
def test_an_empty_partial_directory_left_by_a_killed_run_goes(korvo, tmp_path, opts):
    # Killed between moving its last file out and removing the directory.
    src, dst = tmp_path / "src", tmp_path / "dst"
    for root in (src, dst):
        write(root / "d" / "same.txt", "same\n", mtime=T)
    park = opts[0].partition("=")[2] or ".~tmp~"
    (dst / park).mkdir()
    (dst / "d" / park).mkdir()
    write(dst / "d" / "full" / park / "keep.txt", "a parked file stays\n", mtime=T)
    write(src / "d" / "full" / "keep.txt", "new\n", mtime=T + 5)
    rc, out, err = korvo("-r", "-t", *opts, f"{src}/", f"{dst}/")
    assert rc == 0, err
    assert not (dst / park).exists()
    assert not (dst / "d" / park).exists()
    # The parked file was this file's earlier try: the run moved a new one over.
    assert (dst / "d" / "full" / "keep.txt").read_text() == "new\n"
