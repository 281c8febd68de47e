/*
 * Holds the Python source that the sandbox child runs in a fixed order: preparation and the two
 * fence texts in scopes of their own, then print and the kit in the calculation scope, and the
 * line texts in a scope of their own. Each is a raw string literal, so backslashes reach Python
 * untouched.
 */
#include "calcolo/python_texts.h"

namespace quillon {

// Every import and every probe swallows its exception, so a module missing from this build costs
// nothing. Each probe calls once what a calculation might call later (strptime, locale-aware
// formatting, regex compilation, the encodings, traceback formatting), so whatever those load on
// first use is already loaded. compile("(") raises SyntaxError on purpose, and formatting that
// error walks the traceback path for syntax errors.
const char kPreparationText[] = R"PY(
import sys

for nome in (
    "json", "math", "cmath", "datetime", "time", "calendar", "decimal", "fractions",
    "numbers", "re", "itertools", "functools", "collections", "collections.abc",
    "statistics", "random", "operator", "bisect", "heapq", "string", "textwrap", "copy",
    "types", "weakref", "unicodedata", "struct", "binascii", "base64", "traceback",
    "linecache", "encodings.ascii", "encodings.latin_1", "encodings.cp1252",
    "encodings.utf_16", "encodings.utf_32", "encodings.unicode_escape",
    "encodings.raw_unicode_escape",
):
    try:
        __import__(nome)
    except Exception:
        pass

def prove():
    m = sys.modules
    yield lambda: m["time"].localtime()
    yield lambda: m["time"].strptime("2024-01-02", "%Y-%m-%d")
    yield lambda: m["datetime"].datetime.strptime("2024-01-02 03:04", "%Y-%m-%d %H:%M")
    yield lambda: format(m["decimal"].Decimal("1234.5"), "n")
    yield lambda: m["re"].compile(r"(?i)[a-zà-ù]+\d*").match("Àb1")
    yield lambda: m["collections"].Counter("abca").most_common(1)
    yield lambda: m["statistics"].median([3, 1, 2])
    yield lambda: m["traceback"].format_exception(ValueError("prova"))
    yield lambda: compile("(", "<prova>", "exec")
    for codifica in ("ascii", "latin-1", "cp1252", "utf-16", "utf-32", "unicode_escape"):
        yield lambda: "à".encode(codifica, "replace").decode(codifica, "replace")

for prova in prove():
    try:
        prova()
    except SyntaxError as errore:
        sys.modules["traceback"].format_exception(errore)
    except Exception:
        pass
)PY";

// Each deletion is wrapped on its own, so a name this interpreter lacks is skipped and the rest
// still go; the final del leaves the scope empty.
const char kPreludeText[] = R"PY(
import _io, _imp
for _nome in ("open", "FileIO", "open_code"):
    try:
        delattr(_io, _nome)
    except AttributeError:
        pass
for _nome in ("create_builtin", "create_dynamic", "exec_builtin", "init_frozen",
              "get_frozen_object", "exec_dynamic", "load_dynamic"):
    try:
        delattr(_imp, _nome)
    except AttributeError:
        pass
del _io, _imp, _nome
)PY";

// The class itself serves as the finder, hence the static find_spec; returning None passes every
// other name on to the next finders. Popping both modules from sys.modules matters because an
// import served from that cache never reaches a finder.
const char kForbiddenText[] = R"PY(
import sys

class Vietato:
    @staticmethod
    def find_spec(nome, percorso=None, obiettivo=None):
        if nome in ("_thread", "_signal"):
            raise ImportError("vietato", name=nome)
        return None

sys.meta_path.insert(0, Vietato)
sys.modules.pop("_thread", None)
sys.modules.pop("_signal", None)
)PY";

// Defined in the calculation scope, this print shadows the builtin for the calculation's code
// only. None for sep or end means the default, as with the builtin; print(1, 'a', sep='-') appends
// "1-a\n". The child later joins the strings in _uscita, so a calculation that rebinds _uscita to
// something other than a list loses its printed text.
const char kPrintText[] = R"PY(
_uscita = []

def print(*cose, sep=' ', end='\n'):
    if sep is None:
        sep = ' '
    if end is None:
        end = '\n'
    _uscita.append(sep.join([str(cosa) for cosa in cose]) + end)
)PY";

// Dates are handled as day numbers counted year by year from 1970, so the cost grows with the
// distance in years. _pezzi keeps only the first ten characters, so a value with a time after the
// date still parses. Periods are half-open: for day numbers 1 to 4 and 4 to 6, si_sovrappongono
// tests 1 < 6 and 4 < 4 and answers no, and giorni_liberi leaves out each end day. raggruppa
// counts 1 per row whenever campo is falsy, 0 or "" included.
const char kKitText[] = R"PY(
def _bisestile(anno):
    return anno % 4 == 0 and (anno % 100 != 0 or anno % 400 == 0)


_GIORNI_MESE = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)

