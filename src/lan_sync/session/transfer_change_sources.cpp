#include "lan_sync/session/transfer_change_sources.h"

#include <cstdio>
#include <cstdlib>

#include "lan_sync/session/storage_session.h"

namespace tova::lan_sync {

void abort_unset_transfer_source(std::string_view member) {
  std::fprintf(stderr, "lan_sync: the transfer change source %.*s was not given\n",
               static_cast<int>(member.size()), member.data());
  std::abort();
}

const TransferChangeSources& session_transfer_sources(const LanSession& session) {
  static const TransferChangeSources none;
  return session.transfer_sources ? *session.transfer_sources : none;
}

}  // namespace tova::lan_sync
