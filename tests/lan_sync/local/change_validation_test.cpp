// The structural checks of a change: kinds and their parts, organisation, transfer groups.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lan_sync/local/change_validation.h"
#include "lan_sync/model/change.h"

namespace tova::lan_sync {
namespace {

// Sixty-four lower-case hex digits have the shape of a SHA-256 digest, but this is not the digest
// of anything used here. created() pairs it with the data "AAAA" and the plain cases still pass,
// so these validators look at the digest's form and do not compare it with the data.
const std::string kDigest(64, 'a');
// The selected cases built on this rule are accepted, so the hex letters of a selection rule may
// be upper-case. An image digest is stricter: the payload decoder refuses its upper-case form.
const std::string kRule(64, 'F');

// Folds a status into one string so that a table row needs a single expected value: "" for
// success, the bare message for InvalidData, and the full display text for another kind of error,
// which then shows up in the failure output.
std::string message_of(const Status<StorageError>& status) {
  if (status) return "";
  const auto* invalid = status.error().as<StorageError::InvalidData>();
  return invalid ? invalid->message : status.error().display();
}

// Builds a small creating change that passes validation for the given kind: a key, a timestamp and
// the one part that kind calls for. The tables edit away from this baseline, so if validation
// gains a mandatory field it has to be filled here, or the cases that expect "" start to fail.
SyncChange created(SyncRecordKind kind) {
  SyncChange change;
  change.key = "device-a:rec-1";
  change.record_kind = kind;
  change.created = true;
  change.timestamp = 1'700'000'000'000;
  // Ocr falls into the PasteImage branch because both carry an image. There is no default label: a
  // kind added to the enum without a branch here would leave the change with no part at all.
  switch (kind) {
    case SyncRecordKind::Ocr:
    case SyncRecordKind::PasteImage: change.image = SyncImage{kDigest, "AAAA"}; break;
    case SyncRecordKind::PasteText: change.text = "hello"; break;
    case SyncRecordKind::PathFile: change.file = SyncFile{"report.pdf", 10, kDigest}; break;
  }
  return change;
}

// Sets the flag, rule and generation together because the organisation check takes them as a set:
// selected without its rule or generation is refused, and so is a rule without selected. Passing
// false gives a deselection, which still carries the other two.
SyncOrganization selected_organization(bool selected) {
  SyncOrganization organization;
  organization.selected = selected;
  organization.selection_rule = kRule;
  organization.selection_generation = 3;
  return organization;
}

// Position 0 of 2 with no creation time, which is optional. The group is valid by itself, but
// validate_sync_change also wants a creating change whose key marks a transfer.
TransferGroup transfer_group() { return TransferGroup{"group-1", "device-a", "Holiday", 0, 2, std::nullopt}; }

using Edit = std::function<void(SyncChange&)>;

TEST(ValidateSyncChange, KindsAndTheirParts) {
  struct Case {
    const char* name;
    SyncRecordKind kind;
    Edit edit;
    std::string message;
  };
  // An empty message means the change is accepted. A creation lacking its part or timestamp gets
  // the "must contain" text, while a part foreign to the kind gets the "does not match" text. The
  // text limit is inclusive: 4 * 1024 * 1024 = 4,194,304 bytes pass and 4,194,305 do not. Image
  // records may carry content and an annotation, which pasted items may not. A path file brings
  // its file on creation alone: with created false the file is a mismatch, and without it a change
  // such as favorite passes.
  const Case cases[] = {
      {"paste text", SyncRecordKind::PasteText, [](SyncChange&) {}, ""},
      {"paste text without timestamp", SyncRecordKind::PasteText, [](SyncChange& c) { c.timestamp.reset(); },
       "首次同步记录必须包含内容和创建时间"},
      {"paste text of 4 MiB", SyncRecordKind::PasteText, [](SyncChange& c) { c.text = std::string(4'194'304, 'x'); }, ""},
      {"paste text over 4 MiB", SyncRecordKind::PasteText, [](SyncChange& c) { c.text = std::string(4'194'305, 'x'); },
       "同步粘贴文字超过大小限制"},
      {"paste text with an image", SyncRecordKind::PasteText, [](SyncChange& c) { c.image = SyncImage{kDigest, "AAAA"}; },
       "同步内容与记录类型不匹配"},
      {"paste text with content", SyncRecordKind::PasteText, [](SyncChange& c) { c.content = SyncContent{}; },
       "同步内容与记录类型不匹配"},
      {"paste image with text", SyncRecordKind::PasteImage, [](SyncChange& c) { c.text = "x"; }, "同步内容与记录类型不匹配"},
      {"paste image with an annotation", SyncRecordKind::PasteImage, [](SyncChange& c) { c.annotation = AnnotationChange{}; },
       "同步内容与记录类型不匹配"},
      {"image record", SyncRecordKind::Ocr, [](SyncChange& c) { c.content = SyncContent{}; c.annotation = AnnotationChange{}; }, ""},
      {"image record without its image", SyncRecordKind::Ocr, [](SyncChange& c) { c.image.reset(); },
       "首次同步记录必须包含内容和创建时间"},
      {"image record with text", SyncRecordKind::Ocr, [](SyncChange& c) { c.text = "x"; }, "同步内容与记录类型不匹配"},
      {"image record with a file", SyncRecordKind::Ocr, [](SyncChange& c) { c.file = SyncFile{"a.png", 1, kDigest}; },
       "同步内容与记录类型不匹配"},
      {"path file", SyncRecordKind::PathFile, [](SyncChange&) {}, ""},
      {"path file update carrying its file", SyncRecordKind::PathFile, [](SyncChange& c) { c.created = false; },
       "同步内容与记录类型不匹配"},
      {"path file update without its file", SyncRecordKind::PathFile,
       [](SyncChange& c) { c.created = false; c.file.reset(); c.favorite = true; }, ""},
      {"path file with a bad name", SyncRecordKind::PathFile, [](SyncChange& c) { c.file->name = "a/b"; }, "SYNC_FILE_INVALID"},
      {"path file over 8 GiB", SyncRecordKind::PathFile,
       [](SyncChange& c) { c.file->size = 8ULL * 1024 * 1024 * 1024 + 1; }, "SYNC_FILE_TOO_LARGE"},
      {"path file with text", SyncRecordKind::PathFile, [](SyncChange& c) { c.text = "x"; }, "同步内容与记录类型不匹配"},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each row keeps one edit from leaking into the next.
    SyncChange change = created(c.kind);
    c.edit(change);
    // Both entry points must give the same answer for all kinds in the table, image records
    // included, so a rule changed in one has to hold in the other.
    EXPECT_EQ(message_of(validate_sync_change(change)), c.message) << c.name;
    EXPECT_EQ(message_of(validate_paste_sync_change(change)), c.message) << c.name;
  }
}

TEST(ValidateSyncChange, SelectionAndTransferKeys) {
  struct Case {
    const char* name;
    Edit edit;
    std::string message;
  };
  // Turns the creating baseline into a valid deselection. Both steps before the organisation are
  // needed: a deselection is refused on a creation, and also when it still carries an image. The
  // rows below call this and then put one forbidden thing back.
  const auto deselected = [](SyncChange& c) {
    c.created = false;
    c.image.reset();
    c.organization = selected_organization(false);
  };
  // A transfer group needs a creating change and a key whose part after the first colon starts
  // with "transfer-". For "device-a:x:transfer-1" that part is "x:transfer-1", so it fails;
  // "device-a:transfer-" passes although nothing follows the prefix. An organisation is refused on
  // such a key, with or without a group. The rows that capture by reference use deselected, which
  // is declared first and outlives the table.
  const Case cases[] = {
      {"deselected update", deselected, ""},
      {"deselected creation", [&](SyncChange& c) { deselected(c); c.created = true; }, "SYNC_INVALID_DATA"},
      {"deselected with its image", [&](SyncChange& c) { deselected(c); c.image = SyncImage{kDigest, "AAAA"}; }, "SYNC_INVALID_DATA"},
      {"deselected with content", [&](SyncChange& c) { deselected(c); c.content = SyncContent{}; }, "SYNC_INVALID_DATA"},
      {"selected creation", [](SyncChange& c) { c.organization = selected_organization(true); }, ""},
      {"organisation on a transfer key",
       [](SyncChange& c) { c.key = "device-a:transfer-42"; c.organization = selected_organization(true); }, "SYNC_INVALID_DATA"},
      {"transfer group, key with nothing after transfer-",
       [](SyncChange& c) { c.key = "device-a:transfer-"; c.group = transfer_group(); }, ""},
      {"transfer group, key continuing with transfe",
       [](SyncChange& c) { c.key = "device-a:transfe"; c.group = transfer_group(); }, "SYNC_INVALID_DATA"},
      {"transfer group, transfer- after the second colon",
       [](SyncChange& c) { c.key = "device-a:x:transfer-1"; c.group = transfer_group(); }, "SYNC_INVALID_DATA"},
      {"transfer group, key without a colon", [](SyncChange& c) { c.key = "transfer-1"; c.group = transfer_group(); },
       "SYNC_INVALID_DATA"},
      {"transfer group on an update",
       [](SyncChange& c) { c.key = "device-a:transfer-1"; c.group = transfer_group(); c.created = false; }, "SYNC_INVALID_DATA"},
      {"transfer group that is invalid",
       [](SyncChange& c) { c.key = "device-a:transfer-1"; c.group = transfer_group(); c.group->count = 0; }, "SYNC_INVALID_DATA"},
      {"transfer key and organisation",
       [](SyncChange& c) { c.key = "device-a:transfer-1"; c.group = transfer_group(); c.organization = selected_organization(true); },
       "SYNC_INVALID_DATA"},
  };
  for (const auto& c : cases) {
    // The baseline is an image record throughout, so the deselected rows have an image to drop.
    SyncChange change = created(SyncRecordKind::Ocr);
    c.edit(change);
    EXPECT_EQ(message_of(validate_sync_change(change)), c.message) << c.name;
  }
}

TEST(ValidateSyncOrganization, EveryRule) {
  using OrgEdit = std::function<void(SyncOrganization&)>;
  // Returns an edit that sets a group with no creation time. The inner lambda captures by value
  // because key, name and position are gone once the outer call returns; capturing by reference
  // would leave it reading dead parameters.
  const auto with_group = [](std::string key, std::string name, std::uint64_t position) {
    return [=](SyncOrganization& o) { o.group = GroupChange{SyncGroup{key, name, position, std::nullopt}}; };
  };
  struct Case {
    const char* name;
    OrgEdit edit;
    std::string message;
  };
  // Names are limited by characters, not bytes: 80 CJK characters take 240 bytes in UTF-8 and
  // pass, while 81 ASCII letters fail. Keys are limited by bytes: "dev:" plus 508 is 512 and
  // passes, plus 509 is 513 and fails. The literal "a\x01" "b" is split because a hex escape would
  // otherwise swallow the b. An engaged but empty note, tag list or GroupChange counts as a part,
  // so it passes where an organisation with nothing set is refused.
  const Case cases[] = {
      {"nothing at all", [](SyncOrganization&) {}, "SYNC_INVALID_DATA"},
      {"an empty note alone", [](SyncOrganization& o) { o.note = ""; }, ""},
      {"a note in normal form", [](SyncOrganization& o) { o.note = "line one\nline two"; }, ""},
      {"a note with CR LF", [](SyncOrganization& o) { o.note = "line one\r\nline two"; }, "SYNC_INVALID_DATA"},
      {"a note with a control character", [](SyncOrganization& o) { o.note = std::string("a\x01" "b"); }, "note_invalid_content"},
      {"pins alone", [](SyncOrganization& o) { o.pins = SyncPins{true, false, false}; }, ""},
      {"an empty tag list", [](SyncOrganization& o) { o.tags = std::vector<std::string>{}; }, ""},
      {"group cleared", [](SyncOrganization& o) { o.group = GroupChange{}; }, ""},
      {"selected without its rule", [](SyncOrganization& o) { o.selected = true; o.selection_generation = 1; }, "SYNC_INVALID_DATA"},
      {"selected without its generation", [](SyncOrganization& o) { o.selected = true; o.selection_rule = kRule; }, "SYNC_INVALID_DATA"},
      {"a rule without selected",
       [](SyncOrganization& o) { o.pins = SyncPins{}; o.selection_rule = kRule; o.selection_generation = 1; }, "SYNC_INVALID_DATA"},
      {"generation 0", [](SyncOrganization& o) { o = selected_organization(true); o.selection_generation = 0; }, "SYNC_INVALID_DATA"},
      {"rule of 63 digits", [](SyncOrganization& o) { o = selected_organization(true); o.selection_rule = std::string(63, 'a'); },
       "SYNC_INVALID_DATA"},
      {"rule with a non-hex digit",
       [](SyncOrganization& o) { o = selected_organization(true); o.selection_rule = std::string(63, 'a') + "g"; }, "SYNC_INVALID_DATA"},
      {"group name of 80 characters", with_group("dev:g1", std::string(80, 'a'), 999), ""},
      {"group name of 80 CJK characters", with_group("dev:g1", [] { std::string s; for (int i = 0; i < 80; ++i) s += "组"; return s; }(), 0), ""},
      {"group name of 81 characters", with_group("dev:g1", std::string(81, 'a'), 0), "SYNC_INVALID_DATA"},
      {"group position 1000", with_group("dev:g1", "Trip", 1'000), "SYNC_INVALID_DATA"},
      {"blank group name", with_group("dev:g1", " \t\u3000", 0), "SYNC_INVALID_DATA"},
      {"group name of zero-width spaces", with_group("dev:g1", "\u200B\uFEFF", 0), "SYNC_INVALID_DATA"},
      {"group name with a C1 control", with_group("dev:g1", "a\u0085b", 0), "SYNC_INVALID_DATA"},
      {"group key without a colon", with_group("devg1", "Trip", 0), "SYNC_INVALID_DATA"},
      {"group key starting with a colon", with_group(":g1", "Trip", 0), "SYNC_INVALID_DATA"},
      {"group key ending with its colon", with_group("dev:", "Trip", 0), "SYNC_INVALID_DATA"},
      {"group key of 512 bytes", with_group("dev:" + std::string(508, 'k'), "Trip", 0), ""},
      {"group key of 513 bytes", with_group("dev:" + std::string(509, 'k'), "Trip", 0), "SYNC_INVALID_DATA"},
      {"group key with a tab", with_group("dev:g\t1", "Trip", 0), "SYNC_INVALID_DATA"},
      {"group created at 0",
       [](SyncOrganization& o) { o.group = GroupChange{SyncGroup{"dev:g1", "Trip", 0, 0}}; }, "SYNC_INVALID_DATA"},
      {"tags in normal form", [](SyncOrganization& o) { o.tags = std::vector<std::string>{"Work", "home office"}; }, ""},
      {"tags Work and work", [](SyncOrganization& o) { o.tags = std::vector<std::string>{"Work", "work"}; }, "SYNC_INVALID_DATA"},
      {"tag with doubled space", [](SyncOrganization& o) { o.tags = std::vector<std::string>{"home  office"}; }, "SYNC_INVALID_DATA"},
      {"tag with a control character", [](SyncOrganization& o) { o.tags = std::vector<std::string>{"a\nb"}; },
       "标签名称不能包含控制字符"},
      {"empty tag", [](SyncOrganization& o) { o.tags = std::vector<std::string>{""}; }, "标签名称必须为 1 至 40 个 Unicode 字符"},
  };
  for (const auto& c : cases) {
    // A default organisation is itself invalid, so a row that expects "" has to supply at least
    // one part.
    SyncOrganization organization;
    c.edit(organization);
    EXPECT_EQ(message_of(validate_sync_organization(organization)), c.message) << c.name;
  }
}

// All refusals here share one message, so the table stores a bool and the expected text is derived
// from it below.
TEST(ValidateTransferGroup, Limits) {
  using GroupEdit = std::function<void(TransferGroup&)>;
  struct Case {
    const char* name;
    GroupEdit edit;
    bool valid;
  };
  // The position is zero-based and must stay below the count, which runs from 1 to 1,000: position
  // 999 of 1,000 passes and 1,000 of 1,000 fails. With 1,001 the position is 0, so the count alone
  // is at fault. The rows for id, source and name sit on both sides of their limits: 64 and 65,
  // 256 and 257, 80 and 81. A creation time may be absent, but if present it must be at least 1.
  const Case cases[] = {
      {"plain", [](TransferGroup&) {}, true},
      {"id of 64", [](TransferGroup& g) { g.id = std::string(64, 'a'); }, true},
      {"id of 65", [](TransferGroup& g) { g.id = std::string(65, 'a'); }, false},
      {"empty id", [](TransferGroup& g) { g.id.clear(); }, false},
      {"id with an underscore", [](TransferGroup& g) { g.id = "a_b"; }, false},
      {"id with a non-ASCII letter", [](TransferGroup& g) { g.id = "gr\xc3\xbcn"; }, false},
      {"source of 256 bytes", [](TransferGroup& g) { g.source_id = std::string(256, 's'); }, true},
      {"source of 257 bytes", [](TransferGroup& g) { g.source_id = std::string(257, 's'); }, false},
      {"empty source", [](TransferGroup& g) { g.source_id.clear(); }, false},
      {"name of 80", [](TransferGroup& g) { g.name = std::string(80, 'n'); }, true},
      {"name of 81", [](TransferGroup& g) { g.name = std::string(81, 'n'); }, false},
      {"blank name", [](TransferGroup& g) { g.name = "  "; }, false},
      {"name with DEL", [](TransferGroup& g) { g.name = "a\x7f"; }, false},
      {"count 1000, position 999", [](TransferGroup& g) { g.count = 1'000; g.position = 999; }, true},
      {"count 1000, position 1000", [](TransferGroup& g) { g.count = 1'000; g.position = 1'000; }, false},
      {"count 1001", [](TransferGroup& g) { g.count = 1'001; g.position = 0; }, false},
      {"count 0", [](TransferGroup& g) { g.count = 0; g.position = 0; }, false},
      {"created at 1", [](TransferGroup& g) { g.created_at_ms = 1; }, true},
      {"created at 0", [](TransferGroup& g) { g.created_at_ms = 0; }, false},
  };
  for (const auto& c : cases) {
    TransferGroup group = transfer_group();
    c.edit(group);
    EXPECT_EQ(message_of(validate_transfer_group(group)), c.valid ? "" : "SYNC_INVALID_DATA") << c.name;
  }
}

}  // namespace
}  // namespace tova::lan_sync
