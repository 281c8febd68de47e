// No embedded interpreter on Windows: calculations are refused there before one would be
// created, so every operation fails or gives nothing.
#include "platform/python.h"

namespace quillon {

namespace {
// The one message that every failing operation returns, so callers see the same reason whatever
// they tried.
const char kNone[] = "nessun interprete Python su questo sistema";
}  // namespace

// Copying only copies the held object member; with no interpreter there is nothing to count or
// release.
PyRef::PyRef(const PyRef& other) : object_(other.object_) {}
PyRef::~PyRef() = default;

// No folders are offered for a module search path.
std::vector<std::string> python_library_folders() {
  return {};
}
// Starting fails here, and so do the compile, run and global access calls below.
Status start_python() {
  return fail(kNone);
}
Result<PyRef> py_compile(std::string_view, const std::string&) {
  return fail(kNone);
}
PyRef py_new_scope() {
  return {};
}
Status py_run(const PyRef&, const PyRef&) {
  return fail(kNone);
}
Status py_set_global(const PyRef&, const std::string&, const PyRef&) {
  return fail(kNone);
}
Result<std::optional<PyRef>> py_get_global(const PyRef&, const std::string&) {
  return fail(kNone);
}
// Queries on a value give a neutral answer: kind other, false, no integer, zero, empty text, no
// elements, no string form.
PyKind py_kind(const PyRef&) {
  return PyKind::kOther;
}
bool py_true(const PyRef&) {
  return false;
}
std::optional<int64_t> py_int64(const PyRef&) {
  return std::nullopt;
}
double py_double(const PyRef&) {
  return 0;
}
std::string py_text(const PyRef&) {
  return "";
}
std::vector<PyRef> py_elements(const PyRef&) {
  return {};
}
std::vector<std::pair<PyRef, PyRef>> py_items(const PyRef&) {
  return {};
}
std::optional<std::string> py_str(const PyRef&) {
  return std::nullopt;
}
// Each value constructor gives an empty reference.
PyRef py_none() {
  return {};
}
PyRef py_bool(bool) {
  return {};
}
PyRef py_int(int64_t) {
  return {};
}
PyRef py_float(double) {
  return {};
}
PyRef py_string(std::string_view) {
  return {};
}
PyRef py_list(const std::vector<PyRef>&) {
  return {};
}
PyRef py_dict(const std::vector<std::pair<std::string, PyRef>>&) {
  return {};
}
// Nothing to flush.
void py_flush_streams() {}

}  // namespace quillon
