#include "automation/tools/open_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace tova::automation {

Result<OpenedFile, AcceptedFileError> open_accepted_file(const std::filesystem::path& accepted) {
  int fd;
  do {
    fd = ::open(accepted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(AcceptedFileError{AcceptedFileError::Kind::Open, errno});
  OpenedFile out{UniqueFd(fd), {}};
  if (::fstat(fd, &out.st) != 0) return err(AcceptedFileError{AcceptedFileError::Kind::Status, errno});
  // A folder swapped for a link above the file after the check would lead the open elsewhere:
  // what the descriptor names must still be the accepted path.
  char buf[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  if (n <= 0) return err(AcceptedFileError{AcceptedFileError::Kind::Moved, errno});
  if (std::string_view(buf, static_cast<std::size_t>(n)) != accepted.native())
    return err(AcceptedFileError{AcceptedFileError::Kind::Moved, 0});
  return out;
}

}  // namespace tova::automation
