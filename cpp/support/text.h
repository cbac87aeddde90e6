// Texts joined the way Python joins them: every value through str().
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tvr {

namespace py = pybind11;

std::string str(py::handle value);

inline void append(std::string &out, const char *s) { out += s; }
inline void append(std::string &out, const std::string &s) { out += s; }
inline void append(std::string &out, py::handle h) { out += str(h); }

// cat("a ", obj, " b"): one string, objects in their Python text form.
template <typename... Parts>
std::string cat(const Parts &...parts) {
  std::string out;
  (append(out, parts), ...);
  return out;
}

}  // namespace tvr
