/*
 * Tracks which skills' runners are under construction on the current thread, as a Python list kept
 * in the thread's state dict under one key, so every module on that thread reads and grows the
 * same list. BuildScope's constructor searches the list for its name and raises with the cycle
 * when it finds it, otherwise appends it; the destructor removes the last entry, so scopes must
 * end in the reverse order they began.
 */
#include "support/build_path.h"

#include "support/guards.h"
#include "support/pyutil.h"
#include "support/text.h"

namespace tvr {

namespace {

py::object thread_path() {
  PyObject *state = PyThreadState_GetDict();
  if (state == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "no thread state to keep the runners being built");
    throw py::error_already_set();
  }
  py::handle key = TVR_STR("tarvelion_ray.runner_build_path");
  // A null result means either a missing key or a failed lookup; PyErr_Occurred tells the two
  // apart.
  PyObject *path = PyDict_GetItemWithError(state, key.ptr());
  if (path != nullptr) return py::reinterpret_borrow<py::object>(path);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::list fresh;
  if (PyDict_SetItem(state, key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
  return std::move(fresh);
}

}  // namespace

BuildScope::BuildScope(py::handle skill_name) {
  py::list path = thread_path();
  const py::ssize_t size = static_cast<py::ssize_t>(path.size());
  for (py::ssize_t i = 0; i < size; ++i) {
    if (!names_equal(py::object(path[i]), skill_name)) continue;
    py::str chain(" -> ");
    py::list cycle;
    // The cycle runs from the first match to the end, then repeats the name: a path [A, B, C]
    // entered with B reads "B -> C -> B".
    for (py::ssize_t j = i; j < size; ++j) cycle.append(py::str(path[j]));
    cycle.append(py::str(skill_name));
    raise(PyExc_Exception,
          cat("Skill groups form a cycle, a skill would run inside its own runner: ", chain.attr("join")(cycle)));
  }
  path.append(skill_name);
  path_ = std::move(path);
}

BuildScope::~BuildScope() {
  // Runs while an error may be on its way out: keep the error indicator.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const Py_ssize_t size = PyList_GET_SIZE(path_.ptr());
  // The list is left unchanged when empty; a failed slice is cleared so that only the saved error
  // is restored.
  if (size > 0 && PyList_SetSlice(path_.ptr(), size - 1, size, nullptr) < 0) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

}  // namespace tvr
