"""The README's main job: the bundled example trains, saves, restores and runs a skill."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[1] / "examples" / "cartpole_skill.py"


@pytest.mark.slow
def test_example_trains_and_runs_the_restored_skill(tmp_path):
    done = subprocess.run(
        [sys.executable, str(EXAMPLE), "--iterations", "1", "--checkpoints", str(tmp_path)],
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert any(line.startswith("iteration 1: episode_reward_mean=") for line in lines)
    assert f"checkpoint of 'balance': {tmp_path / 'balance'}" in lines
    assert any(line.startswith("restored TorchSkillModel; one greedy episode: reward ") for line in lines)
    assert "simulators stopped: 2" in lines
    assert (tmp_path / "balance" / "rllib_checkpoint.json").exists()
