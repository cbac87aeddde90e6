"""TeacherProcessor: observation pipeline, teacher hooks, telemetry and fatal paths."""
import importlib.machinery
import subprocess
import sys
import textwrap

import cloudpickle
import numpy as np
import pytest
from gymnasium import spaces

from tarvelion_ray.env import coach_lens
from tarvelion_ray.env.coach_lens import TeacherProcessor

from hook_doubles import Perceptor, install_recorder, sensors


# ---- fixtures -----------------------------------------------------------------


@pytest.fixture
def rec(monkeypatch):
    return install_recorder(monkeypatch, coach_lens)


def teacher(keys=("a", "b"), **hooks):
    """A teacher class listing `keys`; `hooks` replace its methods."""
    body = {
        "filtered_observation_space": lambda self: keys,
        "transform_obs": lambda self, obs, action: obs,
        "compute_reward": lambda self, obs, action, r: r * 10,
        "compute_success_criteria": lambda self, obs, action: False,
        "compute_termination": lambda self, obs, action: False,
        "compute_action_mask": lambda self, obs, action: np.array([1, 0], dtype=np.int8),
        "transform_action": lambda self, obs, action: action,
    }
    body.update(hooks)
    return type("Coach", (), {k: v for k, v in body.items() if v is not None})


# ---- the module as built --------------------------------------------------------


def test_module_is_compiled_and_class_is_found_by_name():
    assert coach_lens.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert TeacherProcessor.__module__ == "tarvelion_ray.env.coach_lens"
    assert TeacherProcessor.__qualname__ == "TeacherProcessor"
    assert coach_lens.logger.name == "tarvelion_ray.env.coach_lens"


def test_constructor_sets_exactly_the_public_attributes(rec):
    sens, percs = sensors("a"), []
    tp = TeacherProcessor(teacher(), sens, percs)
    assert list(vars(tp)) == ["teacher_cls", "teacher", "sensors", "perceptors"]
    assert tp.sensors is sens and tp.perceptors is percs
    assert isinstance(tp.teacher, tp.teacher_cls)
    # keyword arguments under the documented names
    TeacherProcessor(teacher_cls=teacher(), sensors=sens, perceptors=percs)


# ---- sensor mapping ---------------------------------------------------------------


@pytest.mark.parametrize(
    "names, obs, expected",
    [
        (("a", "b"), [1, 2, 3], {"a": 1, "b": 2}),  # longer observation: extra ignored
        (("a", "b", "c"), [1, 2], {"a": 1, "b": 2}),  # shorter: trailing sensors absent
        (("a", "b", "a"), [1, 2, 3], {"a": 3, "b": 2}),  # duplicate: first place, last value
    ],
)
def test_sensor_mapping_pairs_by_position(rec, names, obs, expected):
    tp = TeacherProcessor(teacher(), sensors(*names), [])
    got = tp.transform_obs_to_sensor_space(obs)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize("wrap", [tuple, iter])
def test_sensors_may_come_in_any_iterable(rec, wrap):
    tp = TeacherProcessor(teacher(), wrap(sensors("a", "b", "c")), [])
    got = tp.transform_obs_to_sensor_space(np.array([1.5, 2.5], dtype=np.float32))
    assert got == {"a": 1.5, "b": 2.5} and type(got["a"]) is np.float32


def test_sensor_mapping_takes_rows_of_2d_observations_as_passed(rec):
    obs = np.arange(6).reshape(3, 2)
    got = TeacherProcessor(teacher(), sensors("r0", "r1"), []).transform_obs_to_sensor_space(obs)
    np.testing.assert_array_equal(got["r1"], [2, 3])


def test_sensor_mapping_of_scalar_fails_with_index_error(rec):
    with pytest.raises(IndexError):
        TeacherProcessor(teacher(), sensors("a"), []).transform_obs_to_sensor_space(5.0)


def test_array_shrunk_in_place_by_a_sensor_name_ends_the_walk_with_index_error(rec):
    # A sensor's name is user code; the observation may be shorter by the next sensor.
    obs = np.array([1.0, 2.0, 3.0])

    class Shrinking:
        @property
        def name(self):
            obs.resize(1, refcheck=False)
            return "a"

    tp = TeacherProcessor(teacher(), [Shrinking(), *sensors("b", "c")], [])
    with pytest.raises(IndexError):
        tp.transform_obs_to_sensor_space(obs)


# ---- filtered observation -----------------------------------------------------------


