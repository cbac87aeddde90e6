"""The warning given right before an algorithm is built or restored when Ray
cannot give it its CPUs: RLlib's own configurations with a fake build and a
Ray that answers as told, then a real host whose Ray is too small."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest
import ray
from ray import cloudpickle
from ray.rllib.algorithms.ppo import PPO, PPOConfig

from tarvelion_ray import showcase
from tarvelion_ray.showcase import SkillDemo
from tarvelion_ray.trainer import chooser_drill, drill_loop
from tarvelion_ray.trainer.chooser_drill import SkillTrainerSelector
from tarvelion_ray.trainer.drill_loop import SkillTrainer

import fakes
from conftest import LEARNED, SELECTOR

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "free_cpus_host.py")
CAUSES = (" free, so building it waits until they are. Usual causes: an algorithm still running (stop each one the "
          "host is done with: trainer.algo.stop()), or a cluster with fewer free CPUs than rollout workers + 1 "
          "(a lost node)")


class Algorithm(fakes.Algorithm):
    def evaluate(self):
        return {"evaluation": {"episodes_this_iter": 10}}

    def stop(self):
        pass


class UnbuiltPPOConfig(PPOConfig):
    """RLlib's own configuration; building it makes a fake algorithm."""

    def build(self, *args, **kwargs):
        return Algorithm(self)


@pytest.fixture
def cpus(monkeypatch, log):
    """A Ray that is up and answers each question for its free CPUs with the
    next of `cpus.free` (the last answer stays). Time runs on at once while
    the check looks again."""
    state = {"free": [], "asked": 0}

    def available_resources():
        state["asked"] += 1
        free = state["free"]
        return {"CPU": free.pop(0) if len(free) > 1 else free[0]}

    monkeypatch.setattr(ray, "is_initialized", lambda: True)
    monkeypatch.setattr(ray, "available_resources", available_resources)
    now = [time.monotonic()]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    monkeypatch.setattr(time, "sleep", lambda seconds: now.__setitem__(0, now[0] + seconds))
    for module in (drill_loop, chooser_drill):
        monkeypatch.setattr(module, "PPOConfig", UnbuiltPPOConfig)
        monkeypatch.setattr(module, "ModelCatalog", fakes.Catalog())
        monkeypatch.setattr(module, "Algorithm", type("A", (), {"from_checkpoint": staticmethod(
            lambda path: Algorithm())}))
    monkeypatch.setattr(showcase, "PPOConfig", UnbuiltPPOConfig)
    monkeypatch.setattr(showcase, "ModelCatalog", fakes.Catalog())
    monkeypatch.setattr(showcase, "logger", log)
    return state


@pytest.fixture
def checkpoint(tmp_path):
    """An algorithm checkpoint as RLlib writes it, whose stored configuration
    has 2 rollout workers and 1 evaluation worker."""
    path = tmp_path / "stored"
    path.mkdir()
    config = PPOConfig().rollouts(num_rollout_workers=2).evaluation(evaluation_num_workers=1)
    state_file = path / "algorithm_state.pkl"
    state_file.write_bytes(cloudpickle.dumps({"algorithm_class": PPO, "config": config}))
    (path / "rllib_checkpoint.json").write_text(json.dumps({
        "type": "Algorithm", "checkpoint_version": "1.1", "format": "cloudpickle", "state_file": str(state_file),
        "policy_ids": []}))
    return str(path)


def train_skill(skill, selector, runtime, checkpoint):
    SkillTrainer(skill, LEARNED, runtime, [], [], []).train(0)


def restore_skill(skill, selector, runtime, checkpoint):
    skill.set_checkpoint_directory(checkpoint)
    SkillTrainer(skill, LEARNED, runtime, [], [], []).train(0)


def train_selector(skill, selector, runtime, checkpoint):
    SkillTrainerSelector(selector, SELECTOR, runtime, [], [], []).train(0)


def restore_selector(skill, selector, runtime, checkpoint):
    selector.set_checkpoint_directory(checkpoint)
    SkillTrainerSelector(selector, SELECTOR, runtime, [], [], []).train(0)


def demonstrate(skill, selector, runtime, checkpoint):
    SkillDemo(skill, {"env": {"name": "gym"}}, [], []).demo(os.path.dirname(checkpoint))


