"""SkillTrainerBase: reward statistics and their log line; the host-side curriculum view."""
import inspect
import math

import pytest

from tarvelion_ray.trainer import drill_common
from tarvelion_ray.trainer.drill_common import SkillTrainerBase, TrainingEnvs

import fakes


def result(rewards, episode_len_mean=150.25):
    return {"hist_stats": {"episode_reward": rewards}, "sampler_results": {"episode_len_mean": episode_len_mean}}


@pytest.fixture
def base():
    return SkillTrainerBase("skill", "type", "config", ["s"], ["p"], ["g"])


def test_constructor_keeps_the_very_objects():
    sensors = []
    trainer = SkillTrainerBase(skill="k", skill_type="t", config="c", sensors=sensors, perceptors=(), skill_groups=None)
    sensors.append("late")
    assert trainer.sensors == ["late"]
    assert (trainer.skill, trainer.skill_type, trainer.config, trainer.skill_groups) == ("k", "t", "c", None)
    assert list(inspect.signature(SkillTrainerBase.__init__).parameters)[1:] == [
        "skill", "skill_type", "config", "sensors", "perceptors", "skill_groups"]
    with pytest.raises(TypeError):
        SkillTrainerBase("k", "t", "c", [], [])


@pytest.mark.parametrize("rewards, expected", [
    ([12.0, 3.0, 21.0], (12.0, 3.0, 21.0, 3, 150.25)),
    ([7.5], (7.5, 7.5, 7.5, 1, 150.25)),
    ([1.0, 2.0, 4.0], (7.0 / 3.0, 1.0, 4.0, 3, 150.25)),
])
def test_reward_statistics(base, rewards, expected):
    res = result(rewards)
    assert base._get_reward(res) == expected
    assert res == result(rewards)


def test_no_finished_episode_gives_nan_and_count_zero(base, log):
    mean, lo, hi, count, length = base._get_reward(result([], float("nan")))
    assert all(math.isnan(v) for v in (mean, lo, hi, length)) and count == 0
    base._print_reward(result([], float("nan")), "- result: ")
    assert log.lines() == ['- result: : {"mean": nan, "max": nan, "min": nan, "count": 0, episode_length_mean: nan}']


@pytest.mark.parametrize("missing", ["hist_stats", "sampler_results"])
def test_missing_result_keys_raise_and_log_nothing(base, log, missing):
    res = result([1.0])
    del res[missing]
    with pytest.raises(KeyError):
        base._print_reward(res)
    assert log.events == []


def test_reward_line_text(base, log):
    base._print_reward(result([12.0, 3.0, 21.0]), "- result: ")
    base._print_reward(result([1.0, 2.0, 4.0], 20.0))
    assert log.lines() == [
        '- result: : {"mean": 12.0, "max": 21.0, "min": 3.0, "count": 3, episode_length_mean: 150.25}',
        ': {"mean": 2.3333333333333335, "max": 4.0, "min": 1.0, "count": 3, episode_length_mean: 20.0}',
    ]


def test_reward_line_goes_through_the_instance(base, log):
    base._get_reward = lambda res: ("m", "lo", "hi", "n", "len")
    base._print_reward({}, "p")
    assert log.lines() == ['p: {"mean": m, "max": hi, "min": lo, "count": n, episode_length_mean: len}']
    base._get_reward = lambda res: (1, 2)
    with pytest.raises(ValueError):
        base._print_reward({})
    assert len(log.lines()) == 1


@pytest.mark.parametrize("stats, error, text", [
    (lambda: (1.0, 2.0), ValueError, "not enough values to unpack (expected 5, got 2)"),
    (lambda: [], ValueError, "not enough values to unpack (expected 5, got 0)"),
    (lambda: (1.0, 2.0, 3.0, 4, 5.0, 6.0), ValueError, "too many values to unpack (expected 5)"),
    (lambda: (x for x in range(7)), ValueError, "too many values to unpack (expected 5)"),
    (lambda: 5, TypeError, "cannot unpack non-iterable int object"),
])
def test_statistics_of_another_length_fail_as_unpacking_does(base, log, stats, error, text):
    with pytest.raises(error) as python_error:
        mean, lo, hi, count, length = stats()
    base._get_reward = lambda res: stats()
    with pytest.raises(error) as caught:
        base._print_reward({}, "- result: ")
    assert str(caught.value) == str(python_error.value) == text
    assert log.events == []


def test_training_envs_view_of_all_environments():
    algo = fakes.Algorithm(envs_per_worker=(2, 1), eval_envs=(1,), task="s0")
    for env, count in zip(algo.workers.envs(), (3, 140, 9)):
        env.counter = count
    envs = TrainingEnvs(algo, "s0")
    assert envs.get_success_rate() == 140
    envs.reset_success_rate()
    assert [e.counter for e in algo.workers.envs()] == [0, 0, 0]
    envs.set_task("s1")
    assert envs.get_task() == "s1"
    assert [e.task for e in algo.workers.envs() + algo.evaluation_workers.envs()] == ["s1"] * 4
    # No evaluation workers, no environments: nothing to read or set.
    bare = fakes.Algorithm(envs_per_worker=(), eval_envs=None)
    assert TrainingEnvs(bare, None).get_success_rate() == 0
    TrainingEnvs(bare, None).set_task("s1")
