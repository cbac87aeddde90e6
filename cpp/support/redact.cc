#include "support/redact.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/guards.h"
#include "support/pyutil.h"
#include "support/text.h"

namespace tvr {

namespace {

constexpr const char *kSecretFields[] = {"env_init", "historian_moniker", "historian_topic"};

bool is_secret(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
  for (const char *name : kSecretFields) {
    if (length == static_cast<Py_ssize_t>(std::char_traits<char>::length(name)) &&
        PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) {
      return true;
    }
  }
  return false;
}

py::object placeholder() { return py::reinterpret_borrow<py::object>(TVR_STR("<redacted>")); }

// Python's recursion limit bounds the walk of deeply nested data, as it
// bounds repr() and copy.deepcopy(): a RecursionError, never a crash.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while hiding secrets")) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard &) = delete;
  RecursionGuard &operator=(const RecursionGuard &) = delete;
};

enum class Kind : unsigned char { Leaf, Mapping, List, Tuple, Record };

// One walk over a value, in two passes. The first reads every container
// once (a user's Mapping may hand out new values on every read) and finds,
// with Tarjan's strongly connected components, which containers lead to a
// secret: a cycle is walked once, and all of its containers share one
// verdict. The second rebuilds only those containers, from what the first
// pass read.
class Walk {
 public:
  // `text`: every mapping other than a plain dict is rebuilt as a dict too,
  // so that a text shows its keys and values, never its own text form.
  explicit Walk(bool text) : text_(text) {}

  py::object run(py::handle value) {
    const Kind kind = classify(value);
    if (kind == Kind::Leaf) return py::reinterpret_borrow<py::object>(value);
    const int root = visit(value, kind);
    if (!nodes_[root].dirty) return py::reinterpret_borrow<py::object>(value);
    return build(root);
  }

 private:
  struct Node {
    py::object obj;
    Kind kind = Kind::Leaf;
    bool rebuild = false;  // holds a secret itself (or, for a text, is a mapping to show as a dict)
    bool dirty = false;    // rebuilt: a secret lies in it or below it
    bool on_stack = true;
    int index = 0;
    int low = 0;
    std::vector<py::object> keys;  // of a mapping or a record; none for a sequence
    std::vector<py::object> values;
    std::vector<int> children;  // the node of each value, -1 for a value that is kept as it is
    py::object copy;
  };

  Kind classify(py::handle value) {
    PyObject *o = value.ptr();
    if (PyDict_Check(o)) return Kind::Mapping;
    if (PyList_Check(o)) return Kind::List;
    if (PyTuple_Check(o)) return Kind::Tuple;
    if (o == Py_None || PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyBytes_Check(o) ||
        PyByteArray_Check(o) || PyType_Check(o)) {
      return Kind::Leaf;
    }
    // The kind follows from the type: asked once per type and walk.
    PyTypeObject *type = Py_TYPE(o);
    auto found = kinds_.find(type);
    if (found != kinds_.end()) return found->second;
    const Kind kind = classify_type(type);
    kinds_.emplace(type, kind);
    return kind;
  }

  static Kind classify_type(PyTypeObject *type) {
    // pydantic 2 records: a copy with an update keeps the record's own text
    // form (class name, field order) without validating the placeholder.
    // Looked up in the class itself, as hasattr would, without making an
    // AttributeError for every other type.
    if (_PyType_Lookup(type, TVR_STR("model_copy").ptr()) != nullptr &&
        _PyType_Lookup(type, TVR_STR("model_fields").ptr()) != nullptr) {
      return Kind::Record;
    }
    const int r = PyObject_IsSubclass(reinterpret_cast<PyObject *>(type), mapping_abc());
    if (r < 0) throw py::error_already_set();
    return r == 1 ? Kind::Mapping : Kind::Leaf;
  }

  // collections.abc.Mapping, kept for the process like an interned name.
  static PyObject *mapping_abc() {
    static PyObject *mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release().ptr();
    return mapping;
  }

