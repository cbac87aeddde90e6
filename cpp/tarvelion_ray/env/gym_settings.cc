// tarvelion_ray.env.gym_settings: EnvConfigBase and EnvConfig, the settings
// record of one environment configuration (client settings under
// "tarvelion", a render mode and a first scenario), for the host to build
// from a mapping.
#include <pybind11/pybind11.h>

#include "support/pyclass.h"
#include "support/pyutil.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

tvr::ModuleRef mod;

// EnvConfig(config): the mapping's items become the record's keywords, with
// the errors that `**config` gives in Python for a non-mapping or a
// non-text key, raised before any validation.
void init(py::object self, py::object config) {
  if (!PyDict_Check(config.ptr()) && !py::hasattr(config, "keys")) {
    throw py::type_error(std::string("EnvConfig.__init__() argument after ** must be a mapping, not ") +
                         Py_TYPE(config.ptr())->tp_name);
  }
  py::dict kwargs;
  if (PyDict_Merge(kwargs.ptr(), config.ptr(), 1) != 0) throw py::error_already_set();
  for (auto item : kwargs) {
    if (!PyUnicode_Check(item.first.ptr())) throw py::type_error("keywords must be strings");
  }
  py::object base_init = tvr::super_attr(mod.attr("EnvConfig"), self, "__init__");
  PyObject *result = PyObject_Call(base_init.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (!result) throw py::error_already_set();
  Py_DECREF(result);
}

}  // namespace

PYBIND11_MODULE(gym_settings, m) {
  m.doc() = "Environment settings record: client settings, render mode and first scenario of an environment.";
  mod.set(m);

  py::module_ typing = py::module_::import("typing");
  m.attr("Optional") = typing.attr("Optional");
  py::module_ pydantic = py::module_::import("pydantic");
  m.attr("BaseModel") = pydantic.attr("BaseModel");
  m.attr("Scenario") = py::module_::import("tarvelion_core.agent.scenario.scenario").attr("Scenario");
  m.attr("ClientConfigBase") = py::module_::import("tarvelion_core.grpc.client.client_config").attr("ClientConfigBase");

  py::object optional = m.attr("Optional");
  py::dict fields;
  fields["tarvelion"] = m.attr("ClientConfigBase");
  fields["render"] = optional[py::type::of(py::str())];
  fields["first_scenario"] = optional[m.attr("Scenario")];

  tvr::ClassBuilder base(m, "EnvConfigBase");
  // Scenario is a plain class without a pydantic schema; such fields accept
  // its instances.
  base.attr("__doc__", py::str("Settings of one environment: client settings, render mode, first scenario."))
      .attr("__annotations__", fields)
      .attr("model_config", pydantic.attr("ConfigDict")("arbitrary_types_allowed"_a = true))
      .attr("tarvelion", py::none())
      .attr("render", py::none())
      .attr("first_scenario", py::none());
  base.create(py::make_tuple(m.attr("BaseModel")));

  // The default mapping is made once and only read, never changed.
  py::options options;
  options.disable_function_signatures();
  tvr::ClassBuilder config(m, "EnvConfig");
  config.attr("__doc__", py::str("EnvConfigBase built from one mapping of field names to values."))
      .def("__init__", &init, py::arg("config") = py::dict(), "init(self, /, config={})\n--\n\n");
  config.create(py::make_tuple(m.attr("EnvConfigBase")));
}
