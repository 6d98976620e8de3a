/*
 * Publishes live texts with hub_publish_live_text and then reads the room's own fields to see what
 * changed: the version counter, the latest revision of each source and the inboxes, which are
 * keyed by target and then by source. The tests go from an accepted update through repeated
 * revisions, refusals and replacement to expiry and the end of the counter. A refusal has to leave
 * that state as it was.
 */
#include "lan_sync/hub/live_text.h"

#include "hub_files_fixture.h"

namespace tova::lan_sync::hub_files_test {
namespace {

class HubLiveTextTest : public HubFilesTest {
 protected:
  Result<Response> publish(const std::string& source, std::uint64_t revision, std::vector<std::string> targets,
                           std::string text) {
    return hub_publish_live_text(room_, source, revision, std::move(targets), std::move(text));
  }
  // Turns success into "ok", so that one comparison covers both outcomes and a mismatch prints the
  // code.
  std::string error_of(const Result<Response>& result) { return result.ok() ? "ok" : result.error(); }
  // Looks up with find rather than operator[], so asking for an absent target does not create an
  // empty inbox in the room.
  std::shared_ptr<const LiveText> inbox(const std::string& target, const std::string& source) {
    const auto box = room_.live_inboxes.find(target);
    if (box == room_.live_inboxes.end()) return nullptr;
    const auto entry = box->second.find(source);
    return entry == box->second.end() ? nullptr : entry->second;
  }
};

TEST_F(HubLiveTextTest, UpdateReachesEachTargetsInbox) {
  auto result = publish(kA, 1, {kB, kC}, "draft");
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_EQ(result->live_texts.size(), 1u);
  const LiveText& echoed = result->live_texts.front();
  EXPECT_EQ(echoed.version, 1u);
  EXPECT_EQ(echoed.text, "draft");
  EXPECT_EQ(echoed.source_peer_id, kA);
  EXPECT_EQ(echoed.source_name, room_.members.at(kA).name);
  EXPECT_EQ(result->peer_id, kA);
  for (const std::string& target : {kB, kC}) {
    ASSERT_TRUE(inbox(target, kA)) << target;
    EXPECT_EQ(*inbox(target, kA), echoed);
  }
  EXPECT_FALSE(inbox(kHost, kA));
  EXPECT_EQ(room_.live_text_version, 1u);
}

TEST_F(HubLiveTextTest, StaleRevisionGetsTheStoredText) {
  ASSERT_TRUE(publish(kA, 5, {kB}, "first").ok());
  clock_->advance(std::chrono::seconds(3));
  const MonoInstant seen = room_.members.at(kA).last_seen;
  // Revision 5 equals the stored one and 4 lies below it. Both are answered as successes with the
  // stored text, so a sender that repeats itself learns what the hub holds; the new text and the
  // new target C are ignored.
  for (std::uint64_t revision : {5u, 4u}) {
    auto again = publish(kA, revision, {kC}, "second");
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_EQ(again->live_texts.size(), 1u);
    EXPECT_EQ(again->live_texts.front().text, "first");
    EXPECT_EQ(again->live_texts.front().version, 1u);
  }
  EXPECT_EQ(room_.live_text_version, 1u);
  // The clock has moved 3 s since, so a stale update that refreshed its source would show up here
  // as a later time.
  EXPECT_EQ(room_.members.at(kA).last_seen, seen);
  EXPECT_FALSE(inbox(kC, kA));
}

TEST_F(HubLiveTextTest, RefusesBadRevisionSizeAndTargets) {
  struct Case {
    const char* name;
    std::uint64_t revision;
    std::vector<std::string> targets;
    std::size_t text_size;
    std::string_view expected;
  };
  // Each row breaks one rule and is otherwise valid. The last one pairs B, who is present, with an
  // absent peer: the whole update is refused, and B gets nothing either.
  const Case cases[] = {
      {"revision 0", 0, {kB}, 1, kSyncInvalidData},
      {"one byte over 4 MiB", 1, {kB}, kMaxLiveTextBytes + 1, kSyncInvalidData},
      {"no targets", 1, {}, 1, kSyncTransferInvalidTarget},
      {"a target twice", 1, {kB, kB}, 1, kSyncTransferInvalidTarget},
      {"the source itself", 1, {kA}, 1, kSyncTransferInvalidTarget},
      {"a target not in the room", 1, {kB, "e4444444444444444444444444444444"}, 1, kSyncTransferTargetLeft},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(publish(kA, c.revision, c.targets, std::string(c.text_size, 'x'))), c.expected) << c.name;
  }
  EXPECT_EQ(room_.live_text_version, 0u);
  EXPECT_TRUE(room_.live_sources.empty());
  EXPECT_TRUE(room_.live_inboxes.empty());

  // The size limit itself is allowed, and revision 1 is still free because none of the refused
  // updates used it up.
  EXPECT_EQ(error_of(publish(kA, 1, {kB}, std::string(kMaxLiveTextBytes, 'x'))), "ok");
}

TEST_F(HubLiveTextTest, InboxKeepsTheNewestTextOfEachSource) {
  ASSERT_TRUE(publish(kA, 1, {kC}, "a1").ok());
  ASSERT_TRUE(publish(kB, 1, {kC}, "b1").ok());
  ASSERT_TRUE(publish(kA, 2, {kC}, "a2").ok());
  ASSERT_EQ(room_.live_inboxes.at(kC).size(), 2u);
  EXPECT_EQ(inbox(kC, kA)->text, "a2");
  // Versions count across the room, not per source: a1 took 1, b1 took 2 and a2 took 3.
  EXPECT_EQ(inbox(kC, kA)->version, 3u);
  EXPECT_EQ(inbox(kC, kB)->text, "b1");
  EXPECT_EQ(room_.live_sources.at(kA).revision, 2u);
}

TEST_F(HubLiveTextTest, SilentSourceExpiresBeforeItsUpdate) {
  // Interval 5: 30 seconds without a request and the member is gone.
  for (const std::string& peer : {kB, kC}) room_.members.at(peer).last_seen += std::chrono::seconds(30);
  clock_->advance(std::chrono::seconds(30));
  EXPECT_EQ(error_of(publish(kA, 1, {kB}, "late")), kSyncSessionExpired);
  EXPECT_FALSE(room_.members.contains(kA));
}

TEST_F(HubLiveTextTest, VersionCounterStopsAtItsEnd) {
  // One more step would wrap the counter to 0, below cursors already handed out, so the update is
  // refused before its source is recorded.
  room_.live_text_version = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(error_of(publish(kA, 1, {kB}, "x")), kSyncSessionLimit);
  EXPECT_TRUE(room_.live_sources.empty());
}

}  // namespace
}  // namespace tova::lan_sync::hub_files_test
