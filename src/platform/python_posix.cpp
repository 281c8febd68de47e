// The embedded interpreter on CPython (the C API of Python 3.11).
#include "platform/python.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace quillon {

namespace {

// Hands out the raw object pointer without touching its reference count, so the result is only
// valid while the PyRef lives.
PyObject* obj(const PyRef& ref) {
  return static_cast<PyObject*>(ref.get());
}

// Takes over a new reference the C API returned; a null pointer gives an empty PyRef.
PyRef own(PyObject* object) {
  return PyRef::adopt(object);
}

// For borrowed pointers: adds one reference so the PyRef owns it and may release it later;
// Py_XINCREF lets a null pointer through as an empty PyRef.
PyRef borrow(PyObject* object) {
  Py_XINCREF(object);
  return PyRef::adopt(object);
}

// The UTF-8 bytes of a str object; characters that UTF-8 cannot carry (lone surrogates)
// become "?".
std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  // The returned buffer belongs to the str object, so it is copied into the std::string before the
  // caller can drop that object.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data) return std::string(data, static_cast<size_t>(size));
  PyErr_Clear();
  // The "replace" handler turns each character that UTF-8 cannot carry into "?"; if even this
  // fails, the text is empty and no exception is left pending.
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "replace");
  if (!bytes) {
    PyErr_Clear();
    return "";
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

std::optional<std::string> str_of(PyObject* object) {
  // A raising __str__ is swallowed here, so callers see nullopt and never a pending exception.
  PyObject* text = PyObject_Str(object);
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out = utf8_of(text);
  Py_DECREF(text);
  return out;
}

// The pending exception, taken out of the interpreter (no exception is left pending).
struct Raised {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  Raised() {
    // Fetch empties the interpreter's error indicator; normalizing turns a bare type or value into
    // an exception instance, and attaching the traceback to it gives format_exception the frames
    // to print.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
  }
  ~Raised() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  Raised(const Raised&) = delete;
  Raised& operator=(const Raised&) = delete;

  // "errore sconosciuto" is used when no exception was pending; "errore senza descrizione" is used
  // when str() of the exception raises.
  std::string message() const {
    if (!value) return "errore sconosciuto";
    return str_of(value).value_or("errore senza descrizione");
  }

  // The standard text of an uncaught exception, through the traceback module when the
  // interpreter has it loaded; otherwise the last line of that text.
  std::string traceback_text() const {
    std::string text;
    PyObject* name = PyUnicode_FromString("traceback");
    // PyImport_GetModule only looks in sys.modules and never imports, so no module code runs while
    // an exception is being reported; it returns a new reference or null.
    PyObject* module = name ? PyImport_GetModule(name) : nullptr;
    Py_XDECREF(name);
    if (module && type) {
      PyObject* lines =
          PyObject_CallMethod(module, "format_exception", "OOO", type, value ? value : Py_None,
                              traceback ? traceback : Py_None);
      // format_exception gives a list of lines that each end in a newline, so they are joined with
      // an empty separator.
      PyObject* empty = lines ? PyUnicode_FromString("") : nullptr;
      PyObject* joined = empty ? PyUnicode_Join(empty, lines) : nullptr;
      if (joined) text = utf8_of(joined);
      Py_XDECREF(joined);
      Py_XDECREF(empty);
      Py_XDECREF(lines);
    }
    Py_XDECREF(module);
    // Drops any error from the lookup, the call or the join, so the interpreter is left with no
    // pending exception either way.
    PyErr_Clear();
    if (!text.empty()) return text;
    std::string type_name = "Exception";
    // The fallback is the last line of the standard text: for a ValueError with message "bad" it
    // gives "ValueError: bad", and just "ValueError" when the message is empty.
    if (type && PyType_Check(type)) type_name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    std::string detail = value ? str_of(value).value_or("") : "";
    return detail.empty() ? type_name : type_name + ": " + detail;
  }
};

bool is_file(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a regular file also counts.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string version_folder() {
  // With 3.11 headers this gives "python3.11", the same folder name the interpreter uses under
  // lib.
  return "python" + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
}

// The interpreter's home: the nearest folder above the interpreter library (or above the
// program, when the library is linked in) that holds lib/pythonX.Y/os.py.
std::string find_python_home() {
  Dl_info info;
  // dladdr names the object file that holds Py_Initialize: the shared library, or the program
  // itself when the interpreter is linked in.
  if (!::dladdr(reinterpret_cast<void*>(&Py_Initialize), &info) || !info.dli_fname) return "";
  char resolved[PATH_MAX];
  if (!::realpath(info.dli_fname, resolved)) return "";
  std::string folder = resolved;
  const std::string landmark = "/lib/" + version_folder() + "/os.py";
  // Each pass drops one path component and tests for the landmark. Example: for
  // /opt/py/lib/libpython3.11.so it first tests /opt/py/lib/lib/python3.11/os.py, then
  // /opt/py/lib/python3.11/os.py. An empty folder stands for the root and is returned as "/".
  for (;;) {
    size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) return "";
    folder.resize(slash);
    if (is_file(folder + landmark)) return folder.empty() ? "/" : folder;
    if (folder.empty()) return "";
  }
}

// Looked up once: the child asks before its fence closes and again when it starts the
// interpreter.
const std::string& python_home() {
  // A function-local static is initialized once, on the first call, so every caller gets the same
  // answer.
  static const std::string home = find_python_home();
  return home;
}

std::string status_text(const PyStatus& status) {
  std::string text = status.err_msg ? status.err_msg : "errore sconosciuto";
  if (status.func) text = std::string(status.func) + ": " + text;
  return text;
}

}  // namespace

