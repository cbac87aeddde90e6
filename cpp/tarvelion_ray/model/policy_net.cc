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

#include "support/checkpoint.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/guards.h"
#include "support/text.h"
#include "tarvelion_ray/model/model_name.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

tvr::ModuleRef mod;

using tvr::kModelName;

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

// ---- construction -------------------------------------------------------

void init(py::object self, py::object obs_space, py::object action_space, py::object num_outputs,
          py::object model_config, py::object name, py::kwargs kwargs) {
  py::object declared = declared_space(obs_space);
  // nn.Module must be set up before anything is assigned, or internal_model
  // would not become a registered child module.
  mod.attr("nn").attr("Module").attr("__init__")(self);

  py::object torch_model_v2_init = mod.attr("TorchModelV2").attr("__init__");
  py::object internal_name = name + py::str("_internal");

  if (tvr::contains(declared.attr("spaces"), TVR_STR("action_mask"))) {
    if (tvr::assertions_enabled() &&
        !(is_instance(declared, "Dict") && tvr::contains(declared.attr("spaces"), TVR_STR("observation")))) {
      PyErr_SetNone(PyExc_AssertionError);
      throw py::error_already_set();
    }
    py::ssize_t width = 0;
    // Held here: the loop must not walk a temporary of this expression.
    py::object components = declared.attr("spaces")["observation"].attr("spaces");
    for (py::handle component : components) width += component_width(component);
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
  if (tvr::contains(model_config.attr("keys")(), TVR_STR("custom_model_config"))) {
    py::object custom = model_config[TVR_STR("custom_model_config")];
    if (tvr::contains(custom.attr("keys")(), TVR_STR("no_masking"))) {
      self.attr("no_masking") = custom[TVR_STR("no_masking")];
    }
  }
}

// ---- forward --------------------------------------------------------------

// What forward reads on every call, looked up once per process: torch's
// functions and classes and the gymnasium space classes. Kept as raw
// references for the process (no destructor after the interpreter is gone).
struct Torch {
  PyObject *tensor_type, *float32, *long_type, *as_tensor, *cat, *log, *ones, *one_hot, *lowest;
  PyObject *dict_space, *tuple_space, *discrete_space, *multi_discrete_space, *box_space;
  PyObject *model_call, *model_context;  // RLlib's ModelV2.__call__ and ModelV2.context
};

const Torch &torch_refs() {
  static const Torch refs = [] {
    py::object torch = mod.attr("torch");
    py::object sp = mod.attr("spaces");
    auto keep = [](py::object o) { return o.release().ptr(); };
    Torch t{};
    t.tensor_type = keep(torch.attr("Tensor"));
    t.float32 = keep(torch.attr("float32"));
    t.long_type = keep(torch.attr("long"));
    t.as_tensor = keep(torch.attr("as_tensor"));
    t.cat = keep(torch.attr("cat"));
    t.log = keep(torch.attr("log"));
    t.ones = keep(torch.attr("ones"));
    t.one_hot = keep(torch.attr("nn").attr("functional").attr("one_hot"));
    t.lowest = keep(torch.attr("finfo")(torch.attr("float32")).attr("min"));
    t.dict_space = keep(sp.attr("Dict"));
    t.tuple_space = keep(sp.attr("Tuple"));
    t.discrete_space = keep(sp.attr("Discrete"));
    t.multi_discrete_space = keep(sp.attr("MultiDiscrete"));
    t.box_space = keep(sp.attr("Box"));
    py::object model_v2 = py::module_::import("ray.rllib.models.modelv2").attr("ModelV2");
    t.model_call = keep(model_v2.attr("__call__"));
    t.model_context = keep(model_v2.attr("context"));
    return t;
  }();
  return refs;
}

// The declared "observation" entry, or null when the declared space does not
// have that form (plain models over other Dict layouts get their components
// joined as they come).
py::object declared_observation(py::handle self) {
  const Torch &t = torch_refs();
  py::object declared = declared_space(tvr::get_attr(self, TVR_STR("obs_space")));
  if (!tvr::is_a(declared, t.dict_space)) return py::object();
  py::object entries = tvr::get_attr(declared, TVR_STR("spaces"));
  PyObject *found = PyObject_GetItem(entries.ptr(), TVR_STR("observation").ptr());
  if (found == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(found);
}

py::ssize_t size_at(py::handle tensor, py::ssize_t axis) {
  py::object shape = tvr::get_attr(tensor, TVR_STR("shape"));
  return to_ssize(tvr::steal_or_throw(PySequence_GetItem(shape.ptr(), axis)));
}

py::ssize_t dims(py::handle tensor) {
  return to_ssize(tvr::call_method(tensor, TVR_STR("dim")));
}

// One component as float32 values of shape (batch, width), in the form RLlib
// trains on. RLlib hands training batches (and algorithm-level queries) over
// with Discrete and MultiDiscrete components one-hot encoded, but a policy
// queried directly with compute_single_action receives the raw indices: those
// are one-hot encoded here, so both give the same row. A float32 tensor that
// is already (batch, width) is used as it is: no torch call at all.
py::object component_rows(py::object tensor, py::ssize_t batch, py::handle space) {
  const Torch &t = torch_refs();
  py::object rows = tensor;
  if (dims(rows) != 2 || size_at(rows, 0) != batch) {
    rows = tvr::call_method(tensor, TVR_STR("reshape"), py::int_(batch), py::int_(-1));
  }
  const py::ssize_t width = size_at(rows, 1);

  if (space && tvr::is_a(space, t.discrete_space)) {
    const py::ssize_t n = to_ssize(space.attr("n"));
    // Discrete(1): the one-hot of its only value, whichever form came in.
    if (n == 1) {
      return tvr::call_kw(t.ones, TVR_NAMES("dtype", "device"), py::int_(batch), py::int_(1), t.float32,
                          tvr::get_attr(rows, TVR_STR("device")));
    }
    if (width == 1) {
      py::object index = tvr::call_method(tvr::call_method(rows, TVR_STR("select"), py::int_(1), py::int_(0)),
                                          TVR_STR("long"));
      // A value of Discrete(n, start) is one-hot encoded at value - start, as
      // gymnasium's flattening (and so RLlib's preprocessor) encodes it.
      py::object start = tvr::get_attr(space, TVR_STR("start"));
      if (to_ssize(start) != 0) index = tvr::steal_or_throw(PyNumber_Subtract(index.ptr(), start.ptr()));
      rows = tvr::call(t.one_hot, index, py::int_(n));
    }
  } else if (space && tvr::is_a(space, t.multi_discrete_space)) {
    const std::vector<py::ssize_t> sizes = multi_discrete_sizes(space);
    py::ssize_t total = 0;
    for (py::ssize_t n : sizes) total += n;
    const py::ssize_t count = static_cast<py::ssize_t>(sizes.size());
    if (total == count) {
      return tvr::call_kw(t.ones, TVR_NAMES("dtype", "device"), py::int_(batch), py::int_(count), t.float32,
                          tvr::get_attr(rows, TVR_STR("device")));
    }
    if (width == count) {
      py::list parts;
      for (py::ssize_t j = 0; j < count; ++j) {
        py::object index = tvr::call_method(tvr::call_method(rows, TVR_STR("select"), py::int_(1), py::int_(j)),
                                            TVR_STR("long"));
        parts.append(tvr::call(t.one_hot, index, py::int_(sizes[j])));
      }
      rows = tvr::call(t.cat, parts, py::int_(1));
    }
  }
  if (tvr::get_attr(rows, TVR_STR("dtype")).ptr() == t.float32) return rows;
  return tvr::call_method(rows, TVR_STR("to"), t.float32);
}

// Whether `tensor` is one sample of `space` without a batch axis: exactly the
// shape of one value (a Box's shape, a Discrete's scalar, a MultiDiscrete's
// nvec shape).
bool is_one_sample(py::handle tensor, py::handle space) {
  const Torch &t = torch_refs();
  py::object one_shape;
  if (tvr::is_a(space, t.box_space)) {
    one_shape = tvr::get_attr(space, TVR_STR("shape"));
  } else if (tvr::is_a(space, t.discrete_space)) {
    one_shape = py::tuple();
  } else if (tvr::is_a(space, t.multi_discrete_space)) {
    one_shape = tvr::get_attr(tvr::get_attr(space, TVR_STR("nvec")), TVR_STR("shape"));
  } else {
    return false;
  }
  return py::tuple(tvr::get_attr(tensor, TVR_STR("shape"))).equal(py::tuple(one_shape));
}

// One row per sample: every component as (batch, -1) rows, joined along the
// feature axis, on the device the input lives on. A declared "observation"
// that is not a Tuple is one component, whatever its value looks like.
py::object observation_rows(py::handle self, py::object value) {
  const Torch &t = torch_refs();
  py::object declared = declared_observation(self);
  const bool is_tuple = declared && tvr::is_a(declared, t.tuple_space);
  py::list spaces;
  if (is_tuple) spaces = py::list(tvr::get_attr(declared, TVR_STR("spaces")));

  py::list components;
  if ((is_tuple || !declared) && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
    components = py::list(value);
  } else {
    components.append(value);
  }

  py::object device = py::none();
  for (py::handle c : components) {
    if (tvr::is_a(c, t.tensor_type)) {
      device = tvr::get_attr(c, TVR_STR("device"));
      break;
    }
  }

  const py::ssize_t count = static_cast<py::ssize_t>(components.size());
  py::list pieces;
  py::ssize_t batch = -1;
  for (py::ssize_t i = 0; i < count; ++i) {
    py::object c = components[i];
    py::object tensor = tvr::is_a(c, t.tensor_type) ? c : tvr::call_kw(t.as_tensor, TVR_NAMES("device"), c, device);
    if (batch < 0 && i < static_cast<py::ssize_t>(spaces.size()) && is_one_sample(tensor, spaces[i])) batch = 1;
    if (batch < 0) {
      if (dims(tensor) == 0) {
        throw py::value_error("The observation components need a leading batch dimension, got a scalar");
      }
      batch = size_at(tensor, 0);
    }
    // Held: the declared list may be the space's own, and the checks on it run user code.
    py::object space = i < static_cast<py::ssize_t>(spaces.size()) ? py::object(spaces[i]) : py::object();
    pieces.append(component_rows(tensor, batch, space));
  }
  if (count == 0) throw py::value_error("The observation has no components");
  py::object rows = count == 1 ? py::object(pieces[0]) : tvr::call(t.cat, pieces, py::int_(1));

  py::object width = py::int_(size_at(rows, 1));
  py::object expected = tvr::get_attr(self, TVR_STR("observation_dim"));
  if (!width.equal(expected)) {
    tvr::raise(PyExc_ValueError, tvr::cat("The observation gives rows of ", width, " values, the model expects ", expected));
  }
  return rows;
}

// `first, _ = result`, with Python's unpacking errors.
py::object first_of_two(py::handle result) {
  PyObject *r = result.ptr();
  if ((PyTuple_CheckExact(r) && PyTuple_GET_SIZE(r) == 2)) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(r, 0));
  if ((PyList_CheckExact(r) && PyList_GET_SIZE(r) == 2)) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(r, 0));
  py::list values;
  for (py::handle v : result) {
    if (values.size() == 2) throw py::value_error("too many values to unpack (expected 2)");
    values.append(v);
  }
  if (values.size() != 2) {
    tvr::raise(PyExc_ValueError, tvr::cat("not enough values to unpack (expected 2, got ", py::int_(values.size()), ")"));
  }
  return values[0];
}

