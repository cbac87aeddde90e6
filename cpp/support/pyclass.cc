/*
 * Implements the method descriptor type and the class builder declared in pyclass.h. A method
 * object holds a MethodSpec; a vectorcall on it binds the positional and keyword arguments into a
 * flat array of borrowed values in parameter order, fills in the defaults, and passes that array
 * to the spec's invoke function with self kept separate. A spec with a pybind11 fallback skips
 * this binding and forwards the whole call unchanged. finish_spec must fill a spec before
 * make_method wraps it, because binding reads its names, defaults, posonly and kwonly.
 * ClassBuilder::create copies the collected body into the namespace that types.new_class builds
 * and then stores the class on the module.
 */
#include "support/pyclass.h"

#include <structmember.h>

#include <cstring>
#include <stdexcept>

#include "support/pyutil.h"

namespace tvr {

namespace detail {

namespace {

// Laid out as a CPython object: tp_vectorcall_offset points at `vectorcall`, and the member table
// reads the name fields by offset. The spec is not owned here and is not released in dealloc.
struct MethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  MethodSpec *spec;
  PyObject *name;
  PyObject *qualname;
  PyObject *module;
  PyObject *doc;
  PyObject *signature;  // inspect.Signature, made on first use
};

// Fast lookup of a keyword name: interned names match by identity first.
Py_ssize_t find_name(const MethodSpec &spec, PyObject *key) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(spec.names.size());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (spec.names[i] == key) return i;
  for (Py_ssize_t i = 0; i < n; ++i) {
    int eq = PyUnicode_Compare(spec.names[i], key);
    if (eq == 0) return i;
  }
  return -1;
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'", as CPython lists missing arguments.
PyObject *name_list(const std::vector<PyObject *> &names) {
  // Each step formats a new string from the previous one and releases the old one, so the loop
  // stops with null as soon as one step fails. Example for three names: i=0 adds "'a'", i=1 adds
  // ", 'b'", and i=2, the last of more than two, adds ", and 'c'".
  PyObject *out = PyUnicode_FromString("");
  for (size_t i = 0; i < names.size() && out != nullptr; ++i) {
    const char *sep = i == 0 ? "" : (i + 1 == names.size() ? (names.size() > 2 ? ", and " : " and ") : ", ");
    PyObject *next = PyUnicode_FromFormat("%U%s'%U'", out, sep, names[i]);
    Py_DECREF(out);
    out = next;
  }
  return out;
}

// Always returns null with a TypeError set (or with the error from name_list set), so callers can
// return its result directly.
PyObject *missing_error(MethodObject *m, const std::vector<PyObject *> &missing, const char *kind) {
  PyObject *list = name_list(missing);
  if (list == nullptr) return nullptr;
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", m->qualname,
               static_cast<Py_ssize_t>(missing.size()), kind, missing.size() == 1 ? "" : "s", list);
  Py_DECREF(list);
  return nullptr;
}

PyObject *method_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  auto *m = reinterpret_cast<MethodObject *>(callable);
  const MethodSpec &spec = *m->spec;
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);

  // The fallback takes self as its first positional argument, so args and nargsf pass through
  // unchanged.
  if (spec.fallback != nullptr) return PyObject_Vectorcall(spec.fallback, args, nargsf, kwnames);
  // The common call: every parameter given by position, nothing else.
  if (kwnames == nullptr && nargs >= 1 && static_cast<size_t>(nargs - 1) == spec.names.size() && !spec.varargs &&
      !spec.varkw && spec.kwonly == nargs - 1) {
    return spec.invoke(spec.fn, args[0], args + 1, nullptr, nullptr);
  }

  // nargs can be 0 only when the descriptor is called unbound with no arguments, because binding
  // always supplies self first.
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", m->qualname);
    return nullptr;
  }
  PyObject *self = args[0];
  ++args;
  --nargs;

  const Py_ssize_t n = static_cast<Py_ssize_t>(spec.names.size());
  // Up to eight parameters are held on the stack, and more use the vector. The entries are
  // borrowed from args or from spec.defaults, so none of them is released.
  PyObject *small[8];
  std::vector<PyObject *> large;
  PyObject **values = small;
  if (n > 8) {
    large.resize(static_cast<size_t>(n));
    values = large.data();
  }
  for (Py_ssize_t i = 0; i < n; ++i) values[i] = nullptr;

  // Positional arguments fill the parameters before the keyword-only ones;
  // more go to *args, or are an error.
  const Py_ssize_t positional = nargs < spec.kwonly ? nargs : spec.kwonly;
  for (Py_ssize_t i = 0; i < positional; ++i) values[i] = args[i];
  py::object varargs;
  if (spec.varargs) {
    PyObject *rest = PyTuple_New(nargs - positional);
    if (rest == nullptr) return nullptr;
    for (Py_ssize_t i = positional; i < nargs; ++i) {
      Py_INCREF(args[i]);
      PyTuple_SET_ITEM(rest, i - positional, args[i]);
    }
    varargs = py::reinterpret_steal<py::object>(rest);
  } else if (nargs > positional) {
    // required counts the leading positional parameters that have no default. The counts in the
    // message add one for self, as CPython's messages do. Example: kwonly=2 with a default only on
    // the second, called with 3 positionals after self, gives "takes from 2 to 3 positional
    // arguments but 4 were given".
    Py_ssize_t required = 0;
    while (required < spec.kwonly && spec.defaults[static_cast<size_t>(required)] == nullptr) ++required;
    if (required == spec.kwonly) {
      PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd were given", m->qualname,
                   spec.kwonly + 1, spec.kwonly == 0 ? "" : "s", nargs + 1);
    } else {
      PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd were given",
                   m->qualname, required + 1, spec.kwonly + 1, nargs + 1);
    }
    return nullptr;
  }

  py::object varkw;
  if (spec.varkw) {
    PyObject *d = PyDict_New();
    if (d == nullptr) return nullptr;
    varkw = py::reinterpret_steal<py::object>(d);
  }
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject *key = PyTuple_GET_ITEM(kwnames, k);
      PyObject *value = args[nargs + k];
      Py_ssize_t j = find_name(spec, key);
      // -2 marks a name that matches a positional-only parameter; with **kwargs it is collected
      // there, and otherwise it is reported as such instead of as unexpected.
      if (j >= 0 && j < spec.posonly) j = -2;  // positional-only: goes to **kwargs if any
      if (j >= 0) {
        // A slot already filled by a positional argument or by an earlier keyword is reported as a
        // duplicate.
        if (values[j] != nullptr) {
          PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", m->qualname, key);
          return nullptr;
        }
        values[j] = value;
      } else if (spec.varkw) {
        if (PyDict_SetItem(varkw.ptr(), key, value) != 0) return nullptr;
      } else if (j == -2) {
        PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                     m->qualname, key);
        return nullptr;
      } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", m->qualname, key);
        return nullptr;
      }
    }
  }

  // Defaults, then the report of what is still missing.
  bool complete = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (values[i] == nullptr) {
      values[i] = spec.defaults[static_cast<size_t>(i)];
      if (values[i] == nullptr) complete = false;
    }
  }
  // Missing positional parameters are reported first, and keyword-only ones only when no
  // positional parameter is missing, so one call raises for a single kind.
  if (!complete) {
    std::vector<PyObject *> missing;
    for (Py_ssize_t i = 0; i < spec.kwonly; ++i)
      if (values[i] == nullptr) missing.push_back(spec.names[static_cast<size_t>(i)]);
    if (!missing.empty()) return missing_error(m, missing, "positional");
    for (Py_ssize_t i = spec.kwonly; i < n; ++i)
      if (values[i] == nullptr) missing.push_back(spec.names[static_cast<size_t>(i)]);
    return missing_error(m, missing, "keyword-only");
  }
  // varargs.ptr() and varkw.ptr() are null when the method takes no *args or **kwargs; invoke_fast
  // ignores them in that case.
  return spec.invoke(spec.fn, self, values, varargs.ptr(), varkw.ptr());
}

