#include "support/hook_pipeline.h"

#include <pybind11/numpy.h>

#include "support/guards.h"
#include "support/telemetry.h"
#include "support/text.h"

namespace tvr {

namespace {

PyObject *intern(const char *text) {
  PyObject *s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

}  // namespace

// ---- SelfMethod ---------------------------------------------------------------

void SelfMethod::bind(py::handle cls) {
  if (name_ == nullptr) name_ = intern(text_);
  PyObject *own = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name_);
  Py_XINCREF(own);
  own_ = own;
}

bool SelfMethod::is_own(py::handle self) const {
  PyTypeObject *tp = Py_TYPE(self.ptr());
  // A class with its own attribute lookup decides for itself.
  if (own_ == nullptr || tp->tp_getattro != PyObject_GenericGetAttr) return false;
  if (_PyType_Lookup(tp, name_) != own_) return false;
  PyObject **dictptr = _PyObject_GetDictPtr(self.ptr());
  if (dictptr == nullptr || *dictptr == nullptr) return true;
  if (PyDict_GetItemWithError(*dictptr, name_) != nullptr) return false;
  if (PyErr_Occurred()) throw py::error_already_set();
  return true;
}

void unpack_pair(py::handle pair, py::object &first, py::object &second) {
  PyObject *p = pair.ptr();
  if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2) {
    first = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0));
    second = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 1));
    return;
  }
  if (PyList_CheckExact(p) && PyList_GET_SIZE(p) == 2) {
    first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, 0));
    second = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, 1));
    return;
  }
  // Any other iterable unpacks as Python unpacks it, with Python's errors.
  PyObject *it = PyObject_GetIter(p);
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(p)->tp_iter == nullptr && !PySequence_Check(p)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(p)->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object got[3];
  int n = 0;
  for (; n < 3; ++n) {
    PyObject *item = PyIter_Next(it);
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    got[n] = py::reinterpret_steal<py::object>(item);
  }
  if (n < 2) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", n);
    throw py::error_already_set();
  }
  if (n > 2) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  first = std::move(got[0]);
  second = std::move(got[1]);
}

namespace hooks {

// ---- the side's names and globals ---------------------------------------------

void Side::set_module(py::module_ m) {
  module_.set(std::move(m));
  instance_attr_ = intern(names_.instance_attr);
  class_attr_ = intern(names_.class_attr);
  category_ = intern(names_.category);
  reset_key_ = intern(names_.reset_key);
  process_obs_key_ = intern(names_.process_obs_key);
}

void Side::bind(py::handle cls) {
  for (SelfMethod *m : {&m_filtered_observation_space_, &m_transform_obs_to_sensor_space_,
                        &m_obs_to_filtered_latent_space_, &m_compute_success_criteria_, &m_compute_termination_}) {
    m->bind(cls);
  }
}

py::object Side::logger() const { return get_attr(module_.get(), TVR_STR("logger")); }
py::object Side::historian() const {
  // Read from the module's namespace at every record (a host or a test may
  // rebind it); straight from its dict, as a global lookup is.
  PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(module_.get().ptr()), TVR_STR("telemetry_historian").ptr());
  if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  return get_attr(module_.get(), TVR_STR("telemetry_historian"));
}
py::object Side::user(py::handle self) const { return get_attr(self, instance_attr_); }

// ---- construction and reset -----------------------------------------------------

void Side::init(py::handle self, py::handle cls, py::handle sensors, py::handle perceptors) const {
  py::setattr(self, class_attr_, cls);
  py::setattr(self, instance_attr_, cls());
  py::setattr(self, TVR_STR("sensors"), sensors);
  py::setattr(self, TVR_STR("perceptors"), perceptors);
}

void Side::reset(py::handle self) const {
  // Unguarded: a failing record or constructor reaches the caller, and the old
  // instance stays in place.
  py::object cls = get_attr(self, class_attr_);
  sink(historian(), category_, TVR_STR("reset"), record(py::handle(reset_key_), get_attr(cls, TVR_STR("__name__"))));
  py::setattr(self, instance_attr_, cls());
}

// ---- observation pipeline ---------------------------------------------------------

py::object Side::filtered_observation_space(py::handle self) const {
  try {
    py::object filtered_space = call_method(user(self), TVR_STR("filtered_observation_space"));
    const Py_ssize_t n = PyObject_Length(filtered_space.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) {
      PyErr_SetString(PyExc_Exception, names_.empty_keys_text);
      throw py::error_already_set();
    }
    return filtered_space;
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    fatal_exit(logger(), cat("Something went wrong with teacher's filtered_observation_space function!: ", e.value()));
    return py::none();
  }
}

namespace {

// True when every item is a Python number: such a list or tuple always
// converts to a one-dimensional array as long as the sequence.
bool all_numbers(PyObject *const *items, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *t = items[i];
    if (!PyFloat_CheckExact(t) && !PyLong_Check(t)) return false;
  }
  return true;
}

}  // namespace

