#include "support/pyutil.h"

#include "support/guards.h"
#include "support/text.h"

namespace tvr {

namespace detail {

// Returns a new reference that the TVR_NAMES call site keeps for the process.
PyObject *make_names(std::initializer_list<const char *> names) {
  PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (tuple == nullptr) throw py::error_already_set();
  Py_ssize_t i = 0;
  for (const char *name : names) {
    PyObject *s = PyUnicode_InternFromString(name);
    if (s == nullptr) {
      // PyTuple_SET_ITEM has stolen each earlier string, so releasing the partly filled tuple
      // frees them too.
      Py_DECREF(tuple);
      throw py::error_already_set();
    }
    PyTuple_SET_ITEM(tuple, i++, s);
  }
  return tuple;
}

}  // namespace detail

namespace {

// The callable as CPython names it in call errors: "module.qualname()".
py::str function_text(py::handle fn) {
  py::object qualname = py::getattr(fn, "__qualname__", py::none());
  // An object without __qualname__, such as an instance with __call__, is named by its type, e.g.
  // "Foo object".
  if (qualname.is_none()) return cat(py::type::handle_of(fn).attr("__name__"), " object");
  py::object module = py::getattr(fn, "__module__", py::none());
  // A builtin like len shows as "len()", without a module prefix.
  if (module.is_none() || (PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") == 0)) {
    return cat(qualname, "()");
  }
  return cat(module, ".", qualname, "()");
}

}  // namespace

py::object call_unpacked(py::handle fn, py::handle args, py::handle kwargs, py::handle shown_as) {
  py::object arg_tuple;
  if (!args || args.is_none()) {
    arg_tuple = py::tuple();
  } else if (PyTuple_CheckExact(args.ptr())) {
    arg_tuple = py::reinterpret_borrow<py::object>(args);
  } else {
    // A tuple subclass or any other iterable goes through PySequence_Tuple, which raises whatever
    // iteration raises.
    arg_tuple = steal_or_throw(PySequence_Tuple(args.ptr()));
  }
  py::dict kwarg_dict;
  if (kwargs) {
    // Only the presence of keys() is required, as Python's ** requires; PyDict_Merge then reads
    // such a mapping through keys() and indexing.
    if (!PyDict_Check(kwargs.ptr()) && !py::hasattr(kwargs, "keys")) {
      raise(PyExc_TypeError, cat(shown_as ? py::str(shown_as) : function_text(fn), " argument after ** must be a mapping, not ",
                                 py::type::handle_of(kwargs).attr("__name__")));
    }
    // Merging into a fresh dict leaves the caller's mapping untouched and hands PyObject_Call a
    // real dict.
    if (PyDict_Merge(kwarg_dict.ptr(), kwargs.ptr(), 1) != 0) throw py::error_already_set();
  }
  // Checked here so that the error comes before the callee runs, whatever
  // kind of callable it is.
  PyObject *key;
  PyObject *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwarg_dict.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, cat("keywords must be strings"));
  }
  return steal_or_throw(PyObject_Call(fn.ptr(), arg_tuple.ptr(), kwarg_dict.ptr()));
}

void unpack_into(py::handle value, py::object *out, size_t n) {
  PyObject *v = value.ptr();
  const bool tuple = PyTuple_CheckExact(v), list = PyList_CheckExact(v);
  // A list or tuple of another length takes the iterator path below, so its error names the
  // expected count.
  if ((tuple || list) && static_cast<size_t>(Py_SIZE(v)) == n) {
    for (size_t i = 0; i < n; ++i) out[i] = py::reinterpret_borrow<py::object>(PySequence_Fast_ITEMS(v)[i]);
    return;
  }
  // Any other iterable unpacks as Python unpacks it, with Python's errors.
  PyObject *it = PyObject_GetIter(v);
  if (it == nullptr) {
    // The message is replaced only for a truly non-iterable object; a TypeError raised inside a
    // real __iter__ passes through.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  for (size_t got = 0;; ++got) {
    PyObject *item = PyIter_Next(it);
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (got < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, got);
        throw py::error_already_set();
      }
      return;
    }
    // Reading stops at item n+1, so an endless iterator still ends with "too many values".
    if (got == n) {
      Py_DECREF(item);
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
      throw py::error_already_set();
    }
    out[got] = py::reinterpret_steal<py::object>(item);
  }
}

py::object host_absolute_path(py::handle path) {
  py::object value = py::reinterpret_borrow<py::object>(path);
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  // A value that is not path-like, e.g. None or an int, comes back unchanged.
  if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !is_a(path, os.attr("PathLike").ptr())) return value;
  if (truthy(os_path.attr("isabs")(path))) return value;
  return os_path.attr("abspath")(path);
}

void bind_logger(py::module_ m) {
  py::module_ logger_util = py::module_::import("tarvelion_core.utils.logger");
  m.attr("logger_util") = logger_util;
  // The logger is named after the module's __name__.
  m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));
}

void bind_historian(py::module_ m) {
  m.attr("telemetry_historian") =
      py::module_::import("tarvelion_core.singletons.telemetry_historian").attr("telemetry_historian");
}

}  // namespace tvr