bool type_attr_is(py::handle obj, const char *name, PyObject *expected) {
  PyObject *found = PyObject_GetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), name);
  if (found == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(found);
  return found == expected;
}

// Whether calling the internal network with {"obs": input} would hand its
// forward exactly {"obs": input, "obs_flat": input}: RLlib's own __call__ and
// null context, a flat Box input space (nothing to restore) and an input of
// at most two dimensions (nothing to flatten).
bool plain_call(py::handle internal, py::handle input) {
  const Torch &t = torch_refs();
  if (!tvr::is_a(input, t.tensor_type) || dims(input) > 2) return false;
  if (!type_attr_is(internal, "__call__", t.model_call) || !type_attr_is(internal, "context", t.model_context)) {
    return false;
  }
  py::object space = tvr::get_attr(internal, TVR_STR("obs_space"));
  if (!tvr::is_a(space, t.box_space)) return false;
  if (PyObject_HasAttrString(space.ptr(), "original_space")) return false;
  return true;
}

// The logits of the internal network called with a new mapping holding only
// "obs". RLlib's ModelV2.__call__ is mostly generic restoring and flattening
// that a flat input of our own does not need, so in the plain case its
// remaining steps are done here: the same forward input, the same checks,
// the same last output recorded.
py::object internal_logits(py::handle self, py::handle input) {
  py::object internal = tvr::get_attr(self, TVR_STR("internal_model"));
  if (!plain_call(internal, input)) {
    py::dict internal_input;
    internal_input[TVR_STR("obs")] = input;
    return first_of_two(tvr::call(internal, internal_input));
  }
  py::dict restored;
  restored[TVR_STR("obs")] = input;
  restored[TVR_STR("obs_flat")] = input;
  py::object res = tvr::call_method(internal, TVR_STR("forward"), restored, py::list(), py::none());
  PyObject *r = res.ptr();
  const bool pair = (PyList_Check(r) || PyTuple_Check(r)) && PyObject_Length(r) == 2;
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!pair) {
    tvr::raise(PyExc_ValueError, tvr::cat("forward() must return a tuple of (output, state) tensors, got ", py::str(res)));
  }
  py::object outputs = tvr::steal_or_throw(PySequence_GetItem(r, 0));
  py::object state_out = tvr::steal_or_throw(PySequence_GetItem(r, 1));
  if (!PyList_Check(state_out.ptr())) {
    tvr::raise(PyExc_ValueError, tvr::cat("State output is not a list: ", py::str(state_out)));
  }
  internal.attr("_last_output") = outputs;
  return outputs;
}

