// The shortcut text parser and its canonical text, the in-memory backend, and the backend of runs
// without a display.
#include "platform/global_shortcuts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/memory_global_shortcuts.h"

namespace tova {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The check here is an EXPECT because ASSERT macros only work in functions that return void, and
// this one must return a value, also for member initializers. A refused text therefore marks the
// test failed, and the caller goes on with an empty ParsedShortcut.
ParsedShortcut parsed(std::string_view text) {
  auto result = parse_shortcut(text);
  EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error());
  return result.ok() ? *result : ParsedShortcut{};
}

TEST(ShortcutParserTest, AcceptedTextsAndTheirCanonicalText) {
  // Input order, letter case and spaces around tokens do not matter. " ctrl +  SHIFT+f5 " becomes
  // "shift+control+F5", since the canonical text puts modifiers in the order shift, control, alt,
  // super and the key last.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Super+Alt+C", "alt+super+KeyC"},
      {"Alt+Super+c", "alt+super+KeyC"},
      {" ctrl +  SHIFT+f5 ", "shift+control+F5"},
      {"Command+Option+Control+Shift+KeyZ", "shift+control+alt+super+KeyZ"},
      {"Cmd+0", "super+Digit0"},
      {"meta+digit7", "super+Digit7"},
      {"F24", "F24"},
      {"Print", "PrintScreen"},
      {"printscreen", "PrintScreen"},
      {"Super+Esc", "super+Escape"},
      {"Control+Return", "control+Enter"},
      {"Alt+Up", "alt+ArrowUp"},
      {"alt+down", "alt+ArrowDown"},
      {"Alt+Left", "alt+ArrowLeft"},
      {"Alt+RIGHT", "alt+ArrowRight"},
      {"Super+Space", "super+Space"},
      {"Shift+numpad7", "shift+Numpad7"},
      {"Ctrl+NumpadAdd", "control+NumpadAdd"},
      {"Super+BracketLeft", "super+BracketLeft"},
      {"Super+Alt+Shift+C", "shift+alt+super+KeyC"},
  };
  for (const auto& [text, canonical] : cases) {
    auto result = parse_shortcut(text);
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(result.ok()) << text << ": " << result.error();
    EXPECT_EQ(canonical_shortcut_text(*result), canonical) << text;
    // The canonical text reads back as the same shortcut.
    EXPECT_EQ(parsed(canonical_shortcut_text(*result)), *result) << text;
  }
}

TEST(ShortcutParserTest, ModifierBitsAndKeyOfAParsedShortcut) {
  const ParsedShortcut shortcut = parsed("Super+Alt+Shift+C");
  EXPECT_EQ(shortcut.modifiers, kShortcutSuper | kShortcutAlt | kShortcutShift);
  EXPECT_EQ(shortcut.key, "KeyC");
  // A key alone is a valid shortcut, with no modifier bit set.
  EXPECT_EQ(parsed("PrintScreen").modifiers, 0u);
}

TEST(ShortcutParserTest, RefusedTextsNameTheirToken) {
  // The quoted token keeps the caller's spelling without its surrounding spaces, so " Caps " is
  // reported as "Caps". Aliases count as one modifier: in "Ctrl+Shift+Control+C" the third token
  // repeats the first and is the one named. Naming the same key twice, as in "Esc+Escape", is
  // reported as a second key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty token"},
      {"   ", "empty token"},
      {"Super+", "empty token"},
      {"Super++C", "empty token"},
      {"Super+Hyper+C", "unknown key \"Hyper\""},
      {"Super+ Caps +C", "unknown key \"Caps\""},
      {"F25", "unknown key \"F25\""},
      {"F0", "unknown key \"F0\""},
      {"Super+KeyCC", "unknown key \"KeyCC\""},
      {"Super+Numpad", "unknown key \"Numpad\""},
      {"Alt+alt+C", "modifier \"alt\" repeated"},
      {"Ctrl+Shift+Control+C", "modifier \"Control\" repeated"},
      {"Cmd+Super+C", "modifier \"Super\" repeated"},
      {"Option+Alt+C", "modifier \"Alt\" repeated"},
      {"Super+C+D", "second key \"D\" after \"C\""},
      {"Esc+Escape", "second key \"Escape\" after \"Esc\""},
      {"Super+Alt", "no key"},
  };
  for (const auto& [text, message] : cases) {
    auto result = parse_shortcut(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_THAT(result.error(), HasSubstr(message)) << text;
    // The whole text is expected exactly as passed in, spaces included, unlike the trimmed token.
    EXPECT_THAT(result.error(), HasSubstr("\"" + text + "\"")) << "the whole text is named: " << text;
  }
}

