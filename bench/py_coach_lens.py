"""A plain Python TeacherProcessor: the same behaviour as the C++ module,
written the way a Python developer would write it. The bench checks that both
give the same outputs and records, then times them side by side."""
import numpy as np
from gymnasium import spaces

from tarvelion_core.singletons.telemetry_historian import telemetry_historian
from tarvelion_core.utils import logger as logger_util

logger = logger_util.get_logger(__name__)


class TeacherProcessor:
    def __init__(self, teacher_cls, sensors, perceptors):
        self.teacher_cls = teacher_cls
        self.teacher = teacher_cls()
        self.sensors = sensors
        self.perceptors = perceptors

    def reset(self):
        telemetry_historian.sink(category="teacher", category_sub="reset", data={"reset": self.teacher_cls.__name__})
        self.teacher = self.teacher_cls()

    def filtered_observation_space(self):
        try:
            filtered_space = self.teacher.filtered_observation_space()
            if len(filtered_space) == 0:
                raise Exception("The resulting observation space is empty, did you return a key?")
            return filtered_space
        except Exception as e:
            logger.error(f"Something went wrong with teacher's filtered_observation_space function!: {e}")
            quit()

    def obs_to_filtered_latent_space(self, obs):
        sensor_space = self.transform_obs_to_sensor_space(obs)
        filtered = {}
        filtered_obs_keys = self.filtered_observation_space()
        for perceptor in self.perceptors:
            try:
                for key, value in perceptor.perceive(sensor_space).items():
                    if key in filtered:
                        raise KeyError(f"observation space already has key {key}, please rename")
                    if key in filtered_obs_keys:
                        filtered[key] = value
            except Exception as e:
                logger.error(f"Something went wrong with {perceptor.name}'s perception function!: {e}")
                quit()
        for key, value in sensor_space.items():
            if key in filtered_obs_keys:
                filtered[key] = value
        telemetry_historian.sink(category="teacher", category_sub="process-obs",
                                 data={"filtered_latent_observation_space": filtered, "obs": obs})
        return filtered

    def obs_info_to_filtered_observation_gym_space(self, obs):
        filtered_space = self.filtered_observation_space()
        obs_space = None
        try:
            if isinstance(obs, spaces.Box):
                obs_space = spaces.Box(low=-np.inf, high=np.inf, shape=(len(filtered_space),))
            else:
                raise NotImplementedError(f"Unsupported observation space type '{type(obs)}'")
        except Exception as e:
            logger.error(f"{e}, the following observation space types are supported: [Box]")
            quit()
        return obs_space

    def obs_to_filtered_observation_gym_space(self, obs):
        filtered = self.obs_to_filtered_latent_space(obs)
        flat = self.transform_sensor_space_to_obs_space(filtered)
        try:
            return self.teacher.transform_obs(flat, None)
        except Exception as e:
            logger.error(f"Something went wrong with teacher's transform_obs function! {e}")
            quit()

    def transform_obs_to_sensor_space(self, obs):
        n = np.asarray(obs).shape[0]
        return {sensor.name: obs[index] for sensor, index in zip(self.sensors, range(n))}

    def filter_sensor_space(self, latent_observation_space, filtered_obs_keys):
        return {key: latent_observation_space[key] for key in filtered_obs_keys}

    def transform_sensor_space_to_obs_space(self, sensor_space):
        return np.array([value for _, value in sensor_space.items()])

    # ---- hooks ----

    def _fatal(self, name, e):
        logger.error(f"Something went wrong with teacher's `{name}` function!: {e}")
        quit()

    def transform_obs(self, obs, action):
        try:
            return self.teacher.transform_obs(obs, action)
        except Exception as e:
            self._fatal("transform_obs", e)

    def compute_reward(self, obs, action, sim_reward):
        try:
            reward = self.teacher.compute_reward(obs, action, sim_reward)
            telemetry_historian.sink(category="teacher", category_sub="compute-reward",
                                     data={"reward": reward, "obs": obs, "raw_action": action})
            return reward
        except Exception as e:
            self._fatal("compute_reward", e)

    def compute_success_criteria(self, obs, action):
        try:
            success = self.teacher.compute_success_criteria(obs, action)
            telemetry_historian.sink(category="teacher", category_sub="compute-success-criteria",
                                     data={"success": success, "obs": obs, "raw_action": action})
            return success
        except Exception as e:
            self._fatal("compute_success_criteria", e)

    def compute_termination(self, obs, action):
        try:
            done = self.teacher.compute_termination(obs, action)
            telemetry_historian.sink(category="teacher", category_sub="compute-termination",
                                     data={"success": done, "obs": obs, "raw_action": action})
            return done
        except Exception as e:
            self._fatal("compute_termination", e)

    def compute_action_mask(self, obs, action):
        try:
            mask = self.teacher.compute_action_mask(obs, action)
            telemetry_historian.sink(category="teacher", category_sub="compute-action-mask",
                                     data={"action_mask": mask, "obs": obs, "raw_action": action})
            return mask
        except Exception:
            return None

    def transform_action(self, obs, action):
        try:
            new_action = self.teacher.transform_action(obs, action)
            telemetry_historian.sink(category="teacher", category_sub="transform-action",
                                     data={"action": new_action, "obs": obs, "raw_action": action})
            return new_action
        except Exception as e:
            self._fatal("transform_action", e)

    def prepare_obs(self, obs):
        filtered = self.obs_to_filtered_latent_space(obs)
        transformed = self.transform_obs(filtered, None)
        flat = self.transform_sensor_space_to_obs_space(transformed)
        mask = self.compute_action_mask(flat, None)
        return {"observation": flat, "action_mask": mask}

    def compute_done(self, obs, action):
        success = self.compute_success_criteria(obs, action)
        if not success:
            return success
        return self.compute_termination(obs, action)
