#include "support/policy_input.h"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>

#include <algorithm>

#include "support/arrays.h"
#include "support/guards.h"
#include "support/pyutil.h"
#include "support/text.h"

namespace tvr {

namespace {

// NumPy and gymnasium names, looked up once and kept for the process (raw
// references: no destructor runs after the interpreter is gone).
struct Names {
  PyObject *asarray, *float32, *int8, *int64;
  PyObject *discrete, *box, *multi_discrete;
};

// Made once per process without a deadlock when two threads come first at
// the same time (an import may release the GIL).
const Names &names() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Names> storage;
  return storage
      .call_once_and_store_result([] {
        py::module_ np = py::module_::import("numpy");
        py::module_ spaces = py::module_::import("gymnasium.spaces");
        auto keep = [](py::object o) { return o.release().ptr(); };
        return Names{keep(np.attr("asarray")), keep(np.attr("float32")),  keep(np.attr("int8")),
                     keep(np.attr("int64")),   keep(spaces.attr("Discrete")), keep(spaces.attr("Box")),
                     keep(spaces.attr("MultiDiscrete"))};
      })
      .get_stored();
}

py::object as_array(py::handle value, PyObject *dtype) {
  return py::reinterpret_borrow<py::object>(names().asarray)(value, py::handle(dtype));
}


py::ssize_t array_size(py::handle array) { return as_ssize(get_attr(array, TVR_STR("size"))); }

// A plain int stands for a Discrete space of that many actions: selectors
// are told their number of children that way.
bool is_count(py::handle space) { return PyLong_Check(space.ptr()) && !PyBool_Check(space.ptr()); }

}  // namespace

py::ssize_t action_mask_length(py::handle action_space) {
  const Names &n = names();
  if (is_count(action_space)) return as_ssize(action_space);
  if (is_a(action_space, n.discrete)) return as_ssize(get_attr(action_space, TVR_STR("n")));
  if (is_a(action_space, n.multi_discrete)) {
    return as_ssize(call_method(get_attr(action_space, TVR_STR("nvec")), TVR_STR("sum")));
  }
  return -1;
}

py::object feeding_value(py::handle action, py::handle space) {
  const Names &n = names();
  if (space.is_none()) {
    py::list one;
    one.append(action);
    return py::reinterpret_borrow<py::object>(n.asarray)(one);
  }
  const bool count_space = is_count(space);
  if (count_space || is_a(space, n.discrete)) {
    // One index, whether it came as an int, a NumPy integer or a one-element
    // array or list.
    PyObject *index = PyNumber_Index(action.ptr());
    if (index == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();
      py::object values = py::reinterpret_borrow<py::object>(n.asarray)(action);
      if (array_size(values) != 1) {
        raise(PyExc_ValueError, cat("Feeding action ", action, " is not one value of its space ", space));
      }
      py::object item = call_method(values, TVR_STR("item"));
      index = PyNumber_Index(item.ptr());
      if (index == nullptr) {
        PyErr_Clear();
        raise(PyExc_ValueError, cat("Feeding action ", action, " is not an index of its space ", space));
      }
    }
    py::object value = py::reinterpret_steal<py::object>(index);
    const py::ssize_t i = as_ssize(value);
    const py::ssize_t count = count_space ? as_ssize(space) : as_ssize(get_attr(space, TVR_STR("n")));
    const py::ssize_t start = count_space ? 0 : as_ssize(get_attr(space, TVR_STR("start")));
    if (i < start || i >= start + count) {
      raise(PyExc_ValueError, cat("Feeding action ", action, " is outside its space ", space));
    }
    return value;
  }
  if (is_a(space, n.box) || is_a(space, n.multi_discrete)) {
    const bool box = is_a(space, n.box);
    py::object shape = box ? get_attr(space, TVR_STR("shape")) : get_attr(get_attr(space, TVR_STR("nvec")), TVR_STR("shape"));
    py::object values;
    if (box) {
      // Already a float32 array of the right shape: the action itself.
      if (py::isinstance<py::array_t<float>>(action) && get_attr(action, TVR_STR("shape")).equal(shape)) {
        return py::reinterpret_borrow<py::object>(action);
      }
      values = py::array_t<float, py::array::forcecast>::ensure(action);
    }
    if (!values) values = as_array(action, box ? n.float32 : n.int64);
    py::ssize_t want = 1;
    for (py::handle d : shape) want *= as_ssize(d);
    if (array_size(values) != want) {
      raise(PyExc_ValueError,
            cat("Feeding action ", action, " does not fit the shape ", shape, " of its space ", space));
    }
    if (!get_attr(values, TVR_STR("shape")).equal(shape)) values = call_method(values, TVR_STR("reshape"), shape);
    return values;
  }
  return py::reinterpret_borrow<py::object>(action);
}

py::dict policy_observation(py::handle teacher_part, py::handle feeding_actions, py::handle feeding_spaces,
                            py::handle teacher_mask, py::handle action_space) {
  py::ssize_t count = py::len(feeding_actions);
  if (py::len(feeding_spaces) != static_cast<size_t>(count)) {
    raise(PyExc_ValueError, cat("Got ", py::int_(count), " feeding actions for ", py::int_(py::len(feeding_spaces)),
                                " feeding spaces"));
  }
  py::tuple observation(count + 1);
  observation[0] = teacher_part;
  py::ssize_t i = 1;
  py::iterator spaces = py::iter(feeding_spaces);
  for (py::handle action : feeding_actions) {
    // Counted above, but laying out an action may run user code (its
    // __index__, a space's attributes) that empties a holder's list of spaces.
    py::object space = py::reinterpret_borrow<py::object>(*spaces);
    if (!space) {
      raise(PyExc_ValueError,
            cat("The feeding spaces ", feeding_spaces, " changed while the feeding actions were laid out"));
    }
    observation[i++] = feeding_value(action, space);
    ++spaces;
  }

  py::dict result;
  result[TVR_STR("observation")] = observation;
  const py::ssize_t mask_length = action_mask_length(action_space);
  if (mask_length < 0) return result;

  const Names &n = names();
  py::object mask;
  if (teacher_mask.is_none()) {
    mask = int8_filled(mask_length, 1);
  } else {
    mask = py::array_t<int8_t, py::array::forcecast>::ensure(teacher_mask);
    // What NumPy cannot convert fails with NumPy's own error.
    if (!mask) mask = as_array(teacher_mask, n.int8);
    if (array_size(mask) != mask_length) {
      raise(PyExc_ValueError, cat("The action mask ", teacher_mask, " has ", get_attr(mask, TVR_STR("size")),
                                  " entries, the action space ", action_space, " takes ", py::int_(mask_length)));
    }
  }
  result[TVR_STR("action_mask")] = mask;
  return result;
}

}  // namespace tvr
