// Classes whose bases may be pure-Python classes, created from C++.
//
// pybind11's class_ cannot derive from a Python class, so the class body is
// filled with cpp_function methods and the class is made by the ordinary
// class-creation protocol (types.new_class). Instances keep their state in
// their __dict__, so they pickle like any Python object.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace tvr {

namespace py = pybind11;

// pybind11 treats a method record named __init__ or __setstate__ as a
// constructor of a pybind11 type; the record gets another name, while the
// class dict still stores the method under the dunder name.
std::string record_name(const char *name);

class ClassBuilder {
 public:
  ClassBuilder(py::module_ module, const char *name);

  // A method: the callable's first parameter is `self`; `extra` carries
  // py::arg names, defaults and docstrings.
  template <typename F, typename... Extra>
  ClassBuilder &def(const char *name, F &&f, const Extra &...extra) {
    const std::string rec = record_name(name);
    body_[name] = py::cpp_function(std::forward<F>(f), py::name(rec.c_str()), py::is_method(module_), extra...);
    return *this;
  }

  template <typename F, typename... Extra>
  ClassBuilder &def_static(const char *name, F &&f, const Extra &...extra) {
    body_[name] = py::reinterpret_steal<py::object>(
        PyStaticMethod_New(py::cpp_function(std::forward<F>(f), py::name(name), extra...).ptr()));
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
