// The Python texts that the sandbox child runs before the server's code, each under its own
// source name.
#pragma once

namespace quillon {

// "<preparazione>": imports the standard modules that calculations may use, and what they
// import only on first use, while files can still be read. Its own scope.
extern const char kPreparationText[];

// "<recinto>": removes from `_io` and `_imp` the entries that open real files or rebuild
// modules. Its own scope; leaves nothing in it.
extern const char kPreludeText[];

// "<vietato>": puts first on sys.meta_path a finder that refuses `_thread` and `_signal` with
// ImportError("vietato"), and drops both from sys.modules. Its own scope.
extern const char kForbiddenText[];

// "<print>": `_uscita` and the capturing `print`. Calculation scope.
extern const char kPrintText[];

// "<corredo>": the calculation kit. Calculation scope.
extern const char kKitText[];

// "<righe>": hands the sources in `_testi` (name to text) to linecache, so that tracebacks
// show the lines of the code and of the kit. Its own scope.
extern const char kLinesText[];

}  // namespace quillon
