// The fence on Linux: seccomp filters built with libseccomp, an address-space limit, no new
// privileges and, where the kernel offers it, Landlock.
//
// Both filters are built and exported as plain BPF before the address space is bounded
// (libseccomp can spin for ever when an allocation fails while it builds a filter), and are
// then loaded with the raw seccomp call. Filters stack: the second stage only narrows the
// first, and where both answer with an error the later one's code is the one returned.
#include "platform/fence.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <limits>

#include "platform/system_error.h"

namespace quillon {

namespace {

using Program = std::vector<sock_filter>;

// The smallest allowance, on top of what the program has mapped when the fence closes: the
// interpreter needs about 8 MiB of it to start and import its standard modules, the rest is
// left to the calculation. A request for 0 MiB gets this floor.
constexpr uint64_t kFloorMb = 32;

// Sanitizer builds (test builds only) need two things the fence otherwise refuses: their
// shadow memory takes terabytes of address space, so the address space stays unbounded, and
// their runtime probes memory through a pipe of its own, so pipe2 stays allowed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// Flags that make an open write, create or truncate. Not __O_TMPFILE: its bits include
// O_DIRECTORY, and it needs O_WRONLY or O_RDWR anyway.
constexpr uint64_t kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

Program g_seal;  // the second stage, built by close_fence
bool g_closed = false;

std::string failure(const std::string& what, int code) {
  return what + ": " + system_error_text(code);
}

// A libseccomp filter under construction; the first failed call is kept.
class Filter {
 public:
  explicit Filter(uint32_t default_action) : ctx_(seccomp_init(default_action)) {
    if (!ctx_) status_ = -ENOMEM;
    if (ctx_) keep(seccomp_attr_set(ctx_, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS));
  }
  ~Filter() {
    if (ctx_) seccomp_release(ctx_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  void rule(uint32_t action, int syscall) {
    if (ctx_) keep(seccomp_rule_add_array(ctx_, action, syscall, 0, nullptr));
  }
  // Applies when every comparison holds.
  void rule(uint32_t action, int syscall, std::initializer_list<scmp_arg_cmp> compare) {
    if (ctx_) {
      keep(seccomp_rule_add_array(ctx_, action, syscall, static_cast<unsigned>(compare.size()),
                                  compare.begin()));
    }
  }
  // Applies when argument `arg` is one of `values`.
  void rule_for_values(uint32_t action, int syscall, unsigned arg,
                       std::initializer_list<scmp_datum_t> values) {
    for (scmp_datum_t value : values) rule(action, syscall, {SCMP_CMP(arg, SCMP_CMP_EQ, value)});
  }

  // The filter as BPF, through a memory file.
  Result<Program> export_program() {
    if (status_ < 0) return fail(failure("filtro non costruito", -status_));
    int fd = static_cast<int>(::syscall(SYS_memfd_create, "recinto", MFD_CLOEXEC));
    if (fd < 0) return fail(failure("memfd_create", errno));
    int rc = seccomp_export_bpf(ctx_, fd);
    off_t size = rc == 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    Program program;
    if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0) {
      program.resize(static_cast<size_t>(size) / sizeof(sock_filter));
      if (::pread(fd, program.data(), static_cast<size_t>(size), 0) != size) program.clear();
    }
    ::close(fd);
    if (rc < 0) return fail(failure("seccomp_export_bpf", -rc));
    if (program.empty() || program.size() > BPF_MAXINSNS) return fail("filtro non esportato");
    return program;
  }

 private:
  void keep(int rc) {
    if (rc < 0 && status_ == 0) status_ = rc;
  }
  scmp_filter_ctx ctx_;
  int status_ = 0;
};

// Stage one: an allowlist. Everything else fails with EPERM; another architecture's calls
// kill the process.
Result<Program> build_first_stage() {
  Filter filter(SCMP_ACT_ERRNO(EPERM));
  const uint32_t allow = SCMP_ACT_ALLOW;
  for (int nr :
       {// reading and writing descriptors that are already open
        SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev),
        SCMP_SYS(close), SCMP_SYS(lseek), SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3),
        // looking at files, for the imports of the preparation
        SCMP_SYS(fstat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx),
        SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink),
        SCMP_SYS(readlinkat), SCMP_SYS(getcwd), SCMP_SYS(getdents64),
        // memory
        SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect),
        // signals within the process, time, identity, randomness
        SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
        SCMP_SYS(sigaltstack), SCMP_SYS(restart_syscall), SCMP_SYS(futex), SCMP_SYS(clock_gettime),
        SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(nanosleep),
        SCMP_SYS(clock_nanosleep), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
        SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid),
        SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(uname), SCMP_SYS(getrandom),
        SCMP_SYS(getrlimit), SCMP_SYS(getrusage), SCMP_SYS(times),
        // the end
        SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    filter.rule(allow, nr);
  }
  if (kSanitizerBuild) filter.rule(allow, SCMP_SYS(pipe2), {});
  // Opening only for reading.
  filter.rule(allow, SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, kWriteFlags, 0)});
  filter.rule(allow, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, kWriteFlags, 0)});
  // Descriptor flags and copies; not F_SETOWN, which would aim SIGIO at another process.
  filter.rule_for_values(allow, SCMP_SYS(fcntl), 1,
                         {F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD, F_DUPFD_CLOEXEC});
  // Advice on its own memory; not the poisoning and offlining kinds (open to root).
  filter.rule_for_values(allow, SCMP_SYS(madvise), 2,
                         {MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED, MADV_DONTNEED,
                          MADV_FREE, MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_DONTDUMP, MADV_DODUMP});
  // The C library falls back to the older calls (which the rules above judge).
  filter.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2));
  filter.rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3));
  // Signals only to itself.
  const auto self = static_cast<scmp_datum_t>(::getpid());
  filter.rule(allow, SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_EQ, self)});
  filter.rule(allow, SCMP_SYS(tkill), {SCMP_A0(SCMP_CMP_EQ, self)});
  filter.rule(allow, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, self)});
  // Terminal queries (isatty) and nothing else.
  filter.rule(allow, SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_EQ, TCGETS)});
  // Further filters for the second stage (a filter can only narrow what is allowed), with no
  // flag but the one that applies them to every thread.
  filter.rule(allow, SCMP_SYS(seccomp),
              {SCMP_A0(SCMP_CMP_EQ, SECCOMP_SET_MODE_FILTER),
               SCMP_A1(SCMP_CMP_MASKED_EQ, ~scmp_datum_t{SECCOMP_FILTER_FLAG_TSYNC}, 0)});
  // Reading its own limits, never setting them.
  for (scmp_datum_t pid : {scmp_datum_t{0}, self}) {
    filter.rule(allow, SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, pid), SCMP_A2(SCMP_CMP_EQ, 0)});
  }
  return filter.export_program();
}

