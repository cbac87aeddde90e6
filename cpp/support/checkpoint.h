// A learned skill's checkpoint folder, checked before anything restores
// from it.
#pragma once

#include <pybind11/pybind11.h>

#include "support/guards.h"
#include "support/text.h"

namespace tvr {

namespace py = pybind11;

// `checkpoint_dir` as `skill` gave it; a ValueError naming the skill when it
// has none (None or an empty text). RLlib's restore would otherwise fail on
// os.stat(None), which names neither the skill nor the cause.
inline py::object require_checkpoint(py::handle skill, py::object checkpoint_dir) {
  const bool empty_text = PyUnicode_Check(checkpoint_dir.ptr()) && PyUnicode_GET_LENGTH(checkpoint_dir.ptr()) == 0;
  if (checkpoint_dir.is_none() || empty_text) {
    raise(PyExc_ValueError, cat("Skill '", str_or_placeholder(skill.attr("get_name")()),
                                "' has no checkpoint: train it first, or give it the checkpoint folder of its "
                                "training with set_checkpoint_directory(path)"));
  }
  return checkpoint_dir;
}

}  // namespace tvr
