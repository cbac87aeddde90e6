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
  PyObject *discrete, *box, *multi_discrete, *dict, *tuple;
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
        return Names{keep(np.attr("asarray")),       keep(np.attr("float32")),  keep(np.attr("int8")),
                     keep(np.attr("int64")),         keep(spaces.attr("Discrete")), keep(spaces.attr("Box")),
                     keep(spaces.attr("MultiDiscrete")), keep(spaces.attr("Dict")), keep(spaces.attr("Tuple"))};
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

namespace {

// d[key] for a dict, or null when the key is missing.
py::object dict_item(py::handle d, py::handle key) {
  if (!PyDict_Check(d.ptr())) {
    PyObject *r = PyObject_GetItem(d.ptr(), key.ptr());
    if (r == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
      return py::object();
    }
    return py::reinterpret_steal<py::object>(r);
  }
  PyObject *r = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (r == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(r);
}

// What was read of a few spaces, kept with the spaces themselves: every
// environment of a worker (and every runner) asks about its own spaces at
// every step. The strong references are held on purpose and never released
// at exit (no destructor runs after the interpreter is gone); a space keeps
// its address while it is held.
template <typename Value, int N = 8>
class SpaceTable {
 public:
  // The value kept for `space`, or null.
  Value *find(py::handle space) {
    for (int i = 0; i < N; ++i) {
      if (keys_[i] == space.ptr()) return &values_[i];
    }
    return nullptr;
  }
  // Keeps `value` (whose references it takes) for `space`, in place of the
  // oldest entry.
  Value *keep(py::handle space, Value value) {
    const int i = next_;
    next_ = (next_ + 1) % N;
    if (keys_[i] != nullptr) {
      values_[i].release();
      Py_DECREF(keys_[i]);
    }
    keys_[i] = space.inc_ref().ptr();
    values_[i] = value;
    return &values_[i];
  }

 private:
  PyObject *keys_[N] = {};
  Value values_[N] = {};
  int next_ = 0;
};

// A teacher part's declared element type and number of values (dtype null:
// not a Box, nothing to convert or check).
struct TeacherType {
  PyObject *dtype = nullptr;
  int num = -1;
  py::ssize_t width = 0;
  void release() { Py_XDECREF(dtype); }
};

// The number of values of an array.
py::ssize_t values_in(py::handle array) {
  const auto *arr = py::detail::array_proxy(array.ptr());
  py::ssize_t size = 1;
  for (int i = 0; i < arr->nd; ++i) size *= arr->dimensions[i];
  return size;
}

// The names `listed` holds, each once, in its order, that `keep(name)` keeps.
template <typename Keep>
py::list listed_names(py::handle listed, Keep keep) {
  py::list kept;
  for (py::handle name : py::iter(listed)) {
    if (!contains(kept, name) && keep(name)) kept.append(name);
  }
  return kept;
}

// Why a teacher part of `got` values does not fill its Box of `width`: the
// names the teacher lists that nothing gave, else the feeding skills it
// lists (their actions are entries of their own), else names listed twice,
// else values that are not one per listed name.
[[noreturn]] void teacher_misfit(py::ssize_t got, py::ssize_t width, const TeacherSource *source) {
  py::object widths = cat("its part of the observation has ", py::int_(got), got == 1 ? " value" : " values",
                          " where its space takes ", py::int_(width));
  if (source == nullptr) raise(PyExc_ValueError, cat("The teacher's ", widths, ", one per listed name"));

  py::object cls = py::getattr(source->lens, "teacher_cls", py::none());
  py::object teacher = cls.is_none() ? py::object(py::str("The teacher: "))
                                     : cat("Teacher '", str_or_placeholder(py::getattr(cls, "__name__", cls)), "': ");
  py::object listed = call_method(source->lens, TVR_STR("filtered_observation_space"));
  py::list fed;
  if (source->names) {
    fed = py::list(py::reinterpret_borrow<py::object>(source->names));
  } else if (source->names_owner) {
    fed = py::list(get_attr(source->names_owner, TVR_STR("skill_group_skill_names")));
  } else {
    for (py::handle runner : py::iter(source->runners)) fed.append(call_method(runner, TVR_STR("get_skill_name")));
  }

  py::list missing = listed_names(listed, [&](py::handle name) {
    return !contains(fed, name) && !contains(source->mapping, name);
  });
  if (py::len(missing) > 0) {
    raise(PyExc_ValueError,
          cat(teacher, "filtered_observation_space lists names that no sensor, perceptor or feeding skill gives: ",
              py::repr(missing), ", so ", widths,
              "; check them against the sensors', perceptors' and feeding skills' names"));
  }
  py::list listed_fed = listed_names(listed, [&](py::handle name) { return contains(fed, name); });
  if (py::len(listed_fed) > 0) {
    raise(PyExc_ValueError,
          cat(teacher, "filtered_observation_space lists feeding skills: ", py::repr(listed_fed),
              ", whose actions reach the policy as entries of their own, not in the teacher's part, so ", widths,
              "; leave feeding skills out of filtered_observation_space"));
  }
  py::list seen, twice;
  for (py::handle name : py::iter(listed)) {
    if (!contains(seen, name)) {
      seen.append(name);
    } else if (!contains(twice, name)) {
      twice.append(name);
    }
  }
  if (py::len(twice) > 0) {
    raise(PyExc_ValueError, cat(teacher, "filtered_observation_space lists names more than once: ", py::repr(twice),
                                ", so ", widths, "; list each name once"));
  }
  raise(PyExc_ValueError,
        cat(teacher, widths, ", one per listed name, though every listed name is given; ",
            source->transformed ? "make transform_obs return one value per listed name, and each listed sensor "
                                  "and perceptor value one number"
                                : "make each listed sensor and perceptor value one number"));
}

// The teacher part in the element type of its declared Box: NumPy infers
// float64 from Python floats (a perceptor's output, say), which would put the
// observation outside a float32 space. A part of another number of values
// than the Box raises here, before RLlib's checker reports only the space.
py::object teacher_value(py::handle part, py::handle space, const TeacherSource *source) {
  static SpaceTable<TeacherType> table;
  TeacherType *type = table.find(space);
  if (type == nullptr) {
    TeacherType found;
    if (!space.is_none() && is_a(space, names().box)) {
      found.dtype = get_attr(space, TVR_STR("dtype")).release().ptr();
      found.num = py::reinterpret_borrow<py::dtype>(found.dtype).num();
      found.width = 1;
      for (py::handle d : get_attr(space, TVR_STR("shape"))) found.width *= as_ssize(d);
    }
    type = table.keep(space, found);
  }
  if (type->dtype == nullptr) return py::reinterpret_borrow<py::object>(part);
  py::object value;
  if (py::detail::npy_api::get().PyArray_Check_(part.ptr()) &&
      py::detail::array_descriptor_proxy(py::detail::array_proxy(part.ptr())->descr)->type_num == type->num) {
    value = py::reinterpret_borrow<py::object>(part);
  } else {
    value = as_array(part, type->dtype);
  }
  const py::ssize_t got = values_in(value);
  if (got != type->width) teacher_misfit(got, type->width, source);
  return value;
}

// Whether `value` is already a C-ordered one-dimensional int8 array of n
// entries: the mask as the environments and most teachers make it, taken as
// it is without a round through NumPy's conversion.
bool is_int8_vector(py::handle value, py::ssize_t n) {
  auto &api = py::detail::npy_api::get();
  if (!api.PyArray_Check_(value.ptr())) return false;
  auto *arr = py::detail::array_proxy(value.ptr());
  return arr->nd == 1 && arr->dimensions[0] == n &&
         py::detail::array_descriptor_proxy(arr->descr)->type_num == py::detail::npy_api::NPY_BYTE_ &&
         (arr->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
}

// `mask` as a one-dimensional int8 array of n entries, or a ValueError that
// names its shape and what `expected()` says is taken.
template <typename Expected>
py::object checked_mask(py::handle mask, py::ssize_t n, Expected expected) {
  if (is_int8_vector(mask, n)) return py::reinterpret_borrow<py::object>(mask);
  using Int8 = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;
  py::object arr = Int8::ensure(mask);
  // What NumPy cannot convert fails with NumPy's own error.
  if (!arr) arr = Int8::ensure(as_array(mask, names().int8));
  if (!arr) throw py::error_already_set();
  py::array a = py::reinterpret_borrow<py::array>(arr);
  if (a.ndim() != 1 || a.shape(0) != n) {
    raise(PyExc_ValueError, cat("The action mask ", mask, " has shape ", get_attr(arr, TVR_STR("shape")), ", ",
                                expected()));
  }
  return arr;
}

py::object policy_mask_text(py::ssize_t n) {
  return cat("the policy takes ", py::int_(n), " entries, one per action");
}

}  // namespace

struct KeptLayout {
  PyObject *components = nullptr;
  py::ssize_t mask_size = -1;
  void release() { Py_XDECREF(components); }
};

PolicyLayout layout_of(py::handle dict_space) {
  static SpaceTable<KeptLayout> table;
  PolicyLayout layout;
  if (KeptLayout *kept = table.find(dict_space)) {
    layout.components = py::reinterpret_borrow<py::object>(kept->components);
    layout.mask_size = kept->mask_size;
    return layout;
  }

  const Names &n = names();
  layout.components = py::none();
  if (is_a(dict_space, n.dict)) {
    py::object entries = get_attr(dict_space, TVR_STR("spaces"));
    py::object observation = dict_item(entries, TVR_STR("observation"));
    if (observation && is_a(observation, n.tuple)) {
      py::object components = get_attr(observation, TVR_STR("spaces"));
      layout.components = PyTuple_Check(components.ptr()) ? components : py::object(py::tuple(components));
      py::object mask = dict_item(entries, TVR_STR("action_mask"));
      if (mask) {
        py::ssize_t size = 1;
        for (py::handle d : get_attr(mask, TVR_STR("shape"))) size *= as_ssize(d);
        layout.mask_size = size;
      }
    }
  }
  table.keep(dict_space, KeptLayout{layout.components.inc_ref().ptr(), layout.mask_size});
  return layout;
}

PolicyLayout trained_layout(py::handle policy) {
  py::object space = py::getattr(policy, "observation_space", py::none());
  if (space.is_none()) {
    PolicyLayout none;
    none.components = py::none();
    return none;
  }
  py::object original = py::getattr(space, "original_space", py::none());
  return layout_of(original.is_none() ? space : original);
}

void store_trained_layout(py::handle runner, py::handle policy, py::handle feeding_spaces, py::ssize_t mask_size) {
  PolicyLayout layout = trained_layout(policy);
  if (layout.components.is_none()) {
    py::list components;
    components.append(py::none());
    for (py::handle s : py::iter(feeding_spaces)) components.append(s);
    layout.components = py::tuple(components);
    layout.mask_size = mask_size;
  }
  set_attr(runner, TVR_STR("policy_observation_spaces"), layout.components);
  set_attr(runner, TVR_STR("policy_mask_size"), layout.mask_size < 0 ? py::object(py::none()) : py::int_(layout.mask_size));
}

PolicyLayout load_layout(py::handle runner) {
  PolicyLayout layout;
  layout.components = get_attr(runner, TVR_STR("policy_observation_spaces"));
  py::object size = get_attr(runner, TVR_STR("policy_mask_size"));
  layout.mask_size = size.is_none() ? -1 : as_ssize(size);
  return layout;
}

py::dict policy_observation(py::handle teacher_part, py::handle feeding_actions, const PolicyLayout &layout,
                            py::handle mask, const TeacherSource *source) {
  // One snapshot of each sequence: nothing user code does to the originals
  // while the values are converted can make the reads below go out of range.
  py::tuple actions = py::reinterpret_steal<py::tuple>(steal_or_throw(PySequence_Tuple(feeding_actions.ptr())).release());
  const py::ssize_t count = static_cast<py::ssize_t>(actions.size());
  const bool spaced = !layout.components.is_none();
  py::tuple components;
  if (spaced) {
    components = PyTuple_Check(layout.components.ptr()) ? py::reinterpret_borrow<py::tuple>(layout.components)
                                                         : py::tuple(layout.components);
    if (static_cast<py::ssize_t>(components.size()) != count + 1) {
      raise(PyExc_ValueError,
            cat("The policy takes ", py::int_(static_cast<py::ssize_t>(components.size()) - 1),
                " feeding entries after the teacher's, got ", py::int_(count),
                " feeding actions: its skill groups differ from those it was trained with"));
    }
  }
  py::tuple observation(count + 1);
  observation[0] =
      spaced ? teacher_value(teacher_part, components[0], source) : py::reinterpret_borrow<py::object>(teacher_part);
  for (py::ssize_t i = 0; i < count; ++i) {
    observation[static_cast<size_t>(i + 1)] =
        feeding_value(actions[static_cast<size_t>(i)], spaced ? py::handle(components[static_cast<size_t>(i + 1)])
                                                              : py::handle(Py_None));
  }

  py::dict result;
  result[TVR_STR("observation")] = observation;
  if (layout.mask_size < 0) return result;
  result[TVR_STR("action_mask")] =
      mask.is_none() ? int8_filled(layout.mask_size, 1)
                     : checked_mask(mask, layout.mask_size, [&] { return policy_mask_text(layout.mask_size); });
  return result;
}

py::list feeding_actions(py::handle runners, py::handle names, py::handle raw_obs, py::handle mapping) {
  py::list actions;
  if (PyList_CheckExact(runners.ptr()) && PyList_GET_SIZE(runners.ptr()) == 0) return actions;
  // One snapshot of the runners: user code inside a runner, or in the
  // mapping's __setitem__, may change the list while it is walked.
  py::tuple snapshot = py::reinterpret_steal<py::tuple>(steal_or_throw(PySequence_Tuple(runners.ptr())).release());
  const py::ssize_t n = static_cast<py::ssize_t>(snapshot.size());
  for (py::ssize_t i = 0; i < n; ++i) {
    py::handle runner = snapshot[static_cast<size_t>(i)];
    py::object action = call_method(runner, TVR_STR("compute_single_action"), raw_obs);
    if (mapping) {
      py::object name = names ? steal_or_throw(PySequence_GetItem(names.ptr(), i))
                              : call_method(runner, TVR_STR("get_skill_name"));
      if (PyObject_SetItem(mapping.ptr(), name.ptr(), action.ptr()) != 0) throw py::error_already_set();
    }
    actions.append(action);
  }
  return actions;
}

void reset_all(py::handle runners) {
  for (py::handle runner : py::iter(runners)) call_method(runner, TVR_STR("reset"));
}

SkillView skill_view(py::handle lens, py::handle raw_obs, py::handle runners, py::handle names) {
  SkillView view;
  view.filtered = call_method(lens, TVR_STR("obs_to_filtered_latent_space"), raw_obs);
  view.runners = py::reinterpret_borrow<py::object>(runners);
  view.names = py::reinterpret_borrow<py::object>(names);
  view.feeding = feeding_actions(runners, names, raw_obs, view.filtered);
  view.teacher_obs = call_method(lens, TVR_STR("transform_obs"), view.filtered, py::none());
  return view;
}

py::dict skill_policy_input(py::handle lens, py::handle raw_obs, const SkillView &view, const PolicyLayout &layout) {
  // The teacher's transform of the flat filtered values of the raw
  // observation, so values stay under their sensor names.
  py::object teacher_part = call_method(lens, TVR_STR("obs_to_filtered_observation_gym_space"), raw_obs);
  py::object mask = py::none();
  if (layout.mask_size >= 0) mask = call_method(lens, TVR_STR("compute_action_mask"), raw_obs, py::none());
  const TeacherSource source{lens, view.filtered, view.runners, view.names, py::handle(), true};
  return policy_observation(teacher_part, view.feeding, layout, mask, &source);
}

py::dict selector_policy_input(py::handle lens, py::handle raw_obs, py::handle filtered, py::handle teacher_obs,
                               py::handle runners, py::handle names_owner, const PolicyLayout &layout, py::ssize_t n,
                               const std::vector<int8_t> *selector_mask) {
  if (layout.mask_size != n) {
    raise(PyExc_ValueError, cat("The policy chooses among ", py::int_(layout.mask_size), " children, the selector has ",
                                py::int_(n)));
  }
  // The flat filtered values themselves, not the teacher's transform of them.
  py::object flat = call_method(lens, TVR_STR("transform_sensor_space_to_obs_space"), filtered);
  py::list feeding = feeding_actions(runners, py::handle(), raw_obs, py::handle());
  py::object teacher_mask = call_method(lens, TVR_STR("compute_action_mask"), teacher_obs, py::none());

  int8_t *out = nullptr;
  py::object mask = int8_vector(n, out);
  const int8_t *in = nullptr;
  py::object checked;
  if (!teacher_mask.is_none()) {
    checked = checked_mask(teacher_mask, n, [n] { return cat("the selector has ", py::int_(n), " children"); });
    in = static_cast<const int8_t *>(py::reinterpret_borrow<py::array>(checked).data());
  }
  for (py::ssize_t i = 0; i < n; ++i) {
    const int8_t t = in ? in[i] : static_cast<int8_t>(1);
    out[i] = selector_mask ? static_cast<int8_t>(t * (*selector_mask)[static_cast<size_t>(i)]) : t;
  }
  const TeacherSource source{lens, filtered, runners, py::handle(), names_owner, false};
  return policy_observation(flat, feeding, layout, mask, &source);
}

}  // namespace tvr