// Stage two: from here on nothing can be opened, listed, looked up or made executable.
Result<Program> build_second_stage() {
  Filter filter(SCMP_ACT_ALLOW);
  const uint32_t denied = SCMP_ACT_ERRNO(EACCES);
  const uint32_t missing = SCMP_ACT_ERRNO(ENOENT);
  for (int nr : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat),
                 SCMP_SYS(open_by_handle_at), SCMP_SYS(getdents64), SCMP_SYS(execve),
                 SCMP_SYS(execveat), SCMP_SYS(memfd_create)}) {
    filter.rule(denied, nr);
  }
  for (int nr : {SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(access), SCMP_SYS(faccessat),
                 SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat)}) {
    filter.rule(missing, nr);
  }
  // fstat of an open descriptor arrives as newfstatat with AT_EMPTY_PATH and stays allowed.
  filter.rule(missing, SCMP_SYS(newfstatat), {SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0)});
  filter.rule(missing, SCMP_SYS(statx), {SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0)});
  filter.rule(denied, SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
  filter.rule(denied, SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)});
  return filter.export_program();
}

Status load(const Program& program) {
  sock_fprog fprog{static_cast<unsigned short>(program.size()),
                   const_cast<sock_filter*>(program.data())};
  long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog);
  if (rc < 0) return fail(failure("seccomp", errno));
  if (rc > 0) return fail("seccomp: un altro thread non accetta il filtro");
  return {};
}

