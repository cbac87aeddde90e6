"""Methods of classes made in C++ behave like the methods of a Python class."""
import abc
import inspect
import pickle

import cloudpickle
import pytest

from tarvelion_ray.env import coach_lens
from tarvelion_ray.env.coach_lens import TeacherProcessor
from tarvelion_ray.env.gym_settings import EnvConfig

CLASSES = [TeacherProcessor, EnvConfig]


class Teacher:
    def filtered_observation_space(self):
        return ["a"]

    def compute_reward(self, obs, action, sim_reward):
        return sim_reward * 2


class DropRecords:
    def sink(self, category=None, category_sub=None, data=None):
        pass


@pytest.fixture
def tp(monkeypatch):
    monkeypatch.setattr(coach_lens, "telemetry_historian", DropRecords())
    return TeacherProcessor(Teacher, [], [])


def cpp_methods(cls):
    return {name: m for name, m in vars(cls).items() if type(m).__module__ == "tarvelion_ray"}


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_method_has_its_own_name_qualname_module_and_signature(cls):
    methods = cpp_methods(cls)
    assert "__init__" in methods
    for name, method in methods.items():
        assert method.__name__ == name
        assert method.__qualname__ == f"{cls.__name__}.{name}"
        assert method.__module__ == cls.__module__
        sig = inspect.signature(method)
        assert list(sig.parameters)[0] == "self"
        assert method.__text_signature__.startswith("($self")


def test_signatures_show_names_defaults_and_bound_forms(tp):
    assert str(inspect.signature(TeacherProcessor.compute_reward)) == "(self, obs, action, sim_reward)"
    assert str(inspect.signature(tp.compute_reward)) == "(obs, action, sim_reward)"
    assert str(inspect.signature(EnvConfig.__init__)) == "(self, config={})"
    assert list(inspect.signature(EnvConfig).parameters) == ["config"]


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1, 2, 3), {}, 6),
        ((1,), {"sim_reward": 4, "action": 2}, 8),
        ((), {"obs": 1, "action": 2, "sim_reward": 5}, 10),
        ((1,), {"action": 2}, "TeacherProcessor.compute_reward() missing 1 required positional argument: 'sim_reward'"),
        ((), {}, "missing 3 required positional arguments: 'obs', 'action', and 'sim_reward'"),
        ((1, 2, 3, 4), {}, "TeacherProcessor.compute_reward() takes 4 positional arguments but 5 were given"),
        ((1, 2), {"reward": 3}, "TeacherProcessor.compute_reward() got an unexpected keyword argument 'reward'"),
        ((1, 2, 3), {"obs": 1}, "TeacherProcessor.compute_reward() got multiple values for argument 'obs'"),
    ],
)
def test_arguments_bind_by_position_and_keyword_like_python(tp, args, kwargs, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as caught:
            tp.compute_reward(*args, **kwargs)
        assert expected in str(caught.value)
    else:
        assert tp.compute_reward(*args, **kwargs) == expected
        assert TeacherProcessor.compute_reward(tp, *args, **kwargs) == expected


def test_defaults_apply_and_too_many_arguments_name_the_range():
    assert EnvConfig().render is None and EnvConfig(config={"render": "x"}).render == "x"
    with pytest.raises(TypeError, match=r"EnvConfig.__init__\(\) takes from 1 to 2 positional arguments but 3"):
        EnvConfig({}, {})
    with pytest.raises(TypeError, match="needs an argument"):
        TeacherProcessor.reset()


def test_subclass_override_super_call_and_instance_patch(tp, monkeypatch):
    class Doubled(TeacherProcessor):
        def compute_reward(self, obs, action, sim_reward):
            return super().compute_reward(obs, action, sim_reward) * 2

    monkeypatch.setattr(coach_lens, "telemetry_historian", DropRecords())
    assert Doubled(Teacher, [], []).compute_reward(0, 0, 1) == 4
    tp.compute_reward = lambda obs, action, sim_reward: "patched"
    assert tp.compute_reward(0, 0, 1) == "patched"


def test_abstract_base_sees_the_methods_as_defined():
    class Base(abc.ABC):
        @abc.abstractmethod
        def compute_reward(self, obs, action, sim_reward):
            ...

    made = type("Made", (Base,), {"compute_reward": TeacherProcessor.__dict__["compute_reward"]})
    assert made.__abstractmethods__ == frozenset()


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps], ids=["pickle", "cloudpickle"])
def test_methods_and_bound_methods_pickle_by_reference(tp, dumps):
    assert pickle.loads(dumps(TeacherProcessor.compute_reward)) is TeacherProcessor.compute_reward
    bound = pickle.loads(dumps(tp.compute_reward))
    assert type(bound.__self__) is TeacherProcessor and bound.__func__ is TeacherProcessor.compute_reward
