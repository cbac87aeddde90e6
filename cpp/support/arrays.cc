#include "support/arrays.h"

#include <cstdint>

namespace tvr {

namespace {

enum class Kind { none, float64, float32, int64 };

struct ScalarTypes {
  PyTypeObject *float32;
  PyTypeObject *float64;
};

const ScalarTypes &scalar_types() {
  static const ScalarTypes types = [] {
    py::module_ np = py::module_::import("numpy");
    return ScalarTypes{reinterpret_cast<PyTypeObject *>(py::object(np.attr("float32")).release().ptr()),
                       reinterpret_cast<PyTypeObject *>(py::object(np.attr("float64")).release().ptr())};
  }();
  return types;
}

Kind kind_of(PyObject *v, const ScalarTypes &t) {
  PyTypeObject *tp = Py_TYPE(v);
  if (tp == &PyFloat_Type || tp == t.float64) return Kind::float64;
  if (tp == t.float32) return Kind::float32;
  if (tp == &PyLong_Type) return Kind::int64;
  return Kind::none;
}

template <typename T, typename Read>
py::object fill(PyObject *list, Py_ssize_t n, Read read) {
  py::array_t<T> out(n);
  T *data = out.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!read(PyList_GET_ITEM(list, i), data[i])) return py::object();
  }
  return std::move(out);
}

}  // namespace

py::object array_of(py::handle values) {
  PyObject *list = values.ptr();
  if (PyList_CheckExact(list) && PyList_GET_SIZE(list) > 0) {
    const ScalarTypes &t = scalar_types();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    const Kind kind = kind_of(PyList_GET_ITEM(list, 0), t);
    bool same = kind != Kind::none;
    for (Py_ssize_t i = 1; same && i < n; ++i) same = kind_of(PyList_GET_ITEM(list, i), t) == kind;
    if (same) {
      py::object out;
      if (kind == Kind::float64) {
        // A Python float and np.float64 hold a C double.
        out = fill<double>(list, n, [](PyObject *v, double &d) {
          d = PyFloat_AS_DOUBLE(v);
          return true;
        });
      } else if (kind == Kind::float32) {
        // Through double and back: every float32 value survives exactly.
        out = fill<float>(list, n, [](PyObject *v, float &f) {
          const double d = PyFloat_AsDouble(v);
          if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
          }
          f = static_cast<float>(d);
          return true;
        });
      } else {
        // An int beyond int64 makes NumPy choose another type: left to it.
        out = fill<std::int64_t>(list, n, [](PyObject *v, std::int64_t &x) {
          int overflow = 0;
          const long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
          if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
          }
          x = static_cast<std::int64_t>(value);
          return true;
        });
      }
      if (out) return out;
    }
  }
  // np.array(values): the element type as NumPy infers it.
  return py::array(py::reinterpret_borrow<py::object>(values));
}

}  // namespace tvr
