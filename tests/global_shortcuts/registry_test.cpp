// The shortcut registry against the in-memory backend: full registration, the registration
// transaction with its rollbacks and promotion, the temporary shortcut, refresh, status and the
// handshake with the event handler.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "global_shortcuts/parsed_shortcut.h"
#include "global_shortcuts/registry.h"
#include "platform/memory_global_shortcuts.h"

namespace tova {
namespace {

using Kind = ShortcutAction::Kind;
using Calls = std::vector<std::string>;

using testing::sc;

// The expected table in registration order. With default settings it has eight entries: 0
// screenshot, 1 toggle window, 2 text paste, 3 path reference, and 4 to 7 the screenshot outputs
// on Super+Alt+0 to Super+Alt+3. Tests below rely on these positions when they erase or index.
std::vector<ShortcutBinding> table_of(const AppSettings& settings) {
  auto all = build_all_shortcut_bindings(settings);
  EXPECT_TRUE(all.ok()) << all.error();
  // A table that does not build has already failed the test above; the empty vector keeps the
  // caller from reading a missing value.
  return all.ok() ? *all : std::vector<ShortcutBinding>{};
}

// The tests call the registry functions directly, with no dispatcher or runtime in between.
// Settings are passed as arguments, except for refresh and status, whose tests pin them first.
class ShortcutRegistryTest : public ::testing::Test {
 protected:
  // Pinned settings and the clock are shared by the whole process, so they are reset even though
  // only some tests set them.
  void TearDown() override {
    clear_pinned_settings();
    set_clock(nullptr);
  }

  // Registers the settings' table and forgets the calls that took.
  void start_with(const AppSettings& settings) {
    auto applied = apply_global_shortcuts(registry_, backend_, settings);
    ASSERT_TRUE(applied.ok()) << applied.error();
    backend_.clear_calls();
  }
  std::vector<ShortcutBinding> registered() { return registered_bindings(registry_); }
  // The live list is taken before the transaction and handed in. The touched names are action
  // names such as "path_reference", not shortcut texts.
  Status<> update(const AppSettings& previous, const AppSettings& next, std::vector<std::string> touched) {
    const auto live = live_registered_bindings(registry_, backend_);
    return update_shortcut_registration(registry_, backend_, live, previous, next, touched);
  }