def test_filtered_observation_order_overrides_and_drops(rec):
    keys = ["s2", "p_kept", "shared", "missing"]
    percs = [
        Perceptor("first", lambda s: {"unlisted": 0, "shared": -1, "p_kept": s["s1"] * 2}),
        Perceptor("second", lambda s: {"unlisted": 1}),  # an unlisted key may repeat
    ]
    tp = TeacherProcessor(teacher(keys), sensors("s1", "s2", "shared"), percs)
    got = tp.obs_to_filtered_latent_space([1.0, 2.0, 3.0])
    # perceptor outputs first; the sensor value replaces "shared" in its place
    assert list(got.items()) == [("shared", 3.0), ("p_kept", 2.0), ("s2", 2.0)]
    np.testing.assert_array_equal(tp.transform_sensor_space_to_obs_space(got), [3.0, 2.0, 2.0])

    (category, sub, data), = rec.records
    assert (category, sub, list(data)) == ("teacher", "process-obs", ["filtered_latent_observation_space", "obs"])
    assert data["filtered_latent_observation_space"] is got

    # the teacher's list order plays no part, except in filter_sensor_space
    tp.teacher_cls = teacher(list(reversed(keys)))
    tp.teacher = tp.teacher_cls()
    assert list(tp.obs_to_filtered_latent_space([1.0, 2.0, 3.0])) == list(got)
    assert list(tp.filter_sensor_space(got, ["s2", "shared"])) == ["s2", "shared"]
    with pytest.raises(KeyError):
        tp.filter_sensor_space(got, ["missing"])


@pytest.mark.parametrize("with_perceptor", [False, True])
def test_filtered_observation_of_repeated_sensor_names_is_the_mappings(rec, with_perceptor):
    # A repeated name keeps its first place and its last value, with or
    # without a perceptor reading the mapping.
    percs = [Perceptor("p", lambda s: {"p": s["a"]})] if with_perceptor else []
    tp = TeacherProcessor(teacher(["a", "b", "p"]), sensors("a", "b", "a"), percs)
    got = tp.obs_to_filtered_latent_space(np.array([1.0, 2.0, 3.0]))
    expected = [("p", 3.0), ("a", 3.0), ("b", 2.0)] if with_perceptor else [("a", 3.0), ("b", 2.0)]
    assert list(got.items()) == expected


def test_teacher_box_counts_listed_keys_not_simulator_shape(rec):
    tp = TeacherProcessor(teacher(["a", "b", "c", "d", "a"]), sensors("a"), [])
    box = tp.obs_info_to_filtered_observation_gym_space(spaces.Box(0, 1, (3, 4)))
    assert isinstance(box, spaces.Box) and box.shape == (5,)
    assert np.all(np.isneginf(box.low)) and np.all(np.isposinf(box.high))


def test_gym_space_conversion_pairs_flat_array_with_sensors_again(rec):
    seen = []
    tp = TeacherProcessor(teacher(["b", "a"], transform_obs=lambda self, o, a: seen.append((o, a)) or "T"),
                          sensors("a", "b"), [])
    assert tp.obs_to_filtered_observation_gym_space(np.array([4.0, 5.0])) == "T"
    np.testing.assert_array_equal(seen[0][0], [4.0, 5.0])
    assert seen[0][1] is None
    assert rec.subs() == ["process-obs"]  # the direct hook call sends no record


def test_every_perceptor_gets_the_same_sensor_mapping_and_any_pair_counts(rec):
    got = []
    percs = [
        Perceptor("lists", lambda s: got.append(s) or ListItems([["p", 1]])),
        Perceptor("tuples", lambda s: got.append(s) or {"q": 2}),
    ]
    tp = TeacherProcessor(teacher(["p", "q", "a"]), sensors("a", "b"), percs)
    assert tp.obs_to_filtered_latent_space([5, 6]) == {"p": 1, "q": 2, "a": 5}
    assert got[0] is got[1] and got[0] == {"a": 5, "b": 6}

    # a mapping whose items() gives two-element lists, or any other pair-like iterable
    flat = tp.transform_sensor_space_to_obs_space(ListItems([["x", 1.0], ("y", 2.0), iter(["z", 3.0])]))
    np.testing.assert_array_equal(flat, [1.0, 2.0, 3.0])
    for bad, message in [([["x"]], "not enough values to unpack"), ([["x", 1, 2]], "too many values to unpack"),
                         ([5], "cannot unpack non-iterable int object")]:
        with pytest.raises((ValueError, TypeError), match=message):
            tp.transform_sensor_space_to_obs_space(ListItems(bad))