PyRef::PyRef(const PyRef& other) : object_(other.object_) {
  Py_XINCREF(static_cast<PyObject*>(object_));
}

PyRef::~PyRef() {
  Py_XDECREF(static_cast<PyObject*>(object_));
}

std::vector<std::string> python_library_folders() {
  const std::string& home = python_home();
  if (home.empty()) return {};
  // A home of "/" becomes "/lib/python3.11" and not "//lib/python3.11".
  return {(home == "/" ? "" : home) + "/lib/" + version_folder()};
}

Status start_python() {
  PyPreConfig preconfig;
  // Pre-initialization must come before the PyConfig steps; UTF-8 mode makes file names and
  // standard streams UTF-8 whatever the locale.
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  PyStatus status = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(status)) return fail(status_text(status));

  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.isolated = 1;
  config.use_environment = 0;
  config.user_site_directory = 0;
  config.site_import = 0;
  config.write_bytecode = 0;
  config.safe_path = 1;
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  config.pathconfig_warnings = 0;
  wchar_t ignore[] = L"ignore";
  wchar_t* warnings[] = {ignore};
  status = PyConfig_SetWideStringList(&config, &config.warnoptions, 1, warnings);
  const std::string& home = python_home();
  // Each step runs only if the earlier ones succeeded, so status holds the first failure. When no
  // home was found, config.home stays unset and the interpreter works out its own paths.
  if (!PyStatus_Exception(status) && !home.empty()) {
    status = PyConfig_SetBytesString(&config, &config.home, home.c_str());
  }
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  // The config's strings are freed whether or not initialization succeeded.
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) return fail(status_text(status));
  return {};
}

Result<PyRef> py_compile(std::string_view source, const std::string& name) {
  // The compiler takes a C string, so an embedded NUL would silently cut the source; it is refused
  // with the interpreter's own wording.
  if (source.find('\0') != std::string_view::npos) {
    return fail("source code string cannot contain null bytes");
  }
  std::string text(source);
  // Py_file_input is whole-module mode; an optimize level of -1 uses the interpreter's own level.
  PyObject* code = Py_CompileStringExFlags(text.c_str(), name.c_str(), Py_file_input, nullptr, -1);
  if (!code) {
    Raised raised;
    return fail(raised.message());
  }
  return own(code);
}

PyRef py_new_scope() {
  PyObject* scope = PyDict_New();
  if (!scope) {
    PyErr_Clear();
    return {};
  }
  // The scope gets the builtins dictionary under __builtins__; without it, the code could not
  // reach names like print or len.
  if (PyDict_SetItemString(scope, "__builtins__", PyEval_GetBuiltins()) != 0) {
    PyErr_Clear();
    Py_DECREF(scope);
    return {};
  }
  return own(scope);
}

Status py_run(const PyRef& code, const PyRef& scope) {
  // The same dict serves as globals and locals, so top-level assignments land where py_get_global
  // reads them.
  PyObject* result = PyEval_EvalCode(obj(code), obj(scope), obj(scope));
  if (!result) {
    Raised raised;
    return fail(raised.traceback_text());
  }
  Py_DECREF(result);
  return {};
}

Status py_set_global(const PyRef& scope, const std::string& name, const PyRef& value) {
  // An empty value is refused before the dict is touched; any error is cleared so none stays
  // pending.
  if (value.empty() || PyDict_SetItemString(obj(scope), name.c_str(), obj(value)) != 0) {
    PyErr_Clear();
    return fail("impossibile assegnare " + name);
  }
  return {};
}

Result<std::optional<PyRef>> py_get_global(const PyRef& scope, const std::string& name) {
  // The length is given explicitly, so a name with an embedded NUL is not cut short.
  PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  PyObject* value = key ? PyDict_GetItemWithError(obj(scope), key) : nullptr;
  Py_XDECREF(key);
  if (!value) {
    // A missing key returns null with no error set, which means "not bound". A lookup error, or a
    // failure to build the key, leaves an exception that Raised takes out.
    if (PyErr_Occurred() || !key) {
      Raised raised;
      return fail(raised.message());
    }
    return std::optional<PyRef>();
  }
  // PyDict_GetItemWithError gives a borrowed reference; borrow turns it into an owned one.
  return std::optional<PyRef>(borrow(value));
}