void method_dealloc(PyObject *o) {
  auto *m = reinterpret_cast<MethodObject *>(o);
  Py_XDECREF(m->name);
  Py_XDECREF(m->qualname);
  Py_XDECREF(m->module);
  Py_XDECREF(m->doc);
  Py_XDECREF(m->signature);
  Py_TYPE(o)->tp_free(o);
}

// Binds like a function: on an instance a bound method, on the class itself.
PyObject *method_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
  // Access through the class, where there is no instance, returns the descriptor itself, as an
  // unbound function.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject *method_repr(PyObject *o) {
  auto *m = reinterpret_cast<MethodObject *>(o);
  return PyUnicode_FromFormat("<function %U>", m->qualname);
}

// Pickled by reference, as a function is: module and qualified name.
PyObject *method_reduce(PyObject *o, PyObject * /*unused*/) {
  // Returning a string tells pickle to look the object up by name in `__module__` instead of
  // pickling its state.
  auto *m = reinterpret_cast<MethodObject *>(o);
  Py_INCREF(m->qualname);
  return m->qualname;
}

// Builds the parameter list in declaration order. *args goes just before the first keyword-only
// parameter, or at the end when there are none. A Python error raised here is restored and null is
// returned.
PyObject *build_signature(MethodObject *m) {
  try {
    const MethodSpec &spec = *m->spec;
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::list params;
    params.append(parameter("self", spec.posonly > 0 ? parameter.attr("POSITIONAL_ONLY")
                                                     : parameter.attr("POSITIONAL_OR_KEYWORD")));
    const Py_ssize_t n = static_cast<Py_ssize_t>(spec.names.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i == spec.kwonly && spec.varargs) {
        params.append(parameter(py::handle(spec.varargs_name), parameter.attr("VAR_POSITIONAL")));
      }
      py::object kind = i < spec.posonly   ? parameter.attr("POSITIONAL_ONLY")
                        : i >= spec.kwonly ? parameter.attr("KEYWORD_ONLY")
                                           : parameter.attr("POSITIONAL_OR_KEYWORD");
      py::handle def = spec.defaults[static_cast<size_t>(i)];
      params.append(parameter(py::handle(spec.names[static_cast<size_t>(i)]), kind,
                              py::arg("default") = def ? py::reinterpret_borrow<py::object>(def) : empty));
    }
    if (spec.kwonly == n && spec.varargs) {
      params.append(parameter(py::handle(spec.varargs_name), parameter.attr("VAR_POSITIONAL")));
    }
    if (spec.varkw) params.append(parameter(py::handle(spec.varkw_name), parameter.attr("VAR_KEYWORD")));
    return inspect.attr("Signature")(params).release().ptr();
  } catch (py::error_already_set &e) {
    e.restore();
    return nullptr;
  }
}

