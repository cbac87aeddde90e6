// The chain of skills whose runners are being built on this thread.
//
// Runners build the runners of the skills that feed them (and selectors
// those of their children) inside their own constructors. Skill groups that
// feed a skill back to itself would recurse until the interpreter crashes;
// the chain lets the constructor refuse that with a clear error instead.
// It lives in the thread's state dict, so every runner module shares it.
#pragma once

#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

class BuildScope {
 public:
  // Enters the runner of the skill named `skill_name`; raises Exception
  // naming the skills of the cycle, in order, when that name is already
  // being built further up the chain.
  explicit BuildScope(py::handle skill_name);
  ~BuildScope();
  BuildScope(const BuildScope &) = delete;
  BuildScope &operator=(const BuildScope &) = delete;

 private:
  py::object path_;
};

}  // namespace tvr

namespace tvr {

// `a == b` by the truth of the comparison's result, as Python's `if a == b`
// (no identity shortcut): how runners match skill names.
inline bool names_equal(py::handle a, py::handle b) {
  PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (r == nullptr) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(r);
  int t = PyObject_IsTrue(r);
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

}  // namespace tvr
