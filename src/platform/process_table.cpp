/*
 * Turns the text and links of /proc into sockets, socket owners, process facts and argument lists,
 * and sends signals through a pidfd. The inodes from read_tcp_listen_sockets are what
 * find_socket_owners takes to find pids, and a pid in turn is what the stat, argument and signal
 * functions take. Text files go through proc_table_read and numbers through one strict parser.
 * Nothing is kept between calls, so a pid may name another process by the next call.
 */
#include "platform/process_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "core/folder_listing.h"

namespace tova {

namespace {

constexpr std::string_view kProcTableListenState = "0A";

// Reads until read() returns 0, since files under /proc give no useful size in advance. An
// interrupted read is tried again; another failure drops what was read so far.
Result<std::string> proc_table_read(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(os_error_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(os_error_text(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs of spaces count as one separator, so padded columns give no empty fields: "  0: A  B"
// yields "0:", "A" and "B". The views point into the line's text, which must outlive them.
std::vector<std::string_view> proc_table_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
bool proc_table_number(std::string_view text, T& out, int base = 10) {
  // The whole text must be one number that fits T: empty text, "12x" and 70000 for a 16-bit port
  // fail. For "12x" out already holds 12, so callers must go by the result.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "0100007F:2CAA" (tcp) or 32 hex digits and a port (tcp6): each group of 8 digits is one 32-bit
// word in this machine's byte order.
bool proc_table_address(std::string_view field, std::uint16_t& port, std::string& address) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = field.substr(0, colon);
  if (!proc_table_number(field.substr(colon + 1), port, 16)) return false;
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    std::uint32_t word = 0;
    if (!proc_table_number(hex.substr(w * 8, 8), word, 16)) return false;
    // Copying the word's own bytes undoes the order it was printed in: on a little-endian machine
    // 0100007F becomes 7F 00 00 01 in memory, which inet_ntop reads as 127.0.0.1.
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  const bool v4 = hex.size() == 8;
  const bool any = std::all_of(bytes.begin(), bytes.begin() + (v4 ? 4 : 16), [](unsigned char b) { return b == 0; });
  if (any) {
    address = "*";
  } else {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
    address = v4 ? std::string(text) : "[" + std::string(text) + "]";
  }
  address += ":" + std::to_string(port);
  return true;
}

Status<> proc_table_collect(const std::string& path, std::uint16_t port, bool optional,
                            std::vector<TcpListenSocket>& out) {
  auto text = proc_table_read(path);
  if (!text) {
    // Only a file that does not exist is forgiven; one that exists but cannot be read is an error
    // even when optional.
    if (optional && !std::filesystem::exists(path)) return ok_status();
    return err(std::move(text).error());
  }
  std::string_view rest = text.value();
  bool header = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (std::exchange(header, false)) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    const auto fields = proc_table_fields(line);
    // The count is tested first because fields[3] and fields[9] are read below. tx:rx and tr:when
    // are one field each, which puts the inode at index 9.
    if (fields.size() < 10 || fields[3] != kProcTableListenState) continue;
    TcpListenSocket socket;
    std::uint16_t local_port = 0;
    if (!proc_table_address(fields[1], local_port, socket.address) || local_port != port) continue;
    if (!proc_table_number(fields[9], socket.inode)) continue;
    out.push_back(std::move(socket));
  }
  return ok_status();
}

bool proc_table_pid_name(const char* name, pid_t& pid) {
  // The first digit turns away names such as "self" and "net", the full parse a name that merely
  // starts with digits.
  return name[0] >= '1' && name[0] <= '9' && proc_table_number(std::string_view(name), pid);
}

}  // namespace

Result<std::vector<TcpListenSocket>> read_tcp_listen_sockets(std::uint16_t port) {
  std::vector<TcpListenSocket> out;
  TOVA_CHECK(proc_table_collect("/proc/net/tcp", port, false, out));
  TOVA_CHECK(proc_table_collect("/proc/net/tcp6", port, true, out));
  return out;
}

std::vector<SocketOwner> find_socket_owners(const std::vector<std::uint64_t>& inodes) {
  std::vector<SocketOwner> out;
  if (inodes.empty()) return out;
  const std::unordered_set<std::uint64_t> wanted(inodes.begin(), inodes.end());
  auto proc = FolderReader::open("/proc");
  if (!proc) return out;
  constexpr std::string_view kSocketLink = "socket:[";
  // A failed read ends a listing as its end does: the owners found so far are the answer.
  while (true) {
    const auto entry = proc->next();
    if (!entry || !*entry) break;
    pid_t pid = 0;
    if (!proc_table_pid_name((*entry)->name.data(), pid)) continue;
    const std::string fd_dir = "/proc/" + std::string((*entry)->name) + "/fd";
    auto fds = FolderReader::open(fd_dir);
    if (!fds) continue;  // another user's process, or one that has just ended
    // New for each process: a socket held by two descriptors of one process is reported once,
    // while a second process sharing it still gets its own entry.
    std::unordered_set<std::uint64_t> seen;
    while (true) {
      const auto fd_entry = fds->next();
      if (!fd_entry || !*fd_entry) break;
      // A socket link needs at most 29 bytes: "socket:[", 20 digits and "]". readlinkat adds no
      // terminating zero, so n bounds the view.
      char link[64];
      const ssize_t n = ::readlinkat(fds->fd(), (*fd_entry)->name.data(), link, sizeof link);
      if (n <= 0) continue;
      const std::string_view target(link, static_cast<std::size_t>(n));
      if (!target.starts_with(kSocketLink) || target.back() != ']') continue;
      std::uint64_t inode = 0;
      // "socket:[48213]" has 14 characters, and 14 - 8 - 1 leaves the 5 digits. The checks above
      // guarantee at least 9 characters, so the subtraction cannot wrap.
      if (!proc_table_number(target.substr(kSocketLink.size(), target.size() - kSocketLink.size() - 1), inode)) continue;
      if (wanted.contains(inode) && seen.insert(inode).second) out.push_back(SocketOwner{inode, pid});
    }
  }
  return out;
}

Result<ProcessStat> read_process_stat(pid_t pid) {
  auto text = proc_table_read("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return err(std::move(text).error());
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so it ends at the last ")".
  const std::string& stat = text.value();
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return err(os_error_text(EINVAL));
  }
  const auto fields = proc_table_fields(std::string_view(stat).substr(close + 1));
  // fields[0] is field 3 (state), so field N is fields[N - 3].
  ProcessStat out;
  out.command = stat.substr(open + 1, close - open - 1);
  // The start time, field 22, is fields[19], so fewer than 20 fields cannot hold it.
  if (fields.size() < 20) return err(os_error_text(EINVAL));
  out.parent = std::string(fields[1]);
  out.start_time = std::string(fields[19]);
  return out;
}

Result<std::vector<std::string>> read_process_arguments(pid_t pid) {
  auto text = proc_table_read("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return err(std::move(text).error());
  std::vector<std::string> out;
  std::string_view rest = text.value();
  // Each argument ends in a zero byte, so the last one leaves rest empty and adds no extra
  // argument, while an empty argument in the middle is kept.
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    out.emplace_back(rest.substr(0, nul));
    // Text with no final zero byte ends here; going on would add 1 to npos, wrap to 0 and read the
    // same text forever.
    if (nul == std::string_view::npos) break;
    rest = rest.substr(nul + 1);
  }
  return out;
}

Result<ProcessSignalHandle> ProcessSignalHandle::open(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return err(os_error_text(errno));
  // pidfds are close-on-exec from the start.
  return ProcessSignalHandle(UniqueFd(static_cast<int>(fd)));
}

Status<> ProcessSignalHandle::send(int signal) const {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0) != 0) return err(os_error_text(errno));
  return ok_status();
}

}  // namespace tova
