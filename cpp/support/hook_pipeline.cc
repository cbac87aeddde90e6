#include "support/hook_pipeline.h"

#include <pybind11/numpy.h>

#include <vector>

#include "support/arrays.h"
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

SelfMethod::Resolved SelfMethod::resolve(py::handle self) const {
  // CPython's own method lookup: the type's attribute unless the instance's
  // dict shadows it, read without turning the instance's inline attribute
  // values into a dict (which would cost every later attribute access).
  PyObject *found = nullptr;
#ifndef TVR_NO_PYOBJECT_GETMETHOD
  const int unbound = _PyObject_GetMethod(self.ptr(), name_, &found);
#else
  int unbound = 0;
  PyTypeObject *tp = Py_TYPE(self.ptr());
  if (tp->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(tp, name_) == own_) {
    PyObject **dictptr = _PyObject_GetDictPtr(self.ptr());
    PyObject *entry = dictptr != nullptr && *dictptr != nullptr ? PyDict_GetItemWithError(*dictptr, name_) : nullptr;
    if (entry == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (entry == nullptr) return {};
  }
  found = PyObject_GetAttr(self.ptr(), name_);
#endif
  if (found == nullptr) throw py::error_already_set();
  if (unbound && found == own_) {
    Py_DECREF(found);
    return {};
  }
  return {py::reinterpret_steal<py::object>(found), unbound != 0};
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
  // rebind it), as a global lookup is.
  return historian_.get(module_.get(), TVR_STR("telemetry_historian"));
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
    fatal_exit(logger(), cat("Something went wrong with teacher's filtered_observation_space function!: ",
                             str_or_placeholder(e.value())));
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

namespace {

// The (name, value) pairs of the sensor mapping, in sensor order, before
// they go into a dict: the filter reads them directly when no perceptor needs
// the mapping itself. Holds references; a few sensors need no allocation.
class SensorPairs {
 public:
  void add(py::object key, py::object value) {
    if (n_ < kInline) {
      inline_[2 * n_] = std::move(key);
      inline_[2 * n_ + 1] = std::move(value);
    } else {
      more_.push_back(std::move(key));
      more_.push_back(std::move(value));
    }
    ++n_;
  }
  Py_ssize_t size() const { return n_; }
  py::handle key(Py_ssize_t i) const { return i < kInline ? inline_[2 * i] : more_[2 * (i - kInline)]; }
  py::handle value(Py_ssize_t i) const { return i < kInline ? inline_[2 * i + 1] : more_[2 * (i - kInline) + 1]; }

  // The mapping itself: a later sensor of the same name replaces the value
  // in the first one's place, as assigning into a dict does.
  py::dict to_dict() const {
    py::dict d;
    for (Py_ssize_t i = 0; i < n_; ++i) {
      if (PyDict_SetItem(d.ptr(), key(i).ptr(), value(i).ptr()) != 0) throw py::error_already_set();
    }
    return d;
  }

 private:
  static constexpr Py_ssize_t kInline = 16;
  py::object inline_[2 * kInline];
  std::vector<py::object> more_;
  Py_ssize_t n_ = 0;
};

// {sensor.name: obs[index] for sensor, index in zip(sensors, range(n))},
// n being the length of np.array(obs)'s first axis, pair by pair.
template <typename F>
void for_each_sensor(py::handle self, py::handle obs, F &&f) {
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
  } else if (is_ndarray) {
    // An array already: its first axis, read without a conversion call.
    const auto *arr = py::detail::array_proxy(o);
    if (arr->nd == 0) throw py::index_error("tuple index out of range");
    n = arr->dimensions[0];
  } else {
    py::array np_obs = py::reinterpret_borrow<py::object>(obs);
    if (np_obs.ndim() == 0) throw py::index_error("tuple index out of range");
    n = np_obs.shape(0);
  }
  py::ssize_t index = 0;
  for_each(get_attr(self, TVR_STR("sensors")), [&](py::handle sensor) {
    if (index >= n) return false;
    py::object key = get_attr(sensor, TVR_STR("name"));
    py::object value;
    if (is_list && index < PyList_GET_SIZE(o)) {
      value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, index));
    } else if (is_tuple) {
      value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o, index));
    } else if (is_ndarray) {
      value = array_item(obs, index);  // what obs[index] gives, without parsing an index
    } else {
      value = steal_or_throw(PyObject_GetItem(o, py::int_(index).ptr()));
    }
    f(std::move(key), std::move(value));
    ++index;
    return true;
  });
}

}  // namespace

