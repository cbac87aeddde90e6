// Small Python-protocol helpers that pybind11 lacks or spells differently.
#pragma once

#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

// `item in container`, through the sequence protocol (falls back to
// iteration like Python's `in`), raising what the container raises.
inline bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Python's truth test, raising what __bool__ raises.
inline bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A module kept alive for the process: the functions of an extension module
// read its globals at call time (so a test or a host may rebind them), and
// hold it by a strong reference that is never released, so no destructor
// runs after the interpreter is gone.
class ModuleRef {
 public:
  void set(py::module_ m) { ptr_ = m.inc_ref().ptr(); }
  py::object attr(const char *name) const { return py::handle(ptr_).attr(name); }
  py::handle get() const { return ptr_; }

 private:
  PyObject *ptr_ = nullptr;
};

// An interned str made on first use and kept for the process (no destructor
// runs at exit). Names used on the per-step path are built once, not on
// every attribute lookup or dict store.
#define TVR_STR(literal)                                                     \
  ([]() -> ::pybind11::handle {                                              \
    static PyObject *interned = PyUnicode_InternFromString(literal);         \
    return interned;                                                         \
  }())

// obj.<name>, with an interned name.
inline py::object get_attr(py::handle obj, py::handle name) {
  PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// obj.<name>(args...), positional only, without building a bound method.
template <typename... Args>
py::object call_method(py::handle obj, py::handle name, Args... args) {
  PyObject *r = PyObject_CallMethodObjArgs(obj.ptr(), name.ptr(), py::handle(args).ptr()..., nullptr);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// fn(**kwargs) with a ready keyword dict.
inline py::object call_kw(py::handle fn, const py::dict &kwargs) {
  PyObject *r = PyObject_Call(fn.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace tvr
