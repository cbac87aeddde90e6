"""EnvMgr on a local Ray: PPO builds both environments through the registry,
each in a worker process with a simulator of its own from the manager actor,
and records every episode with rendering on."""
import os
import signal
import sys
import uuid

import pytest

from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import ProgrammedSkill, SelectorSkill, Skill
from tarvelion_core.sim.sim_manager import SimManager

from tarvelion_ray.actor.actor import Actor
from tarvelion_ray.env.gym_registry import EnvMgr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gym_registry_fixtures as fx  # noqa: E402
from videos import frame_count  # noqa: E402

pytestmark = pytest.mark.slow

SCENARIO = Scenario("first", params={}, seed=5)
CONNECTED_THEN_GIVEN_BACK = ["SIM_CREATED", "SIM_STARTED", "SIM_CLIENT_CONNECTED", "SIM_STARTED"]


@pytest.fixture
def registry(ray_local):
    """A registry in this process (the host) over a fresh manager actor; the
    host's SIGINT and SIGTERM handlers and exception hook are put back afterwards."""
    import ray.cloudpickle

    ray.cloudpickle.register_pickle_by_value(fx)
    old_handlers, old_hook = [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)], sys.excepthook

    def make(manager_cls=SimManager):
        return EnvMgr("run-1", Actor(manager_cls, "sim-mgr-" + uuid.uuid4().hex[:8]))

    yield make
    for sig, handler in zip((signal.SIGINT, signal.SIGTERM), old_handlers):
        signal.signal(sig, handler)
    sys.excepthook = old_hook


def skill_entry():
    return dict(skill=Skill("balance", fx.CartTeacher), id="client-1", env_init="CartPole-v1",
                teacher_cls=fx.CartTeacher, first_scenario=SCENARIO, sensors=sensors_for(CARTPOLE_SENSOR_NAMES),
                perceptors=[], skill_groups=[])


def selector_entry():
    children = [ProgrammedSkill("left", fx.PushLeft), ProgrammedSkill("right", fx.PushRight)]
    entry = skill_entry()
    entry.update(skill=SelectorSkill("picker", fx.CartTeacher, children),
                 child_agent_id_skill_map={c.get_name(): c for c in children})
    return entry


def ppo_config(env_id, entry, rollout_workers, evaluation_workers=0):
    from ray.rllib.algorithms.ppo import PPOConfig

    return (
        PPOConfig()
        .environment(env_id, env_config={"tarvelion": entry})
        .framework("torch")
        .rollouts(num_rollout_workers=rollout_workers, num_envs_per_worker=1)
        .rl_module(_enable_rl_module_api=False)
        .training(_enable_learner_api=False, train_batch_size=128, sgd_minibatch_size=64, num_sgd_iter=1,
                  model={"fcnet_hiddens": [16]})
        .evaluation(evaluation_num_workers=evaluation_workers, evaluation_duration=3,
                    evaluation_duration_unit="episodes")
        .resources(num_gpus=0)
        .debugging(seed=0)
    )


@pytest.mark.parametrize("env_id, entry", [("tarvelion", skill_entry), ("tarvelion_selector_env", selector_entry)])
def test_ppo_workers_create_recorded_environments_through_the_registry(registry, tmp_path, env_id, entry):
    reg = registry()
    mgr = reg.sim_mgr_actor
    settings = dict(entry(), is_render_enabled=True, record_env=str(tmp_path))
    algo = ppo_config(env_id, settings, rollout_workers=2, evaluation_workers=1).build()
    try:
        algo.train()
        rollout = [v for per_worker in algo.workers.foreach_env(fx.simulator_view) for v in per_worker]
        evaluation = [v for per_worker in algo.evaluation_workers.foreach_env(fx.simulator_view) for v in per_worker]
        algo.evaluate()

        views = rollout + evaluation
        assert len(rollout) == 2 and len(evaluation) == 1
        sim_ids = sorted(v["sim_id"] for v in views)
        assert len(set(sim_ids)) == 3
        assert mgr.list_sims() == {sim_id: "SIM_CLIENT_CONNECTED" for sim_id in sim_ids}
        for view in views:
            assert view["render_mode"] == "rgb_array" and view["wrapped_render_mode"] == "rgb_array"
            assert view["scenario"] == SCENARIO

        # The evaluation worker's environment: one video per episode, each a
        # real video, none overwritten by the rollout workers' videos.
        eval_sim = evaluation[0]["sim_id"]
        prefix = "rl-video-worker-1-env-0-sim-%s-episode-" % eval_sim
        eval_videos = sorted(p for p in os.listdir(tmp_path) if p.startswith(prefix) and p.endswith(".mp4"))
        assert eval_videos[:3] == [prefix + "%d.mp4" % e for e in range(3)]
        for name in eval_videos[:3]:
            assert os.path.getsize(tmp_path / name) > 0
            assert frame_count(str(tmp_path / name)) > 1
        assert {v.split("-sim-")[1].split("-")[0] for v in os.listdir(tmp_path)} >= {str(s) for s in sim_ids}
    finally:
        algo.stop()
    # Closing gave every simulator back, once; finishing a video never did.
    assert {sim_id: mgr.get_status_history(sim_id) for sim_id in sim_ids} == {
        sim_id: CONNECTED_THEN_GIVEN_BACK for sim_id in sim_ids}


@pytest.mark.parametrize("manager_cls, error, text", [
    (fx.NoSimManager, AssertionError, ""),
    (fx.NoAddressManager, Exception, "sim_address is required: None"),
])
def test_creation_failures_reach_rllib(registry, manager_cls, error, text):
    registry(manager_cls)
    with pytest.raises(error) as caught:
        ppo_config("tarvelion", skill_entry(), rollout_workers=0).build()
    assert str(caught.value) == text
