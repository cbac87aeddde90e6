// NumPy operations of the per-step path, without a round trip through
// NumPy's general conversion machinery where the common case allows it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

// np.array(values) for a list of values, with NumPy's own element type
// inference: a list of Python floats, of np.float64 or of np.float32
// scalars, or of Python ints that fit int64, is filled directly; anything
// else goes to NumPy unchanged.
py::object array_of(py::handle list);

}  // namespace tvr
