/*
 * Settles a received change against what this device holds, without touching the store: the
 * results depend on the arguments alone. Single parts are decided by comparing stamps, with
 * digests as the tie-break. Version lists are instead pooled by id, given the losing text if it
 * would otherwise vanish, sorted, and then trimmed from the old end.
 */
#include "lan_sync/ledger/merge.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/crypto.h"
#include "lan_sync/local/builders.h"

namespace tova::lan_sync {

PartMerge merge_part(SyncPart, const std::optional<PartStamp>& local, const std::optional<PartStamp>& received) {
  // This test comes first, so two absent stamps also give TakeReceived.
  if (!local) return PartMerge::TakeReceived;
  if (!received) return PartMerge::KeepLocal;
  // Strictly later: an equal stamp keeps the local value, so the same change arriving twice alters
  // nothing.
  return *received > *local ? PartMerge::TakeReceived : PartMerge::KeepLocal;
}

PartMerge merge_part(SyncPart part, const std::optional<PartStamp>& local, const std::optional<PartStamp>& received,
                     const std::optional<std::string>& local_digest, const std::optional<std::string>& received_digest) {
  // Without both digests a tie falls through to the stamp rule, which keeps the local value.
  if (local && received && *local == *received && local_digest && received_digest)
    return *received_digest > *local_digest ? PartMerge::TakeReceived : PartMerge::KeepLocal;
  return merge_part(part, local, received);
}

std::string lost_text_version_id(const std::string& wire_key, const std::string& text) {
  return "lan-text:" + sha256_hex_of(wire_key + "\n" + text).substr(0, 32);
}

namespace {

// Two devices holding one id with different contents (never made by this program) still pick
// the same one.
bool later_version(const SyncVersion& a, const SyncVersion& b) {
  // Time decides first and the other fields only break ties, so the winner does not depend on
  // which list was added first.
  return std::tie(a.timestamp, a.result, a.prompt_name, a.prompt_text, a.engine, a.model) >
         std::tie(b.timestamp, b.result, b.prompt_name, b.prompt_text, b.engine, b.model);
}

}  // namespace

std::vector<SyncVersion> merge_versions(const std::vector<SyncVersion>& a, const std::vector<SyncVersion>& b,
                                        const std::optional<SyncContent>& loser, const std::string& wire_key,
                                        const std::string& current_text) {
  std::map<std::string, SyncVersion> by_id;
  const auto add = [&](const SyncVersion& version) {
    auto [it, inserted] = by_id.try_emplace(version.id, version);
    if (!inserted && later_version(version, it->second)) it->second = version;
  };
  for (const SyncVersion& version : a) add(version);
  for (const SyncVersion& version : b) add(version);
  if (loser) {
    bool held = false;
    // Only the text is compared: a version with the same text but another prompt or model counts
    // as holding it.
    for (const auto& [id, version] : by_id) held = held || version.result == loser->result;
    if (!held) {
      SyncVersion text;
      text.id = lost_text_version_id(wire_key, loser->result);
      text.result = loser->result;
      text.prompt_name = loser->prompt_name;
      text.prompt_text = loser->prompt_text;
      text.engine = loser->engine;
      text.model = loser->model;
      text.timestamp = loser->timestamp;
      add(text);
    }
  }
  std::vector<SyncVersion> merged;
  merged.reserve(by_id.size());
  for (auto& [id, version] : by_id) merged.push_back(std::move(version));
  // Ids are unique here, so time and id leave no ties and the order is fully determined.
  std::stable_sort(merged.begin(), merged.end(), [](const SyncVersion& x, const SyncVersion& y) {
    return std::tie(x.timestamp, x.id) < std::tie(y.timestamp, y.id);
  });

  // The oldest go first, but never the version that holds the current text.
  const auto drop_oldest = [&]() {
    for (auto it = merged.begin(); it != merged.end(); ++it) {
      if (it->result == current_text) continue;
      merged.erase(it);
      return true;
    }
    return false;
  };
  SyncContent probe;
  probe.result = current_text;
  // With 130 versions, the oldest holding the current text, the second and third oldest go and 128
  // remain; more go while encoding still fails.
  for (;;) {
    probe.versions = merged;
    if (merged.size() <= kMaxMergedVersions && encode_sync_versions_json(probe)) break;
    // Only versions with the current text are left, so the loop must end here.
    if (!drop_oldest()) break;
  }
  return merged;
}

}  // namespace tova::lan_sync
