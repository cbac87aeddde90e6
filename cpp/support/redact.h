// Settings and results with their secrets hidden.
//
// The simulator's init payload and the historian's moniker and topic may
// carry credentials, so no log line, error text or telemetry record shows
// them. One walk finds them: in every mapping (a dict, an EnvContext, a
// mappingproxy, a user's Mapping), every settings record (a pydantic model
// such as ClientConfig), every list and every tuple, at any depth, cycles
// included, the value of a key or field named env_init, historian_moniker
// or historian_topic becomes '<redacted>'. A container on the way to a
// secret is rebuilt as the plain container of its kind (a mapping as a
// dict, a list as a list, a tuple as a tuple, a record as a copy of the
// record); everything else is kept as the very object it was. Strings,
// bytes, arrays and other objects are not looked into.
#pragma once

#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

// The text form for a log line or an error: reads like str(settings) with
// the secrets hidden, except that every mapping other than a plain dict
// prints as the dict of its keys and values (never its own text form). It
// never raises an Exception: what cannot be shown prints as
// "<unprintable T object>".
py::str redacted(py::handle settings);

// The value to send in a telemetry record: `value` itself when it holds no
// secret, else a copy with new containers only along the paths to a secret.
// `value` is never changed. It never raises an Exception: a value that
// cannot be walked comes back as the text "<unprintable T object>".
py::object without_secrets(py::handle value);

}  // namespace tvr