PyObject *method_signature(PyObject *o, void * /*closure*/) {
  auto *m = reinterpret_cast<MethodObject *>(o);
  // Only a successful build is cached; after a failure the next access tries to build the
  // signature again.
  if (m->signature == nullptr) m->signature = build_signature(m);
  Py_XINCREF(m->signature);
  return m->signature;
}

// "($self, a, b=1, *, c=None)": the signature in CPython's text form.
PyObject *method_text_signature(PyObject *o, void *closure) {
  PyObject *sig = method_signature(o, closure);
  if (sig == nullptr) return nullptr;
  PyObject *text = PyObject_Str(sig);
  Py_DECREF(sig);
  if (text == nullptr) return nullptr;
  // "(self" -> "($self": the parameter the binding supplies.
  PyObject *rest = PyUnicode_Substring(text, 1, PY_SSIZE_T_MAX);
  Py_DECREF(text);
  if (rest == nullptr) return nullptr;
  PyObject *out = PyUnicode_FromFormat("($%U", rest);
  Py_DECREF(rest);
  return out;
}

PyMethodDef method_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(method_reduce), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef method_members[] = {
    {const_cast<char *>("__name__"), T_OBJECT, offsetof(MethodObject, name), READONLY, nullptr},
    {const_cast<char *>("__qualname__"), T_OBJECT, offsetof(MethodObject, qualname), READONLY, nullptr},
    {const_cast<char *>("__module__"), T_OBJECT, offsetof(MethodObject, module), READONLY, nullptr},
    {const_cast<char *>("__doc__"), T_OBJECT, offsetof(MethodObject, doc), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {const_cast<char *>("__signature__"), method_signature, nullptr, nullptr, nullptr},
    {const_cast<char *>("__text_signature__"), method_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject *method_type() {
  // Built once, the first time the lambda runs. Fields left zero get CPython's defaults from
  // PyType_Ready.
  static PyTypeObject type = [] {
    PyTypeObject t;
    std::memset(&t, 0, sizeof t);
    reinterpret_cast<PyObject *>(&t)->ob_refcnt = 1;  // a static type is never freed
    t.tp_name = "tarvelion_ray.method";
    t.tp_basicsize = sizeof(MethodObject);
    t.tp_dealloc = method_dealloc;
    t.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
    t.tp_repr = method_repr;
    t.tp_call = PyVectorcall_Call;
    // The method-descriptor flag lets CPython call the descriptor with self as args[0] without
    // creating a bound method; method_vectorcall depends on that layout.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A method of a class made in C++.";
    t.tp_methods = method_methods;
    t.tp_members = method_members;
    t.tp_getset = method_getset;
    t.tp_descr_get = method_get;
    return t;
  }();
  static bool ready = false;
  // If PyType_Ready fails, `ready` stays false and the next call retries it.
  if (!ready) {
    if (PyType_Ready(&type) != 0) throw py::error_already_set();
    ready = true;
  }
  return &type;
}

}  // namespace

void finish_spec(MethodSpec &spec, ExtraReader &extras, size_t plain, const char *qualname) {
  const size_t named = extras.names.size();
  const size_t extra_names = (spec.varargs ? 1 : 0) + (spec.varkw ? 1 : 0);
  // The reader must supply exactly one name per plain parameter. On the fast path it may also
  // supply one name for each trailing *args and **kwargs, and then all of them. Example: plain=2
  // with both gives 2 or 4 accepted names, and 3 throws.
  if (named != plain && !(spec.fallback == nullptr && named == plain + extra_names)) {
    throw std::logic_error(std::string(qualname) + ": every parameter after self needs a py::arg");
  }
  spec.names.assign(extras.names.begin(), extras.names.begin() + static_cast<std::ptrdiff_t>(plain));
  spec.defaults.assign(extras.defaults.begin(), extras.defaults.begin() + static_cast<std::ptrdiff_t>(plain));
  size_t next = plain;
  // A name that is not given falls back to the interned "args" or "kwargs". The *args name, when
  // given, comes before the **kwargs name in the extras.
  spec.varargs_name = spec.varargs && named > plain ? extras.names[next++] : PyUnicode_InternFromString("args");
  spec.varkw_name = spec.varkw && named > next ? extras.names[next] : PyUnicode_InternFromString("kwargs");
  const Py_ssize_t n = static_cast<Py_ssize_t>(plain);
  // -1 means no marker was given: nothing is positional-only, and kwonly=n means nothing is
  // keyword-only.
  spec.posonly = extras.posonly < 0 ? 0 : extras.posonly;
  spec.kwonly = extras.kwonly < 0 ? n : extras.kwonly;
  // Python's rule: no required parameter after one with a default, among the
  // positional ones.
  bool seen_default = false;
  // Only the positional parameters are checked; keyword-only parameters may mix required and
  // defaulted ones in any order.
  for (Py_ssize_t i = 0; i < spec.kwonly; ++i) {
    if (spec.defaults[static_cast<size_t>(i)] != nullptr) {
      seen_default = true;
    } else if (seen_default) {
      throw std::logic_error(std::string(qualname) + ": a parameter without a default follows one with a default");
    }
  }
}

py::object make_method(MethodSpec *spec, const char *name, const std::string &qualname, py::handle module_name,
                       py::handle doc) {
  PyTypeObject *type = method_type();
  // PyObject_New leaves the fields uninitialised, so each pointer is set before the object is
  // handed to an owner that could deallocate it.
  auto *m = PyObject_New(MethodObject, type);
  if (m == nullptr) throw py::error_already_set();
  m->vectorcall = method_vectorcall;
  m->spec = spec;
  m->name = PyUnicode_InternFromString(name);
  m->qualname = PyUnicode_FromString(qualname.c_str());
  m->module = module_name.inc_ref().ptr();
  m->doc = nullptr;
  m->signature = nullptr;
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(m));
  m->doc = doc.inc_ref().ptr();
  return result;
}

}  // namespace detail

