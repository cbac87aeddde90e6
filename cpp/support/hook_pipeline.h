// The hook pipeline that teacher processing and controller processing share.
//
// Both wrap one user class the same way: a sensor mapping from the simulator
// observation, the perceptors' outputs, the user's key filter, and guarded
// calls of the user's hooks with a telemetry record each. The two sides
// differ only in the names below (category, attribute names, the text for an
// empty key list and the process-obs record), so a module describes its side
// once and keeps only what is its own.
#pragma once

#include <pybind11/pybind11.h>

#include "support/pyutil.h"

namespace tvr {

namespace py = pybind11;

// A method that a processor calls on itself (`self.name(...)`). A subclass
// override or a function patched on the instance or the class, at any time,
// must be the one called, so the name is resolved on the object as Python's
// method call resolves it; when it resolves to the class's own function (the
// usual case) the C++ body runs directly, which is the same call without the
// method dispatch around it.
class SelfMethod {
 public:
  explicit SelfMethod(const char *name) : text_(name) {}

  // Records the function that `cls` itself defines under this name; called
  // once, after the class is created.
  void bind(py::handle cls);

  py::handle name() const { return name_; }

  // What `self.<name>` resolves to: null when it is the class's own
  // function, else the callable and whether `self` goes first (an unbound
  // function found on the type) or not (an instance entry, a bound object).
  struct Resolved {
    py::object callable;
    bool with_self = false;
  };
  Resolved resolve(py::handle self) const;

 private:
  const char *text_;
  PyObject *name_ = nullptr;  // interned, kept for the process
  PyObject *own_ = nullptr;   // the class's function, kept for the process
};

// Calls what `self.<name>` resolved to (not the class's own function).
template <typename... Args>
py::object call_resolved(const SelfMethod::Resolved &r, py::handle self, Args... args) {
  if (r.with_self) return call(r.callable, self, args...);
  return call(r.callable, args...);
}

// self.<m>(args...): `direct(self, args...)` when the object resolves the name
// to the class's own function, what it resolves to otherwise.
template <typename Direct, typename... Args>
py::object call_self(const SelfMethod &m, py::handle self, Direct direct, Args... args) {
  SelfMethod::Resolved r = m.resolve(self);
  if (!r.callable) return py::object(direct(self, args...));
  return call_resolved(r, self, args...);
}

namespace hooks {

// What tells the teacher side and the controller side apart.
struct SideNames {
  const char *instance_attr;    // the user object: "teacher" / "controller"
  const char *class_attr;       // its class: "teacher_cls" / "controller_cls"
  const char *category;         // telemetry category
  const char *reset_key;        // the reset record's data key
  const char *empty_keys_text;  // raised when the user lists no key
  const char *process_obs_key;  // the process-obs record's key for the filtered observation
  bool process_obs_with_obs;    // the process-obs record also carries the observation
};

class Side {
 public:
  explicit Side(const SideNames &names) : names_(names) {}

  // Binds the module whose globals (logger, telemetry_historian, np) the
  // pipeline reads at call time, so a host or a test may rebind them.
  void set_module(py::module_ m);

  // Binds the methods the pipeline calls on the processor itself.
  void bind(py::handle cls);

  py::object logger() const;
  py::object historian() const;
  py::object user(py::handle self) const;  // self.<instance_attr>

  // The processor's operations that both sides have.
  void init(py::handle self, py::handle cls, py::handle sensors, py::handle perceptors) const;
  void reset(py::handle self) const;
  py::object filtered_observation_space(py::handle self) const;
  py::dict transform_obs_to_sensor_space(py::handle self, py::handle obs) const;
  py::dict obs_to_filtered_latent_space(py::handle self, py::handle obs) const;
  py::object compute_done(py::handle self, py::handle obs, py::handle action) const;

  // One guarded hook call: the user's method `method` with (obs, action,
  // more...), then the record {result_key: result, "obs": obs, "raw_action":
  // action} unless `record` is null. A failure, the record's included, is
  // fatal (logged as "Something went wrong with teacher's `<name>`
  // function!: <e>", then quit()), or gives None silently when not `fatal`.
  struct Hook {
    const char *name;
    py::handle method;
    py::handle record;
    py::handle result_key;
    bool fatal;
  };
  py::object call_hook(py::handle self, const Hook &hook, py::handle obs, py::handle action,
                       py::handle more = py::handle()) const;
  // self.<instance_attr>, its failure handled as the hook's own (null when
  // not fatal).
  py::object guarded_user(py::handle self, const Hook &hook) const;
  // The same on a user object already read from the processor.
  py::object call_hook_on(py::handle user, const Hook &hook, py::handle obs, py::handle action,
                          py::handle more = py::handle()) const;

  // The hooks both sides wrap, with their records.
  py::object compute_success_criteria(py::handle self, py::handle obs, py::handle action) const;
  py::object compute_termination(py::handle self, py::handle obs, py::handle action) const;

  // self.obs_to_filtered_latent_space(obs) and self.filtered_observation_space(),
  // through the object.
  py::object self_obs_to_filtered_latent_space(py::handle self, py::handle obs) const;
  py::object self_filtered_observation_space(py::handle self) const;

  py::handle category() const { return category_; }

 private:
  SideNames names_;
  ModuleRef module_;
  // Interned in set_module, kept for the process.
  PyObject *instance_attr_ = nullptr, *class_attr_ = nullptr, *category_ = nullptr, *reset_key_ = nullptr,
           *process_obs_key_ = nullptr;
  SelfMethod m_filtered_observation_space_{"filtered_observation_space"};
  SelfMethod m_transform_obs_to_sensor_space_{"transform_obs_to_sensor_space"};
  SelfMethod m_obs_to_filtered_latent_space_{"obs_to_filtered_latent_space"};
  SelfMethod m_compute_success_criteria_{"compute_success_criteria"};
  SelfMethod m_compute_termination_{"compute_termination"};
  // The historian global, kept while the module's dict is unchanged.
  mutable GlobalLookup historian_;
};

}  // namespace hooks
}  // namespace tvr