TEST(ShortcutParserTest, IdsAreEqualExactlyForTheSameShortcut) {
  const std::vector<std::string> keys = {"A", "Z", "0", "9", "F1", "F24", "PrintScreen", "Space", "Numpad0",
                                         "MediaTrackPrevious"};
  std::vector<ParsedShortcut> all;
  // Sixteen masks with ten keys give 160 shortcuts. The loop relies on the four modifier flags
  // being the four lowest bits; with a flag elsewhere, two masks would build the same text and the
  // comparison of ids below would fail.
  for (std::uint32_t mods = 0; mods < 16; ++mods) {
    for (const auto& key : keys) {
      std::string text;
      if (mods & kShortcutShift) text += "Shift+";
      if (mods & kShortcutControl) text += "Ctrl+";
      if (mods & kShortcutAlt) text += "Alt+";
      if (mods & kShortcutSuper) text += "Super+";
      all.push_back(parsed(text + key));
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      EXPECT_NE(all[i].identity, all[j].identity)
          << canonical_shortcut_text(all[i]) << " and " << canonical_shortcut_text(all[j]);
  // Other spellings of one shortcut give the same id.
  EXPECT_EQ(parsed("Super+Alt+C").identity, parsed(" option + COMMAND + keyc ").identity);
  EXPECT_EQ(parsed("Print").identity, parsed("PrintScreen").identity);
}

// Each test gets a new fixture, so registrations, scripts and recorded calls do not carry over.
// The handler stores canonical text with the pressed flag, which lets tests compare deliveries in
// order as plain pairs.
class MemoryGlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    twin_.set_handler([this](const ParsedShortcut& shortcut, bool pressed) {
      heard_.emplace_back(canonical_shortcut_text(shortcut), pressed);
    });
  }
  MemoryGlobalShortcuts twin_;
  std::vector<std::pair<std::string, bool>> heard_;
  const ParsedShortcut capture_ = parsed("Super+Alt+C");
  const ParsedShortcut paste_ = parsed("Super+Shift+V");
};

TEST_F(MemoryGlobalShortcutsTest, RegistersOnceAndDeliversOnlyRegisteredShortcuts) {
  ASSERT_TRUE(twin_.register_shortcut(capture_).ok());
  EXPECT_TRUE(twin_.is_registered(capture_));
  // Lookup goes by the shortcut, not its spelling, so a reordered text finds the same
  // registration.
  EXPECT_TRUE(twin_.is_registered(parsed("Alt+Super+c")));
  EXPECT_FALSE(twin_.is_registered(paste_));
  // A second registration is refused, not counted, so the single unregister below is enough to
  // remove the shortcut.
  auto again = twin_.register_shortcut(capture_);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error(), HasSubstr("already registered"));

  EXPECT_TRUE(twin_.inject(capture_, true));
  EXPECT_TRUE(twin_.inject(capture_, false));
  EXPECT_FALSE(twin_.inject(paste_, true));
  EXPECT_THAT(heard_, ElementsAre(std::pair<std::string, bool>("alt+super+KeyC", true),
                                  std::pair<std::string, bool>("alt+super+KeyC", false)));

  ASSERT_TRUE(twin_.unregister_shortcut(capture_).ok());
  EXPECT_FALSE(twin_.is_registered(capture_));
  EXPECT_FALSE(twin_.inject(capture_, true));
  // Still the two earlier deliveries: the injection after unregistering did not reach the handler.
  EXPECT_EQ(heard_.size(), 2u);
  auto missing = twin_.unregister_shortcut(capture_);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), HasSubstr("not registered"));
}

