"""TorchSkillModel: construction forms, one row per sample, and the action mask."""
import numpy as np
import pytest
import torch
from gymnasium import spaces
from ray.rllib.models import MODEL_DEFAULTS
from ray.rllib.models.preprocessors import get_preprocessor
from ray.rllib.models.torch.torch_modelv2 import TorchModelV2

from masked_env import MaskedActionTaken, MaskedTargetEnv
from tarvelion_ray.model import policy_net
from tarvelion_ray.model.policy_net import TorchSkillModel

FLOAT32_MIN = torch.finfo(torch.float32).min


def box(*shape):
    return spaces.Box(-1.0, 1.0, shape=shape, dtype=np.float32)


def mask_space(n=4):
    return spaces.Box(0, 1, shape=(n,), dtype=np.int8)


def flattened(declared):
    """The space RLlib hands the model: a flat Box carrying the declared space."""
    return get_preprocessor(declared)(declared).observation_space


def make_model(obs_space, *, num_outputs=4, custom=None, name="skill", **kwargs):
    config = dict(MODEL_DEFAULTS, fcnet_hiddens=[16])
    if custom is not None:
        config["custom_model_config"] = custom
    return TorchSkillModel(obs_space, spaces.Discrete(num_outputs), num_outputs, config, name, **kwargs)


def spy_internal_input(model):
    """Records the flat input the internal network receives."""
    seen = []
    original = model.internal_model.forward

    def forward(input_dict, state, seq_lens):
        seen.append(input_dict["obs_flat"])
        return original(input_dict, state, seq_lens)

    model.internal_model.forward = forward
    return seen


# ---- construction -----------------------------------------------------------

MASKED = [
    # (observation components, width of one row)
    ((box(3), box(1)), 4),
    # A Discrete and a MultiDiscrete count their one-hot widths (3, and 2 + 2).
    ((box(5), spaces.Discrete(3), spaces.MultiDiscrete([2, 2])), 12),
    # A Box of several dimensions counts all its values.
    ((box(2, 3), box(1)), 7),
]


@pytest.mark.parametrize("components, width", MASKED)
def test_masked_form_sizes_the_flat_input_from_the_observation_components(components, width):
    declared = spaces.Dict({"observation": spaces.Tuple(components), "action_mask": mask_space()})
    given = flattened(declared)
    model = make_model(given)

    assert model.no_masking is False
    assert model.observation_dim == width
    assert model.obs_space is given
    assert model.internal_model.obs_space == spaces.Box(-np.inf, np.inf, shape=(width,), dtype=np.float32)
    assert model.internal_model.name == "skill_internal"
    # No layers of its own: every parameter is the internal network's, registered as a child.
    assert dict(model.named_children()) == {"internal_model": model.internal_model}
    assert {id(p) for p in model.parameters()} == {id(p) for p in model.internal_model.parameters()}
    assert all(key.startswith("internal_model.") for key in model.state_dict())


def test_declared_space_given_directly_is_used_as_it_is():
    declared = spaces.Dict({"observation": spaces.Tuple((box(3), box(1))), "action_mask": mask_space()})
    model = make_model(declared)
    assert model.no_masking is False and model.observation_dim == 4
    assert model.obs_space is declared


@pytest.mark.parametrize(
    "declared, width",
    [
        (spaces.Dict({"observation": spaces.Tuple((box(3), spaces.Discrete(2)))}), 5),
        (spaces.Tuple((box(3), box(2))), 5),
    ],
)
def test_plain_form_builds_the_internal_network_over_the_given_space(declared, width):
    given = flattened(declared)
    model = make_model(given)
    assert model.no_masking is True
    assert model.observation_dim == width
    assert model.internal_model.obs_space is given
    assert model.internal_model.name == "skill_internal"


@pytest.mark.parametrize(
    "masked, custom, expected",
    [
        (False, {"no_masking": False}, False),
        (False, {"no_masking": 0}, 0),  # taken as it is, not converted
        (False, {"other": 1}, True),
        (False, None, True),
        (True, {"no_masking": True}, False),  # the masked form ignores the setting
    ],
)
def test_no_masking_setting(masked, custom, expected):
    entries = {"observation": spaces.Tuple((box(3),))}
    if masked:
        entries["action_mask"] = mask_space()
    model = make_model(flattened(spaces.Dict(entries)), custom=custom)
    assert model.no_masking == expected and type(model.no_masking) is type(expected)


