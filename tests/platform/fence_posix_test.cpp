// The fence on its own, closed in a fresh copy of the test program (a death test): what the
// first stage still allows, and what the seal takes away.
#include "platform/fence.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quillon {
namespace {

bool landlock_offered() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u /* version */) >= 1;
}

// "ok" or the errno name of opening `path` for reading.
std::string try_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES ? "EACCES" : errno == EPERM ? "EPERM" : "errno";
  ::close(fd);
  return "ok";
}

// Runs in the death-test child: closes the fence, probes, reports on standard error and ends
// with 0 only when every probe gave what it should.
[[noreturn]] void probe_fence(const std::string& allowed, const std::string& other) {
  std::string report;
  auto check = [&report](const std::string& what, const std::string& got, const std::string& want) {
    if (got != want) report += what + "=" + got + " (atteso " + want + ") ";
  };
  const bool landlock = landlock_offered();  // asked before the fence forbids asking
  int spare = ::dup(2);                      // a descriptor above 2, which the fence must close
  Status closed = close_fence(0, {allowed});
  if (!closed) {
    std::fprintf(stderr, "fence: %s", closed.error().c_str());
    std::_Exit(2);
  }
  check("spare", ::fcntl(spare, F_GETFD) == -1 ? "closed" : "open", "closed");
  check("allowed", try_read(allowed + "/dentro.txt"), "ok");
  check("other", try_read(other), landlock ? "EACCES" : "ok");
  int created = ::open((allowed + "/nuovo").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  check("create", created < 0 && errno == EPERM ? "EPERM" : "created", "EPERM");
  check("fork", ::syscall(SYS_fork) < 0 ? "refused" : "forked", "refused");
  check("socket", ::socket(AF_INET, SOCK_STREAM, 0) < 0 ? "refused" : "opened", "refused");
  check("kill parent", ::kill(::getppid(), 0) < 0 ? "refused" : "sent", "refused");
  check("sigio to parent", ::fcntl(1, F_SETOWN, ::getppid()) < 0 ? "refused" : "aimed", "refused");
  check("kill self", ::kill(::getpid(), 0) == 0 ? "sent" : "refused", "sent");
  check("too much memory", ::malloc(size_t{1} << 30) == nullptr ? "refused" : "given",
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        "given"
#else
        "refused"
#endif
  );

  Status sealed = seal_fence();
  check("seal", sealed ? "ok" : sealed.error(), "ok");
  check("allowed after seal", try_read(allowed + "/dentro.txt"), "EACCES");
  check("stat after seal",
        ::access(allowed.c_str(), F_OK) < 0 && errno == ENOENT ? "ENOENT" : "seen", "ENOENT");
  std::fputs(report.empty() ? "recinto ok" : report.c_str(), stderr);
  std::_Exit(report.empty() ? 0 : 1);
}

TEST(Fence, FirstStageNarrowsAndTheSealCloses) {
  // The death test runs this body again in a new copy of the program, so the folder has a
  // fixed name that both copies share.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::path base = std::filesystem::temp_directory_path() / "quillon-recinto-prova";
  std::filesystem::create_directories(base / "dentro");
  std::ofstream(base / "dentro" / "dentro.txt") << "dentro";
  std::ofstream(base / "fuori.txt") << "fuori";
  EXPECT_EXIT(probe_fence((base / "dentro").string(), (base / "fuori.txt").string()),
              ::testing::ExitedWithCode(0), "recinto ok");
  EXPECT_FALSE(std::filesystem::exists(base / "dentro" / "nuovo"));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace quillon
