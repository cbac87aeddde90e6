// tarvelion_ray.model.policy_net: TorchSkillModel, the Torch policy network
// of every skill and selector, and create_model_from_skill, the loader of a
// trained skill's policy.
//
// The network turns the "observation" part of each observation into one row
// per sample for an RLlib fully connected network and, when the observation
// carries an action mask, pushes the logits of masked actions down to the
// float32 minimum. All tensor work goes through torch's Python API: the
// module does not link against libtorch.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/guards.h"
#include "support/text.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

tvr::ModuleRef mod;

constexpr const char *kModelName = "tarvelion_action_masking_model";

// The space the environment declared: RLlib hands the model a flattened Box
// that carries it as `original_space`, or the declared space itself.
py::object declared_space(py::handle obs_space) {
  try {
    return obs_space.attr("original_space");
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return py::reinterpret_borrow<py::object>(obs_space);
  }
}

bool is_instance(py::handle value, const char *space_kind) {
  return py::isinstance(value, mod.attr("spaces").attr(space_kind));
}

py::ssize_t to_ssize(py::handle value) { return py::int_(py::reinterpret_borrow<py::object>(value)).cast<py::ssize_t>(); }

// The sizes of a MultiDiscrete space, flattened.
std::vector<py::ssize_t> multi_discrete_sizes(py::handle space) {
  std::vector<py::ssize_t> sizes;
  for (py::handle n : space.attr("nvec").attr("flatten")()) sizes.push_back(to_ssize(n));
  return sizes;
}

// How many values one component puts into a row, in the form RLlib trains on:
// a Box all its values, a Discrete its one-hot, a MultiDiscrete the one-hots
// of its entries side by side.
py::ssize_t component_width(py::handle space) {
  if (is_instance(space, "Box")) {
    py::ssize_t width = 1;
    for (py::handle d : space.attr("shape")) width *= to_ssize(d);
    return width;
  }
  if (is_instance(space, "Discrete")) return to_ssize(space.attr("n"));
  if (is_instance(space, "MultiDiscrete")) {
    py::ssize_t width = 0;
    for (py::ssize_t n : multi_discrete_sizes(space)) width += n;
    return width;
  }
  return 0;
}

