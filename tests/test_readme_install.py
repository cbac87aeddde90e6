"""The README's installation, followed as written in a fresh venv, installs
everything the bundled example needs: the example then runs to its end."""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SECTION = "## Installing into your own environment"


def install_block(readme):
    """The commands of the README's installation section: its one indented
    command block."""
    section = readme.split("\n%s\n" % SECTION, 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"(?:^    \S.*\n)+", section, flags=re.M)
    assert len(blocks) == 1, "the installation section holds %d command blocks: %r" % (len(blocks), blocks)
    return textwrap.dedent(blocks[0])


def python311():
    python = os.environ.get("TARVELION_PYTHON") or shutil.which("python3.11")
    if not python:
        pytest.skip("no CPython 3.11 (python3.11, or set TARVELION_PYTHON)")
    return python


def copy_tracked_files(dest):
    """The repository's tracked files as they are in the work tree: the
    build below then writes its build folders into the copy, never into the
    clone's own."""
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
    for name in filter(None, listed.decode().split("\0")):
        source = ROOT / name
        if source.is_file():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, dest / name)


def tail(path, size=4000):
    return path.read_text(errors="replace")[-size:]


def test_install_block_is_read_from_the_readme():
    block = install_block((ROOT / "README.md").read_text())
    assert "./sdk_stand_in" in block and "'.[video]'" in block


@pytest.mark.slow
def test_readme_installation_runs_the_example(tmp_path):
    block = install_block((ROOT / "README.md").read_text())
    source = tmp_path / "source"
    copy_tracked_files(source)
    venv = tmp_path / "venv"
    subprocess.run([python311(), "-m", "venv", str(venv)], check=True, timeout=300)
    env = {name: value for name, value in os.environ.items()
           if name not in ("PYTHONPATH", "PYTHONHOME", "RAY_ADDRESS")}
    env.update(VIRTUAL_ENV=str(venv), PATH="%s:%s" % (venv / "bin", os.environ["PATH"]))

    out = tmp_path / "out"
    # Short: the Ray sockets' paths live under it.
    ray_dir = tempfile.mkdtemp(prefix="tvr-", dir="/tmp")
    install_log = tmp_path / "install.log"
    try:
        with install_log.open("w") as log:
            installed = subprocess.run(["bash", "-e", "-c", block], cwd=source, env=env, stdout=log,
                                       stderr=subprocess.STDOUT, timeout=3600)
        assert installed.returncode == 0, tail(install_log)
        done = subprocess.run(
            [str(venv / "bin" / "python"), "examples/cartpole_skill.py", "--iterations", "1",
             "--selector-iterations", "1", "--workers", "1", "--envs-per-worker", "1", "--out", str(out)],
            cwd=source, env=dict(env, RAY_TMPDIR=ray_dir), capture_output=True, text=True, timeout=900)
    finally:
        shutil.rmtree(ray_dir, ignore_errors=True)
        # Nearly 2 GB, torch mostly; the install log stays.
        shutil.rmtree(venv, ignore_errors=True)
    assert done.returncode == 0, done.stderr[-4000:]
    last = done.stdout.splitlines()[-4:]
    assert last[:2] == ["checkpoint of 'balance': %s" % (out / "checkpoints" / "balance"),
                        "checkpoint of 'chooser': %s" % (out / "checkpoints" / "chooser")]
    assert re.fullmatch(r"videos of the demonstration: %s \([1-9]\d* files\)" % re.escape(str(out / "videos")),
                        last[2]), last
    assert re.fullmatch(r"simulators stopped: \d+; done in \d+ s", last[3]), last
