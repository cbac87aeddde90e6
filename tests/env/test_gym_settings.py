"""EnvConfig: the settings record of an environment, built from one mapping."""
import pickle
import types

import pydantic
import pytest

from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.grpc.client.client_config import ClientConfigBase

from tarvelion_ray.env.gym_settings import EnvConfig, EnvConfigBase

FIELDS = ("tarvelion", "render", "first_scenario")
SCENARIO = Scenario("start", params={"x": 1})
NO_ARGUMENT = object()


def fields_of(record):
    return {name: getattr(record, name) for name in FIELDS}


@pytest.mark.parametrize(
    "mapping, expected",
    [
        (NO_ARGUMENT, {}),
        ({}, {}),
        ({"render": "rgb_array"}, {"render": "rgb_array"}),
        ({"render": "human", "no_such_field": 1}, {"render": "human"}),
        ({"first_scenario": SCENARIO}, {"first_scenario": SCENARIO}),
    ],
)
def test_fields_default_to_none_and_unknown_keys_leave_no_trace(mapping, expected):
    record = EnvConfig() if mapping is NO_ARGUMENT else EnvConfig(mapping)
    assert fields_of(record) == dict(dict.fromkeys(FIELDS), **expected)
    assert "no_such_field" not in record.model_dump() and not hasattr(record, "no_such_field")
    if mapping is not NO_ARGUMENT:
        # The same as the base record built from the items as keywords.
        assert record.model_dump() == EnvConfigBase(**mapping).model_dump()


def test_values_are_validated_against_the_declared_types():
    record = EnvConfig({"tarvelion": {"id": "sim-a", "max_steps": 5}, "first_scenario": SCENARIO})
    assert isinstance(record.tarvelion, ClientConfigBase)
    assert (record.tarvelion.id, record.tarvelion.max_steps) == ("sim-a", 5)
    assert record.first_scenario is SCENARIO  # an arbitrary type is kept, not copied

    clone = pickle.loads(pickle.dumps(record))
    assert type(clone) is EnvConfig and clone.tarvelion == record.tarvelion


@pytest.mark.parametrize(
    "mapping, field",
    [
        ({"tarvelion": None}, "tarvelion"),  # only a missing key gives None
        ({"tarvelion": {"max_steps": "many"}}, "tarvelion.max_steps"),
        ({"render": 5}, "render"),
        ({"first_scenario": "start"}, "first_scenario"),
    ],
)
def test_invalid_values_raise_pydantics_error(mapping, field):
    with pytest.raises(pydantic.ValidationError) as caught:
        EnvConfig(mapping)
    assert [".".join(map(str, e["loc"])) for e in caught.value.errors()] == [field]


@pytest.mark.parametrize(
    "config, message",
    [
        (None, "must be a mapping, not NoneType"),
        ([("render", "x")], "must be a mapping, not list"),
        ({1: "x"}, "keywords must be strings"),
    ],
)
def test_non_mappings_and_non_text_keys_fail_as_keyword_unpacking(config, message):
    with pytest.raises(TypeError, match=message):
        EnvConfig(config)


def test_any_mapping_is_read_and_left_unchanged():
    given = {"render": "rgb_array", "extra": [1]}
    assert EnvConfig(types.MappingProxyType(given)).render == "rgb_array"
    assert given == {"render": "rgb_array", "extra": [1]}

    first = EnvConfig()
    first.render = "changed"  # assignment after construction must not reach the default
    assert fields_of(EnvConfig()) == dict.fromkeys(FIELDS)
