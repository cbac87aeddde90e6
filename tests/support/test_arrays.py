"""Flat arrays built directly equal what np.array makes of the same values."""
import numpy as np
import pytest

from tarvelion_ray.env.coach_lens import TeacherProcessor


class Teacher:
    def filtered_observation_space(self):
        return ["a"]


VALUES = [
    [0.5, -1.25, 3.0],
    [np.float32(0.1), np.float32(-2.5)],
    [np.float64(0.1), np.float64(7.0)],
    [1, -2, 3],
    [2**63, 1],  # beyond int64: NumPy picks another type
    [True, False],
    [np.float32(0.1), 0.2],  # mixed: NumPy promotes
    [1, 2.5],
    [np.int8(3), np.int8(4)],
    [np.array([1.0, 2.0]), np.array([3.0, 4.0])],
    ["x", "y"],
    [],
]


@pytest.mark.parametrize("values", VALUES, ids=lambda v: "-".join(type(x).__name__ for x in v) or "empty")
def test_flat_array_matches_numpy(values):
    tp = TeacherProcessor(Teacher, [], [])
    got = tp.transform_sensor_space_to_obs_space({f"k{i}": v for i, v in enumerate(values)})
    expected = np.array(values)
    assert type(got) is np.ndarray
    assert got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


def test_positions_of_arrays_lists_and_indexable_objects():
    class Indexable:
        def __getitem__(self, i):
            return ("item", i)

        def __array__(self, dtype=None):
            return np.zeros(2)

    class Sensor:
        def __init__(self, name):
            self.name = name

    tp = TeacherProcessor(Teacher, [Sensor("a"), Sensor("b")], [])
    rows = np.arange(6.0).reshape(3, 2)
    got = tp.transform_obs_to_sensor_space(rows)
    np.testing.assert_array_equal(got["a"], rows[0])
    assert np.shares_memory(got["b"], rows) and np.array_equal(got["b"], rows[1])  # a view, as rows[1] is
    assert tp.transform_obs_to_sensor_space((7, 8, 9)) == {"a": 7, "b": 8}
    assert tp.transform_obs_to_sensor_space(Indexable()) == {"a": ("item", 0), "b": ("item", 1)}


@pytest.mark.parametrize(
    "obs",
    [
        np.arange(8.0)[::2],  # strided view
        np.array([1.5, -2.0, 3.25], dtype=">f4"),  # not in native byte order
        np.array([1, 2, 3], dtype=np.int16),
        np.array([True, False, True]),
    ],
    ids=["strided", "big-endian", "int16", "bool"],
)
def test_sensor_values_of_1d_arrays_are_what_indexing_gives(obs):
    class Sensor:
        def __init__(self, name):
            self.name = name

    tp = TeacherProcessor(Teacher, [Sensor("a"), Sensor("b"), Sensor("c")], [])
    got = tp.transform_obs_to_sensor_space(obs)
    for i, key in enumerate("abc"):
        assert type(got[key]) is type(obs[i]) and got[key] == obs[i]