class ListItems:
    """A mapping-like object whose items() yields whatever it was given."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


def test_failing_process_obs_record_reaches_the_caller(rec):
    rec.fail_sink = True
    tp = TeacherProcessor(teacher(["a"]), sensors("a"), [])
    for call in (lambda: tp.obs_to_filtered_latent_space([1]), lambda: tp.prepare_obs([1])):
        with pytest.raises(RuntimeError, match="historian down"):
            call()
    assert rec.errors == []


# ---- fatal paths ------------------------------------------------------------------------

DUP = "Something went wrong with second's perception function!: 'observation space already has key p, please rename'"


@pytest.mark.parametrize(
    "case, expected",
    [
        ("empty-keys", "Something went wrong with teacher's filtered_observation_space function!: "
                       "The resulting observation space is empty, did you return a key?"),
        ("none-keys", "Something went wrong with teacher's filtered_observation_space function!: "
                      "object of type 'NoneType' has no len()"),
        ("duplicate-perceptor-key", DUP),
        ("perceive-none", "Something went wrong with second's perception function!: "
                          "'NoneType' object has no attribute 'items'"),
        ("discrete-space", "Unsupported observation space type '<class 'gymnasium.spaces.discrete.Discrete'>', "
                           "the following observation space types are supported: [Box]"),
        ("transform-obs", "Something went wrong with teacher's transform_obs function! boom"),
    ],
)
def test_user_code_failures_log_one_line_and_exit_nonzero(rec, case, expected):
    def boom(self, o, a):
        raise ValueError("boom")

    keys = {"empty-keys": [], "none-keys": None}.get(case, ["a", "p"])
    second = {"perceive-none": lambda s: None}.get(case, lambda s: {"p": 2})
    percs = [Perceptor("first", lambda s: {"p": 1}), Perceptor("second", second)] if "perceive" in case \
        or "perceptor" in case else []
    tp = TeacherProcessor(teacher(keys, transform_obs=boom), sensors("a"), percs)
    with pytest.raises(SystemExit) as exc:
        if case == "discrete-space":
            tp.obs_info_to_filtered_observation_gym_space(spaces.Discrete(3))
        elif case == "transform-obs":
            tp.obs_to_filtered_observation_gym_space([1.0])
        else:
            tp.obs_to_filtered_latent_space([1.0])
    assert exc.value.code == 1
    assert rec.errors == [expected]


def test_interrupts_pass_through_guards_unlogged(rec):
    def interrupted(s):
        raise KeyboardInterrupt

    tp = TeacherProcessor(teacher(["a"]), sensors("a"), [Perceptor("p", interrupted)])
    with pytest.raises(KeyboardInterrupt):
        tp.obs_to_filtered_latent_space([1.0])
    assert rec.errors == []


def test_fatal_guard_ends_a_real_process_with_status_1(tmp_path):
    """The real quit(): the process ends with a failure status after the error line."""
    script = textwrap.dedent(
        """
        from tarvelion_ray.env.coach_lens import TeacherProcessor
        class T:
            def filtered_observation_space(self):
                return []
        TeacherProcessor(T, [], []).filtered_observation_space()
        print("not reached")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "not reached" not in done.stdout
    assert "The resulting observation space is empty, did you return a key?" in done.stderr


@pytest.mark.parametrize("where", ["hook", "perceptor-name"])
def test_text_that_is_not_utf8_still_logs_and_exits(rec, where):
    """Lone surrogates (file names decoded with surrogateescape) join like any text."""
    def bad(self, *args):
        raise ValueError("bad \udcff byte")

    if where == "hook":
        tp = TeacherProcessor(teacher(["a"], compute_reward=bad), sensors("a"), [])
        call, expected = (lambda: tp.compute_reward({"a": 1}, 0, 1.0),
                          "Something went wrong with teacher's `compute_reward` function!: bad \udcff byte")
    else:
        tp = TeacherProcessor(teacher(["a"]), sensors("a"), [Perceptor("p\udcff", lambda s: None)])
        call, expected = (lambda: tp.obs_to_filtered_latent_space([1.0]),
                          "Something went wrong with p\udcff's perception function!: "
                          "'NoneType' object has no attribute 'items'")
    with pytest.raises(SystemExit) as exc:
        call()
    assert exc.value.code == 1
    assert rec.errors == [expected]


