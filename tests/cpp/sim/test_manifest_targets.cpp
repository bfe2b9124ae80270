// Where RunManifest::save and write may put a document: ordinary files are
// replaced whole, everything else is written in place or refused.
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "velqo/sim/manifest.hpp"

namespace velqo::sim {
namespace {

using test::directory_entries;
using test::read_file;
using test::ScratchDir;

// Drives RunManifest::save and write against real files, links, devices and pipes in a scratch
// directory, then looks at what is left on disk. small_manifest returns fixed contents, so a test
// can call it again and compare the stored bytes with a fresh to_json(). save reports a refusal by
// throwing, which save_errno turns into a number, while write returns false. The last test touches
// no file and checks how to_json treats bytes that are not valid UTF-8.
RunManifest small_manifest() {
  RunManifest m;
  m.schema_version = "targets";
  m.trajectory_hash = "0123456789abcdef";
  return m;
}

// Returns 0 when save succeeds, so success never matches an expected errno. An exception of
// another type passes through and fails the test.
int save_errno(const RunManifest& m, const std::string& path) {
  try {
    m.save(path);
  } catch (const std::system_error& e) {
    // what() is a C string and ends at the first NUL, so only the part of the path before it is
    // looked for. Without a NUL, find gives npos and substr keeps the whole path.
    EXPECT_NE(std::string(e.what()).find(path.substr(0, path.find('\0'))), std::string::npos)
        << e.what();
    return e.code().value();
  }
  return 0;
}

TEST(ManifestTargets, RefusalsCarryTheErrnoAndLeaveNothing) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const RunManifest m = small_manifest();
  ASSERT_EQ(mkdir((dir.path() + "/occupied").c_str(), 0700), 0);
  const struct {
    std::string path;
    int expected_errno;
  } cases[] = {
      {dir.path() + "/missing/manifest.json", ENOENT},
      {"", ENOENT},
      {dir.path() + "/occupied", EISDIR},
      // A NUL byte would otherwise cut the name short and write "m.json".
      {dir.path() + std::string("/m.json\0.txt", 11), EINVAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_errno(m, c.path), c.expected_errno) << c.path;
    EXPECT_FALSE(m.write(c.path)) << c.path;
  }
  // Only the directory made beforehand may remain: no shortened "m.json" and no temporary file.
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"occupied"});
}

TEST(ManifestTargets, ReplacedFileKeepsItsPermissionBits) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/private.json";
  // If open fails it returns -1, and close(-1) fails too, so one assertion covers both calls.
  ASSERT_EQ(close(open(path.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  small_manifest().save(path);
  struct stat info{};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_EQ(read_file(path), small_manifest().to_json());
}

TEST(ManifestTargets, LinkToARegularFileStaysALink) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/real.json";
  const std::string link = dir.path() + "/link.json";
  ASSERT_EQ(close(open(file.c_str(), O_WRONLY | O_CREAT, 0640)), 0);
  // The mode given to open is reduced by the umask, for example 0640 to 0600 under 077; chmod sets
  // it exactly.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // The relative target is resolved from the link's own directory, not from the working directory.
  ASSERT_EQ(symlink("real.json", link.c_str()), 0);
  ASSERT_TRUE(small_manifest().write(link));
  struct stat info{};
  // lstat examines the link itself; had the document been renamed over it, a regular file would be
  // found here.
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640U);
  EXPECT_EQ(read_file(file), small_manifest().to_json());
  EXPECT_EQ(directory_entries(dir.path()).size(), 2U);
}

TEST(ManifestTargets, DeviceIsWrittenNotReplaced) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string device = dir.path() + "/null";
  // A second name for the null device; creating one needs privileges.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot create a device node here";
  }
  ASSERT_TRUE(small_manifest().write(device));
  struct stat info{};
  ASSERT_EQ(lstat(device.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST(ManifestTargets, FifoIsWrittenNotReplaced) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Opening a pipe for writing normally blocks until a reader opens it, so the reader needs its
  // own thread, started before the write.
  std::thread reader([&] { received = read_file(fifo); });
  // The result is checked only after join: an assertion that returned early would destroy a
  // joinable thread and terminate the program.
  const bool written = small_manifest().write(fifo);
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received, small_manifest().to_json());
  struct stat info{};
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(ManifestTargets, DescriptorLinkAppendsToTheOpenFile) {
  // What --manifest /dev/stdout does when standard output is redirected to a
  // file: the document follows what is already there, in the same file.
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/stdout.txt";
  // The descriptor stays open until the write is done, because the link below resolves through it.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "summary\n", 8), 8);
  struct stat before{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  const std::string link = dir.path() + "/stdout";
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link.c_str()), 0);
  ASSERT_TRUE(small_manifest().write(link));
  close(fd);
  struct stat after{};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // On Linux, opening a /proc/self/fd entry of a regular file gives a new offset of 0, so a plain
  // write would overwrite "summary\n". The document has to start after those 8 bytes.
  EXPECT_EQ(read_file(file), "summary\n" + small_manifest().to_json());
}

TEST(ManifestJson, InvalidUtf8BecomesReplacementCharacters) {
  RunManifest m = small_manifest();
  // The literal is split so that the b is not read as another hex digit of \xfe. The last two
  // bytes begin a three-byte sequence that never ends.
  m.schema_version = std::string(
      "a\xff\xfe"
      "b\xc3\xa9\xe2\x82",
      8);
  m.agents.push_back({"\xed\xa0\x80", "L1_Bicycle", "0", 0});  // a UTF-16 surrogate
  const std::string json = m.to_json();
  // Each invalid byte gives its own U+FFFD: two after the a, and two for the unfinished sequence.
  // The valid pair c3 a9 is kept.
  EXPECT_NE(json.find("\"schema_version\": \"a\xEF\xBF\xBD\xEF\xBF\xBD"
                      "b\xc3\xa9\xEF\xBF\xBD\xEF\xBF\xBD\""),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"name\": \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos)
      << json;
}

}  // namespace
}  // namespace velqo::sim