ClassBuilder::ClassBuilder(py::module_ module, const char *name) : module_(std::move(module)), name_(name) {}

ClassBuilder &ClassBuilder::attr(const char *name, py::object value) {
  body_[name] = std::move(value);
  return *this;
}

py::object ClassBuilder::create(py::tuple bases, py::dict kwds) {
  // The body is copied into the lambda's captures so that the fill callback still holds the
  // entries while types.new_class runs.
  py::dict body = body_;
  py::str module_name = module_.attr("__name__");
  py::str qualname(name_);
  // __module__ and __qualname__ go into the namespace before creation so that
  // metaclasses (ABCMeta, pydantic's) see them, and pickle finds the class by
  // reference as <module>.<name>. Methods are in the body too: an ABC base
  // then sees them defined, not abstract.
  auto fill = py::cpp_function([body, module_name, qualname](py::dict ns) {
    ns["__module__"] = module_name;
    ns["__qualname__"] = qualname;
    for (auto item : body) ns[item.first] = item.second;
  });
  py::object cls = py::module_::import("types").attr("new_class")(name_, bases, kwds, fill);
  // Storing the class on the module under its own name is what lets pickle find it as
  // <module>.<name>.
  module_.attr(name_.c_str()) = cls;
  return cls;
}

py::object super_attr(py::handle cls, py::handle self, const char *name) {
  // builtins.super is looked up on every call; the two-argument form needs the class whose MRO is
  // searched after `cls`.
  py::object super = py::module_::import("builtins").attr("super");
  return super(cls, self).attr(name);
}

}  // namespace tvr
