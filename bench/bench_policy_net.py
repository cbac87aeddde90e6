"""Cost of TorchSkillModel.forward: turning the observation into rows and masking the logits.

Run: python bench/bench_policy_net.py   (prints microseconds per forward)
Compared with the internal network alone on the same rows, the difference is
the bridge's own work.
"""
import timeit

import numpy as np
import torch
from gymnasium import spaces
from ray.rllib.models import MODEL_DEFAULTS
from ray.rllib.models.preprocessors import get_preprocessor

from tarvelion_ray.model.policy_net import TorchSkillModel


def main():
    torch.set_num_threads(1)
    declared = spaces.Dict({
        "observation": spaces.Tuple([spaces.Box(-np.inf, np.inf, (8,)), spaces.Discrete(4)]),
        "action_mask": spaces.Box(0, 1, (5,), np.int8),
    })
    flat = get_preprocessor(declared)(declared).observation_space
    model = TorchSkillModel(flat, spaces.Discrete(5), 5, dict(MODEL_DEFAULTS), "bench")

    for batch in (1, 128, 4000):
        obs = {
            "observation": [torch.randn(batch, 8), torch.nn.functional.one_hot(torch.randint(0, 4, (batch,)), 4).float()],
            "action_mask": torch.randint(0, 2, (batch, 5)).float(),
        }
        rows = torch.cat(obs["observation"], dim=1)
        with torch.no_grad():
            n = max(20, 20000 // batch)
            full = min(timeit.repeat(lambda: model.forward({"obs": obs}, [], None), number=n, repeat=5)) / n
            inner = min(timeit.repeat(lambda: model.internal_model({"obs": rows}), number=n, repeat=5)) / n
        print(f"batch {batch:5d}: forward {full * 1e6:9.1f} us   internal network alone {inner * 1e6:9.1f} us")


if __name__ == "__main__":
    main()
