"""The README's main command: the bundled example trains a skill, records a demonstration and trains a selector."""
import glob
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
EXAMPLE = ROOT / "examples" / "cartpole_skill.py"


@pytest.fixture
def ray_env():
    """The environment for a child process that starts a Ray of its own:
    a short private temporary folder (socket paths live under it), and no
    cluster address inherited from this process."""
    ray_dir = tempfile.mkdtemp(prefix="tvr-", dir="/tmp")
    env = dict(os.environ, RAY_TMPDIR=ray_dir)
    env.pop("RAY_ADDRESS", None)
    yield env
    shutil.rmtree(ray_dir, ignore_errors=True)


@pytest.mark.slow
def test_example_trains_demonstrates_and_selects(tmp_path, ray_env):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), "--iterations", "2", "--selector-iterations", "1", "--workers", "1",
         "--envs-per-worker", "1", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=600, env=ray_env,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    log = done.stderr
    for line in ("Training 'LEARNED' 'balance' for 1/2 training cycles",
                 "Training 'LEARNED' 'balance' for 2/2 training cycles",
                 "Training 'SELECTOR' 'chooser' for 1/1 training cycles",
                 '- result: : {"mean": ',
                 "Saving skill 'balance' checkpoint to '%s'" % (tmp_path / "checkpoints" / "balance"),
                 "Saving skill 'chooser' checkpoint to '%s'" % (tmp_path / "checkpoints" / "chooser")):
        assert line in log
    # Progress is not buried under the libraries' notices, the host's or the
    # workers' (whose output reaches the host): every line is the package's.
    assert [line for line in log.splitlines() if " tarvelion_ray." not in line] == []
    assert "MoviePy" not in done.stdout
    # Each algorithm gets its CPUs at once: no warning that a build waits.
    assert "its algorithm needs" not in log

    lines = done.stdout.splitlines()
    assert "checkpoint of 'balance': %s" % (tmp_path / "checkpoints" / "balance") in lines
    assert "checkpoint of 'chooser': %s" % (tmp_path / "checkpoints" / "chooser") in lines
    for name in ("balance", "chooser"):
        assert (tmp_path / "checkpoints" / name / "rllib_checkpoint.json").exists()

    from moviepy import VideoFileClip

    videos = [v for v in glob.glob(str(tmp_path / "videos" / "*.mp4")) if pathlib.Path(v).stat().st_size > 0]
    assert videos
    clip = VideoFileClip(videos[0])
    try:
        assert clip.reader.n_frames > 0 and clip.get_frame(0).shape[2] == 3
    finally:
        clip.close()


@pytest.mark.slow
def test_a_teacher_failing_in_a_rollout_worker_shows_its_error_on_the_host(tmp_path, ray_env):
    done = subprocess.run([sys.executable, str(HERE / "failing_teacher_host.py"), str(tmp_path)],
                          capture_output=True, text=True, timeout=600, env=ray_env)
    assert done.returncode != 0
    error = "Something went wrong with teacher's `compute_reward` function!: reward scale missing"
    shown = [line for line in done.stderr.splitlines() if error in line]
    assert shown and all("(RolloutWorker pid=" in line for line in shown), done.stderr[-3000:]
    # The workers' libraries stay quiet all the same.
    assert "DeprecationWarning" not in done.stderr


def test_help_shows_each_default(ray_env):
    done = subprocess.run([sys.executable, str(EXAMPLE), "--help"], capture_output=True, text=True, timeout=120,
                          env=ray_env)
    assert done.returncode == 0, done.stderr
    entries = {}
    for line in done.stdout.splitlines():
        if line.startswith("  --"):
            option = line.split()[0]
            entries[option] = line
        elif line.startswith("    ") and entries:
            entries[option] += line
    entries = {option: " ".join(text.split()) for option, text in entries.items()}
    expected = {"--iterations": "12", "--selector-iterations": "2", "--workers": "3", "--envs-per-worker": "2",
                "--out": "example-output", "--address": "$RAY_ADDRESS, not set"}
    assert sorted(entries) == sorted(expected)
    for option, default in expected.items():
        assert entries[option].endswith("(default: %s)" % default), entries[option]


@pytest.mark.parametrize("missing, shadow", [
    ("moviepy", "moviepy/__init__.py"),
    ("imageio_ffmpeg", "imageio_ffmpeg/__init__.py"),
    ("pygame", "pygame/__init__.py"),
])
def test_stops_at_once_when_it_cannot_record_videos(tmp_path, ray_env, missing, shadow):
    # A package that fails to import as an absent one does.
    fake = tmp_path / "shadow" / shadow
    fake.parent.mkdir(parents=True)
    fake.write_text("raise ModuleNotFoundError(\"No module named '%s'\", name=%r)\n" % (missing, missing))
    env = dict(ray_env, PYTHONPATH=str(tmp_path / "shadow"))
    done = subprocess.run([sys.executable, str(EXAMPLE), "--out", str(tmp_path / "out")], cwd=ROOT,
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.splitlines() == [
        "cannot record the demonstration's videos: No module named '%s'; install the video packages with: "
        "pip install -c constraints.txt 'tarvelion_ray[video]'" % missing]
    # Nothing was started or written.
    assert not (tmp_path / "out").exists()
