// A guarded read of a whole small file.
#include "sdk/support/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orvane {

namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// What a special file is, for the error that refuses it.
const char* SpecialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    std::string text = fmt::format("open {}: {}", path, LowerFirst(std::strerror(e)));
    if (e == ENOENT) return Fail(Error(std::move(text), ErrorKind::kNotExist));
    return Fail(Error(std::move(text)));
  }
  auto fail = [&](Error err) {
    ::close(fd);
    return Fail(std::move(err));
  };
  // The descriptor, not the path: what is read is what was checked, even when
  // the path is swapped in between.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(Errorf("stat {}: {}", path, LowerFirst(std::strerror(errno))));
  if (S_ISDIR(st.st_mode)) return fail(Errorf("read {}: is a directory", path));
  if (!S_ISREG(st.st_mode)) return fail(Errorf("read {}: not a regular file ({})", path, SpecialKind(st.st_mode)));
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    return fail(Errorf("read {}: file too large ({} bytes, at most {})", path, st.st_size, limit));
  }
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // One byte past the limit tells a file that grew since fstat.
  while (data.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errorf("read {}: {}", path, LowerFirst(std::strerror(errno))));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (data.size() > limit) return Fail(Errorf("read {}: file too large (more than {} bytes)", path, limit));
  return data;
}

}  // namespace orvane