// `"action_mask" in obs.keys()`, without the keys view for a plain dict.
bool has_action_mask(py::handle obs) {
  if (PyDict_CheckExact(obs.ptr())) {
    int r = PyDict_Contains(obs.ptr(), TVR_STR("action_mask").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  return tvr::contains(tvr::call_method(obs, TVR_STR("keys")), TVR_STR("action_mask"));
}

py::tuple forward(py::handle self, py::handle input_dict, py::handle state, py::handle /*seq_lens*/) {
  const Torch &t = torch_refs();
  py::object obs = tvr::steal_or_throw(PyObject_GetItem(input_dict.ptr(), TVR_STR("obs").ptr()));
  py::object input = obs;
  if (PyDict_Check(obs.ptr())) {
    input = observation_rows(self, tvr::steal_or_throw(PyObject_GetItem(obs.ptr(), TVR_STR("observation").ptr())));
  }

  py::object logits = internal_logits(self, input);

  if (tvr::truthy(tvr::get_attr(self, TVR_STR("no_masking"))) || !has_action_mask(obs)) {
    return py::make_tuple(logits, py::reinterpret_borrow<py::object>(state));
  }

  // Masked actions get the float32 minimum added, so their probability is
  // practically zero; allowed actions keep their logits unchanged.
  py::object mask = tvr::steal_or_throw(PyObject_GetItem(obs.ptr(), TVR_STR("action_mask").ptr()));
  py::object device = tvr::get_attr(logits, TVR_STR("device"));
  if (!tvr::is_a(mask, t.tensor_type) || tvr::get_attr(mask, TVR_STR("dtype")).ptr() != t.float32 ||
      !tvr::get_attr(mask, TVR_STR("device")).equal(device)) {
    mask = tvr::call_kw(t.as_tensor, TVR_NAMES("dtype", "device"), mask, t.float32, device);
  }
  // A mask restored from the flat observation is a strided view; torch's log
  // runs several times slower over one.
  if (!tvr::truthy(tvr::call_method(mask, TVR_STR("is_contiguous")))) mask = tvr::call_method(mask, TVR_STR("contiguous"));
  // log(mask) is a new tensor, so clamping it in place changes nothing of the caller's.
  py::object log_mask = tvr::call(t.log, mask);
  tvr::call_method(log_mask, TVR_STR("clamp_"), t.lowest);
  py::object masked = tvr::steal_or_throw(PyNumber_Add(logits.ptr(), log_mask.ptr()));
  return py::make_tuple(masked, py::reinterpret_borrow<py::object>(state));
}

py::object value_function(py::object self) { return self.attr("internal_model").attr("value_function")(); }

// ---- policy loader --------------------------------------------------------

py::object create_model_from_skill(py::object skill) {
  py::object checkpoint_dir = tvr::require_checkpoint(skill, skill.attr("get_checkpoint_dir")());
  // A process outside a training run (a host querying a trained skill) has
  // not registered the model name the checkpoint records; registering it
  // again under the same class is harmless.
  mod.attr("ModelCatalog").attr("register_custom_model")(kModelName, mod.attr("TorchSkillModel"));
  py::object policies = mod.attr("Policy").attr("from_checkpoint")(checkpoint_dir);
  return policies[TVR_STR("default_policy")];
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
