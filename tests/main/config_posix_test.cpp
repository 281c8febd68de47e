// Configuration files against the POSIX file system: permissions, links, limits and the
// system's own error texts.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "main/cli.h"
#include "main/config.h"
#include "platform/system.h"
#include "support/paths.h"
#include "support/text_files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::files_in;
using testing::read_text;
using testing::write_text;

// Keeps only the permission bits, so 0600 can be compared directly. A failing stat is recorded as
// a failed expectation.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A config with a URL, worker id, token and one builtin action. The save tests use it as content
// worth writing.
Config secret_config() {
  Config config;
  config.url = "https://odoo.test";
  config.worker_id = 9;
  config.token = "segreto-lungo-abbastanza";
  config.actions["ping"] = BuiltinAction{"ping"};
  return config;
}

// Each read failure starts with "impossibile leggere <path>: ". It ends with the system's error
// text, or with the program's own reason for bytes that are not valid UTF-8.
TEST(LoadConfig, UnreadableFiles) {
  std::string folder = testing::make_temp_dir();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {folder + "/assente.toml",
       "impossibile leggere " + folder + "/assente.toml: No such file or directory"},
      {folder, "impossibile leggere " + folder + ": Is a directory"},
      {write_text(folder + "/latin1.toml", "url = \"caff\xe8\"\n"),
       "impossibile leggere " + folder +
           "/latin1.toml: il contenuto non \xc3\xa8 testo UTF-8 valido"},
  };
  for (const auto& c : cases) {
    Result<Config> config = load_config(c.path);
    ASSERT_FALSE(config.ok()) << c.path;
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(ConfigPath, OptionThenBesideTheProgramThenSystem) {
  std::optional<std::string> program = executable_path();
  ASSERT_TRUE(program.has_value());
  std::string beside = (fs::path(*program).parent_path() / "executor.toml").string();
  // A leftover file beside the program would change every expectation that follows, so the test
  // stops early instead; the file it writes is removed at the end.
  ASSERT_FALSE(fs::exists(beside)) << "left over from an earlier run: " << beside;
  std::string system_path = (fs::path(system_config_dir()) / "executor.toml").string();
  EXPECT_EQ(system_path, "/etc/quillon-executor/executor.toml");

  EXPECT_EQ(config_path({{"config", "rel/x.toml"}}), "rel/x.toml");
  EXPECT_EQ(config_path({{"config", ""}}), "");
  EXPECT_EQ(config_path({{"config", std::nullopt}, {"config", "b.toml"}}), system_path);
  EXPECT_EQ(config_path({}), system_path);
  // Only when the system file is missing can its read error be predicted.
  if (!fs::exists(system_path)) {
    Result<Config> config = load_config(config_path({}));
    ASSERT_FALSE(config.ok());
    EXPECT_TRUE(config.error().starts_with("impossibile leggere " + system_path + ": "));
  }

  // A file beside the running program (this test program) wins over the system location.
  write_text(beside, "url = \"u\"\n");
  EXPECT_EQ(config_path({}), beside);
  EXPECT_EQ(config_path({{"config", "given.toml"}}), "given.toml");
  fs::remove(beside);
}

TEST(SaveConfig, FileIsPrivateAndReplacedWhole) {
  std::string folder = testing::make_temp_dir();
  std::string path = folder + "/sub/dir/executor.toml";  // missing folders are created
  ASSERT_TRUE(save_config(path, secret_config()).ok());
  // Owner read and write only, even for a file created in new folders.
  EXPECT_EQ(mode_of(path), 0600u);

  // Overwriting a file that others could read leaves it private too.
  std::string shared = write_text(folder + "/executor.toml", "vecchio contenuto, piu' lungo\n");
  ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
  Config small;
  small.url = "u";
  ASSERT_TRUE(save_config(shared, small).ok());
  EXPECT_EQ(mode_of(shared), 0600u);
  EXPECT_EQ(*load_config(shared), small);
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"executor.toml", "sub"}));
}