bool assertions_enabled() {
  return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

// ---- construction -------------------------------------------------------

void init(py::object self, py::object obs_space, py::object action_space, py::object num_outputs,
          py::object model_config, py::object name, py::kwargs kwargs) {
  py::object declared = declared_space(obs_space);
  // nn.Module must be set up before anything is assigned, or internal_model
  // would not become a registered child module.
  mod.attr("nn").attr("Module").attr("__init__")(self);

  py::object torch_model_v2_init = mod.attr("TorchModelV2").attr("__init__");
  py::object internal_name = name + py::str("_internal");

  if (tvr::contains(declared.attr("spaces"), py::str("action_mask"))) {
    if (assertions_enabled() &&
        !(is_instance(declared, "Dict") && tvr::contains(declared.attr("spaces"), py::str("observation")))) {
      PyErr_SetNone(PyExc_AssertionError);
      throw py::error_already_set();
    }
    py::ssize_t width = 0;
    for (py::handle component : declared.attr("spaces")["observation"].attr("spaces")) {
      width += component_width(component);
    }
    py::object np = mod.attr("np");
    py::object flat_space = mod.attr("spaces").attr("Box")("low"_a = -np.attr("inf"), "high"_a = np.attr("inf"),
                                                           "shape"_a = py::make_tuple(width),
                                                           "dtype"_a = np.attr("float32"));
    torch_model_v2_init(self, obs_space, action_space, num_outputs, model_config, name, **kwargs);
    py::setattr(self, "internal_model",
                mod.attr("TorchFC")(flat_space, action_space, num_outputs, model_config, internal_name));
    self.attr("no_masking") = py::bool_(false);
    self.attr("observation_dim") = flat_space.attr("shape")[py::int_(0)];
    return;
  }

  torch_model_v2_init(self, obs_space, action_space, num_outputs, model_config, name, **kwargs);
  py::setattr(self, "internal_model",
              mod.attr("TorchFC")(obs_space, action_space, num_outputs, model_config, internal_name));
  self.attr("no_masking") = py::bool_(true);
  self.attr("observation_dim") = obs_space.attr("shape")[py::int_(0)];
  if (tvr::contains(model_config.attr("keys")(), py::str("custom_model_config"))) {
    py::object custom = model_config[py::str("custom_model_config")];
    if (tvr::contains(custom.attr("keys")(), py::str("no_masking"))) {
      self.attr("no_masking") = custom[py::str("no_masking")];
    }
  }
}

// ---- forward --------------------------------------------------------------

// The component spaces of the declared "observation" Tuple, or an empty list
// when the declared space does not have that form (plain models over other
// Dict layouts get their components joined as they come).
py::list component_spaces(py::handle self) {
  py::object declared = declared_space(self.attr("obs_space"));
  if (!is_instance(declared, "Dict")) return py::list();
  py::object entries = declared.attr("spaces");
  if (!tvr::contains(entries, py::str("observation"))) return py::list();
  py::object observation = entries[py::str("observation")];
  if (!is_instance(observation, "Tuple")) return py::list();
  return py::list(observation.attr("spaces"));
}

// One component as float32 values of shape (batch, width), in the form RLlib
// trains on. RLlib hands training batches (and algorithm-level queries) over
// with Discrete and MultiDiscrete components one-hot encoded, but a policy
// queried directly with compute_single_action receives the raw indices: those
// are one-hot encoded here, so both give the same row.
py::object component_rows(py::handle torch, py::object tensor, py::handle batch, py::handle space) {
  py::object rows = tensor.attr("reshape")(batch, -1);
  const py::ssize_t width = to_ssize(rows.attr("shape")[py::int_(1)]);
  py::object float32 = torch.attr("float32");
  py::object one_hot = torch.attr("nn").attr("functional").attr("one_hot");

  if (space && is_instance(space, "Discrete")) {
    const py::ssize_t n = to_ssize(space.attr("n"));
    // Discrete(1): the one-hot of its only value, whichever form came in.
    if (n == 1) return torch.attr("ones")(batch, 1, "dtype"_a = float32, "device"_a = rows.attr("device"));
    if (width == 1) rows = one_hot(rows.attr("select")(1, 0).attr("long")(), n);
  } else if (space && is_instance(space, "MultiDiscrete")) {
    const std::vector<py::ssize_t> sizes = multi_discrete_sizes(space);
    py::ssize_t total = 0;
    for (py::ssize_t n : sizes) total += n;
    const py::ssize_t count = static_cast<py::ssize_t>(sizes.size());
    if (total == count) {
      return torch.attr("ones")(batch, count, "dtype"_a = float32, "device"_a = rows.attr("device"));
    }
    if (width == count) {
      py::list parts;
      for (py::ssize_t j = 0; j < count; ++j) parts.append(one_hot(rows.attr("select")(1, j).attr("long")(), sizes[j]));
      rows = torch.attr("cat")(parts, "dim"_a = 1);
    }
  }
  return rows.attr("to")(float32);
}

// One row per sample: every component reshaped to (batch, -1) and joined
// along the feature axis, on the device the input lives on.
py::object observation_rows(py::handle self, py::object components_in) {
  py::object torch = mod.attr("torch");
  py::list components(components_in);
  py::list spaces = component_spaces(self);

  py::object device = py::none();
  for (py::handle c : components) {
    if (torch.attr("is_tensor")(c).cast<bool>()) {
      device = c.attr("device");
      break;
    }
  }

  py::list pieces;
  py::object batch;
  for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(components.size()); ++i) {
    py::object tensor = torch.attr("as_tensor")(components[i], "device"_a = device);
    if (!batch) {
      if (tensor.attr("dim")().cast<py::ssize_t>() == 0) {
        throw py::value_error("The observation components need a leading batch dimension, got a scalar");
      }
      batch = tensor.attr("shape")[py::int_(0)];
    }
    py::handle space = i < static_cast<py::ssize_t>(spaces.size()) ? py::handle(PyList_GET_ITEM(spaces.ptr(), i)) : py::handle();
    pieces.append(component_rows(torch, tensor, batch, space));
  }
  py::object rows = torch.attr("cat")(pieces, "dim"_a = 1);

  py::object width = rows.attr("shape")[py::int_(1)];
  py::object expected = self.attr("observation_dim");
  if (!width.equal(expected)) {
    tvr::raise(PyExc_ValueError, tvr::cat("The observation gives rows of ", width, " values, the model expects ", expected));
  }
  return rows;
}

