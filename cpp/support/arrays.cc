#include "support/arrays.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/pyutil.h"

namespace tvr {

namespace {

enum class Kind { none, float64, float32, int64 };

struct Numpy {
  PyTypeObject *float32;
  PyTypeObject *float64;
  // Element types of the arrays filled directly, kept for the process.
  PyObject *descr_float64;
  PyObject *descr_float32;
  PyObject *descr_int64;
  PyObject *descr_int8;
};

const Numpy &numpy() {
  static const Numpy types = [] {
    py::module_ np = py::module_::import("numpy");
    auto &api = py::detail::npy_api::get();
    auto descr = [&](int typenum) {
      PyObject *d = api.PyArray_DescrFromType_(typenum);
      if (d == nullptr) throw py::error_already_set();
      return d;
    };
    return Numpy{reinterpret_cast<PyTypeObject *>(py::object(np.attr("float32")).release().ptr()),
                 reinterpret_cast<PyTypeObject *>(py::object(np.attr("float64")).release().ptr()),
                 descr(py::detail::npy_api::NPY_DOUBLE_), descr(py::detail::npy_api::NPY_FLOAT_),
                 descr(py::dtype::of<std::int64_t>().num()), descr(py::detail::npy_api::NPY_BYTE_)};
  }();
  return types;
}

Kind kind_of(PyObject *v, const Numpy &t) {
  PyTypeObject *tp = Py_TYPE(v);
  if (tp == &PyFloat_Type || tp == t.float64) return Kind::float64;
  if (tp == t.float32) return Kind::float32;
  if (tp == &PyLong_Type) return Kind::int64;
  return Kind::none;
}

// A new one-dimensional, C-ordered array of n elements of `descr` (whose C
// type is T); `data` points at its elements.
template <typename T>
py::object new_vector(PyObject *descr, Py_ssize_t n, T *&data) {
  auto &api = py::detail::npy_api::get();
  Py_INCREF(descr);  // NumPy takes a reference to the element type
  Py_intptr_t shape[1] = {n};
  py::object out = steal_or_throw(api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, shape, nullptr, nullptr, 0,
                                                            nullptr));
  data = reinterpret_cast<T *>(py::detail::array_proxy(out.ptr())->data);
  return out;
}

template <typename T, typename Read>
py::object fill(PyObject *descr, PyObject *const *items, Py_ssize_t n, Read read) {
  T *data = nullptr;
  py::object out = new_vector(descr, n, data);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!read(items[i], data[i])) return py::object();
  }
  return out;
}

// The array of items when they all share one of the kinds filled directly,
// null otherwise (NumPy's own inference decides then).
py::object fill_uniform(PyObject *const *items, Py_ssize_t n) {
  if (n == 0) return py::object();
  const Numpy &t = numpy();
  const Kind kind = kind_of(items[0], t);
  if (kind == Kind::none) return py::object();
  for (Py_ssize_t i = 1; i < n; ++i) {
    if (kind_of(items[i], t) != kind) return py::object();
  }
  if (kind == Kind::float64) {
    // A Python float and np.float64 hold a C double.
    return fill<double>(t.descr_float64, items, n, [](PyObject *v, double &d) {
      d = PyFloat_AS_DOUBLE(v);
      return true;
    });
  }
  if (kind == Kind::float32) {
    // Exactly np.float32 (checked above): NumPy's scalar object holds the
    // C float right after the object header, as its C API lays it out.
    struct Float32Scalar {
      PyObject_HEAD
      float value;
    };
    return fill<float>(t.descr_float32, items, n, [](PyObject *v, float &f) {
      f = reinterpret_cast<Float32Scalar *>(v)->value;
      return true;
    });
  }
  // An int beyond int64 makes NumPy choose another type: left to it.
  return fill<std::int64_t>(t.descr_int64, items, n, [](PyObject *v, std::int64_t &x) {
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

}  // namespace

py::object array_of(py::handle values) {
  PyObject *list = values.ptr();
  if (PyList_CheckExact(list)) {
    py::object out = fill_uniform(PySequence_Fast_ITEMS(list), PyList_GET_SIZE(list));
    if (out) return out;
  }
  // np.array(values): the element type as NumPy infers it.
  return py::array(py::reinterpret_borrow<py::object>(values));
}

py::object array_of_values(py::handle dict) {
  PyObject *d = dict.ptr();
  // Borrowed from the dict: nothing runs between reading and filling.
  PyObject *small[16];
  std::vector<PyObject *> large;
  const Py_ssize_t n = PyDict_GET_SIZE(d);
  PyObject **items = small;
  if (n > 16) {
    large.resize(static_cast<size_t>(n));
    items = large.data();
  }
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  while (i < n && PyDict_Next(d, &pos, &key, &value)) items[i++] = value;
  py::object out = fill_uniform(items, i);
  if (out) return out;
  // The borrowed items are not used past this point: making the list may run
  // the garbage collector, and a finalizer may change the dict.
  return py::array(steal_or_throw(PyDict_Values(d)));
}

py::object int8_vector(py::ssize_t n, int8_t *&data) { return new_vector(numpy().descr_int8, n, data); }

py::object int8_filled(py::ssize_t n, int8_t value) {
  int8_t *data = nullptr;
  py::object out = int8_vector(n, data);
  if (n > 0) std::memset(data, value, static_cast<size_t>(n));
  return out;
}

py::object array_item(py::handle array, py::ssize_t index) {
  const auto *arr = py::detail::array_proxy(array.ptr());
  // Checked here too: user code may have resized the array in place since
  // the caller read its length.
  if (arr->nd == 1 && index >= 0 && index < arr->dimensions[0]) {
    auto &api = py::detail::npy_api::get();
    // What ndarray's own item access does for one dimension.
    return steal_or_throw(api.PyArray_Scalar_(arr->data + index * arr->strides[0], arr->descr, array.ptr()));
  }
  return steal_or_throw(PySequence_GetItem(array.ptr(), index));
}

}  // namespace tvr
