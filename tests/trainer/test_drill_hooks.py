"""TarvelionCallbacks: results and evaluation metrics go to telemetry as given."""
import inspect

import pytest
from ray.rllib.algorithms.callbacks import DefaultCallbacks

from tarvelion_ray.drill_hooks import TarvelionCallbacks


def test_is_an_rllib_callbacks_class():
    assert TarvelionCallbacks.__bases__ == (DefaultCallbacks,)
    assert "Lessons train different scenarios and agents." in TarvelionCallbacks.__doc__
    assert list(inspect.signature(TarvelionCallbacks.on_train_result).parameters) == [
        "self", "algorithm", "result", "kwargs"]


def test_result_hooks_send_the_very_object(log):
    cb = TarvelionCallbacks()
    result = {"config": {"env_config": {"tarvelion": {"id": "x"}}}, "episode_reward_mean": 1.0}
    metrics = {"evaluation": {"episode_reward_mean": 2.0}}
    # Keywords in any order, with extras, as RLlib calls them; and positionally.
    assert cb.on_train_result(result=result, algorithm="algo", extra=1) is None
    cb.on_evaluate_end("algo", metrics)
    assert [e[:3] for e in log.events] == [("sink", "training_result", "training_result"),
                                           ("sink", "training_result", "evaluation_metrics")]
    assert log.events[0][3] == {"result": result} and log.events[0][3]["result"] is result
    assert log.events[1][3]["result"] is metrics
    assert result["config"] == {"env_config": {"tarvelion": {"id": "x"}}}


def test_other_hooks_do_nothing(log):
    cb = TarvelionCallbacks()
    assert cb.on_episode_step(worker=1, base_env=2, policies=3, episode=4, env_index=5, more=6) is None
    assert cb.on_episode_end(1, 2, 3, 4, 5) is None
    assert cb.on_algorithm_init(algorithm="algo", metrics_logger=None) is None
    assert log.events == []
    with pytest.raises(TypeError):
        cb.on_episode_step(worker=1, base_env=2)
