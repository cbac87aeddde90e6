// The text form of a settings record or bundle with its secrets hidden.
//
// The simulator's init payload and the historian's moniker and topic may
// carry credentials, so no log line or error text shows them. Every text
// that shows a settings record (a pydantic model such as ClientConfig), an
// environment settings bundle ({"tarvelion": {...}}) or any other mapping
// goes through redacted(): the result reads like str(settings), except that
// the values of those three fields print as '<redacted>', at any depth, and
// that a mapping other than a plain dict (an EnvContext, a mappingproxy)
// prints as the dict of its keys and values. It never raises an Exception:
// what cannot be shown prints as "<unprintable T object>".
#pragma once

#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

py::str redacted(py::handle settings);

}  // namespace tvr
