"""EnvTarvelion under RLlib: PPO with TorchSkillModel on two rollout workers,
every environment reaching the simulator manager through the actor proxy."""
import pytest

import drill_fixtures
from drill_fixtures import FedCartTeacher, PushController, register_two_dials

pytestmark = pytest.mark.slow

MODEL_NAME = "tarvelion_action_masking_model"


def make_creator(proxy):
    from tarvelion_core.grpc.client.client_config import ClientConfig
    from tarvelion_core.sim.sim_status_enum import SimStatus
    from tarvelion_ray.env.drill_gym import EnvTarvelion

    def create(env_config):
        sim_id = proxy.create()
        record = ClientConfig.model_validate(env_config["tarvelion"])
        env = EnvTarvelion("run-drill-rllib", proxy, sim_id, record)
        proxy.sim_set_status(sim_id, SimStatus.SIM_CLIENT_CONNECTED)
        return env

    return create


def bundle(env_init, teacher, sensor_names, skill_groups=(), skill=None):
    from tarvelion_core.agent.sensor.sensor import sensors_for
    from tarvelion_core.agent.skill.skill import Skill

    skill = skill or Skill("balance", teacher)
    return {"tarvelion": {"skill": skill, "id": "cartpole-client", "env_init": env_init, "teacher_cls": teacher,
                          "first_scenario": None, "sensors": sensors_for(sensor_names), "perceptors": [],
                          "skill_groups": list(skill_groups), "historian_moniker": None, "historian_topic": None}}


def ppo_config(env_name, env_config, workers):
    from ray.rllib.algorithms.ppo import PPOConfig

    return (
        PPOConfig()
        .environment(env_name, env_config=env_config)
        .framework("torch")
        .rollouts(num_rollout_workers=workers)
        .rl_module(_enable_rl_module_api=False)
        .training(_enable_learner_api=False, model={"custom_model": MODEL_NAME, "fcnet_hiddens": [32, 32]},
                  train_batch_size=400, sgd_minibatch_size=100, num_sgd_iter=3)
        .resources(num_gpus=0)
        .debugging(seed=0)
    )


def test_ppo_trains_on_two_workers_through_the_actor_proxy(ray_local):
    import ray.cloudpickle
    from ray.rllib.models import ModelCatalog
    from ray.tune.registry import register_env

    from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES
    from tarvelion_core.agent.skill.skill import ProgrammedSkill, Skill, SkillGroup
    from tarvelion_core.sim.sim_manager import SimManager
    from tarvelion_ray.actor.actor import Actor
    from tarvelion_ray.model.policy_net import TorchSkillModel

    ray.cloudpickle.register_pickle_by_value(drill_fixtures)
    ModelCatalog.register_custom_model(MODEL_NAME, TorchSkillModel)
    proxy = Actor(SimManager, "drill-gym-sim-manager")
    register_env("tarvelion_drill_test", make_creator(proxy))

    skill = Skill("balance", FedCartTeacher)
    groups = [SkillGroup(ProgrammedSkill("push", PushController), skill)]
    algo = ppo_config("tarvelion_drill_test", bundle("CartPole-v1", FedCartTeacher, CARTPOLE_SENSOR_NAMES, groups,
                                                     skill), workers=2).build()
    try:
        results = [algo.train() for _ in range(3)]
    finally:
        algo.stop()
    assert all(r["episodes_this_iter"] > 0 for r in results)
    assert results[-1]["timesteps_total"] >= 1200
    # One simulator per environment, each made, connected and (on stop) given back.
    sims = proxy.list_sims()
    assert len(sims) >= 2
    for sim_id in sims:
        history = proxy.get_status_history(sim_id)
        assert history[:3] == ["SIM_CREATED", "SIM_STARTED", "SIM_CLIENT_CONNECTED"]
        assert history[-1] == "SIM_STARTED", history


def test_multidiscrete_simulator_is_refused_when_rllib_creates_the_environment(ray_local):
    from ray.tune.registry import register_env

    from tarvelion_core.sim.sim_manager import SimManager
    from tarvelion_ray.actor.actor import Actor

    proxy = Actor(SimManager, "drill-gym-sim-manager-md")
    register_env("tarvelion_drill_md", make_creator(proxy))
    gym_id = register_two_dials()
    config = ppo_config("tarvelion_drill_md", bundle(gym_id, FedCartTeacher, ("a", "b", "c", "d")), workers=0)
    with pytest.raises(Exception, match="MultiDiscrete action spaces are not supported by EnvTarvelion"):
        config.build()


def test_learned_feeding_skill_runs_checks_and_survives_pickling(trained_checkpoints):
    import pickle

    from ray.rllib.models import ModelCatalog
    from ray.rllib.utils.pre_checks.env import check_env

    import trained
    from tarvelion_core.agent.skill.skill import Skill, SkillGroup
    from tarvelion_core.grpc.client.client_config import ClientConfig
    from tarvelion_core.sim.sim_manager import SimManager
    from tarvelion_ray.env.drill_gym import EnvTarvelion
    from tarvelion_ray.model.policy_net import TorchSkillModel

    ModelCatalog.register_custom_model(MODEL_NAME, TorchSkillModel)
    student = Skill("student", trained.CartPoleTeacher)
    feeder = trained.balance_skill(trained_checkpoints["balance"])
    record = ClientConfig.model_validate(dict(
        id="cartpole-client", env_init="CartPole-v1", skill=student, teacher_cls=trained.CartPoleTeacher,
        sensors=trained.sensors(), skill_groups=[SkillGroup(feeder, student)]))
    mgr = SimManager()
    env = EnvTarvelion("run-learned-feeder", mgr, mgr.create(), record)
    check_env(env)
    # The restored policy (and its locks) stays behind; the copy restores its own.
    copy = pickle.loads(pickle.dumps(env))
    assert copy.skill_group_skill_processor[0] is not env.skill_group_skill_processor[0]
    for e in (env, copy):
        obs, _ = e.reset()
        for _ in range(5):
            obs, _, terminated, truncated, _ = e.step(e.action_space.sample())
            assert type(obs["observation"][1]) is int and e.observation_space.contains(obs)
            if terminated or truncated:
                obs, _ = e.reset()
