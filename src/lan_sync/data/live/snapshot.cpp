/*
 * Keeps the one live text a session shows, and trims texts for comparison and for blank tests.
 * Writes replace the slot only with a higher version, and both reads and writes hand out copies
 * made under the slot's mutex, so callers can use them after the lock is gone. The two trims share
 * one routine and differ only in which characters count as blank.
 */
#include "lan_sync/data/live/snapshot.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/clock.h"
#include "core/events.h"
#include "lan_sync/codes.h"

namespace tova::lan_sync {

namespace {

bool is_white_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }
// The zero-width space and the byte-order mark look blank as well, so a saved text never keeps them.
bool is_live_blank(UChar32 c) { return c == 0x200B || c == 0xFEFF || is_white_space(c); }

// The text between the first and the last character `blank` does not take; an invalid byte
// sequence counts as text, so nothing is cut inside it.
template <typename Blank>
std::string_view trim_by(std::string_view text, Blank blank) {
  // ICU's UTF-8 macros work on unsigned bytes with signed 32-bit offsets.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    // Moves next past one character and sets c negative for an ill-formed sequence, which ends the
    // trim there.
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !blank(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // Stops at begin, so an all-blank text, where begin has reached the end, skips this loop and
  // gives an empty view. A space, "a" and U+200B take 5 bytes; begin is 1, end becomes 2, and "a"
  // remains.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !blank(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

const json::Record<LiveTextSnapshot>& describe(json::Tag<LiveTextSnapshot>) {
  static const auto& r = json::describe_record<LiveTextSnapshot>("LiveTextSnapshot", [](auto& r) {
    r.field("version", &LiveTextSnapshot::version).required();
    r.field("text", &LiveTextSnapshot::text).required();
    r.field("sourcePeerId", &LiveTextSnapshot::source_peer_id).required();
    r.field("sourceName", &LiveTextSnapshot::source_name).required();
    r.field("historySaved", &LiveTextSnapshot::history_saved).required();
    r.field("receivedAt", &LiveTextSnapshot::received_at).required();
  });
  return r;
}

Result<std::optional<LiveTextSnapshot>> store_live_text(LiveTextState& state, const LiveText& text,
                                                        bool history_saved) {
  PoisonLock lock(state.slot_mutex);
  if (state.slot_mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
  // An empty slot takes any version; an equal version is dropped too, so storing the same text
  // twice reports it once.
  if (state.slot && state.slot->version >= text.version) return std::optional<LiveTextSnapshot>{};
  state.slot = LiveTextSnapshot{text.version, text.text, text.source_peer_id, text.source_name, history_saved,
                                clock().now_ms()};
  return std::optional<LiveTextSnapshot>{*state.slot};
}

Result<std::optional<LiveTextSnapshot>> read_live_text(LiveTextState& state) {
  PoisonLock lock(state.slot_mutex);
  if (state.slot_mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
  return state.slot;
}

std::string trim_live_text(std::string_view text) { return std::string(trim_by(text, is_live_blank)); }

// A text of only U+200B is not blank here, although trim_live_text leaves nothing of it.
bool is_white_space_only(std::string_view text) { return trim_by(text, is_white_space).empty(); }

void emit_live_text_changed(const LiveTextSnapshot& snapshot) {
  events().emit_to("main", kLiveTextChangedEvent, json::encode(snapshot));
}

}  // namespace tova::lan_sync