@pytest.mark.parametrize("run, workers, free, opening", [
    # One CPU per rollout worker and one for the evaluation worker.
    (train_skill, 3, [1.0], "Skill 'balance': its algorithm needs 4 CPUs"),
    # With no rollout worker the environments run in the host: only the
    # evaluation worker asks for one.
    (train_skill, 0, [0.0], "Skill 'balance': its algorithm needs 1 CPUs"),
    # A restore asks what the stored configuration asks, not the runtime's.
    (restore_skill, 1, [2.0], "Skill 'balance': its algorithm needs 3 CPUs"),
    (train_selector, 1, [1.5], "Skill 'chooser': its algorithm needs 2 CPUs"),
    (restore_selector, 1, [2.0], "Skill 'chooser': its algorithm needs 3 CPUs"),
    # One rollout worker and one evaluation worker, whatever the runtime says.
    (demonstrate, 3, [1.0], "The demonstration of skill 'balance': its algorithm needs 2 CPUs"),
], ids=["trainer", "trainer-no-workers", "trainer-restore", "selector", "selector-restore", "demonstration"])
def test_an_algorithm_short_of_cpus_is_warned_about_once(skill, selector, runtime, checkpoint, cpus, log, run,
                                                         workers, free, opening):
    runtime.runtime.workers = workers
    cpus["free"] = list(free)
    run(skill, selector, runtime, checkpoint)
    warnings = [line for line in log.lines("warning") if "its algorithm needs" in line]
    shown = str(int(free[0])) if free[0].is_integer() else str(free[0])
    assert warnings == [opening + " (one per rollout worker and one for the evaluation worker) and Ray has " + shown
                        + CAUSES]
    # It looked again before warning, then built all the same.
    assert cpus["asked"] > 1


@pytest.mark.parametrize("free, up", [
    ([2.0], True),
    # CPUs of an algorithm stopped a moment ago show as free a little later.
    ([0.0, 0.0, 1.0, 2.0], True),
    # Without a Ray, RLlib starts one of the machine's size.
    ([0.0], False),
], ids=["enough", "freed-a-moment-later", "no-ray"])
def test_an_algorithm_that_gets_its_cpus_is_not_warned_about(skill, runtime, cpus, log, monkeypatch, free, up):
    cpus["free"] = list(free)
    monkeypatch.setattr(ray, "is_initialized", lambda: up)
    SkillTrainer(skill, LEARNED, runtime, [], [], []).train(0)
    assert not [line for line in log.lines("warning") if "its algorithm needs" in line]
    assert cpus["asked"] == (len(free) if up else 0)


def read(path):
    with open(path) as f:
        return f.read()


def wait_for(child, condition, seconds, output):
    deadline = time.monotonic() + seconds
    while not condition():
        assert child.poll() is None, read(output)[-5000:]
        assert time.monotonic() < deadline, read(output)[-5000:]
        time.sleep(0.05)


@pytest.mark.slow
def test_a_trainer_that_cannot_get_its_cpus_says_so_while_it_waits():
    """A host on a Ray of 2 CPUs: a trainer built right after the previous
    algorithm was stopped gets its CPUs without a word; the next one, while
    that algorithm still runs, warns within seconds and keeps waiting until
    the host is interrupted."""
    # Ray's socket paths must stay short: a directory of our own in /tmp.
    root = tempfile.mkdtemp(prefix="tvr-cpu-", dir="/tmp")
    notes, output = os.path.join(root, "notes"), os.path.join(root, "output")
    open(notes, "w").close()
    with open(output, "w") as out:
        # A session of its own: the host's Ray processes are its group.
        child = subprocess.Popen([sys.executable, HOST, notes], stdout=out, stderr=subprocess.STDOUT,
                                 env=dict(os.environ, RAY_TMPDIR=root), start_new_session=True)
    try:
        wait_for(child, lambda: "third-building" in read(notes), 300, output)
        wait_for(child, lambda: "its algorithm needs" in read(output), 60, output)
        warnings = [line for line in read(output).splitlines() if "its algorithm needs" in line]
        assert len(warnings) == 1, warnings
        assert warnings[0].endswith(
            " WARNING tarvelion_ray.trainer.drill_loop: Skill 'third': its algorithm needs 2 CPUs (one per rollout "
            "worker and one for the evaluation worker) and Ray has 0" + CAUSES)
        # Still waiting for the CPUs, not failed.
        time.sleep(1)
        assert child.poll() is None and "third-built" not in read(notes)
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=120) == 130, read(output)[-5000:]
    finally:
        # A host left waiting ends as a user's would, shutting its Ray down;
        # killed only when that fails, with every process of its group.
        if child.poll() is None:
            child.send_signal(signal.SIGINT)
            try:
                child.wait(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        shutil.rmtree(root, ignore_errors=True)
