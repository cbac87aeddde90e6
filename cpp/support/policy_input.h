// The observation a learned skill's or selector's policy sees: built in one
// place for the training environments (the observation they return) and for
// the runners (a restored policy's input), so training and running agree on
// keys, order, element types, widths, masks and the teacher's own view.
//
// The layout is a policy's: the spaces of its "observation" tuple (the
// teacher part's space first, then one per feeding entry) and the number of
// entries of its "action_mask" (-1 for a policy without a mask). An
// environment reads it from the space it declares; a runner from the space
// its restored policy was trained on.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace tvr {

namespace py = pybind11;

struct PolicyLayout {
  py::object components;  // a tuple of spaces; None entries take values unchanged
  py::ssize_t mask_size = -1;
};

// The layout of a declared Dict observation space: its "observation" Tuple's
// spaces and the size of its "action_mask" entry, when it has one. A space of
// another form gives no layout (components None).
PolicyLayout layout_of(py::handle dict_space);

// The layout a restored `policy` was trained on: the declared space RLlib
// keeps as the policy's observation space's `original_space` (or that space
// itself, when RLlib did not flatten it). No layout (components None) when
// the policy does not tell.
PolicyLayout trained_layout(py::handle policy);

// A runner keeps its policy's trained layout in its attributes
// `policy_observation_spaces` and `policy_mask_size` (None: no mask). A
// policy that does not tell gets the unconverted teacher part, the declared
// `feeding_spaces` and `mask_size` mask entries (-1: none).
void store_trained_layout(py::handle runner, py::handle policy, py::handle feeding_spaces, py::ssize_t mask_size);
PolicyLayout load_layout(py::handle runner);

// Where a teacher part came from: read only when the part does not fit its
// declared Box, to name the cause.
struct TeacherSource {
  py::handle lens;     // the teacher processor
  py::handle mapping;  // the teacher's filtered mapping (with the feeding actions, when they enter it)
  py::handle runners;  // the feeding runners
  py::handle names;    // their names, or null: `names_owner`'s skill_group_skill_names when given, else each
                       // runner's get_skill_name()
  py::handle names_owner;
  bool transformed;    // the part is the teacher's transform_obs of the flat values
};

// A new dict: "observation" first, a tuple of `teacher_part` (in the element
// type of a Box teacher space) followed by each feeding action as a value of
// its space (see feeding_value), then "action_mask" exactly when `mask_size`
// >= 0: `mask` as an int8 array of that many entries, or int8 ones when
// `mask` is None. Raises ValueError when the number of feeding actions or
// the mask's shape does not fit the layout, or when the teacher part has not
// as many values as its Box (naming, from `source`, the listed names that
// nothing gave).
py::dict policy_observation(py::handle teacher_part, py::handle feeding_actions, const PolicyLayout &layout,
                            py::handle mask, const TeacherSource *source = nullptr);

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

// ---- what the training environment and the runner of a skill share ------

// Asks every feeding runner once, in list order, for its action on
// `raw_obs`; when `mapping` is given, enters each action into it under the
// runner's name (`names[i]`, or the runner's get_skill_name() when `names`
// is null) right after the runner answered. Returns the actions.
py::list feeding_actions(py::handle runners, py::handle names, py::handle raw_obs, py::handle mapping);

// reset() of every feeding runner, in list order: an episode starts with
// fresh feeding skills in training and at run time alike (their state would
// otherwise carry the last episode's end, which only training sees).
void reset_all(py::handle runners);

// A learned skill's teacher observation of `raw_obs`: the filtered mapping
// with the feeding actions entered under their names, then the teacher's
// transform of it. What the teacher's transform_action and verdicts receive.
// The view keeps the mapping, the runners and their names for an error that
// names what the mapping lacks (held: user code may replace the caller's).
struct SkillView {
  py::object teacher_obs;
  py::list feeding;
  py::object filtered;
  py::object runners, names;
};
SkillView skill_view(py::handle lens, py::handle raw_obs, py::handle runners, py::handle names);

// A learned skill's policy input for `raw_obs`: the teacher's transform of
// the flat filtered values, the view's feeding actions, and, when the layout
// has a mask, the teacher's mask hook asked with the raw observation.
py::dict skill_policy_input(py::handle lens, py::handle raw_obs, const SkillView &view, const PolicyLayout &layout);

// ---- what the training environment and the runner of a selector share ---

// The children a fixed-order selector allows after child `a` (0 <= a < n)
// acted: `a` alone until it is done, then `a` and the next child; after the
// last child, `a` and the first child again when `repeats()` answers true
// (asked only then).
template <typename Repeats>
std::vector<int8_t> fixed_order_mask(py::ssize_t n, py::ssize_t a, bool a_done, Repeats repeats) {
  std::vector<int8_t> mask(static_cast<size_t>(n), 0);
  mask[static_cast<size_t>(a)] = 1;
  if (!a_done) return mask;
  if (a + 1 < n) {
    mask[static_cast<size_t>(a + 1)] = 1;
  } else if (repeats()) {
    mask[0] = 1;
  }
  return mask;
}

// A selector's policy input: the flat filtered values, the feeding actions
// (each runner asked once with the raw observation), and the teacher's mask
// (its hook asked with the teacher observation; ones when it gives None)
// times `selector_mask` (null: all ones), over the selector's `n` children.
// A teacher mask that is not n entries raises ValueError naming its shape.
// `names_owner` holds the feeding runners' names as skill_group_skill_names
// (null: their get_skill_name() tells them); read only for an error.
py::dict selector_policy_input(py::handle lens, py::handle raw_obs, py::handle filtered, py::handle teacher_obs,
                               py::handle runners, py::handle names_owner, const PolicyLayout &layout, py::ssize_t n,
                               const std::vector<int8_t> *selector_mask);

}  // namespace tvr