void close_other_descriptors() {
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
  struct rlimit files;
  rlim_t last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < last) {
    last = files.rlim_cur;
  }
  for (rlim_t fd = 3; fd < last; ++fd) ::close(static_cast<int>(fd));
}

// Bytes of address space mapped now (the first field of /proc/self/statm, in pages).
uint64_t mapped_bytes() {
  FILE* statm = ::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long long pages = 0;
  if (::fscanf(statm, "%llu", &pages) != 1) pages = 0;
  ::fclose(statm);
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

Status bound_address_space(uint64_t memoria_mb) {
  if (kSanitizerBuild) return {};
  constexpr uint64_t kMiB = 1024 * 1024;
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  uint64_t allowance_mb = memoria_mb < kFloorMb ? kFloorMb : memoria_mb;
  uint64_t allowance = allowance_mb > most / kMiB ? most : allowance_mb * kMiB;
  uint64_t base = mapped_bytes();
  uint64_t limit = allowance > most - base ? most : base + allowance;
  struct rlimit bound;
  bound.rlim_cur = bound.rlim_max = limit >= RLIM_INFINITY ? RLIM_INFINITY : limit;
  if (::setrlimit(RLIMIT_AS, &bound) != 0) return fail(failure("RLIMIT_AS", errno));
  return {};
}

// Landlock, in the layout of its newest version; older kernels read a prefix of it.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
constexpr uint64_t kTruncate = 1ULL << 14;                 // version 3
constexpr uint64_t kIoctlDev = 1ULL << 15;                 // version 5
constexpr uint64_t kTcpAll = (1ULL << 0) | (1ULL << 1);    // version 4
constexpr uint64_t kScopeAll = (1ULL << 0) | (1ULL << 1);  // version 6
constexpr uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;

// The shared libraries that extension modules load, the loader's cache and the local time
// zone (read once by the preparation).
const char* const kSystemReadable[] = {
    "/lib",           "/lib64",           "/usr/lib",       "/usr/lib64",
    "/usr/local/lib", "/etc/ld.so.cache", "/etc/localtime", "/usr/share/zoneinfo"};

// Only reading below `readable`; nothing else of the file system, no TCP, no abstract
// sockets or signals outside. Skipped where the kernel has no Landlock.
Status narrow_reading(const std::vector<std::string>& readable) {
  if (readable.empty()) return {};
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return {};
  RulesetAttr attr{};
  attr.handled_access_fs = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
  if (abi >= 2) attr.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) attr.handled_access_fs |= kTruncate;
  if (abi >= 5) attr.handled_access_fs |= kIoctlDev;
  size_t size = sizeof(uint64_t);
  if (abi >= 4) {
    attr.handled_access_net = kTcpAll;
    size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeAll;
    size = sizeof(RulesetAttr);
  }
  int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return fail(failure("landlock", errno));

  std::vector<std::string> paths = readable;
  for (const char* path : kSystemReadable) paths.emplace_back(path);
  for (const std::string& path : paths) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;  // not on this machine
    struct stat info;
    landlock_path_beneath_attr rule{};
    rule.parent_fd = fd;
    rule.allowed_access = kReadFile;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) rule.allowed_access |= kReadDir;
    long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    int code = errno;
    ::close(fd);
    if (rc != 0) {
      ::close(ruleset);
      return fail(failure("landlock " + path, code));
    }
  }
  long rc = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
  int code = errno;
  ::close(ruleset);
  if (rc != 0) return fail(failure("landlock", code));
  return {};
}

}  // namespace

Status close_fence(uint64_t memoria_mb, const std::vector<std::string>& readable) {
  close_other_descriptors();
  Result<Program> first = build_first_stage();
  if (!first) return fail(first.error());
  Result<Program> second = build_second_stage();
  if (!second) return fail(second.error());
  g_seal = std::move(*second);
  if (Status bounded = bound_address_space(memoria_mb); !bounded) return bounded;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(failure("no_new_privs", errno));
  if (Status narrowed = narrow_reading(readable); !narrowed) return narrowed;
  if (Status loaded = load(*first); !loaded) return loaded;
  g_closed = true;
  return {};
}

Status seal_fence() {
  if (!g_closed) return fail("recinto mai chiuso");
  return load(g_seal);
}

}  // namespace quillon
