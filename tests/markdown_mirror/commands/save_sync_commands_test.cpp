/*
 * Runs saving, syncing and conflict resolution through the dispatcher, in the order a caller needs
 * them. A view supplies the configuration and guards for a save; the save answers a new view,
 * whose revision guards the sync, the conflict list and the resolution that follow. The refusal
 * tests check that a rejected call leaves the configuration and the folders as they were, and that
 * badly formed arguments are turned away before any work starts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "markdown_mirror/output.h"

namespace tova::markdown_mirror::command_tests {
namespace {

using ::tova::markdown_mirror::mirror_testing::read_test_file;
using ::tova::markdown_mirror::mirror_testing::write_test_file;

// The `config` argument: the view's configuration with some keys replaced, as JSON text.
std::string config_with(const json::Value& view, const json::Object& changes) {
  // The changes go into a copy, so one view can serve for several saves, including one meant to be
  // stale.
  json::Object config = view.get("config")->as_object();
  for (const auto& [key, value] : changes) config.set(key, value);
  return json::to_compact(json::Value(config));
}

// The configuration is passed as text so that a test can send forms an object cannot hold, such as
// a repeated key. The revision's compact form brings its own quotes.
std::string save_args(const json::Value& view, const std::string& config) {
  return "{\"config\":" + config + ",\"revision\":" + json::to_compact(*view.get("revision")) +
         ",\"storageRevision\":" + json::to_compact(*view.get("storageRevision")) + "}";
}

// A root that does not exist gives an empty list. Folders are skipped even if their name ends in
// ".md".
std::vector<fs::path> markdown_files(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file() && item.path().extension() == ".md") out.push_back(item.path());
  }
  return out;
}

class MirrorSaveTest : public MirrorCommandTest {
 protected:
  // Creates the folder on first use; later calls find it and change nothing.
  fs::path out() {
    fs::create_directories(scratch_.path() / "out");
    return scratch_.path() / "out";
  }
};

TEST_F(MirrorSaveTest, FirstSaveStampsTheIdentityAndTheViewReadsItBack) {
  const json::Value fresh = view();
  json::Object changes;
  changes.set("enabled", json::Value(true));
  // The added slash must be gone in the answer, which shows that the folder is stored in its
  // resolved form.
  changes.set("directory", json::Value(out().string() + "/"));
  // What the caller cannot set is replaced.
  changes.set("mirrorId", json::Value("ffffffffffffffffffffffffffffffff"));
  // A well-formed value of the right length, so it is replaced because callers may not choose it
  // and not because it is malformed.
  changes.set("source", json::Value(std::string(64, '0')));
  auto saved = call("save_markdown_mirror", save_args(fresh, config_with(fresh, changes)));
  ASSERT_TRUE(saved.ok()) << saved.error().text();

  const json::Value* config = saved->get("config");
  EXPECT_EQ(config->get("directory")->as_string(), out().string());
  const std::string id = config->get("mirrorId")->as_string();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, "ffffffffffffffffffffffffffffffff");
  EXPECT_TRUE(config->get("startedAt")->is_uint());
  EXPECT_EQ(config->get("source")->as_string(), mirror_source_id(data_));
  EXPECT_NE(saved->get("revision")->as_string(), fresh.get("revision")->as_string());
  // The revision covers the configuration as stored, with its new id and start time. Taken from
  // the request instead, it would be stale at the very next call.
  EXPECT_EQ(saved->get("revision")->as_string(), mirror_config_fingerprint(stored_config()));

  // The view built later is the save's answer.
  EXPECT_EQ(json::to_compact(view()), json::to_compact(*saved));

  // The same guards again, now stale: refused, nothing written.
  const std::string file = config_file_text();
  EXPECT_EQ(error_of("save_markdown_mirror", save_args(fresh, config_with(fresh, changes))), "mirror_settings_changed");
  EXPECT_EQ(config_file_text(), file);
}

TEST_F(MirrorSaveTest, RefusedSavesChangeNothing) {
  const json::Value fresh = view();
  const std::string good_dir = out().string();
  write_test_file(scratch_.path() / "a-file", "x");
  // The good folder is set first and the given pairs after it, so a case can replace the folder
  // too and otherwise differs from a valid save only in its own key.
  auto with = [&](std::vector<std::pair<std::string, json::Value>> pairs) {
    json::Object changes;
    changes.set("directory", json::Value(good_dir));
    for (auto& [k, v] : pairs) changes.set(k, v);
    return config_with(fresh, changes);
  };
  const std::string base = with({});
  struct Case {
    std::string name;
    std::string args;
    std::string expected;  // a prefix of the error text
  };
  const std::string revision = json::to_compact(*fresh.get("revision"));
  // The cases run from decoding through the guards and values to the folder itself. The limits are
  // tried on both sides: 0 and 1025 for the image size, 0 and 3651 for the retention. An absent
  // folder is unavailable, whereas a file or the data folder exists but may not be used. For the
  // extra key, the closing brace is cut off and the key put in before a new one.
  const std::vector<Case> cases = {
      {"extra key", save_args(fresh, base.substr(0, base.size() - 1) + ",\"colour\":1}"),
       "invalid args `config` for command `save_markdown_mirror`"},
      {"repeated key", save_args(fresh, "{\"enabled\":false,\"enabled\":true,\"directory\":\"" + good_dir + "\"}"),
       "invalid args `config` for command `save_markdown_mirror`"},
      {"wrong type", save_args(fresh, with({{"maxImageMib", json::Value("8")}})),
       "invalid args `config` for command `save_markdown_mirror`"},
      {"negative storage revision", "{\"config\":" + base + ",\"revision\":" + revision + ",\"storageRevision\":-1}",
       "invalid args `storageRevision` for command `save_markdown_mirror`"},
      {"fractional storage revision",
       "{\"config\":" + base + ",\"revision\":" + revision + ",\"storageRevision\":0.5}",
       "invalid args `storageRevision` for command `save_markdown_mirror`"},
      {"stale storage revision", "{\"config\":" + base + ",\"revision\":" + revision + ",\"storageRevision\":1}",
       "mirror_settings_changed"},
      {"stale revision",
       "{\"config\":" + base + ",\"revision\":\"" + std::string(64, 'a') + "\",\"storageRevision\":0}",
       "mirror_settings_changed"},
      {"empty folder text", save_args(fresh, with({{"directory", json::Value("")}})), "mirror_invalid_settings"},
      {"image limit 0", save_args(fresh, with({{"maxImageMib", json::Value(0)}})), "mirror_invalid_settings"},
      {"image limit 1025", save_args(fresh, with({{"maxImageMib", json::Value(1025)}})), "mirror_invalid_settings"},
      {"retention 0", save_args(fresh, with({{"trashRetentionDays", json::Value(0)}})), "mirror_invalid_settings"},
      {"retention 3651", save_args(fresh, with({{"trashRetentionDays", json::Value(3651)}})),
       "mirror_invalid_settings"},
      {"no kinds", save_args(fresh, with({{"kinds", json::Value(json::Array{})}})), "mirror_invalid_settings"},
      {"missing folder", save_args(fresh, with({{"directory", json::Value((scratch_.path() / "nope").string())}})),
       "mirror_directory_unavailable"},
      {"a file", save_args(fresh, with({{"directory", json::Value((scratch_.path() / "a-file").string())}})),
       "mirror_unsafe_path"},
      {"the data folder", save_args(fresh, with({{"directory", json::Value(data_.string())}})), "mirror_unsafe_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag outlives a call, so it is cleared for each case; otherwise one late refusal would
    // hide what the next call did.
    mirror().stop_request().store(false);
    const std::string text = error_of("save_markdown_mirror", c.args);
    EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    EXPECT_FALSE(fs::exists(data_ / std::string(kMirrorConfigFileName)));
    // A call refused while decoding never reaches the save; any later refusal has asked a running
    // pass to stop first.
    EXPECT_EQ(mirror().stop_request().load(), c.expected.rfind("invalid args", 0) != 0);
  }
  // Compares the whole view, so the status has to be unchanged as well as the configuration and
  // both revisions.
  EXPECT_EQ(json::to_compact(view()), json::to_compact(fresh));
}

// ---------------------------------------------------------------------------------------------
// Sync, the conflict list and its resolution, one after the other as the panel calls them

TEST_F(MirrorSaveTest, SyncWritesTheFilesThenAHandEditIsListedAndResolved) {
  add_text_paste("p-1", "hello from the clipboard");
  json::Value v = view();
  json::Object changes;
  changes.set("enabled", json::Value(true));
  changes.set("directory", json::Value(out().string()));
  changes.set("includeHistory", json::Value(true));
  auto saved = call("save_markdown_mirror", save_args(v, config_with(v, changes)));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // One guard serves all the calls below. They change files, not the configuration or the store's
  // revision; if they did, the next call would answer mirror_settings_changed. The paste is added
  // before the first view for the same reason.
  const std::string guard = "\"revision\":" + json::to_compact(*saved->get("revision")) +
                            ",\"storageRevision\":" + json::to_compact(*saved->get("storageRevision"));

  auto synced = call("sync_markdown_mirror", "{" + guard + "}");
  ASSERT_TRUE(synced.ok()) << synced.error().text();
  ASSERT_TRUE(synced->get("outputDirectory")->is_string());
  const fs::path root = synced->get("outputDirectory")->as_string();
  EXPECT_EQ(synced->get("status")->get("written")->as_uint(), 1u);
  const auto files = markdown_files(root);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read_test_file(files[0]).find("hello from the clipboard"), std::string::npos);

  auto none = call("preview_markdown_mirror_conflicts", "{" + guard + "}");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_EQ(json::to_compact(*none), "[]");

  // Changes the file behind the mirror's back. The store still holds the old text, and the two now
  // disagree.
  write_test_file(files[0], "edited by hand");
  auto listed = call("preview_markdown_mirror_conflicts", "{" + guard + "}");
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed->as_array().size(), 1u);
  const json::Value& entry = listed->as_array()[0];
  EXPECT_EQ(entry.get("kind")->as_string(), "paste");
  EXPECT_EQ(entry.get("id")->as_string(), "p-1");

  // The listed entry is sent back as it came, since a selection has the same form as an entry of
  // the list, token included.
  auto resolved =
      call("resolve_markdown_mirror_conflicts", "{" + guard + ",\"selections\":[" + json::to_compact(entry) + "]}");
  ASSERT_TRUE(resolved.ok()) << resolved.error().text();
  // Resolving puts the store's text back over the hand edit, after which the list is empty again.
  EXPECT_NE(read_test_file(files[0]).find("hello from the clipboard"), std::string::npos);
  auto after = call("preview_markdown_mirror_conflicts", "{" + guard + "}");
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(json::to_compact(*after), "[]");
}

TEST_F(MirrorSaveTest, SyncRefusesStaleGuardsAndADisabledMirror) {
  json::Value v = view();
  json::Object changes;
  // Only the folder is set, so the saved mirror stays disabled.
  changes.set("directory", json::Value(out().string()));
  auto saved = call("save_markdown_mirror", save_args(v, config_with(v, changes)));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  const std::string revision = json::to_compact(*saved->get("revision"));
  // The mirror is disabled here too, yet the old revision is what gets reported: guards are
  // checked before the switch. The -3 further down fails earlier still, while the arguments are
  // decoded.
  EXPECT_EQ(error_of("sync_markdown_mirror", "{\"revision\":" + json::to_compact(*v.get("revision")) +
                                                 ",\"storageRevision\":0}"),
            "mirror_settings_changed");
  EXPECT_EQ(error_of("sync_markdown_mirror", "{\"revision\":" + revision + ",\"storageRevision\":0}"),
            "mirror_disabled");
  const std::string text = error_of("sync_markdown_mirror", "{\"revision\":" + revision + ",\"storageRevision\":-3}");
  EXPECT_EQ(text.rfind("invalid args `storageRevision` for command `sync_markdown_mirror`", 0), 0u) << text;
  EXPECT_TRUE(markdown_files(out()).empty());
}

TEST_F(MirrorSaveTest, ResolutionsOfAnotherFormNeverReachTheWork) {
  // The guards are current, so the selections alone are at fault: an object in place of the list,
  // an entry without its token, one with an unknown key and one of an unknown kind.
  const std::string g = guards();
  for (const std::string selections :
       {std::string("{}"), std::string("[{\"day\":null,\"kind\":\"paste\",\"id\":\"p\",\"files\":[]}]"),
        std::string("[{\"day\":null,\"kind\":\"paste\",\"id\":\"p\",\"token\":\"t\",\"files\":[],\"x\":1}]"),
        std::string("[{\"day\":null,\"kind\":\"note\",\"id\":\"p\",\"token\":\"t\",\"files\":[]}]")}) {
    SCOPED_TRACE(selections);
    const std::string text =
        error_of("resolve_markdown_mirror_conflicts", "{" + g + ",\"selections\":" + selections + "}");
    EXPECT_EQ(text.rfind("invalid args `selections` for command `resolve_markdown_mirror_conflicts`", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace tova::markdown_mirror::command_tests
