"""Per-step cost of teacher processing: the pipeline and hooks one environment step runs.

Run: python bench/bench_coach_lens.py   (prints microseconds per call)
"""
import timeit

import numpy as np

from tarvelion_core.agent.teacher.teacher import Teacher

from tarvelion_ray.env.coach_lens import TeacherProcessor


class Sensor:
    def __init__(self, name):
        self.name = name


class Perceptor:
    name = "speed"

    def perceive(self, sensor_space):
        return {"speed": abs(sensor_space["v"]), "unused": 0.0}


class Coach(Teacher):
    def filtered_observation_space(self):
        return ["x", "v", "theta", "omega", "speed"]


class NullHistorian:
    def sink(self, category=None, category_sub=None, data=None):
        pass


def main():
    from tarvelion_ray.env import coach_lens

    coach_lens.telemetry_historian = NullHistorian()  # measure the bridge, not the sink
    tp = TeacherProcessor(Coach, [Sensor(n) for n in ("x", "v", "theta", "omega")], [Perceptor()])
    obs = np.array([0.1, -0.2, 0.03, 0.4], dtype=np.float32)

    def step():
        filtered = tp.obs_to_filtered_latent_space(obs)
        teacher_obs = tp.transform_obs(filtered, None)
        tp.transform_sensor_space_to_obs_space(teacher_obs)
        tp.compute_reward(teacher_obs, 1, 1.0)
        tp.compute_done(teacher_obs, 1)
        tp.compute_action_mask(teacher_obs, None)

    cases = {
        "obs_to_filtered_latent_space": lambda: tp.obs_to_filtered_latent_space(obs),
        "transform_sensor_space_to_obs_space": lambda: tp.transform_sensor_space_to_obs_space({"a": 1.0, "b": 2.0}),
        "compute_reward": lambda: tp.compute_reward(obs, 1, 1.0),
        "prepare_obs": lambda: tp.prepare_obs(obs),
        "one env step of teacher work": step,
    }
    for name, fn in cases.items():
        n = 20000
        best = min(timeit.repeat(fn, number=n, repeat=5))
        print(f"{name:40s} {best / n * 1e6:8.2f} us")


if __name__ == "__main__":
    main()
