// The checks a file passes before it is offered, reserved or received over LAN: a plain,
// portable name, a SHA-256 digest in hexadecimal and at most 8 GiB; and the description of a
// local file chosen for sending, judged by a status query alone (it is never opened).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/model/files.h"

namespace tova::lan_sync {

inline constexpr std::size_t kMaxTransferFileNameBytes = 240;
inline constexpr std::uint64_t kMaxTransferFileSize = 8ULL * 1024 * 1024 * 1024;
// The digest a description carries before the file is hashed on its way into the spool.
inline constexpr std::string_view kPlaceholderSha256 = "0000000000000000000000000000000000000000000000000000000000000000";

// Whether UTF-8 text holds a control character: U+0000-U+001F, U+007F or the C1 controls
// U+0080-U+009F.
bool has_sync_control_character(std::string_view text);

// "SYNC_FILE_INVALID": a name that is empty or over 240 bytes, holds a control character
// (U+0000-U+001F, U+007F-U+009F) or one of " < > : / \ | ? *, ends in a space or ".", or is a
// reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, any case, before the first "."); a
// digest that is not 64 lower-case hexadecimal digits. "SYNC_FILE_TOO_LARGE": over 8 GiB.
Status<> validate_transfer_file(std::string_view name, std::string_view sha256, std::uint64_t size);
Status<> validate_transfer_file(const SyncFile& file);

// A local file for sending: the path must begin with "/" but not "//" and hold no "://"
// ("SYNC_FILE_UNAVAILABLE"); its status, following symbolic links, must be readable
// ("SYNC_FILE_UNAVAILABLE") and show a regular file ("SYNC_FILE_NOT_REGULAR"); its last component
// must be a plain UTF-8 name ("SYNC_FILE_INVALID"); then validate_transfer_file. Gives the name
// (the link's own name for a symbolic link), the size and kPlaceholderSha256.
Result<SyncFile> describe_local_sync_file(std::string_view path);

// The name to show for a path that could not be described: its last component when that is a
// plain name (bytes that are not UTF-8 replaced by U+FFFD), else the whole path text.
std::string local_path_display_name(std::string_view path);

}  // namespace tova::lan_sync