TEST_F(MemoryGlobalShortcutsTest, ScriptedRefusalsAndFailingUnregister) {
  // The first script answers with the same wording as a real duplicate, while the second returns
  // the given text unchanged.
  twin_.refuse_as_taken(capture_);
  twin_.refuse(paste_, "no such key");
  auto taken = twin_.register_shortcut(capture_);
  ASSERT_FALSE(taken.ok());
  EXPECT_THAT(taken.error(), HasSubstr("already registered"));
  auto refused = twin_.register_shortcut(paste_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no such key");
  EXPECT_TRUE(twin_.registered().empty());

  // Lifts the refusals so that the same shortcut can now be registered. The call log is kept, as
  // the full list below shows.
  twin_.clear_scripts();
  ASSERT_TRUE(twin_.register_shortcut(capture_).ok());
  twin_.fail_unregister(capture_, "grab stuck");
  auto stuck = twin_.unregister_shortcut(capture_);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), "grab stuck");
  // A failed unregister leaves the registration in force, so the shortcut still delivers.
  EXPECT_TRUE(twin_.is_registered(capture_));
  EXPECT_TRUE(twin_.inject(capture_, true));

  twin_.clear_scripts();
  EXPECT_TRUE(twin_.unregister_shortcut(capture_).ok());
  // Attempts are logged whether or not they succeed: two refused registrations and one accepted,
  // then one failed unregister and one that worked. Queries and injections leave no entry.
  EXPECT_THAT(twin_.calls(), ElementsAre("register alt+super+KeyC", "register shift+super+KeyV",
                                         "register alt+super+KeyC", "unregister alt+super+KeyC",
                                         "unregister alt+super+KeyC"));
  twin_.clear_calls();
  EXPECT_TRUE(twin_.calls().empty());
}

TEST_F(MemoryGlobalShortcutsTest, AHandlerMayCallBackIntoTheBackend) {
  ASSERT_TRUE(twin_.register_shortcut(capture_).ok());
  // Replaces the recording handler from SetUp. Unregistering from inside the delivery would
  // deadlock if inject held a non-recursive lock that unregister_shortcut also takes.
  twin_.set_handler([this](const ParsedShortcut& shortcut, bool) { (void)twin_.unregister_shortcut(shortcut); });
  EXPECT_TRUE(twin_.inject(capture_, true));
  EXPECT_FALSE(twin_.is_registered(capture_));
}

TEST(GlobalShortcutBackendTest, WithoutADisplayEveryRegistrationFails) {
  const char* saved = std::getenv("DISPLAY");
  // Copied before unsetenv, since the pointer from getenv may not stay valid once the environment
  // changes. An empty optional records that the variable was not set at all.
  const std::optional<std::string> display = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("DISPLAY");
  install_global_shortcut_backend(nullptr);
  auto backend = global_shortcut_backend();
  ASSERT_NE(backend, nullptr);
  const ParsedShortcut shortcut = parsed("Super+Alt+C");
  auto result = backend->register_shortcut(shortcut);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "global shortcuts need an X11 display");
  EXPECT_FALSE(backend->is_registered(shortcut));
  // The same backend for every caller.
  EXPECT_EQ(global_shortcut_backend(), backend);

  // An installed backend replaces it.
  auto twin = std::make_shared<MemoryGlobalShortcuts>();
  install_global_shortcut_backend(twin);
  EXPECT_EQ(global_shortcut_backend(), twin);
  // Removes the twin so that later tests in this program do not receive it.
  install_global_shortcut_backend(nullptr);
  if (display) setenv("DISPLAY", display->c_str(), 1);
}

}  // namespace
}  // namespace tova
