// NumPy operations of the per-step path, without a round trip through
// NumPy's general conversion machinery where the common case allows it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

// np.array(values) for a list of values, with NumPy's own element type
// inference: a list of Python floats, of np.float64 or of np.float32
// scalars, or of Python ints that fit int64, is filled directly; anything
// else goes to NumPy unchanged.
py::object array_of(py::handle list);

// seq[index] for a non-negative position, as Python's subscript gives it
// (an ndarray row or scalar, a list or tuple element, any __getitem__).
inline py::object item_at(py::handle seq, Py_ssize_t index) {
  PyObject *s = seq.ptr();
  if (PyList_CheckExact(s) && index < PyList_GET_SIZE(s)) {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, index));
  }
  if (PyTuple_CheckExact(s) && index < PyTuple_GET_SIZE(s)) {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, index));
  }
  PyObject *r;
  if (Py_TYPE(s)->tp_as_sequence != nullptr && Py_TYPE(s)->tp_as_sequence->sq_item != nullptr &&
      !PyDict_Check(s)) {
    // An ndarray's sq_item is its integer subscript, without index parsing.
    r = PySequence_GetItem(s, index);
  } else {
    PyObject *i = PyLong_FromSsize_t(index);
    if (i == nullptr) throw py::error_already_set();
    r = PyObject_GetItem(s, i);
    Py_DECREF(i);
  }
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace tvr
