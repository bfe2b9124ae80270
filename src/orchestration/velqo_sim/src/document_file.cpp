#include "document_file.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velqo::sim::internal {
namespace {

[[noreturn]] void fail(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), "cannot write " + path);
}

// Closes on every way out, so no path through here leaks a descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // A failed close may mean lost data, so its result counts.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// True when path, or a link on the way to what it names, is a process's own
// descriptor (/dev/stdout, /proc/self/fd/N, /dev/fd/N): what it names is an
// open file of some process, which must be written, not swapped for another.
bool names_a_descriptor(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    if (starts_with(path, "/proc/") || starts_with(path, "/dev/fd/")) return true;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
    const std::string next(target, static_cast<std::size_t>(n));
    path = next[0] == '/' ? next : directory_of(path) + next;
  }
  return false;
}

// Writes all of text to fd, resuming after partial writes and interruptions.
bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Creates a new file beside path that nobody else can have opened: O_EXCL
// refuses an existing name or a planted link. The name does not grow with
// path's own file name, so a long name cannot push it past the limit.
int create_temporary_beside(const std::string& path, std::string& temporary) {
  const std::string dir = directory_of(path);
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = dir + ".velqo-manifest." + std::to_string(::getpid()) + "." +
                std::to_string(stamp) + "." + std::to_string(attempt) + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Truncating the target in place would leave a partial document if the
// process or the disk failed half-way; a synced temporary file renamed over
// the target replaces the old document only once the new one is complete.
// existing: the target's status, or null when there is none yet.
void replace_regular_file(const std::string& target, const std::string& text,
                          const struct stat* existing) {
  std::string temporary;
  Descriptor fd(create_temporary_beside(target, temporary));
  if (fd.get() < 0) fail(errno, target);
  int error = 0;
  if (existing != nullptr) {
    // The document replaces the file's contents, not its access rules. A
    // change of owner needs privileges; without them the writer owns it.
    if (::fchmod(fd.get(), existing->st_mode & 07777) != 0) error = errno;
    if (::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) errno = 0;
  }
  if (error == 0 && !write_all(fd.get(), text)) error = errno;
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (!fd.close() && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    fail(error, target);
  }
}

// Devices, FIFOs and other processes' descriptors are written, never
// replaced. Appending keeps what a redirected standard output already holds.
void write_in_place(const std::string& path, const std::string& text, int flags) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | flags, 0666));
  if (fd.get() < 0) fail(errno, path);
  int error = write_all(fd.get(), text) ? 0 : errno;
  if (!fd.close() && error == 0) error = errno;
  if (error != 0) fail(error, path);
}

// The regular file path names after following every symbolic link.
std::string resolve_links(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) fail(errno, path);
  return real.get();
}

}  // namespace

void write_document(const std::string& path, const std::string& text) {
  if (path.empty()) fail(ENOENT, path);
  if (path.find('\0') != std::string::npos) fail(EINVAL, path);

  struct stat target{};
  if (::stat(path.c_str(), &target) != 0) {
    if (errno != ENOENT) fail(errno, path);
    struct stat link{};
    if (::lstat(path.c_str(), &link) == 0) {
      // A link to nothing yet: create the file it names.
      write_in_place(path, text, O_CREAT | O_TRUNC);
      return;
    }
    replace_regular_file(path, text, nullptr);
    return;
  }
  if (S_ISDIR(target.st_mode)) fail(EISDIR, path);
  if (!S_ISREG(target.st_mode)) {
    write_in_place(path, text, 0);
  } else if (names_a_descriptor(path)) {
    write_in_place(path, text, O_APPEND);
  } else {
    replace_regular_file(resolve_links(path), text, &target);
  }
}

}  // namespace velqo::sim::internal
