// tarvelion_ray.actor.actor: ActorOptions and Actor, the blocking proxy of a
// named Ray actor.
//
// The host builds one proxy around its simulator-manager class; every
// process that receives it (pickled inside environment creators and
// environments) re-attaches to the one actor by name, so all of them drive
// the same manager with plain method calls.
#include <pybind11/pybind11.h>

#include <memory>

#include "support/guards.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/text.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

tvr::ModuleRef mod;

// Creates the named actor, or attaches to the live actor of that name.
py::object create_handle(py::handle cls, py::handle options, py::handle actor_args, py::handle actor_kwargs) {
  py::object ray = mod.attr("ray");
  py::object lifetime = tvr::truthy(options.attr("is_detached")) ? py::object(py::str("detached")) : py::none();
  py::object actor_cls = ray.attr("remote")(cls).attr("options")("name"_a = options.attr("name"), "lifetime"_a = lifetime,
                                                                "get_if_exists"_a = true);
  // A recipe may carry other containers than tuple/dict.
  return tvr::call_unpacked(actor_cls.attr("remote"), actor_args, actor_kwargs);
}

// ---- construction -------------------------------------------------------

void init(py::object self, py::object cls, py::object name_or_options, py::args actor_args, py::kwargs actor_kwargs) {
  self.attr("_cls") = cls;
  self.attr("_actor_args") = actor_args;
  self.attr("_actor_kwargs") = actor_kwargs;
  py::object options_cls = mod.attr("ActorOptions");
  if (py::isinstance(name_or_options, options_cls)) {
    self.attr("_options") = name_or_options;
  } else {
    self.attr("_options") = options_cls("name"_a = name_or_options);
  }
  self.attr("_handle") = create_handle(cls, self.attr("_options"), actor_args, actor_kwargs);
}

// ---- method calls -------------------------------------------------------

// Names that must never reach the actor: the proxy's own state, asked for
// before it exists (e.g. during unpickling), would otherwise recurse into
// the handle.
bool is_reserved(py::handle name) {
  for (const char *reserved : {"_cls", "_name", "_handle"}) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), reserved) == 0) return true;
  }
  return false;
}

py::object getattr_hook(py::object self, py::object attr_name) {
  if (is_reserved(attr_name)) {
    PyErr_SetObject(PyExc_AttributeError, attr_name.ptr());
    throw py::error_already_set();
  }
  py::object method = self.attr("_handle").attr(attr_name);
  return self.attr("_make_sync_proxy")(method, attr_name);
}

// After ray.shutdown() Ray would start a new local instance for a call on
// the handle, which cannot know the actor (and, started during the
// process's exit, aborts it); such a call is refused instead.
void require_connection(py::handle actor_name) {
  if (!tvr::truthy(mod.attr("ray").attr("is_initialized")())) {
    tvr::raise(PyExc_Exception, tvr::cat("Ray is not connected in this process, the actor ", actor_name,
                                         " cannot be reached"));
  }
}

py::object wait_for(py::handle result) {
  py::object ray = mod.attr("ray");
  if (py::isinstance(result, ray.attr("ObjectRef"))) return ray.attr("get")(result);
  return py::reinterpret_borrow<py::object>(result);
}

// The exception object itself, so the SDK logger renders it; the stack shows
// which caller's request failed inside the actor.
void report(const py::error_already_set &e) {
  mod.attr("logger").attr("error")(e.value());
  mod.attr("traceback").attr("print_stack")();
}

// The actor itself is gone (killed, its node lost), as opposed to its method
// failing inside a live actor (a task error, whatever it carries).
bool actor_died(const py::error_already_set &e) {
  py::object exceptions = mod.attr("ray").attr("exceptions");
  return e.matches(exceptions.attr("RayActorError")) && !e.matches(exceptions.attr("RayTaskError"));
}

// The actor now serving the proxy's name, by the proxy's own get-or-create;
// None when there is none to be had or it is the dead one again, which would
// only fail the same way.
py::object find_again(py::handle self, py::handle dead) {
  py::object handle;
  try {
    handle = create_handle(self.attr("_cls"), self.attr("_options"), self.attr("_actor_args"),
                           self.attr("_actor_kwargs"));
    if (!dead.is_none() && handle.attr("_ray_actor_id").equal(dead.attr("_ray_actor_id"))) return py::none();
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    return py::none();
  }
  return handle;
}

// What a blocking callable sends its calls to: the handle its method came
// from, and that method. Replaced when the actor is found again, so later
// calls go to the new actor directly.
struct CallTarget {
  py::object handle;
  py::object method;
};

py::object make_sync_proxy(py::object self, py::object method, py::object method_name) {
  py::object actor_name = self.attr("_options").attr("name");
  auto target = std::make_shared<CallTarget>(CallTarget{py::getattr(self, "_handle", py::none()), method});
  return py::cpp_function(
      [self, target, method_name, actor_name](py::args args, py::kwargs kwargs) -> py::object {
        require_connection(actor_name);
        // A failed submission reaches the caller as it is: nothing ran.
        py::object result = tvr::call_unpacked(target->method.attr("remote"), args, kwargs);
        try {
          return wait_for(result);
        } catch (py::error_already_set &e) {
          if (!tvr::is_exception(e)) throw;
          // Another process may already have created the actor again under
          // its name (every unpickled proxy does so): the call goes there,
          // once. The dead actor's state died with it, so the new actor has
          // never seen this call, whether the dead one had begun it or not.
          py::object handle = actor_died(e) && !method_name.is_none() ? find_again(self, target->handle) : py::none();
          if (handle.is_none()) {
            report(e);
            throw;
          }
          target->method = handle.attr(method_name);
          target->handle = handle;
          self.attr("_handle") = handle;
        }
        result = tvr::call_unpacked(target->method.attr("remote"), args, kwargs);
        try {
          return wait_for(result);
        } catch (py::error_already_set &e) {
          if (!tvr::is_exception(e)) throw;
          report(e);
          throw;
        }
      },
      py::name("proxy"));
}

