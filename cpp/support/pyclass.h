// Classes whose bases may be pure-Python classes, created from C++.
//
// pybind11's class_ cannot derive from a Python class, so the class body is
// filled with methods and the class is made by the ordinary class-creation
// protocol (types.new_class). Instances keep their state in their __dict__,
// so they pickle like any Python object.
//
// Methods are objects of a small descriptor type of our own that behaves
// like a Python function in a class body: it binds to instances, is called
// by vectorcall without a bound method (CPython's method-call fast path), and
// has __name__, __qualname__ ("Class.method"), __module__, __doc__ and a
// signature for inspect. Arguments are bound by position and keyword, with
// defaults, straight into the py::object/py::handle parameters of the C++
// function; a function with other parameter types goes through pybind11's
// general dispatch instead.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/compat.h"

namespace tvr {

namespace py = pybind11;

namespace detail {

// What a method declares: its parameters after `self`, how they bind, and
// how to call the C++ function with the bound values. Made once per method
// and kept for the process.
struct MethodSpec {
  std::vector<PyObject *> names;     // interned parameter names after self
  std::vector<PyObject *> defaults;  // per parameter, null when required
  Py_ssize_t posonly = 0;            // parameters [0, posonly) are positional-only
  Py_ssize_t kwonly = 0;             // parameters [kwonly, n) are keyword-only
  bool varargs = false;              // a trailing py::args
  bool varkw = false;                // a trailing py::kwargs
  PyObject *varargs_name = nullptr;
  PyObject *varkw_name = nullptr;
  // The C++ callable and its caller; or `fallback`, a pybind11 function
  // that takes self first, for parameters of other types.
  void *fn = nullptr;
  PyObject *(*invoke)(void *fn, PyObject *self, PyObject *const *values, PyObject *varargs, PyObject *varkw) = nullptr;
  PyObject *fallback = nullptr;
};

// Makes the method object (kept by the class body).
py::object make_method(MethodSpec *spec, const char *name, const std::string &qualname, py::handle module_name,
                       py::handle doc);

// ---- the C++ side of a call ------------------------------------------------

template <typename T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
  using ret = R;
  using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <typename T>
using bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <typename T>
constexpr bool is_plain = std::is_same_v<bare<T>, py::object> || std::is_same_v<bare<T>, py::handle>;
template <typename T>
constexpr bool is_args = std::is_same_v<bare<T>, py::args>;
template <typename T>
constexpr bool is_kwargs = std::is_same_v<bare<T>, py::kwargs>;

// The shape of a C++ method's parameter list: self and plain parameters,
// then an optional py::args, then an optional py::kwargs.
template <typename Tuple>
struct shape;
template <typename... A>
struct shape<std::tuple<A...>> {
  static constexpr size_t count = sizeof...(A);
  static constexpr bool flags[] = {is_plain<A>..., false};
  static constexpr bool args_flags[] = {is_args<A>..., false};
  static constexpr bool kwargs_flags[] = {is_kwargs<A>..., false};
  static constexpr bool has_kwargs = count > 1 && kwargs_flags[count - 1];
  static constexpr bool has_args = count > (has_kwargs ? 2 : 1) && args_flags[count - (has_kwargs ? 2 : 1)];
  static constexpr size_t plain = count - (has_args ? 1 : 0) - (has_kwargs ? 1 : 0);  // with self
  static constexpr bool fast() {
    if (count == 0) return false;
    for (size_t i = 0; i < plain; ++i)
      if (!flags[i]) return false;
    return true;
  }
};

template <typename T>
T take(PyObject *p) {
  if constexpr (std::is_same_v<bare<T>, py::handle>) {
    return py::handle(p);
  } else {
    return py::reinterpret_borrow<bare<T>>(p);
  }
}

template <typename R>
PyObject *give(R &&result) {
  if constexpr (std::is_same_v<bare<R>, py::handle>) {
    return result.inc_ref().ptr();
  } else if constexpr (std::is_base_of_v<py::object, bare<R>>) {
    return result.release().ptr();
  } else {
    return py::cast(std::forward<R>(result)).release().ptr();
  }
}

template <typename F, typename Traits, size_t... I>
PyObject *invoke_fast(void *fn, PyObject *self, PyObject *const *values, PyObject *varargs, PyObject *varkw,
                      std::index_sequence<I...>) {
  using Args = typename Traits::args;
  using S = shape<Args>;
  F &f = *static_cast<F *>(fn);
  try {
    auto call = [&]() -> decltype(auto) {
      if constexpr (S::has_args && S::has_kwargs) {
        return f(take<std::tuple_element_t<0, Args>>(self), take<std::tuple_element_t<I + 1, Args>>(values[I])...,
                 take<py::args>(varargs), take<py::kwargs>(varkw));
      } else if constexpr (S::has_args) {
        (void)varkw;
        return f(take<std::tuple_element_t<0, Args>>(self), take<std::tuple_element_t<I + 1, Args>>(values[I])...,
                 take<py::args>(varargs));
      } else if constexpr (S::has_kwargs) {
        (void)varargs;
        return f(take<std::tuple_element_t<0, Args>>(self), take<std::tuple_element_t<I + 1, Args>>(values[I])...,
                 take<py::kwargs>(varkw));
      } else {
        (void)varargs;
        (void)varkw;
        return f(take<std::tuple_element_t<0, Args>>(self), take<std::tuple_element_t<I + 1, Args>>(values[I])...);
      }
    };
    if constexpr (std::is_void_v<typename Traits::ret>) {
      call();
      Py_RETURN_NONE;
    } else {
      return give(call());
    }
  } catch (py::error_already_set &e) {
    e.restore();
    return nullptr;
  } catch (...) {
    // Other C++ exceptions become Python ones as pybind11 maps them.
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

template <typename F>
PyObject *invoke_entry(void *fn, PyObject *self, PyObject *const *values, PyObject *varargs, PyObject *varkw) {
  using Traits = fn_traits<F>;
  using S = shape<typename Traits::args>;
  return invoke_fast<F, Traits>(fn, self, values, varargs, varkw, std::make_index_sequence<S::plain - 1>());
}

// Collects names, defaults, markers and the docstring from def()'s extras.
struct ExtraReader {
  std::vector<PyObject *> names;
  std::vector<PyObject *> defaults;
  Py_ssize_t posonly = -1;
  Py_ssize_t kwonly = -1;
  const char *doc = nullptr;

  void add(const py::arg_v &a) {
    add(static_cast<const py::arg &>(a));
    defaults.back() = a.value ? a.value.inc_ref().ptr() : nullptr;
  }
  void add(const py::arg &a) {
    names.push_back(PyUnicode_InternFromString(a.name));
    defaults.push_back(nullptr);
  }
  void add(const py::kw_only &) { kwonly = static_cast<Py_ssize_t>(names.size()); }
  void add(const py::pos_only &) { posonly = static_cast<Py_ssize_t>(names.size()); }
  void add(const char *d) { doc = d; }
  template <size_t N>
  void add(const char (&d)[N]) {
    doc = d;
  }
  void add(const py::doc &d) { doc = d.value; }
  template <typename T>
  void add(const T &) {}  // pybind11-only annotations (return value policies, ...)
};

// Fills names, defaults and markers of `spec` from the extras: `plain`
// parameters after self, then the optional *args and **kwargs names.
void finish_spec(MethodSpec &spec, ExtraReader &extras, size_t plain, const char *qualname);

}  // namespace detail

class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, const char *name);

