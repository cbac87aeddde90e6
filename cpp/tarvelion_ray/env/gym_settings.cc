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
  py::object base_init = tvr::super_attr(mod.attr("EnvConfig"), self, "__init__");
  tvr::call_unpacked(base_init, py::handle(), config, TVR_STR("EnvConfig.__init__()"));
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
  tvr::ClassBuilder config(m, "EnvConfig");
  config.attr("__doc__", py::str("EnvConfigBase built from one mapping of field names to values."))
      .def("__init__", &init, py::arg("config") = py::dict());
  config.create(py::make_tuple(m.attr("EnvConfigBase")));
}