PyKind py_kind(const PyRef& ref) {
  PyObject* o = obj(ref);
  if (o == Py_None) return PyKind::kNone;
  // The exact-type bool test must come before PyLong_Check, since bool is a subclass of int and
  // True would otherwise be read as kInt.
  if (Py_IS_TYPE(o, &PyBool_Type)) return PyKind::kBool;
  if (PyLong_Check(o)) return PyKind::kInt;
  if (PyList_Check(o)) return PyKind::kList;
  if (PyTuple_Check(o)) return PyKind::kTuple;
  if (PyDict_Check(o)) return PyKind::kDict;
  if (PyFloat_Check(o)) return PyKind::kFloat;
  if (PyUnicode_Check(o)) return PyKind::kStr;
  return PyKind::kOther;
}

bool py_true(const PyRef& ref) {
  // This is an identity test against True: nonzero ints and non-empty containers give false.
  return obj(ref) == Py_True;
}

std::optional<int64_t> py_int64(const PyRef& ref) {
  int overflow = 0;
  // For a value outside the long long range, such as 2**63, overflow is set to 1 and nothing is
  // returned; -1 with an error set means the object was not an int.
  long long value = PyLong_AsLongLongAndOverflow(obj(ref), &overflow);
  if (overflow || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

double py_double(const PyRef& ref) {
  // The macro does no type check, so the caller must have seen kFloat first.
  return PyFloat_AS_DOUBLE(obj(ref));
}

std::string py_text(const PyRef& ref) {
  return utf8_of(obj(ref));
}

std::vector<PyRef> py_elements(const PyRef& ref) {
  PyObject* o = obj(ref);
  std::vector<PyRef> out;
  // Any kind other than list or tuple gives an empty vector. Each element takes its own reference,
  // so later changes to the container leave the result intact.
  if (PyList_Check(o)) {
    Py_ssize_t size = PyList_GET_SIZE(o);
    out.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) out.push_back(borrow(PyList_GET_ITEM(o, i)));
  } else if (PyTuple_Check(o)) {
    Py_ssize_t size = PyTuple_GET_SIZE(o);
    out.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) out.push_back(borrow(PyTuple_GET_ITEM(o, i)));
  }
  return out;
}

std::vector<std::pair<PyRef, PyRef>> py_items(const PyRef& ref) {
  std::vector<std::pair<PyRef, PyRef>> out;
  PyObject* o = obj(ref);
  if (!PyDict_Check(o)) return out;
  // PyDict_Next yields borrowed pointers in insertion order; borrow adds a reference to each key
  // and each value.
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(o, &position, &key, &value)) out.emplace_back(borrow(key), borrow(value));
  return out;
}

std::optional<std::string> py_str(const PyRef& ref) {
  return str_of(obj(ref));
}

namespace {
PyRef checked(PyObject* object) {
  // A null result means allocation failed; the error is cleared and an empty PyRef is returned.
  if (!object) PyErr_Clear();
  return own(object);
}
}  // namespace

PyRef py_none() {
  // None, True and False are shared singletons, so only a reference is added.
  return borrow(Py_None);
}
PyRef py_bool(bool value) {
  return borrow(value ? Py_True : Py_False);
}
PyRef py_int(int64_t value) {
  return checked(PyLong_FromLongLong(value));
}
PyRef py_float(double value) {
  return checked(PyFloat_FromDouble(value));
}

// Invalid UTF-8 bytes are decoded with "replace", giving U+FFFD rather than a failure.
PyRef py_string(std::string_view utf8) {
  return checked(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

PyRef py_list(const std::vector<PyRef>& elements) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(elements.size()));
  if (!list) return checked(nullptr);
  for (size_t i = 0; i < elements.size(); ++i) {
    PyObject* element = obj(elements[i]);
    // An empty element makes the whole result empty, and the partly filled list is released.
    if (!element) {
      Py_DECREF(list);
      return {};
    }
    // PyList_SET_ITEM takes over the reference it is given, so one is added first to leave the
    // caller's PyRef valid.
    Py_INCREF(element);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), element);
  }
  return own(list);
}

PyRef py_dict(const std::vector<std::pair<std::string, PyRef>>& members) {
  PyObject* dict = PyDict_New();
  if (!dict) return checked(nullptr);
  for (const auto& [name, value] : members) {
    PyRef key = py_string(name);
    // The first key or value that cannot be made or stored drops the whole dict. PyDict_SetItem
    // adds its own references, so the key PyRef can go at the end of each pass.
    if (key.empty() || value.empty() || PyDict_SetItem(dict, obj(key), obj(value)) != 0) {
      PyErr_Clear();
      Py_DECREF(dict);
      return {};
    }
  }
  return own(dict);
}

void py_flush_streams() {
  // The guard makes this callable before start_python or after a failed start. PySys_GetObject's
  // result is borrowed, so it is not released; flush errors are cleared.
  if (!Py_IsInitialized()) return;
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) continue;
    PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
    Py_XDECREF(result);
    PyErr_Clear();
  }
}

}  // namespace quillon
