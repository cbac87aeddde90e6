// Texts joined the way Python joins them: every value through str(), the
// result a Python str. Texts never leave Python's own representation, so a
// value whose text is not valid UTF-8 (a lone surrogate from a file name
// decoded with surrogateescape) joins like any other.
#pragma once

#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

namespace detail {

// A new reference to the str form of one part; throws what str() raises.
inline PyObject *checked(PyObject *p) {
  if (p == nullptr) throw py::error_already_set();
  return p;
}
inline PyObject *text_part(const char *s) { return checked(PyUnicode_FromString(s)); }
inline PyObject *text_part(py::handle h) { return checked(PyObject_Str(h.ptr())); }

}  // namespace detail

// cat("a ", obj, " b"): one str, objects in their Python text form.
template <typename... Parts>
py::str cat(const Parts &...parts) {
  py::tuple items(sizeof...(Parts));
  Py_ssize_t i = 0;
  // Left to right; the first failing str() stops the join.
  ((PyTuple_SET_ITEM(items.ptr(), i++, detail::text_part(parts))), ...);
  py::object empty = py::reinterpret_steal<py::object>(detail::checked(PyUnicode_FromStringAndSize("", 0)));
  return py::reinterpret_steal<py::str>(detail::checked(PyUnicode_Join(empty.ptr(), items.ptr())));
}

// "<unprintable T object>" with the type's name, as Python's own traceback
// printing shows a value it cannot turn into text.
inline py::str unprintable(py::handle value) {
  return cat("<unprintable ", py::type::of(value).attr("__name__"), " object>");
}

// str(value), or unprintable(value) when str() raises an Exception. Texts
// that accompany essential work (a stop, a creation) use it, so a user
// object's broken __str__ cannot stop that work.
inline py::str str_or_placeholder(py::handle value) {
  PyObject *text = PyObject_Str(value.ptr());
  if (text != nullptr) return py::reinterpret_steal<py::str>(text);
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return unprintable(value);
}

}  // namespace tvr