py::tuple forward(py::object self, py::object input_dict, py::object state, py::object /*seq_lens*/) {
  py::object obs = input_dict[py::str("obs")];
  py::object input = obs;
  if (PyDict_Check(obs.ptr())) input = observation_rows(self, obs[py::str("observation")]);

  py::dict internal_input;
  internal_input["obs"] = input;
  py::object result = self.attr("internal_model")(internal_input);
  // Unpacked as `logits, _ = result` would, with Python's own errors.
  py::list values;
  for (py::handle v : result) {
    if (values.size() == 2) throw py::value_error("too many values to unpack (expected 2)");
    values.append(v);
  }
  if (values.size() != 2) {
    tvr::raise(PyExc_ValueError, tvr::cat("not enough values to unpack (expected 2, got ", py::int_(values.size()), ")"));
  }
  py::object logits = values[0];

  if (tvr::truthy(self.attr("no_masking")) || !tvr::contains(obs.attr("keys")(), py::str("action_mask"))) {
    return py::make_tuple(logits, state);
  }

  // Masked actions get the float32 minimum added, so their probability is
  // practically zero; allowed actions keep their logits unchanged.
  py::object torch = mod.attr("torch");
  py::object mask = torch.attr("as_tensor")(obs[py::str("action_mask")], "dtype"_a = torch.attr("float32"),
                                            "device"_a = logits.attr("device"));
  py::object lowest = torch.attr("finfo")(torch.attr("float32")).attr("min");
  py::object log_mask = torch.attr("clamp")(torch.attr("log")(mask), "min"_a = lowest);
  return py::make_tuple(logits + log_mask, state);
}

py::object value_function(py::object self) { return self.attr("internal_model").attr("value_function")(); }

// ---- policy loader --------------------------------------------------------

py::object create_model_from_skill(py::object skill) {
  py::object checkpoint_dir = skill.attr("get_checkpoint_dir")();
  // A process outside a training run (a host querying a trained skill) has
  // not registered the model name the checkpoint records; registering it
  // again under the same class is harmless.
  mod.attr("ModelCatalog").attr("register_custom_model")(kModelName, mod.attr("TorchSkillModel"));
  py::object policies = mod.attr("Policy").attr("from_checkpoint")(checkpoint_dir);
  return policies[py::str("default_policy")];
}

}  // namespace

PYBIND11_MODULE(policy_net, m) {
  m.doc() = "Policy model: the masked Torch policy network and the loader of a trained skill's policy.";
  mod.set(m);

  m.attr("np") = py::module_::import("numpy");
  m.attr("spaces") = py::module_::import("gymnasium.spaces");
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  py::tuple torch_pair = py::module_::import("ray.rllib.utils.framework").attr("try_import_torch")();
  m.attr("torch") = torch_pair[0];
  m.attr("nn") = torch_pair[1];
  m.attr("Policy") = py::module_::import("ray.rllib.policy.policy").attr("Policy");
  m.attr("TorchModelV2") = py::module_::import("ray.rllib.models.torch.torch_modelv2").attr("TorchModelV2");
  m.attr("TorchFC") = py::module_::import("ray.rllib.models.torch.fcnet").attr("FullyConnectedNetwork");
  m.attr("ModelCatalog") = py::module_::import("ray.rllib.models.catalog").attr("ModelCatalog");

  m.def("create_model_from_skill", &create_model_from_skill, py::arg("skill"),
        "Restores the \"default_policy\" of the skill's checkpoint directory.");

  tvr::ClassBuilder cls(m, "TorchSkillModel");
  cls.attr("__doc__", py::str("PyTorch version of ActionMaskingModel."));
  cls.def("__init__", &init, py::arg("obs_space"), py::arg("action_space"), py::arg("num_outputs"),
          py::arg("model_config"), py::arg("name"))
      .def("forward", &forward, py::arg("input_dict"), py::arg("state"), py::arg("seq_lens"))
      .def("value_function", &value_function);
  cls.create(py::make_tuple(m.attr("TorchModelV2"), m.attr("nn").attr("Module")));
}
