// The process runner on Windows: CreateProcessW with anonymous pipes.
//
// The command line is built from the argument list by the quoting rules that the C runtime
// uses to split it again. A bare program name is looked up on PATH only (with the PATHEXT
// endings when it has none), never in the folders that CreateProcessW would search first:
// the system's own programs must not shadow one that PATH names. The child's three standard
// handles are its only inherited handles (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so a child
// started on another thread at the same moment can never pick up our pipe ends.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "platform/system_error.h"
#include "platform/wide_win32.h"

namespace quillon {

namespace {

void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    h = nullptr;
  }
}

// Appends one argument, quoted so that the C runtime splits it back unchanged.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // before the closing quote
  line += L'"';
}

bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> split(const std::wstring& list) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The program to start: a path as it is (with the PATHEXT endings tried when it has no
// ending), a bare name in each folder of PATH. Empty when nothing is found.
std::wstring find_program(const std::string& program) {
  std::wstring name = widen(program);
  if (name.empty()) return {};
  std::vector<std::wstring> endings{L""};
  size_t last_sep = name.find_last_of(L"\\/:");
  size_t dot = name.find_last_of(L'.');
  if (dot == std::wstring::npos || (last_sep != std::wstring::npos && dot < last_sep)) {
    std::wstring pathext = wide_environment_variable(L"PATHEXT").value_or(L"");
    if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
    endings = split(pathext);
  }
  auto try_in = [&](const std::wstring& base) -> std::wstring {
    for (const auto& ending : endings) {
      std::wstring candidate = base + ending;
      if (is_file(candidate)) return candidate;
    }
    return {};
  };
  if (last_sep != std::wstring::npos) return try_in(name);
  for (std::wstring dir : split(wide_environment_variable(L"PATH").value_or(L""))) {
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    std::wstring found = try_in(dir + name);
    if (!found.empty()) return found;
  }
  return {};
}

// Batch files run through the command interpreter, which CreateProcessW does by itself for
// them; everything else runs as it is.
bool ends_with_ignore_case(const std::wstring& s, const std::wstring& ending) {
  if (s.size() < ending.size()) return false;
  return std::equal(ending.rbegin(), ending.rend(), s.rbegin(),
                    [](wchar_t a, wchar_t b) { return towlower(a) == towlower(b); });
}

// An anonymous pipe; the child's end is inheritable, ours is not.
bool make_pipe(HANDLE* ours, HANDLE* theirs, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 1 << 20)) return false;
  *ours = child_reads ? write_end : read_end;
  *theirs = child_reads ? read_end : write_end;
  SetHandleInformation(*ours, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

// --- PipeEnd ---

void PipeEnd::close() {
  if (handle_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
  }
}

long PipeEnd::read(char* buffer, size_t size) {
  if (handle_ == -1) return -1;
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &n, nullptr)) {
    // The writer closed its end: that is the end of the pipe.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<long>(n);
}

bool PipeEnd::write_all(std::string_view data) {
  if (handle_ == -1) return false;
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &written, nullptr))
      return false;
    data.remove_prefix(written);
  }
  return true;
}

bool PipeEnd::discard_rest(bool*) {
  return false;
}

// --- Process ---

