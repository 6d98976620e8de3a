// The one rule that decides, part by part, whether a received value replaces the one this device
// holds. Every device applies it to the same two stamps and so keeps the same value: a part is
// taken when the received stamp is later than the local one (time first, then device id), and
// kept otherwise. A part this device never stamped takes whatever arrives; a received part
// without a stamp never replaces a stamped one; one stamp over two values keeps the value with the
// greater digest. Versions of an image record's text are not a part:
// they are joined (merge_versions), so a text that loses stays among them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lan_sync/model/content.h"
#include "lan_sync/model/stamps.h"

namespace tova::lan_sync {

enum class PartMerge : std::uint8_t { TakeReceived, KeepLocal };

PartMerge merge_part(SyncPart part, const std::optional<PartStamp>& local, const std::optional<PartStamp>& received);
// The same with the digests of both values where the part's value is compared
// (part_value_compared): one stamp over two values (which no path should make) takes the value
// with the greater digest, so that every device still ends with the same one.
PartMerge merge_part(SyncPart part, const std::optional<PartStamp>& local, const std::optional<PartStamp>& received,
                     const std::optional<std::string>& local_digest, const std::optional<std::string>& received_digest);

// The most versions an image record keeps, as the content check allows.
inline constexpr std::size_t kMaxMergedVersions = 128;

// The versions of both contents, each once (by id), plus the text of `loser` as a version of its
// own when no version holds it (its id made from `wire_key` and the text, so every device makes
// the same one). Ordered by time, then id; when more than the limit remain, the oldest go first,
// never a version holding `current_text`, and so do the oldest while the list passes the content
// size limit. The same inputs give the same list on every device.
std::vector<SyncVersion> merge_versions(const std::vector<SyncVersion>& a, const std::vector<SyncVersion>& b,
                                        const std::optional<SyncContent>& loser, const std::string& wire_key,
                                        const std::string& current_text);

// The id under which a text that lost is kept as a version.
std::string lost_text_version_id(const std::string& wire_key, const std::string& text);

}  // namespace tova::lan_sync
