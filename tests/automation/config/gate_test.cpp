/*
 * Hands hand-built Permissions values to tool_permitted and compares the answer for each catalogue
 * name with a hand-written set of allowed names. The expected sets are put together from small
 * shared sets, so a tool that leaks through fails just as a tool that is wrongly refused does. A
 * second test turns on all grants and varies only the name, then compares the gate's own name
 * table with the list used here. The last part feeds JSON texts to the readers of the grant
 * sub-records through one table-driven helper, which checks either the value or the exact error
 * message.
 */
#include "automation/config/gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "automation/config/all_grants.h"
#include "core/json.h"

namespace tova::automation {
namespace {

// Every tool of the catalogue, written out here rather than taken from the gate.
const std::vector<std::string> kAllTools = {
    "get_ai_access",      "search_app_guide",   "get_settings_diagnosis", "list_records",
    "read_record_text",   "read_record_note",   "get_record_image_path",  "add_image",
    "add_paste_text",     "add_paste_image",    "add_file_reference",     "list_groups",
    "create_group",       "add_group_members",  "rename_group",           "remove_group_members",
    "reorder_group",      "dissolve_group",     "list_tags",              "create_tag",
    "add_record_tags",    "remove_record_tags", "add_favorite",           "remove_favorite",
    "set_record_pins",    "update_record_text", "suggest_cleanup",        "find_files",
    "list_devices",       "fill_text",          "send_text",              "send_files",
    "get_transfer",       "cancel_transfer",
};

// These belong to the expected set of each row below, even the one that grants nothing.
const std::set<std::string> kAlways = {"get_ai_access", "search_app_guide", "get_settings_diagnosis"};
// Opened by transfer, with no workspace needed.
const std::set<std::string> kTransferTools = {"list_devices", "fill_text",    "send_text",
                                              "send_files",   "get_transfer", "cancel_transfer"};
// Any one of images, paste or references opens both. Transfer alone opens find_files but not
// list_records, so that row adds find_files by hand instead of using this set.
const std::set<std::string> kWorkspaceOnly = {"list_records", "find_files"};

// Builds the union of its parts. A name listed in two parts counts once, so overlapping sets can
// be combined freely.
std::set<std::string> joined(std::initializer_list<std::set<std::string>> parts) {
  std::set<std::string> out;
  for (const auto& p : parts) out.insert(p.begin(), p.end());
  return out;
}


// One row of the grant table: grant changes a Permissions that starts with no grants, and allowed
// must name each tool that then opens, because the ones left out are expected to be refused.
struct GrantSet {
  const char* name;
  std::function<void(Permissions&)> grant;
  std::set<std::string> allowed;
};

TEST(ToolPermittedTest, EveryToolUnderEachGrantSet) {
  const std::set<std::string> everything(kAllTools.begin(), kAllTools.end());
  const GrantSet sets[] = {
      {"nothing", [](Permissions&) {}, kAlways},
      {"transfer alone", [](Permissions& p) { p.transfer = true; }, joined({kAlways, kTransferTools, {"find_files"}})},
      {"references alone", [](Permissions& p) { p.references = true; }, joined({kAlways, kWorkspaceOnly})},
      {"references and createRecords",
       [](Permissions& p) {
         // createRecords opens only the adder of a workspace that is open: with references that is
         // add_file_reference, while the image and paste adders stay shut.
         p.references = true;
         p.actions.create_records = true;
       },
       joined({kAlways, kWorkspaceOnly, {"add_file_reference"}})},
      {"references with every content grant",
       [](Permissions& p) {
         // The text and image path grants have halves for images and paste only. With references
         // as the one open workspace they match nothing, so reading, editing and cleanup all stay
         // refused.
         p.references = true;
         p.read_text = {true, true};
         p.image_paths = {true, true};
         p.actions.edit_text = p.actions.suggest_cleanup = true;
       },
       joined({kAlways, kWorkspaceOnly})},
      {"paste, its text and editText",
       [](Permissions& p) {
         // Reading needs the open workspace and its own text grant together. editText then adds
         // update_record_text on top of that readable text.
         p.paste = true;
         p.read_text.paste = true;
         p.actions.edit_text = true;
       },
       joined({kAlways, kWorkspaceOnly, {"read_record_text", "update_record_text"}})},
      {"paste, the images text grant and editText",
       [](Permissions& p) {
         // The halves do not meet: paste is open without its text grant, and the text grant is for
         // images, which is closed. A gate that tested the two sides separately would wrongly open
         // reading and editing here.
         p.paste = true;
         p.read_text.images = true;
         p.actions.edit_text = true;
       },
       joined({kAlways, kWorkspaceOnly})},
      {"images, their image paths and suggestCleanup",
       [](Permissions& p) {
         p.images = true;
         p.image_paths.images = true;
         p.actions.suggest_cleanup = true;
       },
       joined({kAlways, kWorkspaceOnly, {"get_record_image_path", "suggest_cleanup"}})},
      {"paste image paths and suggestCleanup",
       [](Permissions& p) {
         // Mirrors the images row above, so either workspace can supply the matching pair that
         // opens the image path and cleanup tools.
         p.paste = true;
         p.image_paths.paste = true;
         p.actions.suggest_cleanup = true;
       },
       joined({kAlways, kWorkspaceOnly, {"get_record_image_path", "suggest_cleanup"}})},
      {"content grants without any workspace",
       [](Permissions& p) {
         // Content grants do not open a workspace by themselves, so even list_records stays
         // refused.
         p.read_text = {true, true};
         p.image_paths = {true, true};
         p.actions.edit_text = p.actions.suggest_cleanup = true;
       },
       kAlways},
      {"tags without a workspace", [](Permissions& p) { p.tags = true; }, joined({kAlways, {"list_tags", "create_tag"}})},
      {"tags with a workspace",
       [](Permissions& p) {
         // Listing and creating tags need only the tags grant. Putting a tag on a record also
         // needs an open workspace, which images supplies here.
         p.tags = true;
         p.images = true;
       },
       joined({kAlways, kWorkspaceOnly, {"list_tags", "create_tag", "add_record_tags"}})},
      {"removeTags alone", [](Permissions& p) { p.actions.remove_tags = true; }, joined({kAlways, {"list_tags"}})},
      {"removeTags with a workspace",
       [](Permissions& p) {
         // removeTags brings list_tags with it although tags is off, but neither create_tag nor
         // add_record_tags.
         p.actions.remove_tags = true;
         p.paste = true;
       },
       joined({kAlways, kWorkspaceOnly, {"list_tags", "remove_record_tags"}})},
      {"groups without a workspace", [](Permissions& p) { p.groups = true; }, kAlways},
      {"groups with a workspace",
       [](Permissions& p) {
         // Unlike tags, groups open nothing without a workspace, not even the listing. With one,
         // this grant covers creating and filling groups but not changing or dissolving them.
         p.groups = true;
         p.references = true;
       },
       joined({kAlways, kWorkspaceOnly, {"list_groups", "create_group", "add_group_members"}})},
      {"manageGroups with a workspace",
       [](Permissions& p) {
         // manageGroups opens list_groups without the groups grant, while create_group and
         // add_group_members stay with groups.
         p.actions.manage_groups = true;
         p.images = true;
       },
       joined({kAlways,
               kWorkspaceOnly,
               {"list_groups", "rename_group", "remove_group_members", "reorder_group", "dissolve_group"}})},
      {"readNotes with a workspace",
       [](Permissions& p) {
         p.read_notes = true;
         p.paste = true;
       },
       joined({kAlways, kWorkspaceOnly, {"read_record_note"}})},
      {"readNotes alone", [](Permissions& p) { p.read_notes = true; }, kAlways},
      {"favourites, pins and removals with a workspace",
       [](Permissions& p) {
         p.images = true;
         p.favorites = true;
         p.actions.remove_favorites = true;
         p.actions.manage_pins = true;
       },
       joined({kAlways, kWorkspaceOnly, {"add_favorite", "remove_favorite", "set_record_pins"}})},
      {"favourites, pins and removals without a workspace",
       [](Permissions& p) {
         p.favorites = true;
         p.actions.remove_favorites = true;
         p.actions.manage_pins = true;
       },
       kAlways},
      {"createRecords with images and paste",
       [](Permissions& p) {
         // Two workspaces open three adders, since paste takes both text and images.
         // add_file_reference stays refused because references is off.
         p.images = p.paste = true;
         p.actions.create_records = true;
       },
       joined({kAlways, kWorkspaceOnly, {"add_image", "add_paste_text", "add_paste_image"}})},
      {"everything", [](Permissions& p) { p = testing::all_ai_grants(); }, everything},
  };
  // Each row starts from a fresh Permissions, so no grant carries over. The row and tool names go
  // into the message because one loop covers all the pairs.
  for (const auto& set : sets) {
    Permissions p;
    set.grant(p);
    for (const auto& tool : kAllTools)
      EXPECT_EQ(tool_permitted(tool, p), set.allowed.count(tool) == 1) << set.name << ": " << tool;
  }
}

TEST(ToolPermittedTest, OnlyExactNamesAreKnown) {
  // With all grants on, a refusal below can come only from the name.
  const Permissions all = testing::all_ai_grants();
  // Near misses in letter case, spaces, punctuation and length. The entry with an explicit length
  // of 13 is the 12 letters of list_records plus a NUL, which a plain C string would silently
  // lose.
  const std::string_view refused[] = {
      "",
      "List_records",
      "LIST_RECORDS",
      "list_records ",
      " list_records",
      "list-records",
      "list_record",
      "list_recordss",
      std::string_view("list_records\0", 13),
      "archive_records",
      "tools/list",
  };
  for (auto name : refused) EXPECT_FALSE(tool_permitted(name, all)) << "[" << name << "]";

  // The gate's table is exactly the catalogue's 34 names, each once.
  const auto names = gated_tool_names();
  // Comparing vectors checks order as well as content, so a new tool must be put at the same
  // position in kAllTools.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), kAllTools);
}

// ---------------------------------------------------------------------------------------------
// The readers of the grant sub-records

template <typename T>
struct ReaderCase {
  const char* text;
  // Not looked at when error is set, which is why the refused rows leave it as {}.
  T value;
  const char* error;  // null: accepted
};

// T must come out the same from the reader and from the table, so a table cannot be run against
// the wrong reader. A failed ASSERT leaves this helper at once and skips the remaining cases.
template <typename T, std::size_t N>
void expect_reads(Result<T> (*reader)(const json::Value&), const ReaderCase<T> (&cases)[N]) {
  for (const auto& c : cases) {
    // Parsing must succeed even for the refused texts, repeated keys included, so that the error
    // under test is the reader's own.
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = reader(*v);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(GrantReaderTest, ContentWorkspacesFromAnObjectOrAnArray) {
  // Array elements fill images first, then paste: [false, true] gives {false, true}. A short array
  // leaves the rest false, while a third element is an error.
  const ReaderCase<ContentWorkspaces> cases[] = {
      {R"({"images": true})", {true, false}, nullptr},
      {R"({"paste": true, "images": true})", {true, true}, nullptr},
      {R"({})", {false, false}, nullptr},
      {R"([true])", {true, false}, nullptr},
      {R"([false, true])", {false, true}, nullptr},
      {R"([])", {false, false}, nullptr},
      {R"({"images": true, "images": false})", {}, "duplicate field `images`"},
      {R"({"images": 1})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"({"images": null})", {}, "invalid type: null, expected a boolean"},
      {R"({"references": true})", {}, "unknown field `references`, expected `images` or `paste`"},
      {R"([true, false, true])", {}, "invalid length 3, expected fewer elements in array"},
      {R"(["true"])", {}, "invalid type: string \"true\", expected a boolean"},
      {R"(true)", {}, "invalid type: boolean `true`, expected struct ContentWorkspaces"},
      {R"("images")", {}, "invalid type: string \"images\", expected struct ContentWorkspaces"},
      {R"(null)", {}, "invalid type: null, expected struct ContentWorkspaces"},
  };
  expect_reads(read_content_workspaces, cases);
}

TEST(GrantReaderTest, ActionPermissionsFromAnObjectOrAnArray) {
  // Values follow the order of the names in the unknown-field message. So [false, true, false,
  // true] sets editText and removeFavorites, and suggestCleanup is the seventh and last value even
  // when an object names it first.
  const ReaderCase<ActionPermissions> cases[] = {
      {R"({"suggestCleanup": true, "createRecords": true})", {true, false, false, false, false, false, true}, nullptr},
      {R"({})", {}, nullptr},
      {R"([false, true, false, true])", {false, true, false, true, false, false, false}, nullptr},
      {R"([true, true, true, true, true, true, true])", {true, true, true, true, true, true, true}, nullptr},
      {R"([true, true, true, true, true, true, true, true])", {}, "invalid length 8, expected fewer elements in array"},
      {R"({"archiveRecords": true})", {},
       "unknown field `archiveRecords`, expected one of `createRecords`, `editText`, `removeTags`, "
       "`removeFavorites`, `manageGroups`, `managePins`, `suggestCleanup`"},
      {R"({"managePins": false, "managePins": true})", {}, "duplicate field `managePins`"},
      {R"({"editText": "yes"})", {}, "invalid type: string \"yes\", expected a boolean"},
      {R"(7)", {}, "invalid type: integer `7`, expected struct ActionPermissions"},
  };
  expect_reads(read_action_permissions, cases);
}

}  // namespace
}  // namespace tova::automation
