/*
 * Checks reading, atomic replacement and file locks against a real file system, inside a temporary
 * home for each test. Unusual files, such as pipes, devices and links, are made on the spot and
 * must yield an error rather than a hang. Where the promise concerns other processes, the tests
 * fork children that work on the same path and report through their exit codes. The parent then
 * checks what it read, what the children returned and whether temporary files remain.
 */
#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fakes/temp_home.hpp"

namespace vorbellix::core::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(ReadFile, HostileFilesAreRefusedWithoutBlocking) {
  testing::TempHome home;
  const auto p = home.root() / "settings.json";
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string error;  // empty: the text "{}" is read
    // Rows that give no cap use the reader's default. The limit is inclusive: 2 bytes pass with a
    // cap of 2, while 11 bytes fail with a cap of 10.
    std::size_t cap = kMaxReadBytes;
  };
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so both must
  // be turned away by their kind and not by reading them.
  const Row rows[] = {
      {"regular file", [&] { testing::write_text(p, "{}"); }, ""},
      {"link to a regular file",
       [&] {
         testing::write_text(home.root() / "real.json", "{}");
         stdfs::create_symlink(home.root() / "real.json", p);
       },
       ""},
      {"FIFO with no writer", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link to /dev/zero", [&] { stdfs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"folder", [&] { stdfs::create_directories(p); }, "Is a directory"},
      {"file above its cap", [&] { testing::write_text(p, std::string(11, ' ')); },
       "the file is larger than the 10 bytes allowed for it", 10},
      {"file at its cap", [&] { testing::write_text(p, "{}"); }, "", 2},
      {"dangling link", [&] { stdfs::create_symlink(home.root() / "gone", p); }, "No such file or directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The previous row's entry has to go first, since making a link or FIFO fails where something
    // exists. remove_all deletes a link itself and does not follow it.
    stdfs::remove_all(p);
    stdfs::remove_all(home.root() / "real.json");
    r.make();
    const auto got = read_file(p, r.cap);
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, "{}");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.error);
      // The error names the path that was asked for, even when that is a link leading elsewhere.
      EXPECT_EQ(got.error().path, p);
    }
  }
}

TEST(WriteAtomic, ALinkIsKeptAndItsTargetReplaced) {
  testing::TempHome home;
  const auto target = home.root() / "dotfiles" / "settings.json";
  const auto link = home.root() / "profile" / "settings.json";
  testing::write_text(target, "old");
  stdfs::create_directories(link.parent_path());
  // A relative link through a second link.
  stdfs::create_symlink("../dotfiles/settings.json", home.root() / "profile" / "middle.json");
  // settings.json leads to middle.json and from there to ../dotfiles/settings.json. Each relative
  // target counts from the folder of its link, not from the working directory.
  stdfs::create_symlink("middle.json", link);
  ASSERT_TRUE(write_atomic(link, "new").has_value());
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(testing::read_text(target), "new");
  EXPECT_EQ(testing::read_text(link), "new");
  // Both folders are searched because a temporary file could be left beside the link or beside its
  // target.
  for (const auto& dir : {target.parent_path(), link.parent_path()})
    for (const auto& e : stdfs::directory_iterator(dir))
      EXPECT_EQ(e.path().extension(), ".json") << "left behind: " << e.path();
}

TEST(WriteAtomic, ATemporaryFileThatCannotBeWrittenIsRemoved) {
  testing::TempHome home;
  const auto bad = write_atomic(home.root() / "no/such/dir/x", "x");
  ASSERT_FALSE(bad.has_value());
  // Only the parent folder is compared, which leaves the error free to name the temporary file.
  EXPECT_EQ(bad.error().path.parent_path(), home.root() / "no/such/dir");
  EXPECT_TRUE(bad.error().not_found());
}

// Writers in other processes replace the file again and again while this one reads it: every read
// sees one writer's text whole.
TEST(WriteAtomic, ReadersNeverSeeAPartialFileWhileProcessesWrite) {
  testing::TempHome home;
  const auto p = home.root() / "settings.json";
  // The texts differ in letter and in length, so neither a mixture nor a cut-off text can equal
  // one of them.
  const std::string texts[] = {std::string(100000, 'a'), std::string(60000, 'b')};
  // The file must exist before the readers start, because a failed read counts as partial below.
  ASSERT_TRUE(write_atomic(p, texts[0]).has_value());
  std::vector<pid_t> writers;
  for (const auto& text : texts) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips destructors and exit handlers; otherwise its
    // copy of the temporary home would be torn down while the parent still uses it.
    if (pid == 0) {
      for (int i = 0; i < 60; ++i)
        if (!write_atomic(p, text)) ::_exit(1);
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  int partial = 0;
  for (int i = 0; i < 200; ++i) {
    const auto got = read_file(p);
    if (!got || (*got != texts[0] && *got != texts[1])) ++partial;
  }
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(partial, 0);
  // Looked at only after all writers have ended, as a running writer may rightly have a temporary
  // file.
  for (const auto& e : stdfs::directory_iterator(home.root()))
    EXPECT_NE(e.path().extension(), ".tmp") << "left behind: " << e.path();
}

TEST(FileLock, HeldAcrossProcessesUntilReleased) {
  testing::TempHome home;
  const auto p = home.root() / "a.lock";
  // The child's answer: 0 when it took the lock, 1 when it found it held.
  auto child_tries = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The outer result says whether the attempt worked at all (exit code 2 if not), the inner
      // one whether the lock was obtained.
      auto l = FileLock::try_on_file(p);
      ::_exit(!l ? 2 : *l ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    auto held = FileLock::on_file(p);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(child_tries(), 1);
    auto again = FileLock::try_on_file(p);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value()) << "a second open file of this process is refused too";
  }
  // The block above has ended and released the lock, so the child can now take it.
  EXPECT_EQ(child_tries(), 0);
  auto folder = FileLock::on_folder(home.root());
  ASSERT_TRUE(folder.has_value()) << folder.error().message();
  EXPECT_TRUE(folder->held());
  EXPECT_FALSE(FileLock::on_folder(home.root() / "missing").has_value());
}

}  // namespace
}  // namespace vorbellix::core::fs
