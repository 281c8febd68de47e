// The sandbox from end to end: the parent starting the real child, the child's replies, the
// conversions, and the parent's handling of children that misbehave.
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include "calcolo/sandbox_support.h"
#include "common/text.h"
#include "platform/process.h"
#include "support/env.h"
#include "support/text_files.h"

namespace quillon::testing {
namespace {

using Sandbox = SandboxTest;

// A plain result comes back as a number, with empty printed text and a positive float timing. The
// record has no "stampato" member: the parent turns the child's "stampato" (see SandboxChild
// below) into "output".
TEST_F(Sandbox, ResultAndPrintedText) {
  Json record = calc("risultato = 6 * 7");
  EXPECT_EQ(record["risultato"], 42);
  EXPECT_EQ(record["output"], "");
  EXPECT_TRUE(record["secondi"].is_number_float());
  EXPECT_GT(record["secondi"].get<double>(), 0);
  EXPECT_FALSE(record.contains("avviso") || record.contains("errore") ||
               record.contains("stampato"));

  // Traced: print('a', 1) gives "a 1\n", end='' leaves "b" without a newline, and sep='-' joins 1
  // and 2 into "1-2\n". The result is "a 1\nb1-2\n". An explicit None still puts the key in the
  // record, as JSON null, and no warning is added.
  record = calc("print('a', 1)\nprint('b', end='')\nprint(1, 2, sep='-')\nrisultato = None");
  EXPECT_EQ(record["output"], "a 1\nb1-2\n");
  EXPECT_TRUE(record.contains("risultato") && record["risultato"].is_null());
  EXPECT_FALSE(record.contains("avviso"));

  // What goes to the interpreter's own standard output follows the printed text.
  record = calc("import sys\nsys.stdout.write('fuori')\nprint('dentro')\nrisultato = 1");
  // 'fuori' is written before 'dentro', yet it comes out after it.
  EXPECT_EQ(record["output"], "dentro\nfuori");
}

TEST_F(Sandbox, CodeThatLeavesNoResult) {
  Json record = calc("x = 1\nprint(x)");
  // The whole record is compared, so no other member may appear. "secondi" is copied from the
  // record itself because the timing changes from run to run.
  EXPECT_EQ(record, (Json{{"risultato", nullptr},
                          {"avviso", "il codice non ha assegnato niente a `risultato`"},
                          {"output", "1\n"},
                          {"secondi", record["secondi"]}}));
}

TEST_F(Sandbox, CodeThatFails) {
  struct Case {
    const char* codice;
    std::vector<std::string> parts;  // in this order in `errore`
  };
  // The cases cover several failures. Imports of _thread and _signal are refused, even through
  // exec into another module's namespace. Traceback lines name the file "<calcolo>" and count from
  // the code's first line. print() accepts no file or flush keyword. SystemExit and input() at end
  // of input end up as errors instead of ending the child quietly.
  for (const Case& c : std::vector<Case>{
           {"import _thread", {"Traceback (most recent call last):", "ImportError: vietato"}},
           {"import _signal", {"Traceback", "ImportError: vietato"}},
           // A module of the code's own that imports one of them.
           {"import types\nm = types.ModuleType('mio')\nexec('import _thread', m.__dict__)",
            {"ImportError: vietato"}},
           {"print('perso')\n\ndef f():\n    return 1 / 0\nf()",
            {"Traceback (most recent call last):", "File \"<calcolo>\", line 5, in <module>",
             "File \"<calcolo>\", line 4, in f", "return 1 / 0",
             "ZeroDivisionError: division by zero"}},
           {"print('x', file=None)",
            {"TypeError: print() got an unexpected keyword argument 'file'"}},
           {"print('x', flush=True)", {"unexpected keyword argument 'flush'"}},
           {"raise SystemExit(3)", {"Traceback", "SystemExit: 3"}},
           {"risultato = input()", {"EOFError"}},
       }) {
    Json record = calc(c.codice);
    ASSERT_TRUE(record["errore"].is_string()) << c.codice << " " << record.dump();
    std::string errore = record["errore"];
    size_t at = 0;
    for (const std::string& part : c.parts) {
      // The search starts where the previous part ended, so the parts must appear in the listed
      // order and not merely somewhere in the text.
      size_t found = errore.find(part, at);
      EXPECT_NE(found, std::string::npos) << c.codice << ": " << part << " in " << errore;
      // The position moves on only on a match, so one missing part doesn't cause false failures
      // for the parts after it.
      if (found != std::string::npos) at = found + part.size();
    }
    // The error text carries no leading or trailing whitespace, for example the traceback's final
    // newline.
    EXPECT_EQ(errore, std::string(trim(errore)));
    // A failure of the code carries no printed text and no result.
    EXPECT_EQ(record["output"], "") << c.codice;
    EXPECT_FALSE(record.contains("risultato") || record.contains("avviso")) << c.codice;
  }

  EXPECT_EQ(calc("x = (1,")["errore"],
            "errore di sintassi: '(' was never closed (<calcolo>, line 1)");
  EXPECT_EQ(calc("x = 1\n  y = 2")["errore"],
            "errore di sintassi: unexpected indent (<calcolo>, line 2)");
}

// The child writes its reply on standard error. Text written there by the code comes before the
// JSON, so the parent can't read the reply. It reports the whole standard error instead, which
// starts with 'rumore' followed directly by the reply's opening brace.
TEST_F(Sandbox, WritingToStandardErrorSpoilsTheReply) {
  Json record = calc("import sys\nsys.stderr.write('rumore')\nrisultato = 1");
  std::string errore = record["errore"];
  EXPECT_EQ(errore.rfind("il calcolo è terminato male: rumore{", 0), 0u) << errore;
  EXPECT_EQ(record["output"], "");
}

// The cases show the conversion rules. Keys become their str() text, tuples become arrays, and
// sets become their repr text. Integers outside the signed 64-bit range become decimal strings:
// 2**63 turns into "9223372036854775808", while 2**63 - 1 stays a number. NaN and both infinities
// become null.
TEST_F(Sandbox, ResultConversion) {
  struct Case {
    const char* codice;
    const char* expected;  // JSON
  };
  for (
      const Case& c : std::vector<Case>{
          {"risultato = {1: 2.5, 'x': (1, 2), 'y': {3}}", R"({"1":2.5,"x":[1,2],"y":"{3}"})"},
          {"risultato = 2 ** 70", R"("1180591620717411303424")"},
          {"risultato = [2**63 - 1, -2**63, 2**63, -2**63 - 1]",
           R"([9223372036854775807,-9223372036854775808,"9223372036854775808","-9223372036854775809"])"},
          {"risultato = [float('nan'), float('inf'), -float('inf'), 1.5, -0.25]",
           R"([null,null,null,1.5,-0.25])"},
          {"risultato = [True, False, None, 1 == 1]", R"([true,false,null,true])"},
          {"risultato = (b'a', bytearray(b'b'), frozenset(), 'è', '')",
           R"j(["b'a'","bytearray(b'b')","frozenset()","è",""])j"},
          // The later of two keys with the same text wins.
          {"risultato = {1: 'int', '1': 'str'}", R"({"1":"str"})"},
          {"risultato = {'1': 'str', 1: 'int'}", R"({"1":"int"})"},
          {"risultato = {(1, 2): 'a', None: 'b'}", R"j({"(1, 2)":"a","None":"b"})j"},
          // Subclasses of int, list and dict convert by their payload.
          {"class N(int):\n    def __str__(self): return 'enne'\n"
           "class L(list): pass\nclass D(dict): pass\n"
           "risultato = [N(5), L([1]), D(a=N(2**70))]",
           R"([5,[1],{"a":"enne"}])"},
          // str() that raises: "" for a value, "?" for a key.
          {"class X:\n    def __str__(self): raise ValueError()\n    __hash__ = object.__hash__\n"
           "risultato = [X(), {X(): 1}]",
           R"(["",{"?":1}])"},
          {"risultato = '\\ud800x'", R"("?x")"},
          // Shared but not cyclic.
          {"a = [1]\nrisultato = [a, a, {'k': a}]", R"([[1],[1],{"k":[1]}])"},
      }) {
    // Subclass values convert by their payload, but a big int is turned into text through str().
    // So N(2**70) comes out as "enne", while N(5), which fits in int64, comes out as 5.
    EXPECT_EQ(value_of(c.codice), Json::parse(c.expected)) << c.codice;
  }
  // True is not 1.
  EXPECT_TRUE(value_of("risultato = True").is_boolean());
}

// A list or dict that holds itself makes the result fail, but the text printed before is still
// reported.
TEST_F(Sandbox, ValuesThatCannotBeConverted) {
  for (const char* codice : {"a = []\na.append(a)\nprint('p')\nrisultato = a",
                             "d = {}\nd['io'] = [d]\nprint('p')\nrisultato = d"}) {
    Json record = calc(codice);
    EXPECT_EQ(record["errore"],
              "non sono riuscito a convertire `risultato`: il valore contiene se stesso");
    EXPECT_EQ(record["output"], "p\n");
  }
  // A thousand nested lists go past the 500-level limit named in the message. The plain number at
  // the bottom plays no part.
  Json record = calc("x = 0\nfor _ in range(1000):\n    x = [x]\nrisultato = x");
  EXPECT_EQ(record["errore"],
            "non sono riuscito a convertire `risultato`: il valore è annidato oltre 500 livelli");

  // A printed list that holds itself gives no printed text rather than a failure.
  record = calc("print('a')\n_uscita.append(_uscita)\nrisultato = 1");
  // The printed text is collected in the list `_uscita`. When that list can't be converted, only
  // the printed text is lost, and the result survives.
  EXPECT_EQ(record["risultato"], 1);
  EXPECT_EQ(record["output"], "");
  // Rebinding `_uscita` to something else, or to a list with other things in it.
  EXPECT_EQ(calc("print('a')\n_uscita = 'x'\nrisultato = 1")["output"], "");
  // The 5 appended between the two prints does not show up in the output.
  EXPECT_EQ(calc("print('a')\n_uscita.append(5)\nprint('b')\nrisultato = 1")["output"], "a\nb\n");
}

// The request's "dati" reaches the code as a variable named dati. 18446744073709551615 is larger
// than int64 and arrives as a float equal to 2.0 ** 64, while -5 stays an int. The object's keys
// come back in byte order (a, b, é), not in the order they were written.
TEST_F(Sandbox, DataConversion) {
  Json dati = Json::parse(R"({"grande": 18446744073709551615, "meno": -5, "mezzo": 2.5,
      "vero": true, "nulla": null, "lista": [1, "x"], "oggetto": {"b": 1, "a": 2, "é": 3}})");
  Json value = value_of(
      "risultato = {k: type(v).__name__ for k, v in dati.items()}\n"
      "risultato['ordine'] = list(dati['oggetto'])\n"
      "risultato['grande_vale'] = dati['grande'] == 2.0 ** 64",
      {{"dati", dati}});
  EXPECT_EQ(value, Json::parse(R"({"grande": "float", "meno": "int", "mezzo": "float",
      "vero": "bool", "nulla": "NoneType", "lista": "list", "oggetto": "dict",
      "ordine": ["a", "b", "é"], "grande_vale": true})"));
  // Without "dati" in the request, the variable is None.
  EXPECT_EQ(value_of("risultato = dati"), Json(nullptr));
  // Sent back unchanged, the large number stays a float: 1.8446744073709552e19.
  EXPECT_EQ(value_of("risultato = dati", {{"dati", dati}}),
            Json::parse(R"({"grande": 1.8446744073709552e19, "meno": -5, "mezzo": 2.5,
      "vero": true, "nulla": null, "lista": [1, "x"], "oggetto": {"b": 1, "a": 2, "é": 3}})"));

