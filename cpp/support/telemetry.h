// Telemetry records, sent to the SDK's historian.
#pragma once

#include <pybind11/pybind11.h>

#include "support/pyutil.h"

namespace tvr {

namespace py = pybind11;

// historian.sink(category=..., category_sub=..., data=...): one record, sent
// by vectorcall with a fixed tuple of interned keyword names (no keyword
// dict per record). `data` keeps the insertion order of its keys; category
// names are interned strs (TVR_STR), since records are on the step path.
inline void sink(py::handle historian, py::handle category, py::handle category_sub, py::handle data) {
  call_method_kw(historian, TVR_STR("sink"), TVR_NAMES("category", "category_sub", "data"), category, category_sub,
                 data);
}

// A record's data: a new dict of the given key/value pairs, in order.
// Keys are interned strs (TVR_STR).
template <typename... KV>
py::dict record(KV... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "record() takes key/value pairs");
#if PY_VERSION_HEX < 0x030D0000
  py::dict data = py::reinterpret_steal<py::dict>(steal_or_throw(_PyDict_NewPresized(sizeof...(KV) / 2)).release());
#else
  py::dict data;
#endif
  py::handle items[] = {py::handle(kv)...};
  for (size_t i = 0; i < sizeof...(KV); i += 2) {
    if (PyDict_SetItem(data.ptr(), items[i].ptr(), items[i + 1].ptr()) != 0) throw py::error_already_set();
  }
  return data;
}

}  // namespace tvr
