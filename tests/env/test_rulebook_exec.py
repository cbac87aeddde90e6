"""ControllerProcessor: the controller's pipeline, action, verdicts, records and fatal paths."""
import importlib.machinery
import inspect
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tarvelion_core.agent.controller.controller import Controller

from tarvelion_ray.env import rulebook_exec
from tarvelion_ray.env.rulebook_exec import ControllerProcessor

from hook_doubles import Perceptor, install_recorder, sensors


@pytest.fixture
def rec(monkeypatch):
    return install_recorder(monkeypatch, rulebook_exec)


def controller(keys=("a", "b"), **hooks):
    """A controller class on the SDK's base listing `keys`; `hooks` replace its methods."""
    body = {
        "filtered_observation_space": lambda self: keys,
        "compute_action": lambda self, obs: sum(obs.values()),
    }
    body.update(hooks)
    return type("Pilot", (Controller,), body)


class Steady(Controller):
    """At module level, so pickle finds it by reference."""

    def filtered_observation_space(self):
        return ["x"]

    def compute_action(self, obs):
        return obs["x"] * 2


def boom(*args):
    raise ValueError("boom")


# ---- the module as built ---------------------------------------------------------------


def test_module_and_constructor():
    assert rulebook_exec.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert ControllerProcessor.__module__ == "tarvelion_ray.env.rulebook_exec"
    assert ControllerProcessor.__qualname__ == "ControllerProcessor"
    assert rulebook_exec.logger.name == "tarvelion_ray.env.rulebook_exec"
    assert rulebook_exec.np is np

    sens, percs, groups = sensors("a"), [], [object()]
    cp = ControllerProcessor(controller(), sens, percs, groups)
    # skill_groups is accepted and kept nowhere
    assert list(vars(cp)) == ["controller_cls", "controller", "sensors", "perceptors"]
    assert cp.sensors is sens and cp.perceptors is percs and isinstance(cp.controller, cp.controller_cls)
    ControllerProcessor(controller_cls=Steady, sensors=sens, perceptors=percs, skill_groups=None)
    with pytest.raises(TypeError):
        ControllerProcessor(Steady, sens, percs)

    method = ControllerProcessor.compute_done
    assert (method.__name__, method.__qualname__) == ("compute_done", "ControllerProcessor.compute_done")
    assert str(inspect.signature(method)) == "(self, obs, action)"


# ---- one step: filtered observation, action, records -------------------------------------


def test_single_action_from_filtered_observation_with_two_records(rec):
    seen = []
    keys = ["s2", "p_kept", "shared", "missing"]
    percs = [
        Perceptor("first", lambda s: {"unlisted": 0, "shared": -1, "p_kept": s["s1"] * 2}),
        Perceptor("second", lambda s: {"unlisted": 1}),  # an unlisted key may repeat
    ]
    action = object()
    cp = ControllerProcessor(controller(keys, compute_action=lambda self, obs: seen.append(obs) or action),
                             sensors("s1", "s2", "shared"), percs, [])
    assert cp.compute_single_action(np.array([1.0, 2.0, 3.0])) is action

    filtered, = seen
    # perceptor outputs first; the sensor value replaces "shared" in its place; unlisted and missing keys absent
    assert list(filtered.items()) == [("shared", 3.0), ("p_kept", 2.0), ("s2", 2.0)]
    assert rec.records == [
        ("controller", "process-obs", {"filtered_observation_space": filtered}),
        ("controller", "compute-single-action", {"action": action}),
    ]
    assert rec.records[0][2]["filtered_observation_space"] is filtered


def test_key_list_is_asked_anew_on_every_call(rec):
    calls = []
    cp = ControllerProcessor(controller(filtered_observation_space=lambda self: calls.append(1) or ["a"]),
                             sensors("a"), [], [])
    cp.compute_single_action([1])
    cp.compute_single_action([2])
    assert len(calls) == 2


@pytest.mark.parametrize(
    "names, obs, expected",
    [
        (("a", "b"), [1, 2, 3], {"a": 1, "b": 2}),  # more elements than sensors: extra ignored
        (("a", "b", "c"), (1, 2), {"a": 1, "b": 2}),  # fewer: trailing sensors absent
        (("a", "b", "a"), [1, 2, 3], {"a": 3, "b": 2}),  # same name: first place, last value
        (("a", "b"), np.array([1.5, 2.5], dtype=np.float32), {"a": np.float32(1.5), "b": np.float32(2.5)}),
    ],
)
def test_sensor_mapping_pairs_by_position(rec, names, obs, expected):
    got = ControllerProcessor(controller(), sensors(*names), [], []).transform_obs_to_sensor_space(obs)
    assert got == expected and list(got) == list(expected)
    assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]