_NOMI_GIORNI = ("lunedi", "martedi", "mercoledi", "giovedi", "venerdi", "sabato", "domenica")


def _pezzi(valore):
    parti = str(valore).strip()[:10].split("-")
    if len(parti) != 3:
        raise ValueError("data non valida: " + str(valore) + " (serve 'AAAA-MM-GG')")
    return int(parti[0]), int(parti[1]), int(parti[2])


def data_a_numero(testo):
    "Da 'AAAA-MM-GG' al numero di giorni dal 1970-01-01."
    anno, mese, giorno = _pezzi(testo)
    if mese < 1 or mese > 12:
        raise ValueError("mese non valido: " + str(mese))
    numero = 0
    if anno >= 1970:
        for a in range(1970, anno):
            numero += 366 if _bisestile(a) else 365
    else:
        for a in range(anno, 1970):
            numero -= 366 if _bisestile(a) else 365
    for m in range(1, mese):
        numero += 29 if m == 2 and _bisestile(anno) else _GIORNI_MESE[m - 1]
    return numero + giorno - 1


def numero_a_data(numero):
    "Dal numero di giorni a 'AAAA-MM-GG'."
    resto = int(numero)
    anno = 1970
    while resto >= (366 if _bisestile(anno) else 365):
        resto -= 366 if _bisestile(anno) else 365
        anno += 1
    while resto < 0:
        anno -= 1
        resto += 366 if _bisestile(anno) else 365
    mese = 1
    while resto >= (29 if mese == 2 and _bisestile(anno) else _GIORNI_MESE[mese - 1]):
        resto -= 29 if mese == 2 and _bisestile(anno) else _GIORNI_MESE[mese - 1]
        mese += 1
    return "%04d-%02d-%02d" % (anno, mese, resto + 1)


def notti(dal, al):
    "Quante notti fra due date. Dal 1 al 4 sono tre notti."
    return data_a_numero(al) - data_a_numero(dal)


def giorni_fra(dal, al):
    return data_a_numero(al) - data_a_numero(dal)


def aggiungi_giorni(data, quanti):
    return numero_a_data(data_a_numero(data) + int(quanti))


def giorno_settimana(data):
    "0 = lunedi, 6 = domenica. Il 1970-01-01 era un giovedi."
    return (data_a_numero(data) + 3) % 7


def nome_giorno(data):
    return _NOMI_GIORNI[giorno_settimana(data)]


def mese_di(data):
    "'AAAA-MM', comodo per raggruppare."
    return str(data)[:7]


def si_sovrappongono(inizio_a, fine_a, inizio_b, fine_b):
    """Due periodi si pestano? Chi arriva il giorno in cui l'altro parte no:
    e' la regola di chi affitta, e sbagliarla costa una prenotazione doppia."""
    return (data_a_numero(inizio_a) < data_a_numero(fine_b)
            and data_a_numero(inizio_b) < data_a_numero(fine_a))


def giorni_liberi(occupati, dal, al):
    """Le date libere fra due estremi, tolti i periodi occupati.
    `occupati` e' una lista di coppie (inizio, fine)."""
    presi = set()
    for periodo in occupati:
        presi.update(range(data_a_numero(periodo[0]), data_a_numero(periodo[1])))
    return [numero_a_data(numero)
            for numero in range(data_a_numero(dal), data_a_numero(al))
            if numero not in presi]


def arrotonda(numero, decimali=2):
    "I soldi si arrotondano a due cifre, sempre."
    return round(float(numero) + 0.0, int(decimali))


def somma(righe, campo=None):
    if campo is None:
        return sum(righe)
    return sum(riga[campo] for riga in righe if campo in riga)


def raggruppa(righe, chiave, campo=None):
    "Somma (o conta) le righe per il valore di una chiave."
    gruppi = {}
    for riga in righe:
        gruppo = chiave(riga) if callable(chiave) else riga[chiave]
        gruppi[gruppo] = gruppi.get(gruppo, 0) + (riga[campo] if campo else 1)
    return gruppi


def ordina(righe, chiave, decrescente=False):
    if callable(chiave):
        return sorted(righe, key=chiave, reverse=bool(decrescente))
    return sorted(righe, key=lambda riga: riga[chiave], reverse=bool(decrescente))


def prendi(righe, campo):
    return [riga[campo] for riga in righe if campo in riga]


def contiene(testo, pezzo):
    return str(pezzo).lower() in str(testo).lower()


def normalizza(testo):
    "Minuscolo, senza spazi ai lati e senza accenti: per confrontare nomi."
    return str(testo).strip().lower().translate(str.maketrans("àáèéìíòóùúç", "aaeeiioouuc"))
)PY";

// Each entry is (size, modification time, lines, name); a None time makes linecache's cache check
// pass over the entry, so the texts stay even though no such files exist.
const char kLinesText[] = R"PY(
import linecache
for nome, testo in _testi.items():
    linecache.cache[nome] = (len(testo), None, testo.splitlines(True), nome)
)PY";

}  // namespace quillon
