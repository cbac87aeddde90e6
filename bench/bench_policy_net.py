"""Cost of TorchSkillModel.forward against a plain Python forward of the same
behaviour, both over the same internal network; the overhead is the time
either adds to the internal network's own forward, measured over a stub
network that hands back ready logits.

Run: python bench/bench_policy_net.py [--reps N]   (bench_coach_lens.py prints
the same rows in its table)
"""
import argparse
import statistics
import timeit

import numpy as np
import torch
from gymnasium import spaces
from ray.rllib.models import MODEL_DEFAULTS
from ray.rllib.models.preprocessors import get_preprocessor

from tarvelion_ray.model.policy_net import TorchSkillModel

FLOAT32_MIN = torch.finfo(torch.float32).min


def py_rows(model, value):
    declared = getattr(model.obs_space, "original_space", model.obs_space)
    entry = declared.spaces.get("observation") if isinstance(declared, spaces.Dict) else None
    if isinstance(entry, spaces.Tuple):
        components, component_spaces = list(value), list(entry.spaces)
    elif entry is None and isinstance(value, (list, tuple)):
        components, component_spaces = list(value), []
    else:
        components, component_spaces = [value], []
    device = next((c.device for c in components if torch.is_tensor(c)), None)
    pieces = []
    batch = None
    for i, component in enumerate(components):
        tensor = torch.as_tensor(component, device=device)
        if batch is None:
            batch = tensor.shape[0]
        rows = tensor.reshape(batch, -1)
        space = component_spaces[i] if i < len(component_spaces) else None
        if isinstance(space, spaces.Discrete):
            if space.n == 1:
                rows = torch.ones(batch, 1, dtype=torch.float32, device=rows.device)
            elif rows.shape[1] == 1:
                rows = torch.nn.functional.one_hot(rows[:, 0].long(), space.n)
        elif isinstance(space, spaces.MultiDiscrete):
            sizes = [int(n) for n in space.nvec.flatten()]
            if sum(sizes) == len(sizes):
                rows = torch.ones(batch, len(sizes), dtype=torch.float32, device=rows.device)
            elif rows.shape[1] == len(sizes):
                rows = torch.cat([torch.nn.functional.one_hot(rows[:, j].long(), n) for j, n in enumerate(sizes)], dim=1)
        pieces.append(rows.to(torch.float32))
    rows = torch.cat(pieces, dim=1)
    if rows.shape[1] != model.observation_dim:
        raise ValueError(f"The observation gives rows of {rows.shape[1]} values, the model expects {model.observation_dim}")
    return rows


def py_forward(model, input_dict, state, seq_lens):
    """The masked forward as a Python developer would write it."""
    obs = input_dict["obs"]
    x = py_rows(model, obs["observation"]) if isinstance(obs, dict) else obs
    logits, _ = model.internal_model({"obs": x})
    if model.no_masking or "action_mask" not in obs.keys():
        return logits, state
    mask = torch.as_tensor(obs["action_mask"], dtype=torch.float32, device=logits.device)
    return logits + torch.clamp(torch.log(mask), min=FLOAT32_MIN), state


def make():
    declared = spaces.Dict({
        "observation": spaces.Tuple([spaces.Box(-np.inf, np.inf, (8,)), spaces.Discrete(4)]),
        "action_mask": spaces.Box(0, 1, (5,), np.int8),
    })
    flat = get_preprocessor(declared)(declared).observation_space
    torch.manual_seed(0)
    return TorchSkillModel(flat, spaces.Discrete(5), 5, dict(MODEL_DEFAULTS), "bench")


def batch_of(batch):
    """What RLlib hands forward in sampling and training: float32 tensors, one-hot Discrete."""
    gen = torch.Generator().manual_seed(batch)
    return {
        "observation": [torch.randn(batch, 8, generator=gen),
                        torch.nn.functional.one_hot(torch.randint(0, 4, (batch,), generator=gen), 4).float()],
        "action_mask": torch.randint(0, 2, (batch, 5), generator=gen).float(),
    }


def check_equal():
    model = make()
    with torch.no_grad():
        for batch in (1, 7, 4000):
            obs = batch_of(batch)
            a, _ = model.forward({"obs": obs}, [], None)
            b, _ = py_forward(model, {"obs": obs}, [], None)
            if not torch.equal(a, b):
                raise SystemExit(f"policy forward differs at batch {batch}")
    print("== equal policy logits at batch 1, 7 and 4000")


def policy_rows(reps):
    """Whole forwards over the real network, and the bridge's own work alone:
    the same forwards over a stub network that hands back ready logits."""
    torch.set_num_threads(1)
    rows = []
    for batch in (1, 4000):
        obs = batch_of(batch)
        inputs = {"obs": obs}
        for stubbed in (False, True):
            model = make()
            if stubbed:
                logits = torch.randn(batch, 5)
                # Found before nn.Module's lookup of its children, by both sides alike.
                object.__setattr__(model, "internal_model", lambda input_dict: (logits, []))
            timers = [
                timeit.Timer(lambda: model.forward(inputs, [], None)),
                timeit.Timer(lambda: py_forward(model, inputs, [], None)),
            ]
            number = (400 if batch == 1 else 4) * (20 if stubbed else 1)
            samples = [[], []]
            with torch.no_grad():
                for rep in range(reps):
                    for i in ((0, 1) if rep % 2 == 0 else (1, 0)):
                        samples[i].append(timers[i].timeit(number) / number * 1e6)
            cpp, py = samples
            op = f"{'overhead (network stubbed)' if stubbed else 'whole forward'}, batch {batch}"
            rows.append(("policy forward", op, statistics.median(cpp), statistics.median(py),
                         statistics.median([c / p for c, p in zip(cpp, py)])))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=31)
    args = parser.parse_args()
    check_equal()
    for config, op, c, p, r in policy_rows(args.reps):
        print(f"{op:40s} C++ {c:9.1f} us   Python {p:9.1f} us   ratio {r:5.2f}")


if __name__ == "__main__":
    main()
