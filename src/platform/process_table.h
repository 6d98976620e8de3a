// What the process table says about other processes, read from /proc: which TCP sockets listen on
// a port and which processes hold them, a process's name, start time, parent and arguments, and a
// signal that can only reach the process it was opened for (a pidfd), never a later holder of its
// pid. Errors are the operating system's texts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "core/result.h"

namespace tova {

struct TcpListenSocket {
  // The local address as lsof writes it: "127.0.0.1:11434", "[::1]:11434", and "*:11434" for the
  // any-address of either family.
  std::string address;
  std::uint64_t inode = 0;
};

// The TCP sockets in LISTEN on `port`, from /proc/net/tcp, then /proc/net/tcp6 (a system without
// IPv6 has no tcp6; that is no error).
Result<std::vector<TcpListenSocket>> read_tcp_listen_sockets(std::uint16_t port);

struct SocketOwner {
  std::uint64_t inode = 0;
  pid_t pid = 0;
};

// The processes holding any of the socket inodes, one entry per (inode, process), in /proc order.
// Only processes whose descriptors this user may read are seen; one that ends meanwhile is passed
// over.
std::vector<SocketOwner> find_socket_owners(const std::vector<std::uint64_t>& inodes);

struct ProcessStat {
  std::string command;     // the kernel's command name (comm)
  std::string start_time;  // clock ticks after boot, as written (field 22 of stat)
  std::string parent;      // the parent's pid, as written (field 4)
};

Result<ProcessStat> read_process_stat(pid_t pid);

// The argument list (argv, argv[0] included); empty for a kernel thread or a zombie.
Result<std::vector<std::string>> read_process_arguments(pid_t pid);

// A process opened by its pid. A signal sent through it reaches that process or fails (ESRCH once
// it has ended), even when the pid is taken by another process meanwhile.
class ProcessSignalHandle {
 public:
  static Result<ProcessSignalHandle> open(pid_t pid);
  Status<> send(int signal) const;

 private:
  explicit ProcessSignalHandle(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tova
