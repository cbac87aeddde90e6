// The observation a learned skill's policy sees: built in one place for the
// training environment (the observation it returns) and for the runners
// (the restored policy's input), so training and running agree on keys,
// order, element types and widths.
#pragma once

#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

// A new dict: "observation" first, a tuple of `teacher_part` followed by each
// feeding action as a value of its declared space (see feeding_value), then
// "action_mask" exactly when `action_space` takes a mask (Discrete or
// MultiDiscrete): the teacher's mask as an int8 array, or int8 ones of
// action_mask_length(action_space) when `teacher_mask` is None.
py::dict policy_observation(py::handle teacher_part, py::handle feeding_actions, py::handle feeding_spaces,
                            py::handle teacher_mask, py::handle action_space);

// A plain int in place of a space stands for a Discrete space of that many
// actions (selectors are told their number of children that way).

// One feeding action as a value of `space`: Discrete -> Python int,
// Box -> float32 array of the space's shape, MultiDiscrete -> int64 array of
// the shape of its nvec; a space of another kind takes the action unchanged,
// and a missing space (None) gives np.array([action]). Raises ValueError
// when the action cannot be such a value.
py::object feeding_value(py::handle action, py::handle space);

// The number of entries of the action mask for `action_space`: `n` for a
// Discrete space, the sum of `nvec` (one entry per logit) for a
// MultiDiscrete one, -1 for a space that takes no mask.
py::ssize_t action_mask_length(py::handle action_space);

}  // namespace tvr