py::dict Side::transform_obs_to_sensor_space(py::handle self, py::handle obs) const {
  py::dict sensor_space;
  for_each_sensor(self, obs, [&](py::object key, py::object value) {
    if (PyDict_SetItem(sensor_space.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  });
  return sensor_space;
}

py::dict Side::obs_to_filtered_latent_space(py::handle self, py::handle obs) const {
  // The sensor mapping as a dict only when something needs the mapping
  // itself (an override of its method, a perceptor); the filter alone reads
  // the pairs, which is the same walk over the same values.
  py::object sensor_space;
  SensorPairs pairs;
  SelfMethod::Resolved own = m_transform_obs_to_sensor_space_.resolve(self);
  if (own.callable) {
    sensor_space = call_resolved(own, self, obs);
  } else {
    for_each_sensor(self, obs, [&](py::object key, py::object value) { pairs.add(std::move(key), std::move(value)); });
  }
  py::dict filtered;
  py::object filtered_obs_keys = call_self(
      m_filtered_observation_space_, self, [this](py::handle s) { return filtered_observation_space(s); });

  for_each(get_attr(self, TVR_STR("perceptors")), [&](py::handle perceptor) {
    // Every perceptor gets the same, complete sensor mapping.
    if (!sensor_space) sensor_space = pairs.to_dict();
    try {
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
      fatal_exit(logger(), cat("Something went wrong with ", str_or_placeholder(get_attr(perceptor, TVR_STR("name"))),
                               "'s perception function!: ", str_or_placeholder(e.value())));
    }
    return true;
  });

  // A sensor value replaces a perceptor value of the same key, in its place.
  auto keep = [&](py::handle key, py::handle value) {
    if (contains(filtered_obs_keys, key) && PyDict_SetItem(filtered.ptr(), key.ptr(), value.ptr()) != 0) {
      throw py::error_already_set();
    }
  };
  if (sensor_space) {
    for_each_item(sensor_space, keep);
  } else {
    for (Py_ssize_t i = 0; i < pairs.size(); ++i) keep(pairs.key(i), pairs.value(i));
  }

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
  py::object user_obj = guarded_user(self, hook);
  if (!user_obj) return py::none();
  return call_hook_on(user_obj, hook, obs, action, more);
}

py::object Side::guarded_user(py::handle self, const Hook &hook) const {
  // Reading the user object belongs to the guarded call: its failure is the hook's.
  try {
    return user(self);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    if (hook.fatal) {
      fatal_exit(logger(),
                 cat("Something went wrong with teacher's `", hook.name, "` function!: ", str_or_placeholder(e.value())));
    }
    return py::object();
  }
}

py::object Side::call_hook_on(py::handle user_obj, const Hook &hook, py::handle obs, py::handle action,
                              py::handle more) const {
  try {
    py::object result = more ? call_method(user_obj, hook.method, obs, action, more)
                             : call_method(user_obj, hook.method, obs, action);
    if (hook.record) {
      sink(historian(), category_, hook.record,
           record(hook.result_key, result, TVR_STR("obs"), obs, TVR_STR("raw_action"), action));
    }
    return result;
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    if (!hook.fatal) return py::none();
    fatal_exit(logger(),
               cat("Something went wrong with teacher's `", hook.name, "` function!: ", str_or_placeholder(e.value())));
    return py::none();
  }
}

namespace {

const Side::Hook &success_hook() {
  static const Side::Hook hook{"compute_success_criteria", TVR_STR("compute_success_criteria"),
                               TVR_STR("compute-success-criteria"), TVR_STR("success"), true};
  return hook;
}

const Side::Hook &termination_hook() {
  // The termination verdict travels under "success" as well; consumers tell
  // the two records apart by category_sub.
  static const Side::Hook hook{"compute_termination", TVR_STR("compute_termination"),
                               TVR_STR("compute-termination"), TVR_STR("success"), true};
  return hook;
}

}  // namespace

py::object Side::compute_success_criteria(py::handle self, py::handle obs, py::handle action) const {
  return call_hook(self, success_hook(), obs, action);
}

py::object Side::compute_termination(py::handle self, py::handle obs, py::handle action) const {
  return call_hook(self, termination_hook(), obs, action);
}

py::object Side::compute_done(py::handle self, py::handle obs, py::handle action) const {
  // Each verdict is its own hook operation, which reads the user object when
  // it is called: one replaced by the success hook answers for termination.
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
