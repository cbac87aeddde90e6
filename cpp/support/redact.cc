#include "support/redact.h"

#include "support/pyutil.h"

namespace tvr {

namespace {

constexpr const char *kSecretFields[] = {"env_init", "historian_moniker", "historian_topic"};

bool is_secret(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  for (const char *name : kSecretFields) {
    if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
  }
  return false;
}

bool is_model(py::handle value) {
  // pydantic 2 models: copying with an update keeps the model's own text
  // form (class name, field order) without validating the placeholder.
  return py::hasattr(value, "model_copy") && py::hasattr(py::type::of(value), "model_fields");
}

py::object hide(py::handle value, int depth);

py::object hide_model(py::handle model, int depth) {
  py::dict fields = py::dict(py::type::of(model).attr("model_fields"));
  py::dict update;
  for (auto item : fields) {
    py::str key = py::reinterpret_borrow<py::str>(item.first);
    if (is_secret(key)) {
      update[key] = TVR_STR("<redacted>");
      continue;
    }
    // Fields that hold nested settings (a record inside a record) are hidden too.
    py::object v = get_attr(model, key);
    py::object hidden = hide(v, depth + 1);
    if (!hidden.is(v)) update[key] = hidden;
  }
  if (py::len(update) == 0) return py::reinterpret_borrow<py::object>(model);
  return model.attr("model_copy")(py::arg("update") = update);
}

py::object hide_mapping(py::handle mapping, int depth) {
  py::dict out;
  bool changed = false;
  for (py::handle key : py::iter(mapping.attr("keys")())) {
    py::object v = mapping[key];
    py::object shown = is_secret(key) ? py::reinterpret_borrow<py::object>(TVR_STR("<redacted>")) : hide(v, depth + 1);
    changed = changed || !shown.is(v);
    out[key] = shown;
  }
  if (!changed) return py::reinterpret_borrow<py::object>(mapping);
  return std::move(out);
}

py::object hide(py::handle value, int depth) {
  // Settings nest only a couple of levels; the cap keeps a cyclic mapping
  // from recursing forever.
  if (depth > 8) return py::reinterpret_borrow<py::object>(value);
  if (PyDict_Check(value.ptr())) return hide_mapping(value, depth);
  if (is_model(value)) return hide_model(value, depth);
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::str redacted(py::handle settings) {
  py::object shown = hide(settings, 0);
  if (shown.is(settings) && !PyDict_Check(settings.ptr()) && !is_model(settings) &&
      py::isinstance(settings, py::module_::import("collections.abc").attr("Mapping"))) {
    // A mapping of another kind (not a dict) is shown as the dict it holds.
    shown = hide(py::dict(py::reinterpret_borrow<py::object>(settings)), 0);
  }
  return py::str(shown);
}

}  // namespace tvr
