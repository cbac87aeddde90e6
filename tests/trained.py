"""Tiny trained checkpoints for the tests that restore real policies.

`train_checkpoints(root)` trains, with PPO and TorchSkillModel, on
gymnasium's CartPole:

- "balance": a learned skill that sees the four CartPole sensors;
- "balance_fed": the same skill fed by two programmed skills through skill
  groups, "hint" and "drift" (both act in CartPole's Discrete(2)), so its
  policy takes feeding entries;
- "chooser": a learned selector over two programmed children, "push_left"
  and "push_right", which push the cart one way each.

Training runs in the driver (no rollout workers). The two skills train
through the skill environment itself, EnvTarvelion, on the stand-in SDK's
CartPole simulator (`make_env`). The selector trains through `LayoutEnv`,
which builds its observations in the layout a selector's policy takes:
"observation" the teacher's flat array followed by each feeding action as a
value of its space (a Discrete as an int, a Box as a float32 array of its
shape), then "action_mask", int8 ones over the children; `LAYOUTS` and
`layout_observation` are that layout in plain Python for all three.
The skill objects come from the functions below, given the checkpoint paths.
"""
import os

import gymnasium as gym
import numpy as np
from gymnasium import spaces

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import ProgrammedSkill, SelectorSkill, Skill, SkillGroup
from tarvelion_core.agent.teacher.teacher import Teacher

MODEL_NAME = "tarvelion_action_masking_model"
LAYOUT_ENV_NAME = "tarvelion_test_layout_cartpole"
SKILL_ENV_NAME = "tarvelion_test_skill_env"
ITERATIONS = 3

CARTPOLE_ACTIONS = spaces.Discrete(2)


# ---- user classes ----------------------------------------------------------


class CartPoleTeacher(Teacher):
    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)


class HintController(Controller):
    """Push towards the side the pole leans to."""

    def filtered_observation_space(self):
        return ["pole_angle"]

    def compute_action(self, obs):
        return 1 if obs["pole_angle"] > 0 else 0


class DriftController(Controller):
    """Push the way the cart already moves."""

    def filtered_observation_space(self):
        return ["cart_velocity"]

    def compute_action(self, obs):
        return 1 if obs["cart_velocity"] > 0 else 0


def _push(action):
    class Push(Controller):
        def filtered_observation_space(self):
            return ["cart_position"]

        def compute_action(self, obs):
            return action

    Push.__name__ = Push.__qualname__ = "Push%d" % action
    return Push


PushLeft = _push(0)
PushRight = _push(1)


def hint(obs):
    return HintController().compute_action({"pole_angle": obs[2]})


def drift(obs):
    return DriftController().compute_action({"cart_velocity": obs[1]})


# ---- skill objects ----------------------------------------------------------


def sensors():
    return sensors_for(CARTPOLE_SENSOR_NAMES)


def balance_skill(checkpoint_dir=None, name="balance"):
    return Skill(name, CartPoleTeacher, action_space=CARTPOLE_ACTIONS, checkpoint_dir=checkpoint_dir)


def feeders():
    return [
        ProgrammedSkill("hint", HintController, action_space=CARTPOLE_ACTIONS),
        ProgrammedSkill("drift", DriftController, action_space=CARTPOLE_ACTIONS),
    ]


def fed_skill_groups(skill):
    return [SkillGroup(feeder, skill) for feeder in feeders()]


def push_children():
    return [
        ProgrammedSkill("push_left", PushLeft, action_space=CARTPOLE_ACTIONS),
        ProgrammedSkill("push_right", PushRight, action_space=CARTPOLE_ACTIONS),
    ]


def chooser_skill(checkpoint_dir=None, **kwargs):
    return SelectorSkill("chooser", CartPoleTeacher, push_children(), checkpoint_dir=checkpoint_dir, **kwargs)


# ---- the training environment ----------------------------------------------

# What each trained skill's environment feeds its policy: the feeding
# actions (from the raw CartPole observation) with their spaces, and how
# many actions the mask covers.
LAYOUTS = {
    "balance": ((), 2),
    "balance_fed": (((hint, CARTPOLE_ACTIONS), (drift, CARTPOLE_ACTIONS)), 2),
    "chooser": ((), 2),
}


def feeding_value(action, space):
    """A feeding action as a value of its space (the layout's rule)."""
    if isinstance(space, spaces.Discrete):
        return int(np.asarray(action).reshape(-1)[0])
    if isinstance(space, spaces.Box):
        return np.asarray(action, dtype=np.float32).reshape(space.shape)
    return action


