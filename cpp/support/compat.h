// CPython 3.8 spells the vectorcall API with a leading underscore; the
// public names came in 3.9.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

// CPython's method lookup (the type's function unless the instance shadows
// it, no bound method made): exported by 3.8 but declared from 3.9 on, and
// internal from 3.13, where a plain lookup stands in for it.
#if PY_VERSION_HEX < 0x03090000
extern "C" int _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
#endif
#if PY_VERSION_HEX >= 0x030D0000
#define TVR_NO_PYOBJECT_GETMETHOD 1
#endif
