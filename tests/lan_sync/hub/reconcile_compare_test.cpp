// Reconciliation's two comparisons: which of the host's listed rows a member asks for, and which
// of its own rows it offers.
#include "lan_sync/hub/reconcile_compare.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tova::lan_sync {
namespace {

const std::string kCompareDevice(32, 'b');

LedgerRow compare_row(LedgerState state, std::int64_t content_at, SyncRecordKind kind = SyncRecordKind::PasteText,
                      std::string key = "peer-b:1") {
  LedgerRow row;
  row.wire_key = std::move(key);
  row.kind = kind;
  row.local_id = "lan-1";
  row.state = state;
  row[SyncPart::Content] = LedgerPart{PartStamp{content_at, kCompareDevice}, "c"};
  return row;
}

TEST(MemberWants, AskForWhatIsMissingWaitedForOrDifferentButNotWhatWasDeletedAsListed) {
  const LedgerRow listed_state = compare_row(LedgerState::Live, 2000);
  const std::string listed = ledger_row_version(listed_state);
  const std::string older = ledger_row_version(compare_row(LedgerState::Live, 1000));
  const std::string other = "0123456789abcdef";
  struct Case {
    const char* name;
    std::optional<LedgerRow> local;
    bool entry_deleted;
    std::optional<std::string> refused;
    bool wanted;
  };
  const Case cases[] = {
      {"no row here", std::nullopt, false, std::nullopt, true},
      {"waited for", compare_row(LedgerState::Wanted, 2000), false, std::nullopt, true},
      {"waited for, listed version refused before", compare_row(LedgerState::Wanted, 1000), false, listed, true},
      {"deleted here in the listed version", compare_row(LedgerState::Deleted, 2000), false, std::nullopt, false},
      {"deleted here, the listed version refused before", compare_row(LedgerState::Deleted, 1000), false, listed, false},
      {"deleted here, another version refused before", compare_row(LedgerState::Deleted, 1000), false, other, true},
      {"deleted here in another version", compare_row(LedgerState::Deleted, 1000), false, std::nullopt, true},
      {"held in the listed version", compare_row(LedgerState::Live, 2000), false, std::nullopt, false},
      {"held in another version", compare_row(LedgerState::Live, 1000), false, std::nullopt, true},
      {"held in another version, the listed one refused", compare_row(LedgerState::Live, 1000), false, listed, true},
      {"held as another paste kind", compare_row(LedgerState::Live, 1000, SyncRecordKind::PasteImage), false,
       std::nullopt, true},
      {"held as a record of another table", compare_row(LedgerState::Live, 1000, SyncRecordKind::Ocr), false,
       std::nullopt, false},
      // The host gets another member's copy of what it deleted for a device that never had it.
      {"deleted on the host, none here", std::nullopt, true, std::nullopt, true},
      {"deleted on the host, another version here", compare_row(LedgerState::Live, 1000), true, std::nullopt, false},
      {"deleted on the host, waited for here", compare_row(LedgerState::Wanted, 1000), true, std::nullopt, true},
      {"deleted on the host and here", compare_row(LedgerState::Deleted, 1000), true, std::nullopt, false},
  };
  ASSERT_NE(listed, older);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LedgerEntry entry{"peer-b:1", SyncRecordKind::PasteText, listed, c.entry_deleted};
    EXPECT_EQ(member_wants(c.local, entry, c.refused ? &*c.refused : nullptr), c.wanted);
  }
}

TEST(MemberOffers, OnlyRecordsHereThatTheScopeLetsTravel) {
  SyncScope scope;
  scope.paste = true;
  scope.paste_text = true;
  SyncScope with_collected = scope;
  with_collected.paste_clipboard_collected = true;
  const auto collected = [](LedgerRow row) {
    row.collected = true;
    return row;
  };
  struct Case {
    const char* name;
    LedgerRow row;
    const SyncScope* scope;
    bool offered;
  };
  const Case cases[] = {
      {"a text snippet", compare_row(LedgerState::Live, 1), &scope, true},
      {"a collected text snippet", collected(compare_row(LedgerState::Live, 1)), &scope, false},
      {"a collected text snippet, collected ones shared", collected(compare_row(LedgerState::Live, 1)),
       &with_collected, true},
      {"an image snippet", compare_row(LedgerState::Live, 1, SyncRecordKind::PasteImage), &scope, false},
      {"an image record", compare_row(LedgerState::Live, 1, SyncRecordKind::Ocr), &scope, false},
      {"a path reference", compare_row(LedgerState::Live, 1, SyncRecordKind::PathFile), &scope, false},
      {"deleted here", compare_row(LedgerState::Deleted, 1), &scope, false},
      {"waited for", compare_row(LedgerState::Wanted, 1), &scope, false},
      {"a transfer", compare_row(LedgerState::Live, 1, SyncRecordKind::PasteText, "peer-a:transfer-1"), &scope, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(member_offers(c.row, *c.scope), c.offered);
  }
}

}  // namespace
}  // namespace tova::lan_sync