def layout_observation(layout, sim_obs):
    """The observation `layout` gives a policy for one CartPole observation."""
    feeding, n_actions = LAYOUTS[layout]
    observation = (np.asarray(sim_obs, dtype=np.float32),) + tuple(
        feeding_value(fn(sim_obs), space) for fn, space in feeding)
    return {"observation": observation, "action_mask": np.ones(n_actions, dtype=np.int8)}


def layout_space(layout):
    feeding, n_actions = LAYOUTS[layout]
    components = [spaces.Box(-np.inf, np.inf, shape=(len(CARTPOLE_SENSOR_NAMES),))]
    for _, space in feeding:
        if isinstance(space, spaces.Box):
            space = spaces.Box(-np.inf, np.inf, shape=space.shape, dtype=np.float32)
        components.append(space)
    # A plain dict: RLlib's preprocessor pairs the observation's sorted keys
    # with the space's keys, so the space must keep them sorted too.
    return spaces.Dict({
        "observation": spaces.Tuple(components),
        "action_mask": spaces.Box(0, 1, shape=(n_actions,), dtype=np.int8),
    })


class LayoutEnv(gym.Env):
    """CartPole, observed in the layout of one of LAYOUTS. For the selector
    the action is a child index, and child i pushes the cart with action i."""

    def __init__(self, config=None):
        self.layout = (config or {}).get("layout", "balance")
        self.sim = gym.make("CartPole-v1")
        self.observation_space = layout_space(self.layout)
        self.action_space = spaces.Discrete(LAYOUTS[self.layout][1])

    def reset(self, *, seed=None, options=None):
        obs, info = self.sim.reset(seed=seed)
        return layout_observation(self.layout, obs), info

    def step(self, action):
        obs, reward, terminated, truncated, info = self.sim.step(int(action))
        return layout_observation(self.layout, obs), reward, terminated, truncated, info


def skill_bundle(layout, skill=None):
    """The environment settings bundle of a skill training run of `layout`
    ("balance" or "balance_fed")."""
    skill = skill or balance_skill()
    groups = fed_skill_groups(skill) if layout == "balance_fed" else []
    return {"tarvelion": {"skill": skill, "id": "cartpole-client", "env_init": "CartPole-v1",
                          "teacher_cls": CartPoleTeacher, "first_scenario": None, "sensors": sensors(),
                          "perceptors": [], "skill_groups": groups, "historian_moniker": None,
                          "historian_topic": None}}


def make_env(env_config):
    """The skill environment over its own simulator, as the registry makes it."""
    from tarvelion_core.grpc.client.client_config import ClientConfig
    from tarvelion_core.sim.sim_manager import SimManager
    from tarvelion_core.sim.sim_status_enum import SimStatus
    from tarvelion_ray.env.drill_gym import EnvTarvelion

    mgr = SimManager()
    sim_id = mgr.create()
    env = EnvTarvelion("run-trained-fixture", mgr, sim_id, ClientConfig.model_validate(env_config["tarvelion"]))
    mgr.sim_set_status(sim_id, SimStatus.SIM_CLIENT_CONNECTED)
    return env


# ---- training ---------------------------------------------------------------


def train_checkpoints(root, layouts=tuple(LAYOUTS), iterations=ITERATIONS):
    """Trains each of `layouts` for a few PPO iterations; returns name -> path."""
    import ray.cloudpickle
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.models import ModelCatalog
    from ray.tune.registry import register_env

    import trained
    from tarvelion_ray.model.policy_net import TorchSkillModel

    ray.cloudpickle.register_pickle_by_value(trained)
    register_env(LAYOUT_ENV_NAME, lambda config: LayoutEnv(config))
    register_env(SKILL_ENV_NAME, make_env)
    ModelCatalog.register_custom_model(MODEL_NAME, TorchSkillModel)

    paths = {}
    for layout in layouts:
        if layout == "chooser":
            env_name, env_config = LAYOUT_ENV_NAME, {"layout": layout}
        else:
            env_name, env_config = SKILL_ENV_NAME, skill_bundle(layout)
        config = (
            PPOConfig()
            .environment(env_name, env_config=env_config)
            .framework("torch")
            .rollouts(num_rollout_workers=0)
            .rl_module(_enable_rl_module_api=False)
            .training(
                _enable_learner_api=False,
                model={"custom_model": MODEL_NAME, "fcnet_hiddens": [32, 32]},
                train_batch_size=400,
                sgd_minibatch_size=100,
                num_sgd_iter=5,
                lr=1e-3,
            )
            .resources(num_gpus=0)
            .debugging(seed=0)
        )
        algo = config.build()
        try:
            for _ in range(iterations):
                algo.train()
            path = os.path.join(str(root), layout)
            algo.save(checkpoint_dir=path)
            paths[layout] = path
        finally:
            algo.stop()
    return paths