def test_extra_keyword_arguments_reach_only_the_model_base(monkeypatch):
    calls = []
    base_init = TorchModelV2.__init__

    def recording_base_init(self, *args, **kwargs):
        calls.append((type(self).__name__, kwargs))
        base_init(self, *args)

    real_fc = policy_net.TorchFC

    def recording_fc(*args, **kwargs):
        calls.append(("TorchFC", kwargs))
        return real_fc(*args, **kwargs)

    monkeypatch.setattr(TorchModelV2, "__init__", recording_base_init)
    monkeypatch.setattr(policy_net, "TorchFC", recording_fc)
    declared = spaces.Dict({"observation": spaces.Tuple((box(3),)), "action_mask": mask_space()})
    make_model(flattened(declared), extra="value")
    # The internal network's own base initialiser runs last, without them.
    assert calls == [
        ("TorchSkillModel", {"extra": "value"}),
        ("TorchFC", {}),
        ("FullyConnectedNetwork", {}),
    ]


def test_construction_failures():
    # A bare Box has no entries to look the mask up in.
    with pytest.raises(AttributeError):
        make_model(box(4))
    # A mask without an "observation" entry is not a layout the network knows.
    with pytest.raises(AssertionError):
        make_model(flattened(spaces.Dict({"obs": box(3), "action_mask": mask_space()})))


# ---- forward --------------------------------------------------------------


def env_samples(count):
    env = MaskedTargetEnv()
    return [env.reset(seed=seed)[0] for seed in range(count)]


def one_hot(index, n):
    row = np.zeros(n, dtype=np.float32)
    row[int(index)] = 1.0
    return row


def expected_row(sample):
    """One sample's row, in the form RLlib trains on."""
    flat_box, target, multi, square = sample["observation"]
    return np.concatenate(
        [flat_box, one_hot(target, 4), one_hot(multi[0], 2), one_hot(multi[1], 3), square.reshape(-1)]
    ).astype(np.float32)


def training_batch(samples):
    """What RLlib hands forward in training: one-hot encodings, float32 tensors."""
    rows = torch.tensor(np.stack([expected_row(s) for s in samples]))
    observation = [rows[:, 0:3], rows[:, 3:7], rows[:, 7:12], rows[:, 12:16].reshape(-1, 2, 2)]
    mask = torch.tensor(np.stack([s["action_mask"] for s in samples]), dtype=torch.float32)
    return {"action_mask": mask, "observation": observation}


def raw_batch(samples, as_tensor=True):
    """What a directly queried policy hands forward: the environment's values with a batch axis."""
    columns = list(zip(*(s["observation"] for s in samples)))
    observation = [np.stack([np.asarray(v) for v in column]) for column in columns]
    mask = np.stack([s["action_mask"] for s in samples])
    # The teacher's flat array comes without an element type: float64.
    observation[0] = observation[0].astype(np.float64)
    if as_tensor:
        observation = [torch.as_tensor(c) for c in observation]
        mask = torch.as_tensor(mask)
    return {"observation": observation, "action_mask": mask}


@pytest.fixture
def env_model():
    torch.manual_seed(0)
    return make_model(flattened(MaskedTargetEnv.observation_space))


def test_forward_gives_one_row_per_sample_and_masks_logits(env_model):
    samples = env_samples(5)
    seen = spy_internal_input(env_model)
    state = ["state"]

    logits, state_out = env_model.forward({"obs": training_batch(samples)}, state, None)

    assert state_out is state
    rows = np.stack([expected_row(s) for s in samples])
    np.testing.assert_array_equal(seen[0].numpy(), rows)
    assert logits.shape == (5, 4) and logits.dtype == torch.float32
    assert env_model.value_function().shape == (5,)
    for i, sample in enumerate(samples):
        alone, _ = env_model.internal_model({"obs": torch.tensor(rows[i : i + 1])}, [], None)
        allowed = torch.tensor(sample["action_mask"] == 1)
        torch.testing.assert_close(logits[i][allowed], alone[0][allowed])
        assert torch.all(logits[i][~allowed] == FLOAT32_MIN)


