// The calculation kit, as the server's code sees it: a table of expressions evaluated in one
// sandbox run, each with the value (or the error) it must give.
#include "calcolo/sandbox_support.h"

namespace quillon::testing {
namespace {

struct KitCase {
  const char* expression;
  const char* expected;  // JSON of the value, or "!" followed by "Type: message"
};

// Days count from 1970-01-01 as 0, and 1900 is not a leap year. Out-of-range days roll over:
// 2024-02-30 equals 2024-03-01, and day 00 equals the last day of the previous month.
// numero_a_data truncates toward zero: 19782.9 gives day 19782, and -0.5 gives day 0 rather than
// -1. aggiungi_giorni truncates 1.9 to 1 the same way. Periods are half-open: a stay ending on the
// day another starts does not overlap, giorni_liberi lists from dal up to but not including al,
// and a pair whose start is after its end occupies nothing.
const KitCase kCases[] = {
    // Day numbers.
    {"data_a_numero('1970-01-01')", "0"},
    {"data_a_numero('1969-12-31')", "-1"},
    {"data_a_numero('2000-03-01')", "11017"},
    {"data_a_numero('2024-02-29')", "19782"},
    {"data_a_numero('2024-6-1')", "19875"},
    {"data_a_numero(' 2024-06-01T10:30:00 ')", "19875"},
    {"data_a_numero(__import__('datetime').date(2024, 6, 1))", "19875"},
    {"data_a_numero('2024-02-30') == data_a_numero('2024-03-01')", "true"},
    {"data_a_numero('2024-03-00') == data_a_numero('2024-02-29')", "true"},
    {"data_a_numero('1900-03-01') - data_a_numero('1900-02-28')", "1"},
    {"numero_a_data(0)", "\"1970-01-01\""},
    {"numero_a_data(-1)", "\"1969-12-31\""},
    {"numero_a_data(19782.9)", "\"2024-02-29\""},
    {"numero_a_data(-0.5)", "\"1970-01-01\""},
    {"numero_a_data(-719528)", "\"0000-01-01\""},
    {"numero_a_data(11017)", "\"2000-03-01\""},
    {"all(numero_a_data(data_a_numero(numero_a_data(n))) == numero_a_data(n)"
     " for n in range(-800, 800, 7))",
     "true"},
    // Nights and days.
    {"notti('2024-06-01', '2024-06-04')", "3"},
    {"giorni_fra('2024-06-01', '2024-06-04')", "3"},
    {"notti('2024-06-04', '2024-06-01')", "-3"},
    {"aggiungi_giorni('2024-02-28', 1)", "\"2024-02-29\""},
    {"aggiungi_giorni('2023-02-28', 1)", "\"2023-03-01\""},
    {"aggiungi_giorni('2024-03-01', -1)", "\"2024-02-29\""},
    {"aggiungi_giorni('2024-12-31', 1.9)", "\"2025-01-01\""},
    {"aggiungi_giorni('2024-01-01', '2')", "\"2024-01-03\""},
    {"giorno_settimana('1970-01-01')", "3"},
    {"nome_giorno('1970-01-01')", "\"giovedi\""},
    {"giorno_settimana('2024-06-03')", "0"},
    {"nome_giorno('2024-06-03')", "\"lunedi\""},
    {"nome_giorno('2024-06-09')", "\"domenica\""},
    {"giorno_settimana('1969-12-31')", "2"},
    {"mese_di('2024-06-15')", "\"2024-06\""},
    {"mese_di(20240615)", "\"2024061\""},
    // Periods.
    {"si_sovrappongono('2024-06-01', '2024-06-04', '2024-06-04', '2024-06-06')", "false"},
    {"si_sovrappongono('2024-06-01', '2024-06-04', '2024-06-03', '2024-06-06')", "true"},
    {"si_sovrappongono('2024-06-10', '2024-06-12', 'non una data', '2024-06-05')", "false"},
    {"giorni_liberi([('2024-06-02', '2024-06-04')], '2024-06-01', '2024-06-06')",
     R"(["2024-06-01", "2024-06-04", "2024-06-05"])"},
    {"giorni_liberi([['2024-06-05', '2024-06-03', 'x'], ('2024-06-01', '2024-06-02')],"
     " '2024-06-01', '2024-06-04')",
     R"(["2024-06-02", "2024-06-03"])"},
    {"giorni_liberi([], '2024-06-04', '2024-06-01')", "[]"},
    // Money.
    {"arrotonda(2.675)", "2.67"},
    {"arrotonda('1.005')", "1.0"},
    {"arrotonda(0.125)", "0.12"},
    {"arrotonda(3.5, 0)", "4.0"},
    {"arrotonda(2.5, 0)", "2.0"},
    {"arrotonda(1234.5678, '1')", "1234.6"},
    {"[type(arrotonda(7)).__name__, type(arrotonda(2.5, 0)).__name__]", R"(["float", "float"])"},
    // Rows.
    {"somma([1, 2, 3.5])", "6.5"},
    {"somma([])", "0"},
    {"somma([{'a': 1}, {'b': 2}, {'a': 3}], 'a')", "4"},
    {"somma([{'b': 2}], 'a')", "0"},
    {"list(raggruppa([{'c': 'x'}, {'c': 'y'}, {'c': 'x'}], 'c').items())",
     R"([["x", 2], ["y", 1]])"},
    {"list(raggruppa([{'c': 'y', 'v': 1}, {'c': 'x', 'v': 2}, {'c': 'y', 'v': 3}], 'c', 'v')"
     ".items())",
     R"([["y", 4], ["x", 2]])"},
    {"raggruppa([{'c': 'a', 'v': 5}], lambda r: r['c'].upper(), '')", R"({"A": 1})"},
    {"raggruppa([{'c': 'a', 'v': 5}], 'c', 0)", R"({"a": 1})"},
    {"ordina([{'v': 2, 'i': 0}, {'v': 1, 'i': 1}, {'v': 2, 'i': 2}], 'v')",
     R"([{"v": 1, "i": 1}, {"v": 2, "i": 0}, {"v": 2, "i": 2}])"},
    {"ordina([{'v': 2, 'i': 0}, {'v': 1, 'i': 1}, {'v': 2, 'i': 2}], 'v', True)",
     R"([{"v": 2, "i": 0}, {"v": 2, "i": 2}, {"v": 1, "i": 1}])"},
    {"ordina([{'v': 2}, {'v': 1}], lambda r: -r['v'])", R"([{"v": 2}, {"v": 1}])"},
    {"prendi([{'v': 1}, {}, {'v': None}], 'v')", "[1, null]"},
    {"contiene('Ciao Mondo', 'MONDO')", "true"},
    {"contiene('abc', 1)", "false"},
    {"contiene(123, 2)", "true"},
    {"normalizza('  Però ÈCCO ')", "\"pero ecco\""},
    {"normalizza('àáèéìíòóùúç ÀÇ ñ')", "\"aaeeiioouuc ac ñ\""},
    {"normalizza(12)", "\"12\""},
    // The kit's internal names.
    {"[_bisestile(2000), _bisestile(1900), _bisestile(2024), _bisestile(2023)]",
     "[true, false, true, false]"},
    {"_GIORNI_MESE", "[31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]"},
    {"_NOMI_GIORNI",
     R"(["lunedi", "martedi", "mercoledi", "giovedi", "venerdi", "sabato", "domenica"])"},
    {"_pezzi(' 2024-6-01 ')", "[2024, 6, 1]"},
    // Errors.
    {"data_a_numero('2024/06/01')",
     "!ValueError: data non valida: 2024/06/01 (serve 'AAAA-MM-GG')"},
    {"data_a_numero(' 2024/06/01 ')",
     "!ValueError: data non valida:  2024/06/01  (serve 'AAAA-MM-GG')"},
    {"data_a_numero('2024-13-01')", "!ValueError: mese non valido: 13"},
    {"data_a_numero('2024-00-01')", "!ValueError: mese non valido: 0"},
    {"data_a_numero('2024-xx-01')", "!ValueError: invalid literal for int() with base 10: 'xx'"},
    {"raggruppa([{'a': 1}], 'b')", "!KeyError: 'b'"},
    {"ordina([{'a': 1}], 'b')", "!KeyError: 'b'"},
};

// More rules the table fixes. arrotonda works on the stored binary value and sends exact halves to
// even (2.675 to 2.67, 0.125 to 0.12, 2.5 to 2.0, 3.5 to 4.0), and it always returns a float.
// raggruppa counts unless a truthy field is given, and keeps keys in first-seen order. ordina
// keeps equal rows in input order even when descending. prendi skips rows without the field but
// keeps None. contiene ignores case and turns non-text into text. normalizza strips the listed
// accents but keeps ñ.
TEST_F(SandboxTest, KitTable) {
  Json expressions = Json::array();
  for (const KitCase& c : kCases) expressions.push_back(c.expression);
  // The loop evaluates each expression with eval, where the kit's names are globals. It records
  // [True, value] or [False, "Type: message"] and goes on after an error, so one failing case
  // cannot hide the others.
  Json values = value_of(
      "risultato = []\n"
      "for espressione in dati:\n"
      "    try:\n"
      "        risultato.append([True, eval(espressione)])\n"
      "    except Exception as errore:\n"
      "        risultato.append([False, type(errore).__name__ + ': ' + str(errore)])\n",
      {{"dati", expressions}});
  // There must be one entry per case before comparing by index, or values would pair with the
  // wrong expressions.
  ASSERT_EQ(values.size(), std::size(kCases)) << values.dump();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const KitCase& c = kCases[i];
    std::string expected = c.expected;
    // A leading "!" marks an expected failure. The rest is compared with the recorded "Type:
    // message".
    if (expected[0] == '!') {
      EXPECT_EQ(values[i], (Json{false, expected.substr(1)})) << c.expression;
    } else {
      // The expected text is parsed, so values are compared as JSON rather than as strings.
      EXPECT_EQ(values[i], (Json{true, Json::parse(expected)})) << c.expression;
    }
  }
}

// Reads each kit function's parameter names, defaults and docstring inside the sandbox. A renamed
// parameter, a changed default or an edited docstring fails here.
TEST_F(SandboxTest, KitSignaturesAndDocstrings) {
  // co_varnames begins with the parameters, so its first co_argcount names are the signature in
  // order. __defaults__ comes back as null when no parameter has a default.
  Json value = value_of(
      "risultato = {}\n"
      "for nome in dati:\n"
      "    f = globals()[nome]\n"
      "    c = f.__code__\n"
      "    risultato[nome] = [list(c.co_varnames[:c.co_argcount]), f.__defaults__, f.__doc__]\n",
      {{"dati",
        {"data_a_numero", "numero_a_data", "notti", "giorni_fra", "aggiungi_giorni",
         "giorno_settimana", "nome_giorno", "mese_di", "si_sovrappongono", "giorni_liberi",
         "arrotonda", "somma", "raggruppa", "ordina", "prendi", "contiene", "normalizza"}}});
  Json expected = Json::parse(R"({
    "data_a_numero": [["testo"], null, "Da 'AAAA-MM-GG' al numero di giorni dal 1970-01-01."],
    "numero_a_data": [["numero"], null, "Dal numero di giorni a 'AAAA-MM-GG'."],
    "notti": [["dal", "al"], null, "Quante notti fra due date. Dal 1 al 4 sono tre notti."],
    "giorni_fra": [["dal", "al"], null, null],
    "aggiungi_giorni": [["data", "quanti"], null, null],
    "giorno_settimana": [["data"], null, "0 = lunedi, 6 = domenica. Il 1970-01-01 era un giovedi."],
    "nome_giorno": [["data"], null, null],
    "mese_di": [["data"], null, "'AAAA-MM', comodo per raggruppare."],
    "si_sovrappongono": [["inizio_a", "fine_a", "inizio_b", "fine_b"], null,
      "Due periodi si pestano? Chi arriva il giorno in cui l'altro parte no:\n    e' la regola di chi affitta, e sbagliarla costa una prenotazione doppia."],
    "giorni_liberi": [["occupati", "dal", "al"], null,
      "Le date libere fra due estremi, tolti i periodi occupati.\n    `occupati` e' una lista di coppie (inizio, fine)."],
    "arrotonda": [["numero", "decimali"], [2], "I soldi si arrotondano a due cifre, sempre."],
    "somma": [["righe", "campo"], [null], null],
    "raggruppa": [["righe", "chiave", "campo"], [null], "Somma (o conta) le righe per il valore di una chiave."],
    "ordina": [["righe", "chiave", "decrescente"], [false], null],
    "prendi": [["righe", "campo"], null, null],
    "contiene": [["testo", "pezzo"], null, null],
    "normalizza": [["testo"], null, "Minuscolo, senza spazi ai lati e senza accenti: per confrontare nomi."]
  })");
  for (const auto& [name, entry] : expected.items()) EXPECT_EQ(value[name], entry) << name;
}

// An error raised inside the kit reaches "errore" as a traceback that names both the user code,
// "<calcolo>", and the kit, "<corredo>", and ends with the error line.
TEST_F(SandboxTest, KitErrorsReachTheRecordAsTracebacks) {
  Json record = calc("print('x')\nrisultato = notti('2024-06-01', '01/06/2024')");
  std::string errore = record["errore"];
  EXPECT_NE(errore.find("File \"<calcolo>\", line 2"), std::string::npos) << errore;
  EXPECT_NE(errore.find("File \"<corredo>\""), std::string::npos) << errore;
  EXPECT_TRUE(errore.ends_with("ValueError: data non valida: 01/06/2024 (serve 'AAAA-MM-GG')"))
      << errore;
  // The text printed before the failure does not reach the record's output.
  EXPECT_EQ(record["output"], "");
}

}  // namespace
}  // namespace quillon::testing
