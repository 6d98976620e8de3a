#include "lan_sync/transport/network_failures.h"

#include <cerrno>
#include <utility>

#include "core/clock.h"
#include "core/fs_util.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {

namespace {

bool network_failure_is_timeout(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == ETIMEDOUT;
}

}  // namespace

std::string sync_error_from_io(const SyncIoError& error) {
  switch (error.kind) {
    case SyncIoError::Kind::EndOfStream:
      return std::string(kSyncTruncatedFrame);
    case SyncIoError::Kind::ZeroWrite:
      return std::string(kSyncConnectionClosed);
    case SyncIoError::Kind::Os:
      break;
  }
  if (network_failure_is_timeout(error.error_number)) return std::string(kSyncTimeout);
  return std::string(kSyncIoFailedPrefix) + os_error_text(error.error_number);
}

std::string_view network_failure_category_name(NetworkFailureCategory category) {
  switch (category) {
    case NetworkFailureCategory::Permission:
      return "permission";
    case NetworkFailureCategory::Refused:
      return "refused";
    case NetworkFailureCategory::Reset:
      return "reset";
    case NetworkFailureCategory::Timeout:
      return "timeout";
    case NetworkFailureCategory::Closed:
      return "closed";
    case NetworkFailureCategory::Unreachable:
      return "unreachable";
  }
  return "unreachable";
}

NetworkFailureCategory network_failure_category(const SyncIoError& error) {
  if (error.kind != SyncIoError::Kind::Os) return NetworkFailureCategory::Closed;
  switch (error.error_number) {
    case EACCES:
    case EPERM:
      return NetworkFailureCategory::Permission;
    case ECONNREFUSED:
      return NetworkFailureCategory::Refused;
    case ECONNRESET:
    case ECONNABORTED:
      return NetworkFailureCategory::Reset;
    default:
      break;
  }
  if (network_failure_is_timeout(error.error_number)) return NetworkFailureCategory::Timeout;
  return NetworkFailureCategory::Unreachable;
}

void NetworkFailureRecord::add(NetworkFailure failure) {
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return;
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(std::move(failure));
}

std::vector<NetworkFailure> NetworkFailureRecord::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

NetworkFailureRecord& network_failure_record() {
  static NetworkFailureRecord record;
  return record;
}

void record_network_failure(std::string_view operation, const SyncPeerAddress& peer, const SyncIoError& error) {
  NetworkFailure failure;
  failure.address = format_sync_peer_address(peer);
  failure.operation = std::string(operation);
  failure.category = network_failure_category(error);
  if (error.kind == SyncIoError::Kind::Os) failure.error_number = error.error_number;
  failure.time_ms = clock().now_ms();
  network_failure_record().add(std::move(failure));
}

std::vector<NetworkFailure> recent_network_failures() { return network_failure_record().entries(); }

}  // namespace tova::lan_sync