// ---- the proxy's own operations -----------------------------------------

void terminate(py::object self) {
  require_connection(self.attr("_options").attr("name"));
  py::object handle = self.attr("_handle");
  // The exit request is not waited for: kill ends the actor either way.
  handle.attr("__ray_terminate__").attr("remote")();
  mod.attr("ray").attr("kill")(handle);
}

py::object get_id(py::object self) { return self.attr("_handle").attr("_ray_actor_id"); }

py::object get_language(py::object self) { return self.attr("_handle").attr("_ray_actor_language"); }

// ---- pickling -----------------------------------------------------------

// From Python 3.11 on every object has object.__getstate__, which for a Ray
// handle returns its whole __dict__; no handle accepts that back through
// __setstate__, so it is not a state of the handle's own.
bool has_own_getstate(py::handle handle) {
  py::object object_getstate = py::getattr(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)), "__getstate__",
                                           py::none());
  if (object_getstate.is_none()) return true;
  py::object type_getstate = py::getattr(py::type::handle_of(handle), "__getstate__", py::none());
  return !type_getstate.is(object_getstate);
}

py::dict get_state(py::object self) {
  py::dict state;
  state["_cls"] = self.attr("_cls");
  state["_options"] = self.attr("_options");
  state["actor_args"] = self.attr("_actor_args");
  state["actor_kwargs"] = self.attr("_actor_kwargs");
  try {
    py::object handle = self.attr("_handle");
    if (has_own_getstate(handle)) state["additional_state"] = handle.attr("__getstate__")();
  } catch (py::error_already_set &e) {
    // A handle without a state of its own only leaves the key out; an
    // interrupt or an exit request still ends the pickling.
    if (!tvr::is_exception(e)) throw;
  }
  return state;
}

void set_state(py::object self, py::object state) {
  self.attr("_cls") = state["_cls"];
  self.attr("_options") = state["_options"];
  self.attr("_actor_args") = state["actor_args"];
  self.attr("_actor_kwargs") = state["actor_kwargs"];
  try {
    self.attr("_handle") = mod.attr("ray").attr("get_actor")(self.attr("_options").attr("name"));
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    // The actor is gone (or never lived in this cluster): build it again
    // from the recipe under the same name.
    self.attr("_handle") =
        create_handle(self.attr("_cls"), self.attr("_options"), self.attr("_actor_args"), self.attr("_actor_kwargs"));
  }
  if (tvr::contains(state, TVR_STR("additional_state"))) {
    self.attr("_handle").attr("__setstate__")(state["additional_state"]);
  }
}

}  // namespace

PYBIND11_MODULE(actor, m) {
  m.doc() = "Actor proxy: a named Ray actor driven through plain blocking method calls.";
  mod.set(m);

  m.attr("traceback") = py::module_::import("traceback");
  py::module_ typing = py::module_::import("typing");
  m.attr("TypeVar") = typing.attr("TypeVar");
  m.attr("Type") = typing.attr("Type");
  m.attr("Union") = typing.attr("Union");
  m.attr("ray") = py::module_::import("ray");
  m.attr("BaseModel") = py::module_::import("pydantic").attr("BaseModel");
  tvr::bind_logger(m);
  m.attr("T") = m.attr("TypeVar")("T");

  tvr::ClassBuilder options(m, "ActorOptions");
  py::dict fields;
  fields["name"] = py::type::of(py::str());
  fields["is_detached"] = py::type::of(py::bool_());
  options.attr("__doc__", py::str("Names the Ray actor and says whether it outlives the process that creates it."))
      .attr("__annotations__", fields)
      .attr("is_detached", py::bool_(false));
  options.create(py::make_tuple(m.attr("BaseModel")));

  tvr::ClassBuilder cls(m, "Actor");
  cls.attr("__doc__", py::str("Blocking proxy of a named Ray actor.\n\n"
                              "Actor(cls, name_or_options, *actor_args, **actor_kwargs) creates the named actor of\n"
                              "`cls`, or attaches to the live actor of that name. Every other attribute is a\n"
                              "callable that runs the actor method of that name and waits for its result.\n"
                              "Pickles as a recipe that re-attaches by name, or re-creates the actor."));
  cls.def("__init__", &init, py::arg("cls"), py::arg("name_or_options"), py::arg("actor_args"), py::arg("actor_kwargs"))
      .def("__getattr__", &getattr_hook, py::arg("attr_name"))
      .def("_make_sync_proxy", &make_sync_proxy, py::arg("method"), py::arg("method_name") = py::none())
      .def("terminate", &terminate)
      .def("get_id", &get_id)
      .def("get_language", &get_language)
      .def("__getstate__", &get_state)
      .def("__setstate__", &set_state, py::arg("state"));
  cls.create();
}
