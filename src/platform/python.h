// The embedded Python interpreter of the sandbox child: one fresh, isolated interpreter per
// process and the few operations the child needs on it (compile, run in a scope, read and set
// globals, look into values, build values, tracebacks). CPython on Linux; on Windows there is
// no interpreter, since calculations are refused there before one would be created.
//
// Everything here runs on the one thread that started the interpreter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quillon {

// An owned reference to an interpreter object, or nothing. Copies take another reference.
class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef& other);
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef();

  // Takes over a new reference (the interpreter's own object pointer).
  static PyRef adopt(void* object) {
    PyRef ref;
    ref.object_ = object;
    return ref;
  }

  bool empty() const { return object_ == nullptr; }
  void* get() const { return object_; }

 private:
  void* object_ = nullptr;
};

// The folders the interpreter reads its standard library and extension modules from, known
// before it exists (for the fence); empty when they cannot be found.
std::vector<std::string> python_library_folders();

// Creates the interpreter: isolated from the environment and the user's files, no site
// module, no bytecode written, no signal handlers, warnings off. The error is the
// interpreter's own description.
Status start_python();

// Compiles source text in whole-module mode under a source name; the error is the
// interpreter's message (the str() of the exception).
Result<PyRef> py_compile(std::string_view source, const std::string& name);

// A new scope: globals holding only the interpreter's builtins.
PyRef py_new_scope();

// Runs compiled code in a scope. The error is the raised exception with its traceback, in the
// standard form of an uncaught exception.
Status py_run(const PyRef& code, const PyRef& scope);

// Globals of a scope. Reading gives nothing when the name is not bound; it fails only when
// the scope cannot be read.
Status py_set_global(const PyRef& scope, const std::string& name, const PyRef& value);
Result<std::optional<PyRef>> py_get_global(const PyRef& scope, const std::string& name);

// The payload kind of an object, tested in this order: None; an object whose class is exactly
// bool; int, list, tuple, dict, float and str with their subclasses; anything else.
enum class PyKind { kNone, kBool, kInt, kList, kTuple, kDict, kFloat, kStr, kOther };
PyKind py_kind(const PyRef& object);

// Readings by kind. py_int64 gives nothing when the int does not fit in 64 bits; py_text
// gives the UTF-8 payload of a str (characters that cannot be encoded become "?").
bool py_true(const PyRef& object);
std::optional<int64_t> py_int64(const PyRef& object);
double py_double(const PyRef& object);
std::string py_text(const PyRef& object);
// The elements of a list or tuple and the items of a dict, as they are at the call.
std::vector<PyRef> py_elements(const PyRef& object);
std::vector<std::pair<PyRef, PyRef>> py_items(const PyRef& object);

// str() of any object; nothing when str() raises.
std::optional<std::string> py_str(const PyRef& object);

// New values; empty references when the interpreter is out of memory.
PyRef py_none();
PyRef py_bool(bool value);
PyRef py_int(int64_t value);
PyRef py_float(double value);
PyRef py_string(std::string_view utf8);
PyRef py_list(const std::vector<PyRef>& elements);
PyRef py_dict(const std::vector<std::pair<std::string, PyRef>>& members);

// Flushes the interpreter's sys.stdout and sys.stderr, if it exists; failures are ignored.
void py_flush_streams();

}  // namespace quillon