Result<Process> Process::start(const ProcessOptions& options) {
  std::wstring program = find_program(options.program);
  if (program.empty()) return fail(system_error_text(ERROR_FILE_NOT_FOUND));

  std::wstring command_line;
  append_argument(command_line, widen(options.program));
  for (const auto& arg : options.args) append_argument(command_line, widen(arg));
  // A batch file is run by cmd.exe, which reads the line by its own rules; refuse what it
  // would take as more than plain arguments.
  if (ends_with_ignore_case(program, L".bat") || ends_with_ignore_case(program, L".cmd")) {
    for (const auto& arg : options.args) {
      if (arg.find_first_of("\"%&|<>^\r\n!") != std::string::npos)
        return fail("argomento non ammesso per un file batch: " + arg);
    }
  }

  HANDLE ours[3] = {nullptr, nullptr, nullptr};
  HANDLE theirs[3] = {nullptr, nullptr, nullptr};
  HANDLE null_handle = nullptr;
  auto close_all = [&] {
    for (HANDLE& h : ours) close_handle(h);
    for (HANDLE& h : theirs) close_handle(h);
    close_handle(null_handle);
  };
  auto failed = [&](DWORD code) -> Result<Process> {
    close_all();
    return fail(system_error_text(static_cast<int>(code)));
  };

  bool need_null = options.stdin_mode == StdinMode::kNull ||
                   options.stdout_mode == OutputMode::kDiscard ||
                   options.stderr_mode == OutputMode::kDiscard;
  if (need_null) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    null_handle =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (null_handle == INVALID_HANDLE_VALUE) {
      null_handle = nullptr;
      return failed(GetLastError());
    }
  }
  if (options.stdin_mode == StdinMode::kPipe && !make_pipe(&ours[0], &theirs[0], true))
    return failed(GetLastError());
  if (options.stdout_mode == OutputMode::kPipe && !make_pipe(&ours[1], &theirs[1], false))
    return failed(GetLastError());
  if (options.stderr_mode == OutputMode::kPipe && !make_pipe(&ours[2], &theirs[2], false))
    return failed(GetLastError());

  HANDLE stdio[3];
  for (int i = 0; i < 3; ++i) stdio[i] = theirs[i] ? theirs[i] : null_handle;
  // The list may not name a handle twice.
  std::vector<HANDLE> inherited;
  for (HANDLE h : stdio) {
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }

  SIZE_T attributes_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributes_size);
  std::vector<char> attributes_buffer(attributes_size);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_buffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributes_size))
    return failed(GetLastError());
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    return failed(code);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdio[0];
  startup.StartupInfo.hStdOutput = stdio[1];
  startup.StartupInfo.hStdError = stdio[2];
  startup.lpAttributeList = attributes;

  wchar_t empty_environment[2] = {L'\0', L'\0'};
  PROCESS_INFORMATION info{};
  BOOL created =
      CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                     options.empty_environment ? empty_environment : nullptr, nullptr,
                     &startup.StartupInfo, &info);
  DWORD code = created ? 0 : GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) return failed(code);
  CloseHandle(info.hThread);

  // Our copies of the child's ends go, so that its exit closes the pipes.
  for (HANDLE& h : theirs) close_handle(h);
  close_handle(null_handle);

  Process process;
  process.handle_ = reinterpret_cast<intptr_t>(info.hProcess);
  process.stdin_ = PipeEnd(reinterpret_cast<intptr_t>(ours[0] ? ours[0] : INVALID_HANDLE_VALUE));
  process.stdout_ = PipeEnd(reinterpret_cast<intptr_t>(ours[1] ? ours[1] : INVALID_HANDLE_VALUE));
  process.stderr_ = PipeEnd(reinterpret_cast<intptr_t>(ours[2] ? ours[2] : INVALID_HANDLE_VALUE));
  return process;
}

void Process::release() {
  if (handle_ != -1 && !reaped_) {
    kill();
    wait();
  }
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<std::optional<int>> Process::try_wait() {
  if (reaped_) return std::optional<int>(exit_code_);
  if (handle_ == -1) return fail("nessun processo");
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  DWORD r = WaitForSingleObject(process, 0);
  if (r == WAIT_TIMEOUT) return std::optional<int>();
  DWORD code = 0;
  if (r != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) {
    DWORD err = GetLastError();
    CloseHandle(process);
    handle_ = -1;
    return fail(system_error_text(static_cast<int>(err)));
  }
  reaped_ = true;
  exit_code_ = static_cast<int>(code);
  return std::optional<int>(exit_code_);
}

void Process::kill() {
  // The handle keeps the process object alive, so this reaches that process only.
  if (handle_ != -1 && !reaped_) TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
}

int Process::wait() {
  if (reaped_ || handle_ == -1) return exit_code_;
  HANDLE process = reinterpret_cast<HANDLE>(handle_);
  DWORD code = 0;
  reaped_ = true;
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &code)) {
    exit_code_ = -1;
  } else {
    exit_code_ = static_cast<int>(code);
  }
  return exit_code_;
}

}  // namespace quillon