  // 600 nested arrays are refused before any code runs, so the error names the data rather than
  // the code.
  Json deep = 1;
  for (int i = 0; i < 600; ++i) deep = Json::array({deep});
  EXPECT_EQ(calc("risultato = 1", {{"dati", deep}})["errore"],
            "non sono riuscito a passare i dati");
}

// A "secondi" of 0 becomes a 1-second limit. On timeout the record holds only the error and the
// limit, with no "output" member. The upper bound shows that the parent does not wait long past
// the limit.
TEST_F(Sandbox, TimeLimit) {
  auto start = std::chrono::steady_clock::now();
  Json record = calc("while True:\n    pass", {{"secondi", 0}});
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(record,
            (Json{{"errore", "tempo scaduto: il calcolo non è finito in 1 s"}, {"secondi", 1}}));
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(Sandbox, LargeOutputIsCutAndALargeReplyComesWhole) {
  Json record = calc("import sys\nsys.stdout.write('x' * 70000)\nrisultato = 1");
  // Text written straight to the interpreter's standard output is cut at 65536 bytes, and a marker
  // is appended.
  EXPECT_EQ(record["output"], std::string(65536, 'x') + "…[troncato]");

  // The result is 200000 bytes of two-byte characters and arrives whole. The 100001 bytes of
  // printed text go past 65536 and are not cut either, so the cap applies only to the direct
  // writes above.
  record = calc("risultato = 'è' * 100000\nprint('z' * 100000)");
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += "è";
  EXPECT_EQ(record["risultato"], expected);
  EXPECT_EQ(record["output"], std::string(100000, 'z') + "\n");
}

// A variable set in the parent's environment does not reach the child, whose os.environ is empty.
TEST_F(Sandbox, ChildSeesNoEnvironment) {
  ScopedEnv secret("QUILLON_SEGRETO_DI_PROVA", "non-si-vede");
  EXPECT_EQ(value_of("import os\nrisultato = dict(os.environ)"), Json::object());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds reserve a large address space, so the memory cap can't be applied there.
constexpr bool kAddressSpaceBounded = false;
#else
constexpr bool kAddressSpaceBounded = true;
#endif

// memoria_mb of 0 is raised to a floor at which small code still runs. With a 64 MB cap, a 400 MB
// bytearray fails with MemoryError, and with 1024 MB it succeeds: 400 MB divided by 1 MB gives
// 400.
TEST_F(Sandbox, MemoryAllowance) {
  // 0 is the floor: the interpreter still starts.
  EXPECT_EQ(value_of("risultato = sum(range(10))", {{"memoria_mb", 0}}), 45);
  if (!kAddressSpaceBounded) GTEST_SKIP() << "sanitizer builds leave the address space open";
  const char* big = "x = bytearray(400 * 1024 * 1024)\nrisultato = len(x) // (1024 * 1024)";
  EXPECT_NE(calc(big, {{"memoria_mb", 64}})["errore"].get<std::string>().find("MemoryError"),
            std::string::npos);
  EXPECT_EQ(value_of(big, {{"memoria_mb", 1024}}), 400);
}

// Children that are not the real sandbox: shell scripts standing in for it.
class FakeChild : public ::testing::Test {
 protected:
  // Writes a /bin/sh script into a fresh temporary directory, makes it executable, and points the
  // parent at it.
  void use(const std::string& body) {
    std::string path = make_temp_dir() + "/figlio";
    write_text(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    // Without this, the new guard would be built first and save the old script's path. Then the
    // old guard's destructor would run and restore the earlier value over the new path.
    child_.reset();  // puts the old value back before the new one is saved
    child_ = std::make_unique<ScopedEnv>("QUILLON_SANDBOX_BIN", path);
  }

  // Keeps the variable set for the rest of the test and restores it when the fixture is destroyed.
  std::unique_ptr<ScopedEnv> child_;
};

// The script checks that its only argument is --calcolo-interno and echoes its standard input to
// standard error, so the reply is the request the child received. The record shows that "codice",
// "dati" and "memoria_mb" are passed through and "altro" is not, and the parent adds "output".
TEST_F(FakeChild, ReceivesTheSandboxRequest) {
  use("[ \"$1\" = --calcolo-interno ] && [ $# = 1 ] && cat >&2");
  Json record = run_calculation(
      Json{{"codice", " x "}, {"dati", {1, "è"}}, {"memoria_mb", 0}, {"secondi", 5}, {"altro", 1}});
  record.erase("secondi");
  EXPECT_EQ(record,
            (Json{{"codice", " x "}, {"dati", {1, "è"}}, {"memoria_mb", 0}, {"output", ""}}));
  // Without those members, the child receives null "dati" and a memoria_mb of 256.
  record = run_calculation(Json{{"codice", "x"}});
  EXPECT_EQ(record["dati"], nullptr);
  EXPECT_EQ(record["memoria_mb"], 256);
}

TEST_F(FakeChild, RepliesThatAreNotReplies) {
  // A non-JSON standard error becomes the error text, and standard output becomes "output". Timing
  // is still recorded.
  use("printf 'prima'; printf 'boom' >&2; exit 3");
  Json record = run_calculation(Json{{"codice", "x"}});
  EXPECT_EQ(record["errore"], "il calcolo è terminato male: boom");
  EXPECT_EQ(record["output"], "prima");
  EXPECT_TRUE(record["secondi"].is_number_float());

  use("exit 0");
  record = run_calculation(Json{{"codice", "x"}});
  EXPECT_EQ(record["errore"], "il calcolo è terminato senza dire come è andata");
  EXPECT_EQ(record["output"], "");

  // A reply that parses as JSON is returned as it is, even when it is not an object, and nothing
  // is added to it.
  use("printf '[1,2]' >&2");
  EXPECT_EQ(run_calculation(Json{{"codice", "x"}}), Json::parse("[1,2]"));
}

TEST_F(FakeChild, StandardErrorFloodIsCapped) {
  // 20 MB on standard error is cut: the error keeps the first 500 characters followed by the
  // marker.
  use("head -c 20000000 /dev/zero | tr '\\0' 'y' >&2");
  Json record = run_calculation(Json{{"codice", "x"}});
  EXPECT_EQ(record["errore"],
            "il calcolo è terminato male: " + std::string(500, 'y') + "…[troncato]");
}

// When the program can't start, the record holds only the error, with a non-empty reason after the
// prefix.
TEST_F(FakeChild, ProgramThatCannotStart) {
  child_ = std::make_unique<ScopedEnv>("QUILLON_SANDBOX_BIN", "/non/esiste/quillon");
  Json record = run_calculation(Json{{"codice", "x"}});
  std::string errore = record["errore"];
  EXPECT_EQ(errore.rfind("sandbox non avviata: ", 0), 0u) << errore;
  EXPECT_GT(errore.size(), std::string("sandbox non avviata: ").size());
  EXPECT_EQ(record.size(), 1u);
}

// The child's own protocol, without the parent.
TEST(SandboxChild, UnreadableAndInvalidRequests) {
  // The test binary itself is started as the child, with an empty environment and the request on
  // standard input. The reply must be on standard error without a trailing newline, and standard
  // output stays empty. Exit code 1 is used only for requests that can't be read or are invalid. A
  // Python error still exits with 0. A request that is not an object is still answered, and the
  // reply starts with a warning.
  struct Case {
    std::string input;
    std::string reply_prefix;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"codice\": \"\xff\"}", "{\"errore\":\"richiesta illeggibile\"}", 1},
           {"{\"codice\": ", "{\"errore\":\"richiesta non valida: ", 1},
           {"", "{\"errore\":\"richiesta non valida: ", 1},
           {"{\"codice\": \"risultato = 1\"}", "{\"risultato\":1,\"stampato\":\"\"}", 0},
           {"{\"codice\": \"1/0\"}", "{\"errore\":\"Traceback", 0},
           {"[1]", "{\"avviso\":", 0},
       }) {
    ProcessOptions options;
    options.program = executable_path();
    options.args = {"--calcolo-interno"};
    options.stdin_mode = StdinMode::kPipe;
    options.empty_environment = true;
    // Captured output is capped at 1 MiB (1 << 20 bytes).
    auto done = run_to_end(options, c.input, 1 << 20);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->exit_code, c.code) << c.input;
    EXPECT_EQ(done->err.bytes.rfind(c.reply_prefix, 0), 0u) << c.input << " → " << done->err.bytes;
    EXPECT_NE(done->err.bytes.back(), '\n');
    EXPECT_EQ(done->out.bytes, "");
  }
}

// The trial command, with QUILLON_SANDBOX_BIN blank: the program starts itself.
TEST(SandboxTrial, BlankProgramVariableMeansTheWorkerItself) {
  // A value made only of spaces counts as blank, so the binary runs the calculation with itself.
  // The "calcolo-prova" command prints the parent's record on standard output, ending with a
  // newline.
  ScopedEnv blank("QUILLON_SANDBOX_BIN", "   ");
  ProcessOptions options;
  options.program = executable_path();
  options.args = {"calcolo-prova", "risultato = 6 * 7\nprint('ciao')"};
  auto done = run_to_end(options, std::nullopt, 1 << 20);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->exit_code, 0);
  ASSERT_FALSE(done->out.bytes.empty());
  EXPECT_EQ(done->out.bytes.back(), '\n');
  Json record = Json::parse(done->out.bytes);
  EXPECT_EQ(record["risultato"], 42);
  EXPECT_EQ(record["output"], "ciao\n");
}

}  // namespace
}  // namespace quillon::testing
