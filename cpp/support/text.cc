/*
 * Gives a value's Python str() text as a C++ std::string.
 */
#include "support/text.h"

namespace tvr {

// Unlike cat(), this text leaves Python as UTF-8 bytes; it throws whatever str() raises.
std::string str(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace tvr