def test_direct_queries_see_the_same_rows_as_training(env_model):
    samples = env_samples(6)
    trained, _ = env_model.forward({"obs": training_batch(samples)}, [], None)
    for batch in (raw_batch(samples), raw_batch(samples, as_tensor=False)):
        logits, _ = env_model.forward({"obs": batch}, [], None)
        assert torch.equal(logits, trained)
    # A single sample, as compute_single_action batches it.
    single, _ = env_model.forward({"obs": raw_batch(samples[2:3])}, [], None)
    torch.testing.assert_close(single[0], trained[2])


@pytest.mark.parametrize(
    "space, value, one_hot_form",
    [
        (spaces.Discrete(3), 2, [0.0, 0.0, 1.0]),
        (spaces.Discrete(1), 0, [1.0]),
        (spaces.MultiDiscrete([2, 3]), [1, 0], [0.0, 1.0, 1.0, 0.0, 0.0]),
        (spaces.MultiDiscrete([1, 1]), [0, 0], [1.0, 1.0]),
        # a value of Discrete(3, start=1) is encoded at value - start
        (spaces.Discrete(3, start=1), 2, [0.0, 1.0, 0.0]),
    ],
)
def test_index_and_one_hot_forms_give_the_same_row(space, value, one_hot_form):
    declared = spaces.Dict({"observation": spaces.Tuple((box(2), space)), "action_mask": mask_space()})
    model = make_model(flattened(declared))
    seen = spy_internal_input(model)
    head = torch.tensor([[0.5, -0.5]])
    expected = torch.tensor([[0.5, -0.5] + one_hot_form])
    # The row RLlib's preprocessor makes of the observation, in training and
    # for a restored policy's compute_single_action alike ("action_mask" first).
    sample = {"observation": (np.array([0.5, -0.5], np.float32), np.asarray(value) if isinstance(value, list) else value),
              "action_mask": np.ones(4, np.int8)}
    preprocessed = get_preprocessor(declared)(declared).transform(sample)
    np.testing.assert_array_equal(preprocessed[4:], expected[0].numpy())

    for component in (torch.tensor([value]), torch.tensor([one_hot_form])):
        model.forward({"obs": {"observation": [head, component], "action_mask": torch.ones(1, 4)}}, [], None)
        assert torch.equal(seen[-1], expected)


@pytest.mark.parametrize(
    "components, observation, row",
    [
        ((box(3), box(1)), [np.array([0.1, 0.2, 0.3]), np.array([0.4])], [0.1, 0.2, 0.3, 0.4]),
        ((box(2), spaces.Discrete(3)), [np.array([0.5, -0.5]), 2], [0.5, -0.5, 0.0, 0.0, 1.0]),
        ((box(2, 2),), [np.ones((2, 2))], [1.0, 1.0, 1.0, 1.0]),
    ],
)
def test_one_sample_without_a_batch_axis_gives_one_row(components, observation, row):
    declared = spaces.Dict({"observation": spaces.Tuple(components), "action_mask": mask_space()})
    model = make_model(flattened(declared))
    seen = spy_internal_input(model)
    logits, _ = model.forward({"obs": {"observation": observation, "action_mask": np.ones(4)}}, [], None)
    assert logits.shape == (1, 4)
    torch.testing.assert_close(seen[-1], torch.tensor([row]))


@pytest.mark.parametrize("batch", [1, 400])
def test_mask_rule_holds_for_every_mask_value(batch):
    model = make_model(flattened(spaces.Dict({"observation": spaces.Tuple((box(3),)), "action_mask": mask_space()})))
    values = torch.tensor([0.0, -0.0, 1.0, 0.5, 1e-45, -1.0, float("nan"), float("inf")])
    gen = torch.Generator().manual_seed(batch)
    wide = values[torch.randint(0, len(values), (batch, 6), generator=gen)]
    wide[0, 1:5] = values[:4]  # zeros and ones in every batch
    mask = wide[:, 1:5]  # a strided view, as RLlib restores it from the flat batch
    before = mask.clone()
    rows = torch.randn(batch, 3, generator=gen)

    logits, _ = model.forward({"obs": {"observation": [rows], "action_mask": mask}}, [], None)
    unmasked = model.internal_model.last_output()
    reference, _ = model.internal_model({"obs": rows})

    assert torch.equal(unmasked, reference)
    expected = reference + torch.clamp(torch.log(mask), min=FLOAT32_MIN)
    torch.testing.assert_close(logits, expected, rtol=0, atol=0, equal_nan=True)
    torch.testing.assert_close(mask, before, rtol=0, atol=0, equal_nan=True)  # the caller's mask is untouched


