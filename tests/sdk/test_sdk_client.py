import pickle

import cloudpickle
import numpy as np
import pytest
from gymnasium import spaces

from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.grpc.client.client import make
from tarvelion_core.utils.grpc import run


def _client(env_init="CartPole-v1", init=True):
    client = make("run-1", 3, "gym", "inproc://sim-3", env_init)
    if init:
        run(client.init)
    return client


def test_cartpole_life_cycle():
    client = _client(init=False)
    assert (client.observation_space, client.action_space, client.spec) == (None, None, None)
    assert (client.run_id, client.sim_id, client.client_id, client.address) == (
        "run-1", 3, "gym", "inproc://sim-3")
    with pytest.raises(RuntimeError, match="before init"):
        run(client.reset)

    run(client.init)
    assert isinstance(client.observation_space, spaces.Box)
    assert client.action_space == spaces.Discrete(2)
    assert client.spec.id == "CartPole-v1"
    with pytest.raises(RuntimeError, match="before reset"):
        run(client.step, [0])

    result = run(client.reset)
    assert isinstance(result, tuple) and len(result) == 2
    # The wrapped forms callers send, and a bare action.
    for action in ([1], np.array([0]), np.array([1], dtype=np.int64), 0, np.int64(1), [np.int64(0)]):
        result = run(client.step, action)
        assert isinstance(result, tuple) and len(result) == 5
        assert client.observation_space.contains(result[0])
    state = run(client.state)
    assert (state["steps"], state["episode"], state["scenario"]) == (6, 1, None)
    assert np.array_equal(state["observation"], result[0])
    assert client.action_space.contains(run(client.action_space_sample))

    run(client.close)
    with pytest.raises(RuntimeError):
        run(client.reset)
    run(client.init)  # a closed client can start over
    run(client.reset)


@pytest.mark.parametrize("action", [[0.5], np.array([0.5]), [np.array([0.5])],
                                    np.array([[0.5]]), 0.5])
def test_pendulum_takes_wrapped_box_actions(action):
    client = _client({"gym_id": "Pendulum-v1"})
    run(client.reset)
    assert np.array_equal(client.unwrap_action(action), np.array([0.5], dtype=np.float32))
    obs, reward, terminated, truncated, info = run(client.step, action)
    assert obs.shape == (3,) and np.isscalar(reward)


@pytest.mark.parametrize("env_init, action", [
    ("CartPole-v1", [0, 1]),
    ("Pendulum-v1", [0.1, 0.2]),
])
def test_actions_of_the_wrong_size_are_refused(env_init, action):
    client = _client(env_init)
    run(client.reset)
    with pytest.raises(ValueError):
        run(client.step, action)


@pytest.mark.parametrize("env_init, kind", [
    (None, "NoneType"), ("", "str"), (42, "int"),
    ({"kwargs": {"token": "s3cr3t"}}, "dict"), ({"gym_id": 3, "token": "s3cr3t"}, "dict"),
])
def test_unusable_env_init_is_refused_without_showing_it(env_init, kind):
    with pytest.raises(ValueError) as caught:
        make("r", 1, "gym", "addr", env_init)
    assert str(caught.value).startswith("env_init must be a gymnasium id")
    assert str(caught.value).endswith("got a value of type " + kind)
    assert "s3cr3t" not in str(caught.value)


def test_env_init_mapping_passes_kwargs_and_accepts_env_alias():
    client = _client({"env": "CartPole-v1", "kwargs": {"max_episode_steps": 3}})
    run(client.reset)
    truncated = [run(client.step, [0])[3] for _ in range(3)]
    assert truncated == [False, False, True]


def test_scenario_params_reach_reset_as_options():
    client = _client()
    run(client.set_scenario, Scenario("narrow", {"low": 0.04, "high": 0.05}))
    for _ in range(3):
        obs, _ = run(client.reset)
        assert np.all((obs >= 0.04) & (obs <= 0.05))
    assert run(client.state)["scenario"] == Scenario("narrow", {"low": 0.04, "high": 0.05})

    run(client.set_scenario, {"low": -0.001, "high": 0.001})  # a bare mapping works too
    obs, _ = run(client.reset)
    assert np.all(np.abs(obs) <= 0.001)

    run(client.set_scenario, None)
    assert run(client.state)["scenario"] is None
    obs, _ = run(client.reset)
    assert np.any(np.abs(obs) > 0.001)  # default range is +-0.05 again


def test_scenario_seed_makes_runs_reproducible_but_seeds_only_once():
    def first_two_resets():
        client = _client()
        run(client.set_scenario, Scenario("seeded", seed=11))
        return run(client.reset)[0], run(client.reset)[0]

    a1, a2 = first_two_resets()
    b1, b2 = first_two_resets()
    assert np.array_equal(a1, b1) and np.array_equal(a2, b2)
    assert not np.array_equal(a1, a2)


def test_reward_func_replaces_the_reward():
    client = _client()
    seen = []

    def reward_func(obs, reward):
        seen.append((obs, reward))
        return -10.0 * reward

    run(client.set_reward_func, reward_func)
    run(client.reset)
    obs, reward, _, _, _ = run(client.step, [1])
    assert reward == -10.0
    assert seen[0][0] is obs and seen[0][1] == 1.0
    run(client.set_reward_func, None)
    assert run(client.step, [1])[1] == 1.0


def test_render_modes():
    pytest.importorskip("pygame")
    client = _client()
    run(client.reset)
    assert run(client.get_render) is None  # rendering off by default

    run(client.set_render_mode, "rgb_array")
    assert run(client.get_render) is None  # the new environment awaits its reset
    run(client.reset)
    run(client.step, [0])
    frame = run(client.get_render)
    assert frame.dtype == np.uint8 and frame.ndim == 3 and frame.shape[2] == 3

    for off in ("", None):
        run(client.set_render_mode, off)
        run(client.reset)
        assert run(client.get_render) is None


def test_render_mode_set_before_init_is_used_by_init():
    pytest.importorskip("pygame")
    client = _client(init=False)
    run(client.set_render_mode, "rgb_array")
    run(client.init)
    run(client.reset)
    assert run(client.get_render).shape[2] == 3


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads),
                                          (cloudpickle.dumps, pickle.loads)])
def test_pickled_client_rebuilds_its_environment(dumps, loads):
    client = _client({"gym_id": "Pendulum-v1", "kwargs": {"g": 9.0}})
    run(client.set_scenario, Scenario("s", seed=1))
    copy = loads(dumps(client))
    assert copy.env is not None and copy.env is not client.env
    assert copy.scenario == client.scenario and copy.gym_kwargs == {"g": 9.0}
    run(copy.reset)
    run(copy.step, [0.0])

    fresh = loads(dumps(_client(init=False)))
    assert fresh.env is None