  ShortcutRegistry registry_;
  MemoryGlobalShortcuts backend_;
  const AppSettings defaults_{};
};

// ---------------------------------------------------------------------------------------------
// apply_global_shortcuts

TEST_F(ShortcutRegistryTest, ApplyRegistersTheTableAndAgainChangesNothing) {
  auto first = apply_global_shortcuts(registry_, backend_, defaults_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(registered(), table_of(defaults_));
  EXPECT_EQ(backend_.calls().size(), 8u);
  // The sequence goes up by one when a change begins and by one when it ends, so 2 means exactly
  // one change ran.
  EXPECT_EQ(registry_.change_seq.load(), 2u);
  EXPECT_FALSE(registration_notice(registry_));

  backend_.clear_calls();
  ASSERT_TRUE(apply_global_shortcuts(registry_, backend_, defaults_).ok());
  EXPECT_EQ(backend_.calls(), Calls{});
  // With nothing to do, no change is opened at all, so events are not held off for an apply that
  // would move nothing.
  EXPECT_EQ(registry_.change_seq.load(), 2u);
  EXPECT_FALSE(registration_notice(registry_));
}

TEST_F(ShortcutRegistryTest, ApplyRegistersAgainWhatTheBackendNoLongerHolds) {
  start_with(defaults_);
  ASSERT_TRUE(backend_.unregister_shortcut(sc("Super+0")).ok());  // the grab was lost
  backend_.clear_calls();
  ASSERT_TRUE(apply_global_shortcuts(registry_, backend_, defaults_).ok());
  // The registry still lists Super+0, so comparing the settings with its list alone would find
  // nothing to do. What the backend holds is checked too, and the seven shortcuts it kept are left
  // alone.
  EXPECT_EQ(backend_.calls(), Calls{"register super+Digit0"});
  EXPECT_EQ(registered(), table_of(defaults_));
}

TEST_F(ShortcutRegistryTest, AStaleEntryIsDroppedWithoutBackendCalls) {
  start_with(defaults_);
  ASSERT_TRUE(backend_.unregister_shortcut(sc("Super+0")).ok());  // the grab was lost
  backend_.clear_calls();
  AppSettings s;
  s.toggle_window_shortcut_enabled = false;  // and the shortcut is no longer wanted
  ASSERT_TRUE(apply_global_shortcuts(registry_, backend_, s).ok());
  // The backend does not hold the keys any more, so there is nothing to unregister; only the
  // registry's entry goes.
  EXPECT_EQ(backend_.calls(), Calls{});
  EXPECT_EQ(registered(), table_of(s));
  // start_with took the sequence to 2. Changing the list is a change of its own, even without a
  // backend call, and takes it to 4.
  EXPECT_EQ(registry_.change_seq.load(), 4u);
}

TEST_F(ShortcutRegistryTest, RefusedBindingsAreListedInTheNoticeWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(MemoryGlobalShortcuts&)> refuse;
    ShortcutFailureReason reason;
  };
  const Case cases[] = {
      {"held by another client", [](MemoryGlobalShortcuts& b) { b.refuse_as_taken(sc("Super+Alt+C")); },
       ShortcutFailureReason::Conflict},
      {"no such key", [](MemoryGlobalShortcuts& b) { b.refuse(sc("Super+Alt+C"), "no key for KeyC"); },
       ShortcutFailureReason::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case keeps one case's refusal and notice out of the next.
    ShortcutRegistry registry;
    MemoryGlobalShortcuts backend;
    c.refuse(backend);
    auto applied = apply_global_shortcuts(registry, backend, defaults_);
    ASSERT_FALSE(applied.ok());
    // Only the prefix is compared; the backend's own reason follows it.
    EXPECT_TRUE(applied.error().starts_with("Failed to register shortcut alt+super+KeyC: ")) << applied.error();
    auto expected = table_of(defaults_);
    // The refused screenshot shortcut is the first entry. The other seven are registered all the
    // same: a refusal does not stop the rest.
    expected.erase(expected.begin());
    EXPECT_EQ(registered_bindings(registry), expected);
    // After the failures come two flags. In these tests the first is true when the registry still
    // lists bindings, and the second is true when something went wrong that the failures do not
    // show, such as a table error or a failed unregister.
    EXPECT_EQ(registration_notice(registry),
              (RegistrationNotice{{{"alt+super+KeyC", "screenshot", c.reason}}, true, false}));
  }
}

TEST_F(ShortcutRegistryTest, ApplyJoinsTableErrorThenRegisterFailuresInOrder) {
  AppSettings s;
  s.ocr_engine = "ollama";
  // The empty text spoils the full table, outputs included, while the table of the four action
  // shortcuts still builds and is used in its place.
  s.ollama_screenshot_output_shortcuts.ocr_markdown = "";
  // P is scripted before 0, yet the error below names 0 first: failures follow the table's order.
  backend_.refuse(sc("Super+Alt+P"), "refused P");
  backend_.refuse(sc("Super+0"), "refused 0");
  auto applied = apply_global_shortcuts(registry_, backend_, s);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(),
            "The Ollama Markdown screenshot output shortcut is empty; "
            "Failed to register shortcut super+Digit0: refused 0; "
            "Failed to register shortcut alt+super+KeyP: refused P");
  // The action shortcuts without outputs.
  auto table = build_shortcut_table(s);
  ASSERT_TRUE(table.ok());
  // Of the four action shortcuts, 1 (Super+0) and 3 (Super+Alt+P) were refused, which leaves 0 and
  // 2.
  EXPECT_EQ(registered(), (std::vector<ShortcutBinding>{(*table)[0], (*table)[2]}));
  EXPECT_EQ(registration_notice(registry_),
            (RegistrationNotice{{{"super+Digit0", "toggle_window", ShortcutFailureReason::Unavailable},
                                 {"alt+super+KeyP", "path_reference", ShortcutFailureReason::Unavailable}},
                                true,
                                true}));
}

TEST_F(ShortcutRegistryTest, InvalidOutputTableRegistersTheActionShortcutsAndUnregistersOldOutputs) {
  start_with(defaults_);
  AppSettings s;
  s.local_screenshot_output_shortcuts.image = "Super+Nope";
  auto applied = apply_global_shortcuts(registry_, backend_, s);
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(applied.error().starts_with("Invalid local image screenshot output shortcut 'Super+Nope': "))
      << applied.error();
  EXPECT_EQ(registered(), *build_shortcut_table(s));
  // One bad output text costs all four outputs: none of the new ones is registered and the four
  // old ones are released. The action shortcuts stay registered without a call.
  EXPECT_EQ(backend_.calls(), (Calls{"unregister alt+super+Digit0", "unregister alt+super+Digit1",
                                     "unregister alt+super+Digit2", "unregister alt+super+Digit3"}));
  // The backend refused nothing, so the failure list is empty and the last flag alone reports the
  // table error.
  EXPECT_EQ(registration_notice(registry_), (RegistrationNotice{{}, true, true}));
}

TEST_F(ShortcutRegistryTest, WhenBothTablesFailNothingMoves) {
  start_with(defaults_);
  const auto before = registered();
  const auto seq = registry_.change_seq.load();
  AppSettings s;
  // An unknown mode spoils the action table as well, so there is no smaller table to fall back on.
  s.scroll_capture_shortcut_mode = "sideways";
  auto applied = apply_global_shortcuts(registry_, backend_, s);
  ASSERT_FALSE(applied.ok());
  // The message appears once, although neither table could be built.
  EXPECT_EQ(applied.error(), "Unknown scroll capture shortcut mode: sideways");
  // The old shortcuts keep working: settings that give no table at all are not taken as a wish to
  // have no shortcuts.
  EXPECT_EQ(registered(), before);
  EXPECT_EQ(backend_.calls(), Calls{});
  EXPECT_EQ(registry_.change_seq.load(), seq);
  EXPECT_EQ(registration_notice(registry_), (RegistrationNotice{{}, true, true}));

  ShortcutRegistry empty;
  ASSERT_FALSE(apply_global_shortcuts(empty, backend_, s).ok());
  // This registry lists nothing, so the first flag is false, although the backend still holds the
  // shortcuts registered through the other registry.
  EXPECT_EQ(registration_notice(empty), (RegistrationNotice{{}, false, true}));
}

TEST_F(ShortcutRegistryTest, ANewActionForTheSameKeysNeitherRegistersNorUnregisters) {
  start_with(defaults_);
  AppSettings s;
  // Only the action behind Super+Alt+C changes. The keys stay held throughout, so no other client
  // can take them in between.
  s.screenshot_shortcut_capture_mode = "scroll_auto";
  ASSERT_TRUE(apply_global_shortcuts(registry_, backend_, s).ok());
  EXPECT_EQ(backend_.calls(), Calls{});
  EXPECT_EQ(registered()[0], (ShortcutBinding{sc("Super+Alt+C"), ShortcutAction::of(Kind::ScrollCaptureAuto)}));
  EXPECT_EQ(registry_.change_seq.load(), 4u);  // the table changed, so a change ran
}

TEST_F(ShortcutRegistryTest, AFailedUnregisterKeepsTheEntryAfterTheDesiredOnes) {
  start_with(defaults_);
  backend_.fail_unregister(sc("Super+0"), "busy");
  AppSettings s;
  s.toggle_window_shortcut_enabled = false;
  auto applied = apply_global_shortcuts(registry_, backend_, s);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "Failed to unregister shortcut super+Digit0: busy");
  auto expected = table_of(s);
  // The backend still holds Super+0, so its entry has to stay listed, or no later apply would know
  // to release it. It goes after the seven wanted entries.
  expected.push_back(table_of(defaults_)[1]);
  EXPECT_EQ(registered(), expected);
  EXPECT_EQ(registration_notice(registry_), (RegistrationNotice{{}, true, true}));
}

// ---------------------------------------------------------------------------------------------
// The registration transaction

TEST_F(ShortcutRegistryTest, TransactionMovesOneShortcutAndClearsTheNotice) {
  start_with(defaults_);
  // A notice set by hand, so that the check below can see a successful transaction clear it.
  set_registration_notice(registry_, RegistrationNotice{{}, true, true});
  AppSettings next;
  next.path_ref_shortcut = "Super+Alt+Q";
  ASSERT_TRUE(update(defaults_, next, {"path_reference"}).ok());
  // The new shortcut is registered before the old one is released. If the new one is refused, the
  // old one has not been given up yet.
  EXPECT_EQ(backend_.calls(), (Calls{"register alt+super+KeyQ", "unregister alt+super+KeyP"}));
  EXPECT_EQ(registered(), table_of(next));
  EXPECT_FALSE(registration_notice(registry_));
  EXPECT_EQ(registry_.change_seq.load() % 2, 0u);
}

TEST_F(ShortcutRegistryTest, TransactionRollbacks) {
  // Two shortcuts move: text paste from V to B and path reference from P to Q. A transaction that
  // succeeds would register B and Q and then unregister V and P; the cases break this at different
  // steps.
  AppSettings next;
  next.text_paste_shortcut = "Super+Shift+B";
  next.path_ref_shortcut = "Super+Alt+Q";
  struct Case {
    const char* name;
    std::function<void(MemoryGlobalShortcuts&)> script;
    std::string error;
    Calls calls;
    std::vector<std::string> registered;  // canonical texts, in the registry's order
  };
  const std::vector<std::string> before = {"alt+super+KeyC", "super+Digit0", "shift+super+KeyV", "alt+super+KeyP",
                                           "alt+super+Digit0", "alt+super+Digit1", "alt+super+Digit2",
                                           "alt+super+Digit3"};
  // The first two cases fail while registering, so no old shortcut is gone and only B has to be
  // undone. The last two fail while unregistering P, after V is gone, so V must be restored as
  // well. A restored entry goes to the end of the list, which is why V comes last in the third
  // case.
  const Case cases[] = {
      {"second registration refused",
       [](MemoryGlobalShortcuts& b) { b.refuse(sc("Super+Alt+Q"), "no Q"); },
       "Failed to register shortcut alt+super+KeyQ: no Q",
       {"register shift+super+KeyB", "register alt+super+KeyQ", "unregister shift+super+KeyB"},
       before},
      {"and the new one cannot be released",
       [](MemoryGlobalShortcuts& b) {
         b.refuse(sc("Super+Alt+Q"), "no Q");
         // B can be neither used nor released, so the registry lists it as a ninth entry after the
         // original eight, matching what the backend holds.
         b.fail_unregister(sc("Super+Shift+B"), "stuck B");
       },
       "Failed to register shortcut alt+super+KeyQ: no Q; rollback also failed: "
       "could not unregister newly added shortcut shift+super+KeyB: stuck B",
       {"register shift+super+KeyB", "register alt+super+KeyQ", "unregister shift+super+KeyB"},
       [&] { auto v = before; v.push_back("shift+super+KeyB"); return v; }()},
      {"second unregistration fails",
       [](MemoryGlobalShortcuts& b) { b.fail_unregister(sc("Super+Alt+P"), "stuck P"); },
       "Failed to unregister shortcut alt+super+KeyP: stuck P",
       {"register shift+super+KeyB", "register alt+super+KeyQ", "unregister shift+super+KeyV",
        "unregister alt+super+KeyP", "register shift+super+KeyV", "unregister alt+super+KeyQ",
        "unregister shift+super+KeyB"},
       {"alt+super+KeyC", "super+Digit0", "alt+super+KeyP", "alt+super+Digit0", "alt+super+Digit1",
        "alt+super+Digit2", "alt+super+Digit3", "shift+super+KeyV"}},
      {"and neither restore nor release succeed",
       [](MemoryGlobalShortcuts& b) {
         b.fail_unregister(sc("Super+Alt+P"), "stuck P");
         // V was registered before the script ran, so this refusal first matters when the rollback
         // tries to restore it. V is lost, Q stays and B is released: eight entries less V plus Q.
         // One failed rollback step does not stop the ones after it.
         b.refuse(sc("Super+Shift+V"), "gone V");
         b.fail_unregister(sc("Super+Alt+Q"), "stuck Q");
       },
       "Failed to unregister shortcut alt+super+KeyP: stuck P; rollback also failed: "
       "could not restore shortcut shift+super+KeyV: gone V; "
       "could not unregister newly added shortcut alt+super+KeyQ: stuck Q",
       {"register shift+super+KeyB", "register alt+super+KeyQ", "unregister shift+super+KeyV",
        "unregister alt+super+KeyP", "register shift+super+KeyV", "unregister alt+super+KeyQ",
        "unregister shift+super+KeyB"},
       {"alt+super+KeyC", "super+Digit0", "alt+super+KeyP", "alt+super+Digit0", "alt+super+Digit1",
        "alt+super+Digit2", "alt+super+Digit3", "alt+super+KeyQ"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutRegistry registry;
    MemoryGlobalShortcuts backend;
    ASSERT_TRUE(apply_global_shortcuts(registry, backend, defaults_).ok());
    backend.clear_calls();
    // The script runs only after the defaults are registered; otherwise the refusal of V would
    // already hit the first registration.
    c.script(backend);
    const auto live = live_registered_bindings(registry, backend);
    auto result = update_shortcut_registration(registry, backend, live, defaults_, next,
                                               {"text_paste", "path_reference"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // The order is checked too. The rollback first restores removed shortcuts and then releases
    // added ones, the latest first.
    EXPECT_EQ(backend.calls(), c.calls);
    std::vector<std::string> listed;
    for (const auto& b : registered_bindings(registry)) listed.push_back(canonical_shortcut_text(b.shortcut));
    EXPECT_EQ(listed, c.registered);
    // What the registry lists is what the backend holds.
    for (const auto& b : registered_bindings(registry)) EXPECT_TRUE(backend.is_registered(b.shortcut));
    // Together with the loop above, equal counts show that the backend holds nothing the registry
    // has lost track of.
    EXPECT_EQ(backend.registered().size(), listed.size());
    // The change must be closed on the failure path as well: an odd sequence would go on shutting
    // events out.
    EXPECT_EQ(registry.change_seq.load() % 2, 0u);
  }
}

TEST_F(ShortcutRegistryTest, RollbackRestoresRemovedShortcutsInReverseOrder) {
  start_with(defaults_);
  // P is the last of the three old shortcuts to be released, so Super+0 and V are already gone
  // when this fails and two entries need restoring.
  backend_.fail_unregister(sc("Super+Alt+P"), "stuck P");
  AppSettings next;
  next.toggle_window_shortcut = "Super+9";
  next.text_paste_shortcut = "Super+Shift+B";
  next.path_ref_shortcut = "Super+Alt+Q";
  auto result = update(defaults_, next, {"toggle_window", "text_paste", "path_reference"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to unregister shortcut alt+super+KeyP: stuck P");
  // Removed in the order 0, V, they come back as V, 0. Added in the order 9, B, Q, they are
  // released as Q, B, 9.
  EXPECT_EQ(backend_.calls(),
            (Calls{"register super+Digit9", "register shift+super+KeyB", "register alt+super+KeyQ",
                   "unregister super+Digit0", "unregister shift+super+KeyV", "unregister alt+super+KeyP",
                   "register shift+super+KeyV", "register super+Digit0", "unregister alt+super+KeyQ",
                   "unregister shift+super+KeyB", "unregister super+Digit9"}));
  auto expected = table_of(defaults_);
  // Both entries are copied before the erase below takes positions 1 and 2 out of the table.
  const auto toggle = expected[1], paste = expected[2];
  expected.erase(expected.begin() + 1, expected.begin() + 3);
  // Restored entries are appended in the order of their restoration, paste before toggle, so the
  // registry's order after a rollback can differ from the table's.
  expected.push_back(paste);
  expected.push_back(toggle);
  EXPECT_EQ(registered(), expected);
}

TEST_F(ShortcutRegistryTest, AnEarlierFailureThatIsNotTouchedStaysOutOfTheTargets) {
  // The screenshot shortcut is still wanted by the settings but is not registered, and the refusal
  // stays in force for the whole test.
  backend_.refuse_as_taken(sc("Super+Alt+C"));
  ASSERT_FALSE(apply_global_shortcuts(registry_, backend_, defaults_).ok());
  backend_.clear_calls();

  AppSettings next;
  next.path_ref_shortcut = "Super+Alt+Q";
  // Super+Alt+C is neither live, nor new, nor named as touched, so it is not tried again.
  // Otherwise its refusal would undo this unrelated change.
  ASSERT_TRUE(update(defaults_, next, {"path_reference"}).ok());
  EXPECT_EQ(backend_.calls(), (Calls{"register alt+super+KeyQ", "unregister alt+super+KeyP"}));

  // Touching it tries again (and the refusal stops the change).
  backend_.clear_calls();
  // The change just made is now the starting point, so next serves as the previous settings.
  AppSettings again = next;
  again.toggle_window_shortcut = "Super+9";
  // The screenshot setting is the same on both sides; naming it is enough to make it a target
  // again.
  auto touched = update(next, again, {"toggle_window", "screenshot"});
  ASSERT_FALSE(touched.ok());
  EXPECT_TRUE(touched.error().starts_with("Failed to register shortcut alt+super+KeyC: ")) << touched.error();
}

TEST_F(ShortcutRegistryTest, PlanKeepsLiveNewAndTouchedBindings) {
  AppSettings previous;
  previous.ocr_engine = "ollama";
  AppSettings next = previous;
  next.ollama_screenshot_output_shortcuts.image = "Super+Alt+9";
  // The bindings from before the image output moved to Super+Alt+9. Passed as the live list
  // further down, they stand for a backend that lost nothing.
  const auto old = table_of(previous);
  // Nothing is live: only the new image output, and what the names touch, remain.
  auto plan = plan_shortcut_targets({}, previous, next, {"ollama.output_none", "text_paste"});
  // A binding of the new table is planned if it is live, if the previous table did not have it, or
  // if its action name is touched. With no live bindings, only the last two can apply.
  ASSERT_TRUE(plan.ok()) << plan.error();
  std::vector<std::string> names;
  for (const auto& b : *plan) names.push_back(shortcut_binding_action_name(next, b));
  // The plan follows the table's order: text_paste comes first, although it was named second.
  EXPECT_EQ(names, (std::vector<std::string>{"text_paste", "ollama.output_none", "ollama.output_image"}));

  // Everything live is kept.
  auto all_live = plan_shortcut_targets(old, previous, next, {});
  ASSERT_TRUE(all_live.ok());
  // The old image binding is live but not in the new table, so the plan holds the new one only.
  EXPECT_EQ(*all_live, table_of(next));

  // Previous settings that do not build count as an empty table.
  AppSettings broken = previous;
  broken.scroll_capture_shortcut_mode = "x";
  auto from_broken = plan_shortcut_targets({}, broken, next, {});
  ASSERT_TRUE(from_broken.ok());
  // Compared with an empty table every binding counts as new, so the whole next table is planned
  // even with nothing live.
  EXPECT_EQ(*from_broken, table_of(next));

  AppSettings bad_next = next;
  // A text of blanks counts as empty. Unlike the previous settings, the next ones must build, or
  // there is no plan.
  bad_next.path_ref_shortcut = " ";
  auto refused = plan_shortcut_targets(old, previous, bad_next, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The file reference shortcut is empty");
}

TEST_F(ShortcutRegistryTest, ATemporaryPrintScreenIsPromotedNotRegisteredAgain) {
  start_with(defaults_);
  // This call and the next set up what a recording leaves while it runs: the key held by the
  // backend and the slot naming it.
  ASSERT_TRUE(backend_.register_shortcut(sc("PrintScreen")).ok());
  set_temporary_shortcut(registry_, TemporaryShortcut{7, sc("PrintScreen")});
  backend_.clear_calls();

  AppSettings next;
  next.text_paste_shortcut = "PrintScreen";
  ASSERT_TRUE(update(defaults_, next, {"text_paste"}).ok());
  // PrintScreen is already held, so it is taken over without a register call, and only the old
  // text paste shortcut is released.
  EXPECT_EQ(backend_.calls(), Calls{"unregister shift+super+KeyV"});
  // The slot must be emptied. The key belongs to text paste now, and a later release of the
  // temporary shortcut would take it away.
  EXPECT_FALSE(temporary_shortcut(registry_));
  EXPECT_EQ(registered(), table_of(next));
}

TEST_F(ShortcutRegistryTest, APromotionIsReleasedWhenTheTransactionFails) {
  struct Case {
    const char* name;
    bool release_fails;
    std::string error;
  };
  const Case cases[] = {
      {"released", false, "Failed to register shortcut alt+super+KeyQ: no Q"},
      {"release fails", true,
       "Failed to register shortcut alt+super+KeyQ: no Q; rollback also failed: "
       "could not release promoted shortcut PrintScreen: stuck"},
  };
  // PrintScreen is promoted for text paste, and the refusal of Q then makes the transaction fail,
  // so the promotion has to be undone.
  AppSettings next;
  next.text_paste_shortcut = "PrintScreen";
  next.path_ref_shortcut = "Super+Alt+Q";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutRegistry registry;
    MemoryGlobalShortcuts backend;
    ASSERT_TRUE(apply_global_shortcuts(registry, backend, defaults_).ok());
    ASSERT_TRUE(backend.register_shortcut(sc("PrintScreen")).ok());
    set_temporary_shortcut(registry, TemporaryShortcut{7, sc("PrintScreen")});
    backend.refuse(sc("Super+Alt+Q"), "no Q");
    if (c.release_fails) backend.fail_unregister(sc("PrintScreen"), "stuck");
    const auto live = live_registered_bindings(registry, backend);
    auto result = update_shortcut_registration(registry, backend, live, defaults_, next, {"text_paste", "path_reference"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // The slot stays empty in both cases: the rollback releases a promoted key and does not make
    // it temporary again.
    EXPECT_FALSE(temporary_shortcut(registry));
    EXPECT_EQ(backend.is_registered(sc("PrintScreen")), c.release_fails);
    auto expected = table_of(defaults_);
    // A key that could not be released stays listed as an ordinary text paste binding, so the
    // registry still matches the backend and a later apply can deal with it.
    if (c.release_fails) expected.push_back({sc("PrintScreen"), ShortcutAction::of(Kind::TextPaste)});
    EXPECT_EQ(registered_bindings(registry), expected);
  }
}

TEST_F(ShortcutRegistryTest, ATemporaryShortcutNotTargetedIsReleasedFirst) {
  start_with(defaults_);
  ASSERT_TRUE(backend_.register_shortcut(sc("PrintScreen")).ok());
  set_temporary_shortcut(registry_, TemporaryShortcut{3, sc("PrintScreen")});
  // The new settings have no use for PrintScreen, so the transaction has to release it, and this
  // makes that very first step fail.
  backend_.fail_unregister(sc("PrintScreen"), "stuck");
  backend_.clear_calls();
  const auto before = registered();

  AppSettings next;
  next.path_ref_shortcut = "Super+Alt+Q";
  auto result = update(defaults_, next, {"path_reference"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to release temporary shortcut PrintScreen: stuck");
  EXPECT_EQ(backend_.calls(), Calls{"unregister PrintScreen"});  // nothing else was tried
  // The slot keeps both its shortcut and its token, so the release can be tried again later.
  EXPECT_EQ(temporary_shortcut(registry_), (TemporaryShortcut{3, sc("PrintScreen")}));
  EXPECT_EQ(registered(), before);
  EXPECT_EQ(registry_.change_seq.load() % 2, 0u);

  backend_.clear_scripts();
  backend_.clear_calls();
  ASSERT_TRUE(update(defaults_, next, {"path_reference"}).ok());
  // With the failure gone, the same update runs through: temporary key first, then the new
  // shortcut, then the old one.
  EXPECT_EQ(backend_.calls(), (Calls{"unregister PrintScreen", "register alt+super+KeyQ", "unregister alt+super+KeyP"}));
  EXPECT_FALSE(temporary_shortcut(registry_));
}

// ---------------------------------------------------------------------------------------------
// The temporary shortcut, refresh and status

TEST_F(ShortcutRegistryTest, ReleaseTemporaryShortcut) {
  struct Case {
    const char* name;
    bool registered;
    bool unregister_fails;
    // No value releases the shortcut whichever recording it belongs to; a value releases it only
    // when it equals the slot's token, 5 in these cases.
    std::optional<std::uint64_t> token;
    bool ok;
    bool slot_kept;
    Calls calls;
  };
  // Token 6 meets a slot of token 5: the call succeeds, touches nothing and keeps the slot. A key
  // the backend no longer holds needs no call, but its slot is still cleared. Only a failed
  // unregister gives an error, and then the slot is kept for another try.
  const Case cases[] = {
      {"any token", true, false, std::nullopt, true, false, {"unregister PrintScreen"}},
      {"its token", true, false, 5, true, false, {"unregister PrintScreen"}},
      {"another recording's", true, false, 6, true, true, {}},
      {"no longer registered", false, false, 5, true, false, {}},
      {"unregister fails", true, true, 5, false, true, {"unregister PrintScreen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortcutRegistry registry;
    MemoryGlobalShortcuts backend;
    if (c.registered) ASSERT_TRUE(backend.register_shortcut(sc("PrintScreen")).ok());
    if (c.unregister_fails) backend.fail_unregister(sc("PrintScreen"), "stuck");
    backend.clear_calls();
    set_temporary_shortcut(registry, TemporaryShortcut{5, sc("PrintScreen")});
    auto released = release_temporary_shortcut(registry, backend, c.token);
    EXPECT_EQ(released.ok(), c.ok);
    if (!c.ok) EXPECT_EQ(released.error(), "Failed to release temporary shortcut PrintScreen: stuck");
    EXPECT_EQ(temporary_shortcut(registry).has_value(), c.slot_kept);
    EXPECT_EQ(backend.calls(), c.calls);
  }
  ShortcutRegistry empty;
  // An empty slot is a success, so a caller need not check first whether there is anything to
  // release.
  EXPECT_TRUE(release_temporary_shortcut(empty, backend_, 1).ok());
}

TEST_F(ShortcutRegistryTest, RefreshWaitsForTheRecordingThenEndsItWhenExpired) {
  auto test_clock = std::make_shared<TestClock>(1'000'000);
  set_clock(test_clock);
  // refresh takes no settings argument; it applies the pinned ones.
  pin_settings(defaults_);
  ASSERT_TRUE(backend_.register_shortcut(sc("PrintScreen")).ok());
  set_temporary_shortcut(registry_, TemporaryShortcut{9, sc("PrintScreen")});
  registry_.recording_token.store(9);
  registry_.recording_expires_at_ms.store(1'000'000);  // expires once the clock passes it
  backend_.clear_calls();

  // The clock stands exactly at the expiry, 1'000'000, and the recording still counts as live, so
  // nothing is touched.
  auto during = refresh_shortcut_registration(registry_, backend_);
  ASSERT_TRUE(during.ok()) << during.error();
  EXPECT_FALSE(*during);
  EXPECT_EQ(backend_.calls(), Calls{});

  test_clock->set_now_ms(1'000'001);
  backend_.fail_unregister(sc("PrintScreen"), "stuck");
  auto blocked = refresh_shortcut_registration(registry_, backend_);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "Failed to release temporary shortcut PrintScreen: stuck");
  // The recording is not cleared while its key is still held; the next refresh meets the same
  // state and can try again.
  EXPECT_EQ(registry_.recording_token.load(), 9u);
  EXPECT_EQ(registry_.change_seq.load() % 2, 0u);

  backend_.clear_scripts();
  backend_.clear_calls();
  auto after = refresh_shortcut_registration(registry_, backend_);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(*after);
  // The same call that ends the expired recording goes on to apply the settings.
  EXPECT_EQ(registry_.recording_token.load(), 0u);
  EXPECT_EQ(registry_.recording_expires_at_ms.load(), 0u);
  EXPECT_FALSE(temporary_shortcut(registry_));
  EXPECT_FALSE(backend_.is_registered(sc("PrintScreen")));
  // The defaults were not registered earlier in this test, so a full table shows that the refresh
  // really applied them.
  EXPECT_EQ(registered(), table_of(defaults_));
}

TEST_F(ShortcutRegistryTest, RefreshPassesOnTheApplyError) {
  AppSettings s;
  // The default screenshot shortcut has the same keys, so the table holds a duplicate and cannot
  // be built.
  s.toggle_window_shortcut = "Super+Alt+C";
  pin_settings(s);
  auto refreshed = refresh_shortcut_registration(registry_, backend_);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "Shortcut 'Super+Alt+C' is assigned more than once");
}

TEST_F(ShortcutRegistryTest, ScreenshotShortcutStatus) {
  // The defaults are registered once. The cases only pin other settings and register nothing, so
  // the status has to compare the pinned settings with an unchanged registry.
  start_with(defaults_);
  RuntimeFlags flags;
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    std::string error;  // a prefix when it ends with ": "
    ScreenshotShortcutStatus expected;
  };
  // The first two flags are enabled and registered. With scroll_manual the keys are held but for
  // another action, so registered is false. The text is compared in parsed form, so alt+super+c
  // still matches and is returned as stored. A shortcut that is switched off is not parsed, so
  // "Nope+" gives an error only while it is enabled.
  const Case cases[] = {
      {"registered", [](AppSettings&) {}, "", {"Super+Alt+C", true, true, false, false, false}},
      {"stored text kept as is", [](AppSettings& s) { s.screenshot_shortcut = "alt+super+c"; }, "",
       {"alt+super+c", true, true, false, false, false}},
      {"registered for another action", [](AppSettings& s) { s.screenshot_shortcut_capture_mode = "scroll_manual"; },
       "", {"Super+Alt+C", true, false, false, false, false}},
      {"switched off with an invalid text",
       [](AppSettings& s) { s.screenshot_shortcut_enabled = false; s.screenshot_shortcut = "Nope+"; }, "",
       {"Nope+", false, false, false, false, false}},
      {"invalid text", [](AppSettings& s) { s.screenshot_shortcut = "Nope+"; }, "Invalid screenshot shortcut 'Nope+': ", {}},
      {"unknown mode", [](AppSettings& s) { s.screenshot_shortcut_capture_mode = "window"; },
       "Unknown screenshot shortcut capture mode: window", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppSettings s;
    c.change(s);
    pin_settings(s);
    auto status = screenshot_shortcut_status(registry_, backend_, flags);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << status.error();
      EXPECT_EQ(*status, c.expected);
    } else {
      ASSERT_FALSE(status.ok());
      // Errors that carry a reason after the colon are compared by prefix, the others in full.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(status.error().starts_with(c.error)) << status.error();
      else
        EXPECT_EQ(status.error(), c.error);
    }
  }
}

TEST_F(ShortcutRegistryTest, StatusShowsRecordingAndRepairButNeverConflict) {
  backend_.refuse_as_taken(sc("Super+Alt+C"));
  ASSERT_FALSE(apply_global_shortcuts(registry_, backend_, defaults_).ok());
  // This makes sure that a conflict is on record, so the false at the end of the expected status
  // means something.
  ASSERT_EQ(registration_notice(registry_)->failures.at(0).reason, ShortcutFailureReason::Conflict);
  pin_settings(defaults_);
  RuntimeFlags flags;
  flags.shortcut_repair.store(true);
  // A token other than 0 is enough for the status to report a recording; no expiry is set here.
  registry_.recording_token.store(4);
  auto status = screenshot_shortcut_status(registry_, backend_, flags);
  ASSERT_TRUE(status.ok()) << status.error();
  // After enabled and not registered, the two true flags come from the token and the repair flag.
  // The last one stays false despite the conflict in the notice.
  EXPECT_EQ(*status, (ScreenshotShortcutStatus{"Super+Alt+C", true, false, true, true, false}));
}

// ---------------------------------------------------------------------------------------------
// The handshake with the event handler

TEST_F(ShortcutRegistryTest, DispatchIsRefusedDuringAChangeAndAChangeWaitsForDispatches) {
  {
    // An odd number written by hand stands for a change under way, without a second thread.
    registry_.change_seq.store(3);
    ShortcutDispatch during(registry_);
    EXPECT_FALSE(during.admitted());
    // A refused dispatch leaves no count behind; a leftover would keep a change waiting for it.
    EXPECT_EQ(registry_.dispatches_in_flight.load(), 0u);
    registry_.change_seq.store(4);
  }

  // Held by pointer, so that the test can choose the moment at which the dispatch ends.
  auto dispatch = std::make_unique<ShortcutDispatch>(registry_);
  ASSERT_TRUE(dispatch->admitted());
  EXPECT_EQ(registry_.dispatches_in_flight.load(), 1u);

  std::atomic<bool> began{false};
  // begin_shortcut_change blocks while a dispatch is in flight, so it needs a thread of its own;
  // this one holds the dispatch and has to end it.
  std::thread writer([&] {
    begin_shortcut_change(registry_);
    began.store(true);
  });
  while (registry_.change_seq.load() % 2 == 0) std::this_thread::yield();
  EXPECT_FALSE(began.load());  // the dispatch in flight holds the change back
  // The sequence is odd before the wait is over, so new events are turned away and cannot prolong
  // it.
  EXPECT_FALSE(ShortcutDispatch(registry_).admitted());
  dispatch.reset();
  writer.join();
  EXPECT_TRUE(began.load());
  EXPECT_EQ(registry_.dispatches_in_flight.load(), 0u);
  end_shortcut_change(registry_);
  // From 4 the begin went to 5 and the end to 6; even again, so events are let in.
  EXPECT_EQ(registry_.change_seq.load(), 6u);

  ShortcutDispatch early(registry_);
  ASSERT_TRUE(early.admitted());
  early.release();
  // A second release does nothing. If it counted, the number in flight would drop below zero and
  // no longer match the dispatches that are running.
  early.release();
  EXPECT_EQ(registry_.dispatches_in_flight.load(), 0u);
}

TEST_F(ShortcutRegistryTest, LookupAndLiveBindings) {
  start_with(defaults_);
  auto found = find_registered_binding(registry_, sc("Super+Shift+V"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->action, ShortcutAction::of(Kind::TextPaste));
  EXPECT_FALSE(find_registered_binding(registry_, sc("Super+Shift+B")));

  // Only the backend lets go of the keys; the registry is not told and still lists them.
  ASSERT_TRUE(backend_.unregister_shortcut(sc("Super+Shift+V")).ok());
  auto live = live_registered_bindings(registry_, backend_);
  auto expected = table_of(defaults_);
  // Position 2 is the text paste shortcut. The live list leaves it out and keeps the registry's
  // order for the rest.
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(live, expected);
}

}  // namespace
}  // namespace tova