def test_every_perceptor_gets_the_same_complete_sensor_mapping(rec):
    got = []
    percs = [Perceptor(n, lambda s: got.append(s) or {}) for n in ("p1", "p2")]
    ControllerProcessor(controller(["a"]), sensors("a", "b"), percs, []).obs_to_filtered_latent_space([1, 2])
    assert got[0] is got[1] and got[0] == {"a": 1, "b": 2}


# ---- failures that reach the caller ---------------------------------------------------------


def test_failures_outside_the_guards_reach_the_caller(rec):
    # a scalar observation, or one NumPy cannot make an array of: the count step fails
    with pytest.raises(IndexError):
        ControllerProcessor(controller(), sensors("a"), [], []).compute_single_action(5.0)
    with pytest.raises(ValueError):
        ControllerProcessor(controller(), sensors("a"), [], []).compute_single_action([[1, 2], [3]])

    # a failing controller: process-obs went out, no action record follows
    cp = ControllerProcessor(controller(["a"], compute_action=boom), sensors("a"), [], [])
    with pytest.raises(ValueError, match="boom"):
        cp.compute_single_action([1])
    assert rec.subs() == ["process-obs"]

    # a failing process-obs record: the filtered observation is not returned
    rec.fail_sink = True
    with pytest.raises(RuntimeError, match="historian down"):
        ControllerProcessor(controller(["a"]), sensors("a"), [], []).obs_to_filtered_latent_space([1])
    assert rec.errors == []


def test_reset_records_then_replaces_controller(rec):
    cp = ControllerProcessor(controller(), sensors("a"), [], [])
    first = cp.controller
    cp.reset()
    assert cp.controller is not first and isinstance(cp.controller, cp.controller_cls)
    assert rec.records == [("controller", "reset", {"controller": "Pilot"})]

    current = cp.controller
    cp.controller_cls = type("Broken", (), {"__init__": boom})
    with pytest.raises(ValueError, match="boom"):
        cp.reset()
    assert cp.controller is current
    assert rec.records[-1] == ("controller", "reset", {"controller": "Broken"})


# ---- fatal paths -----------------------------------------------------------------------------

KEYS = "Something went wrong with teacher's filtered_observation_space function!: "


@pytest.mark.parametrize(
    "case, expected",
    [
        ("empty-keys", KEYS + "Filtered observation space is empty!"),
        ("none-keys", KEYS + "object of type 'NoneType' has no len()"),
        ("duplicate-perceptor-key", "Something went wrong with second's perception function!: "
                                    "'observation space already has key p, please rename'"),
        ("perceive-none", "Something went wrong with second's perception function!: "
                          "'NoneType' object has no attribute 'items'"),
        ("success", "Something went wrong with teacher's `compute_success_criteria` function!: boom"),
        ("termination", "Something went wrong with teacher's `compute_termination` function!: boom"),
        ("success-record", "Something went wrong with teacher's `compute_success_criteria` function!: historian down"),
        ("surrogate-name", "Something went wrong with p\udcff's perception function!: bad \udcff key"),
        ("surrogate-key", "Something went wrong with second's perception function!: "
                          "'observation space already has key k\\udcff, please rename'"),
    ],
)
def test_guarded_failures_log_one_line_and_exit_1(rec, case, expected):
    keys = {"empty-keys": [], "none-keys": None}.get(case, ["a", "p", "k\udcff"])
    second = {"perceive-none": lambda s: None}.get(case, lambda s: {"p": 2})
    percs = {
        "duplicate-perceptor-key": [Perceptor("first", lambda s: {"p": 1}), Perceptor("second", second)],
        "perceive-none": [Perceptor("second", second)],
        "surrogate-name": [Perceptor("p\udcff", lambda s: boom_text("bad \udcff key"))],
        "surrogate-key": [Perceptor("first", lambda s: {"k\udcff": 1}), Perceptor("second", lambda s: {"k\udcff": 2})],
    }.get(case, [])
    hooks = {
        "success": {"compute_success_criteria": boom},
        "termination": {"compute_success_criteria": lambda self, o, a: True, "compute_termination": boom},
    }.get(case, {})
    cp = ControllerProcessor(controller(keys, **hooks), sensors("a"), percs, [])
    rec.fail_sink = case == "success-record"
    with pytest.raises(SystemExit) as exc:
        if case in ("success", "termination", "success-record"):
            cp.compute_done([1], 0)
        else:
            cp.compute_single_action([1])
    assert exc.value.code == 1
    assert rec.errors == [expected]
    assert [sub for sub in rec.subs() if sub != "compute-success-criteria"] == []


