"""TarvelionCallbacks: results and evaluation metrics go to telemetry as
given, with the secrets of the settings bundle hidden."""
import inspect
import json
from collections.abc import Mapping

import pytest
from ray.rllib.algorithms.callbacks import DefaultCallbacks

from tarvelion_core.grpc.client.client_config import ClientConfig
from tarvelion_core.singletons.telemetry_historian import to_jsonable

from tarvelion_ray.drill_hooks import TarvelionCallbacks
from user_mapping import UserMapping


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


def settings_entry():
    return {"id": "gym", "env_init": UserMapping({"gym_id": "CartPole-v1", "token": "init-secret"}),
            "historian_moniker": "mqtt://user:moniker-secret@broker", "historian_topic": "topic-secret"}


HIDDEN = {"id": "gym", "env_init": "<redacted>", "historian_moniker": "<redacted>", "historian_topic": "<redacted>"}


def sent_text(value):
    return json.dumps(to_jsonable(value)) + repr(value)


def test_result_hooks_hide_the_secrets_and_leave_rllibs_result_alone(log):
    entry = settings_entry()
    hist = {"episode_reward": [10.0, 12.0]}
    model = {"custom_model": "tarvelion_action_masking_model", "fcnet_hiddens": [256, 256]}
    env_config = {"tarvelion": entry, "fallbacks": [dict(entry)], "pair": (dict(entry), "kept")}
    result = {"episode_reward_mean": 11.0, "hist_stats": hist,
              "config": {"env_config": env_config, "model": model, "evaluation_config": {"explore": False}}}
    metrics = {"evaluation": {"episode_reward_mean": 9.0, "config": {"env_config": {"tarvelion": entry}}}}
    before = repr((result, metrics))

    cb = TarvelionCallbacks()
    cb.on_train_result(algorithm="algo", result=result)
    cb.on_evaluate_end("algo", metrics)
    sent, sent_metrics = [e[3]["result"] for e in log.records("training_result")]

    assert "secret" not in sent_text(sent) + sent_text(sent_metrics)
    assert sent["config"]["env_config"] == {"tarvelion": HIDDEN, "fallbacks": [HIDDEN], "pair": (HIDDEN, "kept")}
    assert type(sent["config"]["env_config"]["pair"]) is tuple
    assert sent_metrics["evaluation"]["config"]["env_config"]["tarvelion"] == HIDDEN
    assert sent_metrics["evaluation"]["episode_reward_mean"] == 9.0
    # Everything off the secrets' paths is RLlib's very object.
    assert sent["hist_stats"] is hist and sent["config"]["model"] is model
    assert sent["config"]["evaluation_config"] is result["config"]["evaluation_config"]
    # RLlib's result and metrics are unchanged: the trainer reads them next.
    assert repr((result, metrics)) == before
    assert result["config"]["env_config"] is env_config and env_config["tarvelion"] is entry


def deep(levels, bottom):
    for _ in range(levels):
        bottom = {"nested": bottom}
    return bottom


def bottom_of(result):
    while "nested" in result:
        result = result["nested"]
    return result


def cyclic(through, entry=settings_entry):
    result = {"config": {"env_config": {"tarvelion": entry()}}, "hist_stats": {"episode_reward": [1.0]}}
    result["config"]["again"] = through(result)
    return result


@pytest.mark.parametrize("build, check", [
    # Real data far below the top is sent as it is, its secret hidden.
    (lambda: deep(40, {"id": "kept-deep", "env_init": "init-secret"}),
     lambda sent, given: bottom_of(sent) == {"id": "kept-deep", "env_init": "<redacted>"}),
    # A cycle leads back to the copy, never to RLlib's object.
    (lambda: cyclic(lambda r: r), lambda sent, given: sent["config"]["again"] is sent),
    (lambda: cyclic(lambda r: [(r, 1)]), lambda sent, given: sent["config"]["again"][0][0] is sent),
    # With no secret in it, the cyclic result itself goes out.
    (lambda: cyclic(lambda r: [r], entry=dict), lambda sent, given: sent is given),
], ids=["deep", "cycle", "cycle-through-list-and-tuple", "cycle-without-secrets"])
def test_deep_and_cyclic_results_are_sent_whole_without_secrets(log, build, check):
    given = build()
    before = repr(given)
    TarvelionCallbacks().on_train_result(algorithm="algo", result=given)
    sent = log.records()[0][3]["result"]
    assert "secret" not in repr(sent) and check(sent, given)
    assert repr(given) == before


def test_settings_records_are_copied_with_their_secrets_hidden_cycles_included(log):
    first = ClientConfig(id="first", env_init={"token": "init-secret"})
    second = ClientConfig(id="second", first_scenario=first, historian_topic="topic-secret")
    first.first_scenario = second
    TarvelionCallbacks().on_train_result(algorithm="algo", result={"config": {"env_config": {"tarvelion": first}}})
    sent = log.records()[0][3]["result"]["config"]["env_config"]["tarvelion"]
    assert type(sent) is ClientConfig and sent is not first
    assert (sent.id, sent.env_init, sent.historian_moniker) == ("first", "<redacted>", "<redacted>")
    assert (sent.first_scenario.id, sent.first_scenario.historian_topic) == ("second", "<redacted>")
    assert sent.first_scenario.first_scenario is sent
    assert first.env_init == {"token": "init-secret"} and first.first_scenario is second
    assert second.historian_topic == "topic-secret" and second.first_scenario is first


class Unreadable(Mapping):
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        raise RuntimeError("cannot list the keys")

    def __len__(self):
        return 1


def test_a_result_that_cannot_be_walked_still_goes_out_without_its_secrets(log):
    result = {"config": {"env_config": {"tarvelion": settings_entry(), "odd": Unreadable()}}}
    assert TarvelionCallbacks().on_train_result(algorithm="algo", result=result) is None
    assert log.records()[0][3] == {"result": "<unprintable dict object>"}