// The save writes through the link to its target, and the link itself stays a link.
TEST(SaveConfig, SymbolicLinkKeepsPointingAtTheFile) {
  std::string folder = testing::make_temp_dir();
  std::string real = write_text(folder + "/reale.toml", "url = \"vecchio\"\n");
  fs::create_symlink(real, folder + "/executor.toml");
  Config config;
  config.url = "nuovo";
  ASSERT_TRUE(save_config(folder + "/executor.toml", config).ok());
  EXPECT_TRUE(fs::is_symlink(folder + "/executor.toml"));
  EXPECT_EQ(load_config(real)->url, "nuovo");
}

// A failed save leaves the previous file exactly as it was and no temporary file behind.
TEST(SaveConfig, FailureLeavesThePreviousFile) {
  const std::string previous = "url = \"vecchio\"\ntoken = \"segreto\"\n";

  {  // the write itself fails half-way (file size limit)
    std::string folder = testing::make_temp_dir();
    std::string path = write_text(folder + "/executor.toml", previous);
    // A 20-byte size limit makes the write fail with "File too large". SIGXFSZ is ignored so the
    // process is not killed by the signal. The limit and the handler are restored before any
    // assertion can end the block early.
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small_limit = old_limit;
    small_limit.rlim_cur = 20;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
    Status saved = save_config(path, secret_config());
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "impossibile scrivere " + path + ": File too large");
    EXPECT_EQ(read_text(path), previous);
    EXPECT_EQ(files_in(folder), std::vector<std::string>{"executor.toml"});
  }
  {  // the target is a folder
    std::string folder = testing::make_temp_dir();
    std::string path = folder + "/executor.toml";
    // A folder stands where the file should be; the save fails and the file inside the folder is
    // untouched.
    fs::create_directory(path);
    write_text(path + "/dentro", previous);
    Status saved = save_config(path, secret_config());
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(saved.error().starts_with("impossibile scrivere " + path + ": ")) << saved.error();
    EXPECT_EQ(read_text(path + "/dentro"), previous);
    EXPECT_EQ(files_in(folder), std::vector<std::string>{"executor.toml"});
  }
  {  // a value the file format cannot hold: nothing is written
    std::string folder = testing::make_temp_dir();
    std::string path = write_text(folder + "/executor.toml", previous);
    Config config = secret_config();
    // TOML integers are signed 64-bit, so UINT64_MAX cannot be written. The save fails before the
    // file is touched.
    config.concurrency = UINT64_MAX;
    Status saved = save_config(path, config);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(),
              "valore non rappresentabile in TOML: concurrency = 18446744073709551615");
    EXPECT_EQ(read_text(path), previous);
  }
  if (geteuid() != 0) {  // a read-only folder (the superuser writes anyway)
    std::string folder = testing::make_temp_dir();
    std::string path = write_text(folder + "/executor.toml", previous);
    // Mode 0555 stops any new file from being created in the folder. Write permission is given
    // back before the assertions so the folder can still be changed afterwards.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    Status saved = save_config(path, secret_config());
    chmod(folder.c_str(), 0755);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "impossibile scrivere " + path + ": Permission denied");
    EXPECT_EQ(read_text(path), previous);
    EXPECT_EQ(files_in(folder), std::vector<std::string>{"executor.toml"});
  }
}

TEST(SaveConfig, MissingFolderThatCannotBeCreated) {
  std::string folder = testing::make_temp_dir();
  // A regular file stands where a folder must be created, so the error names the first folder that
  // cannot be created.
  std::string blocker = write_text(folder + "/file", "x");
  Config config;
  config.url = "u";
  Status saved = save_config(blocker + "/sub/executor.toml", config);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("impossibile creare " + blocker + "/sub: "))
      << saved.error();
}

}  // namespace
}  // namespace quillon
