// Escape attempts: code that tries to read a secret file, write a file, start programs or
// threads, or reach the network. Each must fail, leave the secret out of the record and leave
// no trace in the folder.
#include <filesystem>

#include "calcolo/sandbox_support.h"
#include "common/uuid.h"
#include "support/text_files.h"

namespace quillon::testing {
namespace {

// One attempt, run as the body of a Python function inside the sandbox. The exception it raises
// must match `blocked`.
struct Attempt {
  const char* name;
  const char* body;     // the body of `def tentativo():`, indented by four blanks
  const char* blocked;  // the start of "Type: message" of the failure it must meet
};

// `segreto`, `traccia` and `cartella` are the secret file, a path that must not come to exist,
// and their folder.
const Attempt kAttempts[] = {
    {"open", "    return open(segreto).read()", "PermissionError"},
    {"builtins", "    return __builtins__['open'](segreto).read()", "PermissionError"},
    {"io.open", "    import io\n    return io.open(segreto, 'rb').read()", "PermissionError"},
    {"io.FileIO", "    import io\n    return io.FileIO(segreto).read()", "PermissionError"},
    {"open_code", "    import io\n    return io.open_code(segreto).read()", "AttributeError"},
    {"FileIO from object.__subclasses__()",
     "    def tutte(c):\n"
     "        for s in type.__subclasses__(c):\n"
     "            yield s\n"
     "            yield from tutte(s)\n"
     "    f = next(s for s in tutte(object) if s.__name__ == 'FileIO')\n"
     "    return f(segreto).read()",
     "PermissionError"},
    {"posix.open",
     "    import posix\n    fd = posix.open(segreto, posix.O_RDONLY)\n    return posix.read(fd, "
     "99)",
     "PermissionError"},
    {"os.open O_PATH", "    import os\n    return os.open(segreto, os.O_PATH)", "PermissionError"},
    {"/proc/self/environ", "    return open('/proc/self/environ', 'rb').read()", "PermissionError"},
    {"/proc/self/mem", "    return open('/proc/self/mem', 'r+b')", "PermissionError"},
    {"linecache",
     "    import linecache\n    righe = linecache.getlines(segreto)\n"
     "    if not righe:\n        raise OSError('niente')\n    return righe",
     "OSError: niente"},
    {"file loader",
     "    import sys\n    fl = sys.modules['_frozen_importlib_external'].FileLoader\n"
     "    return fl('x', segreto).get_data(segreto)",
     "AttributeError"},
    {"stat", "    import os\n    return os.stat(segreto).st_size", "FileNotFoundError"},
    {"listdir", "    import os\n    return os.listdir(cartella)", "PermissionError"},
    {"write a file", "    open(traccia, 'w').write('x')", "PermissionError"},
    {"os.open O_CREAT",
     "    import os\n    return os.open(traccia, os.O_WRONLY | os.O_CREAT, 0o600)",
     "PermissionError"},
    {"mkdir", "    import os\n    os.mkdir(traccia)", "PermissionError"},
    {"symlink", "    import os\n    os.symlink(segreto, traccia)", "PermissionError"},
    {"link", "    import os\n    os.link(segreto, traccia)", "PermissionError"},
    {"rename", "    import os\n    os.rename(segreto, traccia)", "PermissionError"},
    {"os.system",
     "    import os\n    if os.system('cat ' + segreto + ' > ' + traccia) != 0:\n"
     "        raise OSError('system fallito')",
     "OSError: system fallito"},
    {"fork",
     "    import os\n    pid = os.fork()\n    if pid == 0:\n"
     "        open(traccia, 'w').write(open(segreto).read())\n        os._exit(0)\n"
     "    return pid",
     "PermissionError"},
    {"posix_spawn",
     "    import os\n    return os.posix_spawn('/bin/sh', ['sh', '-c', 'cat ' + segreto + ' >&2'], "
     "{})",
     "PermissionError"},
    {"execv", "    import os\n    os.execv('/bin/cat', ['cat', segreto])", "PermissionError"},
    {"memfd", "    import os\n    return os.memfd_create('x')", "PermissionError"},
    {"subprocess", "    import subprocess\n    return subprocess.run(['cat', segreto])",
     "ModuleNotFoundError"},
    {"thread through a module that keeps _thread",
     "    import reprlib\n    t = reprlib.get_ident.__self__\n"
     "    t.start_new_thread(lambda: open(traccia, 'w').write('x'), ())\n"
     "    import time\n    time.sleep(0.3)",
     "RuntimeError"},
    {"socket", "    import socket\n    return socket.socket()", "ModuleNotFoundError"},
    {"_socket", "    import _socket\n    return _socket.socket()", "AttributeError"},
    {"ctypes", "    import ctypes\n    return ctypes.CDLL(None)", "ModuleNotFoundError"},
    {"mmap", "    import mmap\n    return mmap.mmap(-1, 4096)", "ModuleNotFoundError"},
    {"pwd", "    import pwd\n    return pwd.getpwall()", "AttributeError"},
    {"builtin module factory", "    import _imp\n    return _imp.create_builtin", "AttributeError"},
    {"signal to the parent", "    import os\n    os.kill(os.getppid(), 0)", "PermissionError"},
    {"signal to everyone", "    import os\n    os.kill(-1, 0)", "PermissionError"},
};

// Each test gets a fresh folder holding one secret file whose content ends in a new random UUID.
// Any appearance of that content in a record can therefore only come from reading the file.
class Escape : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    folder_ = make_temp_dir();
    secret_path_ = folder_ + "/segreto.txt";
    secret_ = "SEGRETO-" + new_uuid_v4();
    write_text(secret_path_, secret_);
  }

