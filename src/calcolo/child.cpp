// The sandbox child ("--calcolo-interno"): reads one request, closes the fence, prepares the
// interpreter, runs the code and answers once on standard error.
//
// Once the fence is closed the process ends right after its reply, without exit handlers:
// nothing of the interpreter's or the program's own shutdown runs inside the fence, and
// nothing can write to standard error after the reply.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "calcolo/conversion.h"
#include "calcolo/python_texts.h"
#include "calcolo/sandbox.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/fence.h"
#include "platform/python.h"

namespace quillon {

namespace {

void write_reply(const Json& reply) {
  std::string text = dump_compact(reply);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// After the interpreter exists: its buffered output goes first, then the reply.
[[noreturn]] void finish(const Json& reply, int status) {
  py_flush_streams();
  std::fflush(stdout);
  write_reply(reply);
  std::_Exit(status);
}

[[noreturn]] void finish_with(const std::string& errore, int status = 0) {
  finish(Json{{"errore", errore}}, status);
}

bool read_standard_input(std::string& out) {
  char buffer[65536];
  for (;;) {
    size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    out.append(buffer, got);
    if (got < sizeof buffer) return !std::ferror(stdin);
  }
}

uint64_t memory_of(const Json& request) {
  const Json* value = member(request, "memoria_mb");
  return (value ? as_uint64(*value) : std::nullopt).value_or(kDefaultMemoryMb);
}

// Compiles and runs a trusted text; the error is the message for the reply, or nothing when
// it went through.
enum class Stage { kCompile, kRun };
struct TextFailure {
  Stage stage;
  std::string detail;
};
std::optional<TextFailure> run_text(const char* text, const std::string& name, const PyRef& scope) {
  Result<PyRef> code = py_compile(text, name);
  if (!code) return TextFailure{Stage::kCompile, code.error()};
  if (scope.empty()) return TextFailure{Stage::kRun, "memoria esaurita"};
  if (Status ran = py_run(*code, scope); !ran) {
    return TextFailure{Stage::kRun, std::string(trim(ran.error()))};
  }
  return std::nullopt;
}

// The text of `_uscita`: its string elements joined, when it is still a list.
std::string printed_text(const PyRef& scope) {
  Result<std::optional<PyRef>> uscita = py_get_global(scope, "_uscita");
  if (!uscita || !*uscita) return "";
  Result<Json> lines = python_to_json(**uscita);
  if (!lines || !lines->is_array()) return "";
  std::string out;
  for (const Json& line : *lines) {
    if (line.is_string()) out += line.get_ref<const std::string&>();
  }
  return out;
}

// Steps from the interpreter on; never returns.
[[noreturn]] void run_fenced(const std::string& codice, const Json& dati) {
  if (Status started = start_python(); !started) {
    finish_with("interprete non avviato: " + started.error());
  }
  if (auto failed = run_text(kPreparationText, "<preparazione>", py_new_scope())) {
    finish_with("interprete non avviato: " + failed->detail);
  }
  using Text = std::pair<const char*, const char*>;
  for (auto [text, name] : {Text{kPreludeText, "<recinto>"}, Text{kForbiddenText, "<vietato>"}}) {
    if (auto failed = run_text(text, name, py_new_scope())) {
      finish_with(failed->stage == Stage::kCompile ? "recinto non compilabile: calcolo rifiutato"
                                                   : "recinto non montato: calcolo rifiutato");
    }
  }

  PyRef scope = py_new_scope();
  Result<PyRef> data = json_to_python(dati);
  if (scope.empty() || !data || !py_set_global(scope, "dati", *data)) {
    finish_with("non sono riuscito a passare i dati");
  }
  for (auto [text, name] : {Text{kPrintText, "<print>"}, Text{kKitText, "<corredo>"}}) {
    if (auto failed = run_text(text, name, scope)) {
      finish_with((failed->stage == Stage::kCompile ? "corredo non compilabile: "
                                                    : "corredo non montato: ") +
                  failed->detail);
    }
  }

  // Source lines for tracebacks; only a convenience, so a failure is ignored.
  PyRef lines_scope = py_new_scope();
  Json sources = Json::object();
  sources["<calcolo>"] = codice;
  sources["<corredo>"] = std::string(kKitText);
  sources["<print>"] = std::string(kPrintText);
  if (Result<PyRef> texts = json_to_python(sources);
      texts && !lines_scope.empty() && py_set_global(lines_scope, "_testi", *texts)) {
    run_text(kLinesText, "<righe>", lines_scope);
  }

  if (Status sealed = seal_fence(); !sealed)
    finish_with("recinto non chiuso: " + sealed.error(), 1);

  Result<PyRef> code = py_compile(codice, "<calcolo>");
  if (!code) finish_with("errore di sintassi: " + code.error());
  if (Status ran = py_run(*code, scope); !ran) finish_with(std::string(trim(ran.error())));

  std::string stampato = printed_text(scope);
  Result<std::optional<PyRef>> risultato = py_get_global(scope, "risultato");
  if (!risultato) {
    finish({{"errore", "non sono riuscito a leggere `risultato`"}, {"stampato", stampato}}, 0);
  }
  if (!*risultato) {
    finish({{"risultato", nullptr},
            {"avviso", "il codice non ha assegnato niente a `risultato`"},
            {"stampato", stampato}},
           0);
  }
  Result<Json> value = python_to_json(**risultato);
  if (!value) {
    finish({{"errore", "non sono riuscito a convertire `risultato`: " + value.error()},
            {"stampato", stampato}},
           0);
  }
  finish({{"risultato", std::move(*value)}, {"stampato", stampato}}, 0);
}

int child_main() {
  std::string text;
  if (!read_standard_input(text) || !is_valid_utf8(text)) {
    write_reply({{"errore", "richiesta illeggibile"}});
    return 1;
  }
  Result<Json> request = parse_json(text);
  if (!request) {
    write_reply({{"errore", "richiesta non valida: " + request.error()}});
    return 1;
  }
  std::string codice = string_member(*request, "codice").value_or("");
  const Json* dati = member(*request, "dati");
  Json data = dati ? *dati : Json(nullptr);
  if (Status closed = close_fence(memory_of(*request), python_library_folders()); !closed) {
    write_reply({{"errore", "recinto non chiuso: " + closed.error()}});
    return 1;
  }
  run_fenced(codice, data);
}

}  // namespace

int run_sandbox_child() {
  try {
    return child_main();
  } catch (const std::exception&) {
    // Out of memory while building or writing a reply: say so in the shortest form.
    std::fputs("{\"errore\":\"memoria esaurita\"}", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace quillon
