/*
 * Keeps acknowledged keys in two rounds, current and previous, and decides when to offer them
 * again. A session start moves the rounds on and sets reoffer_due from what is left, while a
 * returning peer can only raise it. reoffer_keys then merges both rounds without changing the log.
 */
#include "lan_sync/hub/sent_log.h"

#include <utility>

namespace tova::lan_sync {

namespace {

bool made_here(std::string_view key, std::string_view local_peer) {
  // With peer "ab", "ab:1" passes, while "ab:" is too short and "abc:1" fails the colon test.
  return !local_peer.empty() && key.size() > local_peer.size() + 1 && key.starts_with(local_peer) &&
         key[local_peer.size()] == ':' && key.find(":transfer-") == std::string_view::npos;
}

}  // namespace

void note_sent_changes(SentLog& log, const std::vector<SyncChange>& changes) {
  for (const SyncChange& change : changes) log.current.insert(change.key);
}

void begin_sent_log_session(SentLog& log) {
  if (!log.current.empty()) log.previous = std::exchange(log.current, {});
  log.peers_now.clear();
  log.reoffer_due = !log.previous.empty();
}

void note_room_peers(SentLog& log, const std::vector<std::string>& peers, std::string_view local_peer) {
  std::set<std::string> now;
  for (const std::string& peer : peers) {
    if (peer == local_peer) continue;
    if (!log.peers_now.contains(peer) && log.peers_seen.contains(peer) &&
        (!log.current.empty() || !log.previous.empty()))
      log.reoffer_due = true;
    now.insert(peer);
  }
  // Joins the new peers after the loop, so a first meeting does not count as a return.
  log.peers_seen.insert(now.begin(), now.end());
  log.peers_now = std::move(now);
}

std::vector<std::string> reoffer_keys(const SentLog& log, std::string_view local_peer) {
  std::vector<std::string> keys;
  for (const std::set<std::string>* round : {&log.previous, &log.current}) {
    for (const std::string& key : *round) {
      if (made_here(key, local_peer) && (round == &log.previous || !log.previous.contains(key))) keys.push_back(key);
    }
  }
  return keys;
}

}  // namespace tova::lan_sync
