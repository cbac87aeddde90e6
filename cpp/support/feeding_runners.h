// The runners of the skills that feed a skill: one per skill group whose
// second skill has the skill's name, in group order. Built alike by the two
// training environments and the two runners, so that a feeding entry holds
// the same kind of value in training and at run time:
// - a programmed feeding skill: what `programmed(first)` builds (the
//   runners' bare controller processor, the environments' skill runner);
// - a learned selector: a selector runner in feeding mode, whose answer is
//   its choice of child (the value of its Discrete space that a selector's
//   policy is trained to give), computed from the selector environment's
//   input, fixed-order mask included;
// - any other skill: `skill_runner(first, sensors, perceptors, skill_groups)`.
#pragma once

#include <pybind11/pybind11.h>

#include "support/pyutil.h"

namespace tvr {

namespace py = pybind11;

// Appends to `runners`; when given, each feeding skill's name to `names` and
// the space of its answers to `spaces` (a feeding selector's own, else the
// skill's action space). `selector_runner()` gives the selector runner
// class; it is asked only when a learned selector feeds.
template <typename Programmed, typename SelectorClass>
void build_feeding_runners(py::handle own_name, py::handle skill_groups, py::handle sensors, py::handle perceptors,
                           py::handle skill_runner, Programmed programmed, SelectorClass selector_runner,
                           py::list &runners, py::list *names = nullptr, py::list *spaces = nullptr) {
  for (py::handle group : py::iter(skill_groups)) {
    py::object second_name = call_method(call_method(group, TVR_STR("get_second_skill")), TVR_STR("get_name"));
    int same = PyObject_RichCompareBool(second_name.ptr(), own_name.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) continue;
    py::object first = call_method(group, TVR_STR("get_first_skill"));
    py::object runner;
    bool feeding_selector = false;
    if (truthy(call_method(first, TVR_STR("is_controller")))) {
      runner = programmed(first);
    } else if (truthy(call_method(first, TVR_STR("is_selector_skill")))) {
      py::object children = call_method(first, TVR_STR("get_children_skills"));
      runner = call_kw(selector_runner(), TVR_NAMES("feeding"), first, children, sensors, perceptors, skill_groups,
                       py::handle(Py_True));
      feeding_selector = true;
    } else {
      runner = call(skill_runner, first, sensors, perceptors, skill_groups);
    }
    runners.append(runner);
    if (names) names->append(call_method(first, TVR_STR("get_name")));
    if (spaces) {
      spaces->append(feeding_selector ? call_method(runner, TVR_STR("get_action_space"))
                                      : call_method(first, TVR_STR("get_action_space")));
    }
  }
}

}  // namespace tvr
