// Socket pairs for the pairing tests: one end as a prepared connection under a preset.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <utility>

#include "lan_sync/transport/connection.h"

namespace tova::lan_sync {

inline SyncConnection pairing_test_connection(int fd, const SyncConnectionPreset& preset,
                                              SyncStopFlag stop = nullptr) {
  SyncConnection c;
  c.socket = UniqueFd(fd);
  c.deadline = std::chrono::steady_clock::now() + preset.budget;
  c.stop = std::move(stop);
  c.message_limit = preset.message_limit;
  c.operation = preset.operation;
  return c;
}

// A connected pair of stream sockets; both are the caller's.
inline std::array<int, 2> pairing_test_socket_pair() {
  std::array<int, 2> fds{-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
  return fds;
}

}  // namespace tova::lan_sync
