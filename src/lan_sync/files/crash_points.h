// A test seam at every durable step of received-file storage and LAN temporary folders. Production
// never arms it; a test arms one point in a forked child, which then aborts right after that
// step, and the parent runs the launch recovery over what the child left on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tova::lan_sync {

enum class CrashPoint : std::uint8_t {
  ReceiveSpoolMarkerWritten,  // the spool's owner marker created and synced
  LedgerReserved,             // an empty ledger file created (nothing written yet)
  LedgerEntryWritten,         // the ledger entry written and synced
  ReceiveTemporaryWritten,    // the copy beside the target complete and synced
  ReceivedFilePublished,      // the target linked, the temporary name gone, the folder synced
  ReceivedFileRegistered,     // the record handed to the receive registry
  ReceiveTemporaryRemoved,    // removal: the temporary file deleted
  ReceivedTargetRemoved,      // removal: the unreferenced target deleted
  LedgerDeleted,              // the ledger file deleted and the spool synced
  LanTempDirCreated,          // a LAN temporary folder made
  LanTempDirMarkerWritten,    // its owner marker written and synced
  LanTempDirEmptied,          // its entries removed, the marker still there
  LanTempDirMarkerRemoved,    // its marker deleted, the folder still there
};

// Every point, in the order a receive passes them, for test tables.
inline constexpr CrashPoint kAllCrashPoints[] = {
    CrashPoint::ReceiveSpoolMarkerWritten, CrashPoint::LedgerReserved,          CrashPoint::LedgerEntryWritten,
    CrashPoint::ReceiveTemporaryWritten,   CrashPoint::ReceivedFilePublished,   CrashPoint::ReceivedFileRegistered,
    CrashPoint::ReceiveTemporaryRemoved,   CrashPoint::ReceivedTargetRemoved,   CrashPoint::LedgerDeleted,
    CrashPoint::LanTempDirCreated,         CrashPoint::LanTempDirMarkerWritten, CrashPoint::LanTempDirEmptied,
    CrashPoint::LanTempDirMarkerRemoved,
};

std::string_view crash_point_name(CrashPoint point);

// Called right after each durable step; aborts the process when `point` is the armed one.
void reached_crash_point(CrashPoint point);

// Arms one point (none disarms). Only for a child process about to be made to crash.
void arm_crash_point(std::optional<CrashPoint> point);

}  // namespace tova::lan_sync
