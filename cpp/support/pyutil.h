// Small Python-protocol helpers that pybind11 lacks or spells differently,
// and the cheap call forms used on the per-step path.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

#include "support/compat.h"

namespace tvr {

namespace py = pybind11;

// `item in container`, through the sequence protocol (falls back to
// iteration like Python's `in`), raising what the container raises.
inline bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// isinstance(value, cls), raising what the check raises.
inline bool is_a(py::handle value, PyObject *cls) {
  int r = PyObject_IsInstance(value.ptr(), cls);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// operator.index(value) as a Py_ssize_t; OverflowError beyond its range.
inline py::ssize_t as_ssize(py::handle value) {
  py::ssize_t r = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// `out[0], ..., out[n-1] = value`, with Python's unpacking errors.
void unpack_into(py::handle value, py::object *out, size_t n);

template <size_t N>
std::array<py::object, N> unpack(py::handle value) {
  std::array<py::object, N> out;
  unpack_into(value, out.data(), N);
  return out;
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
// every attribute lookup, dict store or call.
#define TVR_STR(literal)                                                     \
  ([]() -> ::pybind11::handle {                                              \
    static PyObject *interned = PyUnicode_InternFromString(literal);         \
    return interned;                                                         \
  }())

namespace detail {
PyObject *make_names(std::initializer_list<const char *> names);
}  // namespace detail

// A tuple of interned keyword names for a vectorcall, made once per call
// site and kept for the process: TVR_NAMES("category", "data").
#define TVR_NAMES(...)                                                                 \
  ([]() -> ::pybind11::handle {                                                        \
    static PyObject *names = ::tvr::detail::make_names({__VA_ARGS__});                 \
    return names;                                                                      \
  }())

// obj.<name>, with an interned name. A module global (a module's functions
// read them at call time, so a host or a test may rebind them) comes
// straight from the module's dict.
inline py::object get_attr(py::handle obj, py::handle name) {
  if (PyModule_CheckExact(obj.ptr())) {
    PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(obj.ptr()), name.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  PyObject *r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// obj.<name> = value, with an interned name.
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// A module global read at call time (a host or a test may rebind it), kept
// by a call site while the module's dict is unchanged: CPython gives a dict a
// new version at every change, so an unchanged version means the same value.
class GlobalLookup {
 public:
  py::object get(py::handle module, py::handle name) {
    PyObject *dict = PyModule_GetDict(module.ptr());
#if PY_VERSION_HEX < 0x030C0000
    const uint64_t version = reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    if (dict == dict_ && version == version_ && found_ != nullptr) return py::reinterpret_borrow<py::object>(found_);
#endif
    PyObject *found = PyDict_GetItemWithError(dict, name.ptr());
    if (found == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return get_attr(module, name);  // the module's own error
    }
#if PY_VERSION_HEX < 0x030C0000
    dict_ = dict;
    version_ = version;
    found_ = found;
#endif
    return py::reinterpret_borrow<py::object>(found);
  }

 private:
  PyObject *dict_ = nullptr;
  uint64_t version_ = 0;
  PyObject *found_ = nullptr;
};

inline py::object steal_or_throw(PyObject *r) {
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// fn(args...) by vectorcall, positional only.
template <typename... Args>
py::object call(py::handle fn, Args... args) {
  PyObject *stack[] = {nullptr, py::handle(args).ptr()...};
  return steal_or_throw(
      PyObject_Vectorcall(fn.ptr(), stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// fn(positional..., **kw) by vectorcall: the last len(kwnames) arguments are
// the values of the keywords named in `kwnames` (a TVR_NAMES tuple); no
// keyword dict is built.
template <typename... Args>
py::object call_kw(py::handle fn, py::handle kwnames, Args... args) {
  PyObject *stack[] = {nullptr, py::handle(args).ptr()...};
  const size_t nargs = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
  return steal_or_throw(
      PyObject_Vectorcall(fn.ptr(), stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
}

// obj.<name>(args...) through the object itself, as Python's method call
// does it: an override in a subclass or a function set on the instance is
// the one called. With an interned name, no bound method is made.
template <typename... Args>
py::object call_method(py::handle obj, py::handle name, Args... args) {
  PyObject *stack[] = {obj.ptr(), py::handle(args).ptr()...};
#if PY_VERSION_HEX >= 0x03090000
  return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), stack, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  nullptr));
#else
  py::object bound = get_attr(obj, name);
  return steal_or_throw(PyObject_Vectorcall(bound.ptr(), stack + 1, sizeof...(Args), nullptr));
#endif
}

// obj.<name>(positional..., **kw), keyword names as in call_kw.
template <typename... Args>
py::object call_method_kw(py::handle obj, py::handle name, py::handle kwnames, Args... args) {
  PyObject *stack[] = {obj.ptr(), py::handle(args).ptr()...};
  const size_t nargs = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
#if PY_VERSION_HEX >= 0x03090000
  return steal_or_throw(
      PyObject_VectorcallMethod(name.ptr(), stack, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));
#else
  py::object bound = get_attr(obj, name);
  return steal_or_throw(PyObject_Vectorcall(bound.ptr(), stack + 1, nargs, kwnames.ptr()));
#endif
}

// `for item in iterable` while `f(item)` returns true. A list or tuple is
// walked by index, as its own iterator walks it (a list's length is read
// again at every item, so changes made meanwhile are seen the same way).
template <typename F>
void for_each(py::handle iterable, F &&f) {
  PyObject *seq = iterable.ptr();
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    const bool is_list = PyList_CheckExact(seq);
    py::object keep = py::reinterpret_borrow<py::object>(iterable);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)); ++i) {
      // Held for the call: `f` may run user code that changes the list.
      py::object item = py::reinterpret_borrow<py::object>(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
      if (!f(item)) return;
    }
    return;
  }
  for (py::handle item : py::iter(iterable)) {
    if (!f(item)) return;
  }
}

// Iterates the (key, value) pairs of a mapping: a dict directly, anything
// else through its items(), as `for key, value in m.items()` does.
template <typename F>
void for_each_item(py::handle mapping, F &&f) {
  if (PyDict_CheckExact(mapping.ptr())) {
    py::object keep = py::reinterpret_borrow<py::object>(mapping);
    PyObject *d = mapping.ptr();
    const Py_ssize_t size = PyDict_Size(d);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
      // Held for the call: `f` runs user code, which may change the dict.
      py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
      f(key, value);
      if (PyDict_Size(d) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        throw py::error_already_set();
      }
    }
    return;
  }
  py::object items = call_method(mapping, TVR_STR("items"));
  for (py::handle pair : py::iter(items)) {
    auto [key, value] = unpack<2>(pair);
    f(key, value);
  }
}

// `path` made absolute against this process's working directory when it is
// a relative file-system path (str, bytes or os.PathLike); anything else,
// an absolute path included, comes back unchanged. Paths handed on to Ray
// workers need it: a worker runs in the directory its node's Ray started in.
py::object host_absolute_path(py::handle path);

// The SDK's globals that a module's functions read at call time (a host or a
// test may rebind them): `logger_util` and `logger`, the SDK logger named
// after the module; `telemetry_historian`, the process's historian.
void bind_logger(py::module_ m);
void bind_historian(py::module_ m);

// fn(*args, **kwargs) for any iterable and any mapping, as Python's call
// syntax takes them, with Python's errors: a non-mapping gives "...
// argument after ** must be a mapping, not T", a non-text key "keywords must
// be strings". `args` may be null for no positional arguments; `shown_as`
// names the callable in those errors in place of fn's own name.
py::object call_unpacked(py::handle fn, py::handle args, py::handle kwargs, py::handle shown_as = py::handle());

}  // namespace tvr