def test_non_utf8_failure_ends_a_real_process_with_status_1():
    script = textwrap.dedent(
        """
        from tarvelion_ray.env.coach_lens import TeacherProcessor
        class T:
            def filtered_observation_space(self):
                return ["a"]
            def transform_action(self, obs, action):
                raise ValueError("bad \\udcff byte")
        TeacherProcessor(T, [], []).transform_action({}, 0)
        print("not reached")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          errors="backslashreplace")
    assert done.returncode == 1
    assert "not reached" not in done.stdout
    assert "`transform_action` function!: bad " in done.stderr


# ---- teacher hooks -----------------------------------------------------------------------


def test_hook_records_carry_result_obs_and_raw_action_in_order(rec):
    new_action = object()
    tp = TeacherProcessor(teacher(transform_action=lambda self, o, a: new_action,
                                  compute_success_criteria=lambda self, o, a: "ok",
                                  compute_termination=lambda self, o, a: "end"), sensors("a"), [])
    obs, action = object(), object()
    assert tp.compute_reward(obs, action, 2) == 20
    assert tp.compute_success_criteria(obs, action) == "ok"
    assert tp.compute_termination(obs, action) == "end"
    mask = tp.compute_action_mask(obs, action)
    assert tp.transform_action(obs, action) is new_action
    assert tp.transform_obs({"a": 1}, None) == {"a": 1}

    assert [(c, s, list(d)) for c, s, d in rec.records] == [
        ("teacher", "compute-reward", ["reward", "obs", "raw_action"]),
        ("teacher", "compute-success-criteria", ["success", "obs", "raw_action"]),
        ("teacher", "compute-termination", ["success", "obs", "raw_action"]),
        ("teacher", "compute-action-mask", ["action_mask", "obs", "raw_action"]),
        ("teacher", "transform-action", ["action", "obs", "raw_action"]),
    ]
    for _, _, data in rec.records:
        assert data["obs"] is obs and data["raw_action"] is action
    assert rec.records[3][2]["action_mask"] is mask
    assert rec.records[4][2]["action"] is new_action


@pytest.mark.parametrize("hook", ["compute_reward", "compute_success_criteria", "compute_termination",
                                  "transform_action", "transform_obs"])
def test_missing_or_failing_hook_is_fatal_with_its_name(rec, hook):
    tp = TeacherProcessor(teacher(**{hook: None}), sensors("a"), [])
    args = (1, 2, 3) if hook == "compute_reward" else (1, 2)
    with pytest.raises(SystemExit):
        getattr(tp, hook)(*args)
    assert rec.errors == [f"Something went wrong with teacher's `{hook}` function!: "
                          f"'Coach' object has no attribute '{hook}'"]
    assert rec.records == []


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def test_an_error_that_cannot_be_shown_still_ends_the_process(rec):
    """The fatal guard's line falls back to the error's type name; the exit is never skipped."""

    def fail(self, obs, action):
        raise Unprintable()

    tp = TeacherProcessor(teacher(compute_success_criteria=fail), sensors("a"), [])
    with pytest.raises(SystemExit):
        tp.compute_success_criteria(1, 2)
    assert rec.errors == ["Something went wrong with teacher's `compute_success_criteria` function!: "
                          "<unprintable Unprintable object>"]


def test_failing_sink_counts_as_failing_hook(rec):
    rec.fail_sink = True
    tp = TeacherProcessor(teacher(), sensors("a"), [])
    with pytest.raises(SystemExit):
        tp.compute_reward(1, 2, 3)
    assert rec.errors == ["Something went wrong with teacher's `compute_reward` function!: historian down"]
    # the mask hook turns the same failure into "no mask"
    assert tp.compute_action_mask(1, None) is None


@pytest.mark.parametrize("mask_hook", [None, lambda self, o, a: 1 / 0])
def test_action_mask_absent_or_failing_gives_none_silently(rec, mask_hook):
    tp = TeacherProcessor(teacher(compute_action_mask=mask_hook), sensors("a"), [])
    assert tp.compute_action_mask(1, None) is None
    assert rec.records == [] and rec.errors == []


def test_action_mask_of_none_is_still_recorded(rec):
    tp = TeacherProcessor(teacher(compute_action_mask=lambda self, o, a: None), sensors("a"), [])
    assert tp.compute_action_mask(1, None) is None
    assert rec.records == [("teacher", "compute-action-mask", {"action_mask": None, "obs": 1, "raw_action": None})]


@pytest.mark.parametrize("verdict", [False, 0, None, [], np.bool_(False)])
def test_compute_done_returns_falsy_success_without_asking_termination(rec, verdict):
    tp = TeacherProcessor(teacher(compute_success_criteria=lambda self, o, a: verdict), sensors("a"), [])
    assert tp.compute_done(1, 2) is verdict
    assert rec.subs() == ["compute-success-criteria"]


def test_compute_done_returns_termination_verdict_when_successful(rec):
    verdict = np.bool_(True)
    tp = TeacherProcessor(teacher(compute_success_criteria=lambda self, o, a: 1,
                                  compute_termination=lambda self, o, a: verdict), sensors("a"), [])
    assert tp.compute_done(1, 2) is verdict
    assert rec.subs() == ["compute-success-criteria", "compute-termination"]


def test_compute_done_asks_termination_of_the_teacher_in_place_by_then(rec):
    # The success hook hands the processor a new teacher: that one gives the termination verdict.
    holder = []
    successor = teacher(compute_termination=lambda self, o, a: "successor ends")()

    def succeed_and_hand_over(self, obs, action):
        holder[0].teacher = successor
        return True

    tp = TeacherProcessor(teacher(compute_success_criteria=succeed_and_hand_over,
                                  compute_termination=lambda self, o, a: "first ends"), sensors("a"), [])
    holder.append(tp)
    assert tp.compute_done(1, 2) == "successor ends"
    assert rec.subs() == ["compute-success-criteria", "compute-termination"]


def test_reset_records_then_replaces_teacher(rec):
    tp = TeacherProcessor(teacher(), sensors("a"), [])
    first = tp.teacher
    tp.reset()
    assert tp.teacher is not first and isinstance(tp.teacher, tp.teacher_cls)
    assert rec.records == [("teacher", "reset", {"reset": "Coach"})]

    def broken(self):
        raise RuntimeError("no teacher today")

    current = tp.teacher
    tp.teacher_cls = type("Broken", (), {"__init__": broken})
    with pytest.raises(RuntimeError, match="no teacher today"):
        tp.reset()
    assert tp.teacher is current
    assert rec.records[-1] == ("teacher", "reset", {"reset": "Broken"})


def test_prepare_obs_builds_model_input_from_flat_array(rec):
    masks_seen = []

    def mask(self, obs, action):
        masks_seen.append(obs)
        return np.array([1, 1, 0])

    tp = TeacherProcessor(teacher(["a", "b"], compute_action_mask=mask), sensors("a", "b", "c"), [])
    model_obs = tp.prepare_obs([1.0, 2.0, 3.0])
    assert list(model_obs) == ["observation", "action_mask"]
    np.testing.assert_array_equal(model_obs["observation"], [1.0, 2.0])
    assert masks_seen[0] is model_obs["observation"]
    assert rec.subs() == ["process-obs", "compute-action-mask"]

    no_mask = TeacherProcessor(teacher(["a"], compute_action_mask=None), sensors("a"), [])
    assert no_mask.prepare_obs([1.0])["action_mask"] is None


def test_prepare_obs_with_non_mapping_transform_fails_without_exit(rec):
    tp = TeacherProcessor(teacher(["a"], transform_obs=lambda self, o, a: [1, 2]), sensors("a"), [])
    with pytest.raises(AttributeError):
        tp.prepare_obs([1.0])
    assert rec.errors == []


# ---- methods called on the processor itself ---------------------------------------------------


def test_subclass_overrides_are_used(rec):
    class Audited(TeacherProcessor):
        def filtered_observation_space(self):
            return ["b", "c", "d"]

        def transform_obs_to_sensor_space(self, obs):
            return {"b": "B", "c": "C"}

        def compute_success_criteria(self, obs, action):
            return "yes"

        def transform_sensor_space_to_obs_space(self, sensor_space):
            return ("flat", tuple(sensor_space))

        def compute_action_mask(self, obs, action):
            return ("mask", obs)

    tp = Audited(teacher(["a"]), sensors("a"), [])
    assert tp.obs_to_filtered_latent_space([1]) == {"b": "B", "c": "C"}
    assert tp.obs_info_to_filtered_observation_gym_space(spaces.Box(0, 1, (1,))).shape == (3,)
    assert tp.prepare_obs([1]) == {"observation": ("flat", ("b", "c")), "action_mask": ("mask", ("flat", ("b", "c")))}
    assert tp.compute_done(1, 2) is False  # the override's "yes" asks the teacher's termination
    assert rec.subs()[-1] == "compute-termination"


def test_methods_patched_on_the_instance_or_class_are_used(rec, monkeypatch):
    tp = TeacherProcessor(teacher(["a", "b"]), sensors("a", "b"), [])
    tp.obs_to_filtered_latent_space = lambda obs: {"z": obs}
    tp.transform_obs = lambda obs, action: {"t": obs}
    assert tp.prepare_obs(7)["observation"].tolist() == [{"z": 7}]
    assert tp.obs_to_filtered_observation_gym_space(7).tolist() == [7]  # the teacher's own transform_obs

    tp.compute_termination = lambda obs, action: "patched end"
    tp.teacher.compute_success_criteria = lambda obs, action: True
    assert tp.compute_done(1, 2) == "patched end"

    # patched on the class: every instance, and a fresh one, uses it
    fresh = TeacherProcessor(teacher(["a", "b"]), sensors("a", "b"), [])
    with monkeypatch.context() as patch:
        patch.setattr(TeacherProcessor, "filtered_observation_space", lambda self: ["b"])
        assert fresh.obs_to_filtered_latent_space([1, 2]) == {"b": 2}
    assert fresh.obs_to_filtered_latent_space([1, 2]) == {"a": 1, "b": 2}


def test_patches_made_after_the_first_call_are_used(rec, monkeypatch):
    tp = TeacherProcessor(teacher(["a", "b"]), sensors("a", "b"), [])
    # First calls: whatever a call site remembers of the classes is filled now.
    for _ in range(2):
        assert tp.compute_done(1, 2) is False
        assert tp.obs_to_filtered_latent_space([1, 2]) == {"a": 1, "b": 2}
        assert tp.compute_reward(1, 2, 3) == 30

    monkeypatch.setattr(TeacherProcessor, "compute_success_criteria", lambda self, obs, action: "class patch")
    monkeypatch.setattr(TeacherProcessor, "filtered_observation_space", lambda self: ["b"])
    monkeypatch.setattr(type(tp.teacher), "compute_termination", lambda self, obs, action: "teacher patch")
    assert tp.compute_done(1, 2) == "teacher patch"
    assert tp.obs_to_filtered_latent_space([1, 2]) == {"b": 2}

    # The historian: another one bound in the module, then its class's sink patched.
    other = type(rec)()
    monkeypatch.setattr(coach_lens, "telemetry_historian", other)
    tp.compute_reward(1, 2, 3)
    sent = []
    monkeypatch.setattr(type(rec), "sink", lambda self, **record: sent.append(record["category_sub"]))
    tp.compute_reward(1, 2, 3)
    assert other.subs() == ["compute-reward"] and sent == ["compute-reward"]


# ---- the second space builder --------------------------------------------------------------


def test_observation_space_info_variants(rec):
    tp = TeacherProcessor(teacher(["a", "b"]), sensors("a"), [])
    assert tp._observation_space_info(spaces.Box(0, 1, (7,))).shape == (2,)
    assert tp._observation_space_info(spaces.Discrete(9)) == spaces.Discrete(2)
    with pytest.raises(NotImplementedError, match="Unsupported observation space type"):
        tp._observation_space_info(spaces.MultiBinary(3))

    empty = TeacherProcessor(teacher([]), sensors("a"), [])
    assert empty._observation_space_info(spaces.Box(0, 1, (7,))).shape == (0,)
    assert rec.errors == ["Something went wrong with teacher's filtered_observation_space function!: "
                          "Filtered observation space is empty!"]

    def raising(self):
        raise ValueError("no keys")

    failing = TeacherProcessor(teacher(filtered_observation_space=raising), sensors("a"), [])
    with pytest.raises(RuntimeError):
        failing._observation_space_info(spaces.Box(0, 1, (7,)))
    assert rec.errors[-1].endswith("function!: no keys")


# ---- pickling ---------------------------------------------------------------------------------


def test_processor_survives_cloudpickle_into_a_fresh_process():
    def make():
        class LocalTeacher:  # defined in a function, so cloudpickle ships it by value
            def filtered_observation_space(self):
                return ["x", "z"]

        class S:
            def __init__(self, name):
                self.name = name

        return TeacherProcessor(LocalTeacher, [S("x"), S("y"), S("z")], [])

    payload = cloudpickle.dumps(make())
    script = textwrap.dedent(
        """
        import sys, pickle
        tp = pickle.loads(sys.stdin.buffer.read())
        print(type(tp).__module__, type(tp).__name__, dict(tp.obs_to_filtered_latent_space([1, 2, 3])))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], input=payload, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().split(None, 2) == ["tarvelion_ray.env.coach_lens", "TeacherProcessor",
                                                   "{'x': 1, 'z': 3}\n"]