  // A method: the callable's first parameter is `self`; `extra` carries
  // py::arg names (with defaults), py::kw_only()/py::pos_only() markers and
  // a docstring. Every parameter after self needs a py::arg, the trailing
  // py::args/py::kwargs may have one (default names "args" and "kwargs").
  template <typename F, typename... Extra>
  ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
    using Fn = std::decay_t<F>;
    using Traits = detail::fn_traits<std::remove_pointer_t<Fn>>;
    using S = detail::shape<typename Traits::args>;
    const std::string qualname = name_ + "." + name;
    auto *spec = new detail::MethodSpec();  // kept for the process, as the class is
    detail::ExtraReader reader;
    (reader.add(extra), ...);
    if constexpr (S::fast()) {
      spec->varargs = S::has_args;
      spec->varkw = S::has_kwargs;
      detail::finish_spec(*spec, reader, S::plain - 1, qualname.c_str());
      spec->fn = new Fn(std::forward<F>(f));
      spec->invoke = &detail::invoke_entry<Fn>;
    } else {
      detail::finish_spec(*spec, reader, S::count - 1, qualname.c_str());
      // pybind11 takes a record named __init__ or __setstate__ for a
      // constructor of its own types; the record gets another name.
      const std::string record = name == std::string("__init__")       ? "init"
                                 : name == std::string("__setstate__") ? "setstate"
                                                                       : name;
      spec->fallback =
          py::cpp_function(std::forward<F>(f), py::name(record.c_str()), py::is_method(module_), extra...)
              .release()
              .ptr();
    }
    body_[name] = detail::make_method(spec, name, qualname, module_.attr("__name__"),
                                      reader.doc ? py::str(reader.doc) : py::object(py::none()));
    return *this;
  }

  // A plain class attribute (docstring, annotations, nested classes, ...).
  ClassBuilder &attr(const char *name, py::object value);

  // Creates the class, stores it as a module attribute and returns it.
  py::object create(py::tuple bases = py::tuple(), py::dict kwds = py::dict());

 private:
  py::module_ module_;
  std::string name_;
  py::dict body_;
};

// super(cls, self).<name>: C++ has no zero-argument super().
py::object super_attr(py::handle cls, py::handle self, const char *name);

}  // namespace tvr