def boom_text(text):
    raise ValueError(text)


def test_interrupts_pass_through_guards_unlogged(rec):
    def interrupted(*args):
        raise KeyboardInterrupt

    cp = ControllerProcessor(controller(["a"], compute_success_criteria=interrupted), sensors("a"),
                             [Perceptor("p", interrupted)], [])
    for call in (lambda: cp.compute_single_action([1]), lambda: cp.compute_done([1], 0)):
        with pytest.raises(KeyboardInterrupt):
            call()
    assert rec.errors == []


def test_fatal_guard_ends_a_real_process_with_status_1():
    script = textwrap.dedent(
        """
        from tarvelion_ray.env.rulebook_exec import ControllerProcessor
        class C:
            def filtered_observation_space(self):
                return []
        ControllerProcessor(C, [], [], []).compute_single_action([1])
        print("not reached")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "not reached" not in done.stdout
    assert KEYS + "Filtered observation space is empty!" in done.stderr


# ---- verdicts ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "success, termination, expected, subs",
    [
        (False, "unused", False, ["compute-success-criteria"]),
        (0, "unused", 0, ["compute-success-criteria"]),
        (None, "unused", None, ["compute-success-criteria"]),
        (True, None, None, ["compute-success-criteria", "compute-termination"]),
        (1, np.bool_(True), np.bool_(True), ["compute-success-criteria", "compute-termination"]),
    ],
)
def test_compute_done_asks_termination_only_after_success(rec, success, termination, expected, subs):
    cp = ControllerProcessor(controller(compute_success_criteria=lambda self, o, a: success,
                                        compute_termination=lambda self, o, a: termination), sensors("a"), [], [])
    obs, action = [1.0], object()
    got = cp.compute_done(obs, action)
    assert got is expected or (got == expected and type(got) is type(expected))
    assert rec.subs() == subs
    # the termination verdict is recorded under "success" too
    for _, _, data in rec.records:
        assert list(data) == ["success", "obs", "raw_action"]
        assert data["obs"] is obs and data["raw_action"] is action


def test_truth_test_failure_in_compute_done_reaches_the_caller(rec):
    cp = ControllerProcessor(controller(compute_success_criteria=lambda self, o, a: np.array([1, 0])),
                             sensors("a"), [], [])
    with pytest.raises(ValueError, match="ambiguous"):
        cp.compute_done([1], 0)
    assert rec.errors == []


# ---- methods called on the processor itself ------------------------------------------------------


def test_overrides_and_patched_methods_are_used(rec):
    class Audited(ControllerProcessor):
        def compute_success_criteria(self, obs, action):
            return "from subclass"

        def compute_termination(self, obs, action):
            return ("termination", ControllerProcessor.compute_termination(self, obs, action))

    cp = Audited(controller(), sensors("a", "b"), [], [])
    assert cp.compute_done([1, 2], 0) == ("termination", False)
    assert rec.subs() == ["compute-termination"]

    cp.obs_to_filtered_latent_space = lambda obs: {"patched": obs}
    assert cp.compute_single_action(7) == 7

    plain = ControllerProcessor(controller(), sensors("a", "b"), [], [])
    plain.filtered_observation_space = lambda: ["b"]
    plain.transform_obs_to_sensor_space = lambda obs: {"a": 10, "b": 20}
    assert plain.obs_to_filtered_latent_space([1, 2]) == {"b": 20}
    # the class keeps its own behaviour for other instances
    assert ControllerProcessor(controller(), sensors("a", "b"), [], []).obs_to_filtered_latent_space([1, 2]) == \
        {"a": 1, "b": 2}


# ---- pickling ---------------------------------------------------------------------------------------


def test_pickles_as_a_plain_object_without_rebuilding_the_controller(rec):
    cp = ControllerProcessor(Steady, sensors("x"), [], [])
    cp.controller.memory = "kept"
    copy = pickle.loads(pickle.dumps(cp))
    assert type(copy) is ControllerProcessor and copy.controller.memory == "kept"
    assert copy.compute_single_action([3]) == 6
    assert rec.subs() == ["process-obs", "compute-single-action"]
