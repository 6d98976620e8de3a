#include "lan_sync/files/crash_points.h"

#include <atomic>
#include <cstdlib>

namespace tova::lan_sync {
namespace {

// A plain atomic rather than a hook slot: the point is armed in a forked child, where a mutex
// another thread held at the fork would never be released.
constexpr int kDisarmed = -1;
std::atomic<int> armed_point{kDisarmed};

}  // namespace

std::string_view crash_point_name(CrashPoint point) {
  switch (point) {
    case CrashPoint::ReceiveSpoolMarkerWritten: return "ReceiveSpoolMarkerWritten";
    case CrashPoint::LedgerReserved: return "LedgerReserved";
    case CrashPoint::LedgerEntryWritten: return "LedgerEntryWritten";
    case CrashPoint::ReceiveTemporaryWritten: return "ReceiveTemporaryWritten";
    case CrashPoint::ReceivedFilePublished: return "ReceivedFilePublished";
    case CrashPoint::ReceivedFileRegistered: return "ReceivedFileRegistered";
    case CrashPoint::ReceiveTemporaryRemoved: return "ReceiveTemporaryRemoved";
    case CrashPoint::ReceivedTargetRemoved: return "ReceivedTargetRemoved";
    case CrashPoint::LedgerDeleted: return "LedgerDeleted";
    case CrashPoint::LanTempDirCreated: return "LanTempDirCreated";
    case CrashPoint::LanTempDirMarkerWritten: return "LanTempDirMarkerWritten";
    case CrashPoint::LanTempDirEmptied: return "LanTempDirEmptied";
    case CrashPoint::LanTempDirMarkerRemoved: return "LanTempDirMarkerRemoved";
  }
  return "unknown";
}

void reached_crash_point(CrashPoint point) {
  if (armed_point.load(std::memory_order_relaxed) == static_cast<int>(point)) std::abort();
}

void arm_crash_point(std::optional<CrashPoint> point) {
  armed_point.store(point ? static_cast<int>(*point) : kDisarmed, std::memory_order_relaxed);
}

}  // namespace tova::lan_sync