def test_internal_network_with_its_own_call_is_called_through_it():
    model = make_model(flattened(spaces.Dict({"observation": spaces.Tuple((box(3),)), "action_mask": mask_space()})))
    calls = []

    class Traced(type(model.internal_model)):
        def __call__(self, input_dict, state=None, seq_lens=None):
            calls.append(sorted(input_dict))
            return super().__call__(input_dict, state, seq_lens)

    model.internal_model.__class__ = Traced
    model.forward({"obs": {"observation": [torch.randn(2, 3)], "action_mask": torch.ones(2, 4)}}, [], None)
    assert calls == [["obs"]]


def test_logits_come_back_unmasked_when_masking_does_not_apply():
    torch.manual_seed(0)
    state = object()
    observation = [torch.randn(3, 3), torch.randn(3, 1)]

    # Masking switched off: a mask in the observation is not read.
    plain = make_model(flattened(spaces.Dict({"observation": spaces.Tuple((box(3), box(1)))})))
    logits, out_state = plain.forward({"obs": {"observation": observation, "action_mask": torch.zeros(3, 4)}}, state, None)
    reference, _ = plain.internal_model({"obs": torch.cat(observation, dim=1)}, [], None)
    assert out_state is state and torch.equal(logits, reference)

    # Masking on, but this observation carries no mask.
    masked = make_model(flattened(spaces.Dict({"observation": spaces.Tuple((box(3), box(1))), "action_mask": mask_space()})))
    logits, out_state = masked.forward({"obs": {"observation": observation}}, state, None)
    reference, _ = masked.internal_model({"obs": torch.cat(observation, dim=1)}, [], None)
    assert out_state is state and torch.equal(logits, reference)


def test_a_flat_observation_reaches_the_internal_network_unchanged():
    model = make_model(flattened(spaces.Tuple((box(4), box(2)))))
    seen = spy_internal_input(model)
    flat = torch.randn(2, 6)
    logits, _ = model.forward({"obs": flat}, [], None)
    assert seen[0] is flat
    reference, _ = model.internal_model({"obs": flat}, [], None)
    assert torch.equal(logits, reference)


@pytest.mark.parametrize("batch", [1, 2, 3])  # 3 rows of 3 values once looked like 3 components
def test_an_observation_that_is_not_a_tuple_is_one_component(batch):
    model = make_model(flattened(spaces.Dict({"observation": box(3)})))
    seen = spy_internal_input(model)
    rows = torch.arange(batch * 3, dtype=torch.float32).reshape(batch, 3)
    for value in (rows, rows.numpy()):
        logits, _ = model.forward({"obs": {"observation": value}}, [], None)
        assert torch.equal(seen[-1], rows)
        assert logits.shape == (batch, 4)


def test_a_row_of_the_wrong_width_is_refused(env_model):
    batch = training_batch(env_samples(2))
    batch["observation"][0] = torch.zeros(2, 4)  # the first Box declares 3 values
    with pytest.raises(ValueError, match="rows of 17 values, the model expects 16"):
        env_model.forward({"obs": batch}, [], None)


def test_masked_actions_raise_in_the_fixture_environment():
    # Guards the guard: the learning test relies on the environment refusing masked actions.
    env = MaskedTargetEnv()
    obs, _ = env.reset(seed=3)
    with pytest.raises(MaskedActionTaken):
        env.step(int(np.flatnonzero(obs["action_mask"] == 0)[0]))


# ---- the loader ---------------------------------------------------------------


class NamedOnlyByGetName:
    """A skill object that tells its name through get_name() alone."""

    def __init__(self, checkpoint_dir):
        self.checkpoint_dir = checkpoint_dir

    def get_name(self):
        return "walk"

    def get_checkpoint_dir(self):
        return self.checkpoint_dir


@pytest.mark.parametrize("checkpoint_dir", [None, ""])
def test_a_skill_without_checkpoint_is_refused_by_name(checkpoint_dir):
    with pytest.raises(ValueError, match=r"^Skill 'walk' has no checkpoint: train it first, or give it the "
                                         r"checkpoint folder of its training with set_checkpoint_directory\(path\)$"):
        policy_net.create_model_from_skill(NamedOnlyByGetName(checkpoint_dir))
