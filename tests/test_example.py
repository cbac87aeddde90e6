"""The README's main command: the bundled example trains a skill, records a demonstration and trains a selector."""
import glob
import pathlib
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "cartpole_skill.py"


@pytest.mark.slow
def test_example_trains_demonstrates_and_selects(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), "--iterations", "2", "--selector-iterations", "1", "--workers", "1",
         "--envs-per-worker", "1", "--out", str(tmp_path)],
        capture_output=True, text=True, timeout=600,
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
    # Progress is not buried under the libraries' notices.
    assert "DeprecationWarning" not in log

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
