#include "support/pyclass.h"

#include <cstring>

namespace tvr {

std::string record_name(const char *name) {
  if (std::strcmp(name, "__init__") == 0) return "init";
  if (std::strcmp(name, "__setstate__") == 0) return "setstate";
  return name;
}

ClassBuilder::ClassBuilder(py::module_ module, const char *name) : module_(std::move(module)), name_(name) {}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
  body_[name] = std::move(value);
  return *this;
}

py::object ClassBuilder::create(py::tuple bases, py::dict kwds) {
  py::dict body = body_;
  py::str module_name = module_.attr("__name__");
  py::str qualname(name_);
  // __module__ and __qualname__ go into the namespace before creation so that
  // metaclasses (ABCMeta, pydantic's) see them, and pickle finds the class by
  // reference as <module>.<name>.
  auto fill = py::cpp_function([body, module_name, qualname](py::dict ns) {
    ns["__module__"] = module_name;
    ns["__qualname__"] = qualname;
    for (auto item : body) ns[item.first] = item.second;
  });
  py::object cls = py::module_::import("types").attr("new_class")(name_, bases, kwds, fill);
  module_.attr(name_.c_str()) = cls;
  return cls;
}

py::object super_attr(py::handle cls, py::handle self, const char *name) {
  py::object super = py::module_::import("builtins").attr("super");
  return super(cls, self).attr(name);
}

}  // namespace tvr