  void read(Node &node) {
    PyObject *o = node.obj.ptr();
    switch (node.kind) {
      case Kind::Mapping:
        if (PyDict_CheckExact(o)) {
          node.keys.reserve(PyDict_GET_SIZE(o));
          node.values.reserve(PyDict_GET_SIZE(o));
          Py_ssize_t pos = 0;
          PyObject *key = nullptr;
          PyObject *value = nullptr;
          while (PyDict_Next(o, &pos, &key, &value)) {
            node.keys.push_back(py::reinterpret_borrow<py::object>(key));
            node.values.push_back(py::reinterpret_borrow<py::object>(value));
          }
        } else {
          // Any other mapping (an EnvContext, a mappingproxy, a user's
          // Mapping) is read through its keys and items only.
          node.rebuild = text_;
          for (py::handle key : py::iter(node.obj.attr("keys")())) {
            node.keys.push_back(py::reinterpret_borrow<py::object>(key));
            node.values.push_back(node.obj[key]);
          }
        }
        break;
      case Kind::List:
        node.values.reserve(PyList_GET_SIZE(o));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
          node.values.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i)));
        }
        break;
      case Kind::Tuple:
        node.values.reserve(PyTuple_GET_SIZE(o));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
          node.values.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(o, i)));
        }
        break;
      case Kind::Record:
        for (py::handle field : py::iter(py::type::of(node.obj).attr("model_fields"))) {
          py::object name = py::reinterpret_borrow<py::object>(field);
          node.keys.push_back(name);
          node.values.push_back(get_attr(node.obj, name));
        }
        break;
      case Kind::Leaf:
        break;
    }
    for (const py::object &key : node.keys) node.rebuild = node.rebuild || is_secret(key);
  }

  int visit(py::handle value, Kind kind) {
    RecursionGuard guard;
    const int id = static_cast<int>(nodes_.size());
    nodes_.emplace_back();
    nodes_[id].obj = py::reinterpret_borrow<py::object>(value);
    nodes_[id].kind = kind;
    nodes_[id].index = nodes_[id].low = id;
    seen_.emplace(value.ptr(), id);
    stack_.push_back(id);
    read(nodes_[id]);
    const size_t n = nodes_[id].values.size();
    const bool keyed = !nodes_[id].keys.empty();
    nodes_[id].children.assign(n, -1);
    // Nodes are indexed, never held by reference: visiting a child adds
    // nodes and may move them.
    for (size_t i = 0; i < n; ++i) {
      // A secret is hidden whole: nothing in it is looked at.
      if (keyed && is_secret(nodes_[id].keys[i])) continue;
      py::handle child_value = nodes_[id].values[i];
      const Kind child_kind = classify(child_value);
      if (child_kind == Kind::Leaf) continue;
      auto found = seen_.find(child_value.ptr());
      int child;
      if (found == seen_.end()) {
        child = visit(child_value, child_kind);
        nodes_[id].low = std::min(nodes_[id].low, nodes_[child].low);
      } else {
        child = found->second;
        if (nodes_[child].on_stack) nodes_[id].low = std::min(nodes_[id].low, nodes_[child].index);
      }
      nodes_[id].children[i] = child;
    }
    if (nodes_[id].low == nodes_[id].index) close_component(id);
    return id;
  }

  // The nodes from `root` up on the stack reach each other: each is
  // rebuilt if any of them holds a secret or leads to a rebuilt container
  // outside them (whose verdict is final; theirs are still false).
  void close_component(int root) {
    size_t start = stack_.size();
    while (stack_[--start] != root) {
    }
    bool dirty = false;
    for (size_t k = start; k < stack_.size() && !dirty; ++k) {
      const Node &member = nodes_[stack_[k]];
      dirty = member.rebuild;
      for (int child : member.children) dirty = dirty || (child >= 0 && nodes_[child].dirty);
    }
    for (size_t k = start; k < stack_.size(); ++k) {
      Node &member = nodes_[stack_[k]];
      member.dirty = dirty;
      member.on_stack = false;
    }
    stack_.resize(start);
  }

  py::object shown(const Node &node, size_t i) {
    if (node.kind != Kind::List && node.kind != Kind::Tuple && is_secret(node.keys[i])) return placeholder();
    const int child = node.children[i];
    if (child < 0 || !nodes_[child].dirty) return node.values[i];
    return build(child);
  }

  py::object build(int id) {
    RecursionGuard guard;
    Node &node = nodes_[id];
    if (node.copy) return node.copy;
    const size_t n = node.values.size();
    switch (node.kind) {
      case Kind::Mapping: {
        // Mappings, lists and records are registered before their items are
        // made: a cycle back to one of them finds its copy.
        py::dict out;
        node.copy = out;
        for (size_t i = 0; i < n; ++i) {
          if (PyDict_SetItem(out.ptr(), node.keys[i].ptr(), shown(node, i).ptr()) != 0) {
            throw py::error_already_set();
          }
        }
        return std::move(out);
      }
      case Kind::List: {
        py::list out;
        node.copy = out;
        for (size_t i = 0; i < n; ++i) out.append(shown(node, i));
        return std::move(out);
      }
      case Kind::Record: {
        // The copy takes the placeholders through model_copy; a field that
        // leads to a secret gets its copy afterwards, into the record's
        // __dict__, where pydantic keeps field values (as model_copy does).
        py::dict secrets;
        for (size_t i = 0; i < n; ++i) {
          if (is_secret(node.keys[i])) secrets[node.keys[i]] = placeholder();
        }
        node.copy = node.obj.attr("model_copy")(py::arg("update") = secrets);
        py::object fields = get_attr(node.copy, TVR_STR("__dict__"));
        for (size_t i = 0; i < n; ++i) {
          if (is_secret(node.keys[i])) continue;
          py::object item = shown(node, i);
          if (!item.is(node.values[i]) && PyObject_SetItem(fields.ptr(), node.keys[i].ptr(), item.ptr()) != 0) {
            throw py::error_already_set();
          }
        }
        return node.copy;
      }
      case Kind::Tuple: {
        // Made after its items. Python code cannot make a cycle of tuples
        // alone: a cycle through a tuple passes through one of the above,
        // and reaching the tuple again from there has made its copy
        // meanwhile; that copy is kept, as copy.deepcopy keeps it.
        py::tuple out(n);
        for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(out.ptr(), i, shown(node, i).release().ptr());
        if (node.copy) return node.copy;
        node.copy = out;
        return std::move(out);
      }
      case Kind::Leaf:
        break;
    }
    return node.obj;
  }

  const bool text_;
  std::vector<Node> nodes_;
  std::vector<int> stack_;
  std::unordered_map<PyObject *, int> seen_;
  std::unordered_map<PyTypeObject *, Kind> kinds_;
};

}  // namespace

py::str redacted(py::handle settings) {
  // A text for a log line or an error: a settings object that cannot be
  // shown (a failing __str__ or mapping) must not fail the work it reports.
  try {
    return str_or_placeholder(Walk(true).run(settings));
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    return unprintable(settings);
  }
}

py::object without_secrets(py::handle value) {
  // A telemetry record goes out with the work it reports: a value that
  // cannot be walked is sent as a placeholder, never as it is.
  try {
    return Walk(false).run(value);
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    return unprintable(value);
  }
}

}  // namespace tvr
