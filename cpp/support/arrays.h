// NumPy operations of the per-step path, without a round trip through
// NumPy's general conversion machinery where the common case allows it.
#pragma once

#include <cstdint>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

// np.array(values) for a list of values, with NumPy's own element type
// inference: a list of Python floats, of np.float64 or of np.float32
// scalars, or of Python ints that fit int64, is filled directly; anything
// else goes to NumPy unchanged.
py::object array_of(py::handle list);

// np.array(list(d.values())) for an exact dict, the same inference.
py::object array_of_values(py::handle dict);

// A new one-dimensional int8 array of n elements; `data` points at its
// elements for the caller to write.
py::object int8_vector(py::ssize_t n, int8_t *&data);

// A new one-dimensional int8 array of n elements, each `value`.
py::object int8_filled(py::ssize_t n, int8_t value);

// obs[index] for an ndarray, as its own indexing gives it: for a
// one-dimensional array NumPy's scalar of the element, made directly from
// the element's bytes; an index outside the array raises NumPy's IndexError.
py::object array_item(py::handle array, py::ssize_t index);

}  // namespace tvr