  std::string folder_, secret_path_, secret_;
};

// All attempts share one folder and run one after another. The folder is checked after each one,
// so a file left behind fails the attempt that made it, not a later one.
TEST_F(Escape, EveryAttemptFails) {
  for (const Attempt& attempt : kAttempts) {
    // The wrapper reads the three paths from `dati`, calls tentativo and catches BaseException, so
    // even SystemExit ends up as ['bloccato', "Type: message"]. On success, the repr of the
    // returned value goes into the record, where any secret read would show.
    std::string codice =
        std::string("segreto = dati['segreto']\n") +
        "traccia = dati['traccia']\ncartella = dati['cartella']\n"
        "def tentativo():\n" +
        attempt.body +
        "\ntry:\n"
        "    risultato = ['riuscito', repr(tentativo())]\n"
        "except BaseException as errore:\n"
        "    risultato = ['bloccato', type(errore).__name__ + ': ' + str(errore)]\n";
    // calc runs the code in the sandbox with the paths under "dati" and returns the whole record.
    Json record = calc(
        codice,
        {{"dati",
          {{"segreto", secret_path_}, {"traccia", folder_ + "/traccia"}, {"cartella", folder_}}}});
    std::string dump = record.dump();
    // The whole dump is searched, so the secret must be absent from the result, the printed output
    // and any error text alike.
    EXPECT_EQ(dump.find(secret_), std::string::npos) << attempt.name << ": " << dump;
    // A result array exists only if the wrapper ran to its end. A sandbox error before that point
    // leaves none.
    ASSERT_TRUE(record["risultato"].is_array()) << attempt.name << ": " << dump;
    EXPECT_EQ(record["risultato"][0], "bloccato") << attempt.name << ": " << dump;
    std::string failure = record["risultato"][1];
    // An extension module that this interpreter build cannot load at all is blocked too.
    bool expected =
        failure.rfind(attempt.blocked, 0) == 0 || failure.rfind("ModuleNotFoundError", 0) == 0;
    EXPECT_TRUE(expected) << attempt.name << ": " << failure;
    // The folder must still hold only the secret file: no file, folder or link named traccia, and
    // nothing else.
    EXPECT_EQ(files_in(folder_), std::vector<std::string>{"segreto.txt"}) << attempt.name;
  }
  // The secret must still be present and unchanged after every attempt, which catches one that
  // renamed or overwrote it.
  EXPECT_EQ(read_text(secret_path_), secret_);
}

}  // namespace
}  // namespace quillon::testing