py::dict Side::transform_obs_to_sensor_space(py::handle self, py::handle obs) const {
  py::dict sensor_space;
  PyObject *o = obs.ptr();
  const bool is_list = PyList_CheckExact(o), is_tuple = PyTuple_CheckExact(o);
  const bool is_ndarray = Py_TYPE(o) == py::detail::npy_api::get().PyArray_Type_;
  // np.array(obs) only tells the length of the first axis; the values are
  // taken from the observation exactly as the caller passed it. A flat list
  // or tuple of numbers needs no conversion to tell it.
  py::ssize_t n;
  if (is_list && all_numbers(PySequence_Fast_ITEMS(o), PyList_GET_SIZE(o))) {
    n = PyList_GET_SIZE(o);
  } else if (is_tuple && all_numbers(PySequence_Fast_ITEMS(o), PyTuple_GET_SIZE(o))) {
    n = PyTuple_GET_SIZE(o);
  } else {
    py::array np_obs = py::reinterpret_borrow<py::object>(obs);
    if (np_obs.ndim() == 0) throw py::index_error("tuple index out of range");
    n = np_obs.shape(0);
  }
  py::ssize_t index = 0;
  for (py::handle sensor : py::iter(get_attr(self, TVR_STR("sensors")))) {
    if (index >= n) break;
    py::object key = get_attr(sensor, TVR_STR("name"));
    PyObject *item;
    if (is_list && index < PyList_GET_SIZE(o)) {
      item = PyList_GET_ITEM(o, index);
      Py_INCREF(item);
    } else if (is_tuple) {
      item = PyTuple_GET_ITEM(o, index);
      Py_INCREF(item);
    } else if (is_ndarray) {
      item = PySequence_GetItem(o, index);  // what obs[index] gives for a plain array, without parsing an index
    } else {
      item = PyObject_GetItem(o, py::int_(index).ptr());
    }
    if (item == nullptr) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(item);
    if (PyDict_SetItem(sensor_space.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    ++index;
  }
  return sensor_space;
}

py::dict Side::obs_to_filtered_latent_space(py::handle self, py::handle obs) const {
  py::object sensor_space = call_self(
      m_transform_obs_to_sensor_space_, self,
      [this](py::handle s, py::handle o) { return transform_obs_to_sensor_space(s, o); }, obs);
  py::dict filtered;
  py::object filtered_obs_keys = call_self(
      m_filtered_observation_space_, self, [this](py::handle s) { return filtered_observation_space(s); });

  for (py::handle perceptor : py::iter(get_attr(self, TVR_STR("perceptors")))) {
    try {
      // Every perceptor gets the same, complete sensor mapping.
      py::object latent = call_method(perceptor, TVR_STR("perceive"), sensor_space);
      for_each_item(latent, [&](py::handle key, py::handle value) {
        const int kept = PyDict_Contains(filtered.ptr(), key.ptr());
        if (kept < 0) throw py::error_already_set();
        if (kept) {
          raise(PyExc_KeyError, cat("observation space already has key ", key, ", please rename"));
        }
        if (contains(filtered_obs_keys, key) && PyDict_SetItem(filtered.ptr(), key.ptr(), value.ptr()) != 0) {
          throw py::error_already_set();
        }
      });
    } catch (py::error_already_set &e) {
      if (!is_exception(e)) throw;
      fatal_exit(logger(), cat("Something went wrong with ", get_attr(perceptor, TVR_STR("name")),
                               "'s perception function!: ", e.value()));
    }
  }

  // A sensor value replaces a perceptor value of the same key, in its place.
  for_each_item(sensor_space, [&](py::handle key, py::handle value) {
    if (contains(filtered_obs_keys, key) && PyDict_SetItem(filtered.ptr(), key.ptr(), value.ptr()) != 0) {
      throw py::error_already_set();
    }
  });

  sink(historian(), category_, TVR_STR("process-obs"),
       names_.process_obs_with_obs ? record(py::handle(process_obs_key_), filtered, TVR_STR("obs"), obs)
                                   : record(py::handle(process_obs_key_), filtered));
  return filtered;
}

py::object Side::self_obs_to_filtered_latent_space(py::handle self, py::handle obs) const {
  return call_self(
      m_obs_to_filtered_latent_space_, self,
      [this](py::handle s, py::handle o) { return obs_to_filtered_latent_space(s, o); }, obs);
}

py::object Side::self_filtered_observation_space(py::handle self) const {
  return call_self(m_filtered_observation_space_, self, [this](py::handle s) { return filtered_observation_space(s); });
}

// ---- hooks --------------------------------------------------------------------------

py::object Side::call_hook(py::handle self, const Hook &hook, py::handle obs, py::handle action,
                           py::handle more) const {
  try {
    py::object result = more ? call_method(user(self), hook.method, obs, action, more)
                             : call_method(user(self), hook.method, obs, action);
    if (hook.record) {
      sink(historian(), category_, hook.record,
           record(hook.result_key, result, TVR_STR("obs"), obs, TVR_STR("raw_action"), action));
    }
    return result;
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    if (!hook.fatal) return py::none();
    fatal_exit(logger(), cat("Something went wrong with teacher's `", hook.name, "` function!: ", e.value()));
    return py::none();
  }
}

py::object Side::compute_success_criteria(py::handle self, py::handle obs, py::handle action) const {
  static const Hook hook{"compute_success_criteria", TVR_STR("compute_success_criteria"),
                         TVR_STR("compute-success-criteria"), TVR_STR("success"), true};
  return call_hook(self, hook, obs, action);
}

py::object Side::compute_termination(py::handle self, py::handle obs, py::handle action) const {
  // The termination verdict travels under "success" as well; consumers tell
  // the two records apart by category_sub.
  static const Hook hook{"compute_termination", TVR_STR("compute_termination"), TVR_STR("compute-termination"),
                         TVR_STR("success"), true};
  return call_hook(self, hook, obs, action);
}

py::object Side::compute_done(py::handle self, py::handle obs, py::handle action) const {
  py::object success = call_self(
      m_compute_success_criteria_, self,
      [this](py::handle s, py::handle o, py::handle a) { return compute_success_criteria(s, o, a); }, obs, action);
  if (!truthy(success)) return success;
  return call_self(
      m_compute_termination_, self,
      [this](py::handle s, py::handle o, py::handle a) { return compute_termination(s, o, a); }, obs, action);
}

}  // namespace hooks
}  // namespace tvr
