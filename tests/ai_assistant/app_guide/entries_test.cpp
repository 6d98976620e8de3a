/*
 * Checks the built-in guide table that guide_entries() returns, from its overall shape down to
 * single bytes of its texts. The first two tests hold the structure: well-formed ids, known
 * categories, and one expected row per entry in table order. The digest test then catches a change
 * in the wording of an entry, and the exact-text tests show what the wording should be for chosen
 * entries. Some checks go by position and others look an entry up by id, so adding, moving or
 * renaming an entry means updating the count, the rows and the digests together. No test changes
 * the table or depends on another test having run.
 */
#include "ai_assistant/app_guide/entries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"

namespace tova::ai_assistant {
namespace {

// Scans the table from the front and returns the first match, which is the only one as long as the
// ids are unique. The pointer is used after the value returned by guide_entries() is gone, so
// callers rely on the elements being stored outside that value. An unknown id gives nullptr, so
// each caller asserts on the pointer before reading through it.
const GuideEntry* find_entry(std::string_view id) {
  for (const GuideEntry& e : guide_entries())
    if (e.id == id) return &e;
  return nullptr;
}

TEST(GuideEntriesTest, TableShape) {
  const auto entries = guide_entries();
  // A wrong count stops the test here. Adding an entry means raising this number and adding a row
  // and a digest in the two tests that compare by position.
  ASSERT_EQ(entries.size(), 19u);
  std::set<std::string_view> ids;
  std::set<std::string_view> used;
  // Written out by hand, so an entry with a new navigation kind fails until the kind is listed
  // here too.
  const std::set<std::string_view> kinds = {"settings", "workspace", "tag_manager", "lan_sync", "ai_access", "pdf"};
  for (const GuideEntry& e : entries) {
    SCOPED_TRACE(std::string(e.id));
    // insert() reports false in second when the id is already in the set, which is how a repeat is
    // found. Unique ids matter because find_entry() stops at the first match and the search
    // results break ties by id.
    EXPECT_TRUE(ids.insert(e.id).second) << "repeated id";
    EXPECT_NE(std::find(GUIDE_CATEGORIES.begin(), GUIDE_CATEGORIES.end(), e.category), GUIDE_CATEGORIES.end());
    used.insert(e.category);
    // The dot is part of the prefix, so the category has to be the whole first segment: with
    // category "data", "data.markdown_mirror" passes and "database.x" would not.
    EXPECT_TRUE(e.id.starts_with(std::string(e.category) + ".")) << "id does not begin with its category";
    // Plain range comparisons do not depend on the locale, and each byte of a multi-byte UTF-8
    // character falls outside all of them, so a non-ASCII id fails.
    EXPECT_TRUE(std::all_of(e.id.begin(), e.id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    })) << "id is not lower-case ASCII";
    // These are the two-language fields, and both languages are required because a search answer
    // may show either one. A new field of this type is covered only once it is added to this list
    // and to the same list in the platform test.
    for (const GuideText* t : {&e.title, &e.menu_path, &e.summary, &e.prerequisites, &e.navigation_label}) {
      EXPECT_FALSE(t->zh.empty());
      EXPECT_FALSE(t->en.empty());
    }
    EXPECT_GE(e.keywords.size(), 6u);
    // An empty string is contained in every string, so under the scoring rule that accepts a
    // keyword contained in the term, an empty keyword could match any query.
    for (std::string_view k : e.keywords) EXPECT_FALSE(k.empty());
    EXPECT_TRUE(kinds.count(e.navigation_kind)) << e.navigation_kind;
    // Compares two booleans, so it fails both ways: when another entry loses its tab and when the
    // PDF entry gains one.
    EXPECT_EQ(e.navigation_tab.has_value(), e.id != "pdf.batch_workspace") << "only the PDF entry has no tab";
    EXPECT_FALSE(e.navigation_subtab.has_value());
  }
  // Each used category was already found in GUIDE_CATEGORIES above, so equal sizes mean that no
  // listed category is left without an entry.
  EXPECT_EQ(used.size(), GUIDE_CATEGORIES.size()) << "a category without an entry";
}

TEST(GuideEntriesTest, OrderCategoriesAndNavigationTargets) {
  // Holds what decides an entry's place and its link target. The longer texts are left to the
  // digest and exact-text tests, so rewording a summary does not touch these rows.
  struct Row {
    std::string_view id, category, kind;
    std::optional<std::string_view> tab;
    std::string_view label_zh, label_en;
  };
  // The row order is the table order, which readers of the guide can notice: a search whose terms
  // match nothing answers with the first eight entries in this order. Entries of one category need
  // not be adjacent, as the two "general" rows at the start and near the end show.
  const std::vector<Row> rows = {
      {"general.onboarding", "general", "settings", "general", "设置 → 通用", "Settings → General"},
      {"data.markdown_mirror", "data", "settings", "data", "设置 → 数据管理", "Settings → Data management"},
      {"collection.search_and_relations", "collection", "workspace", "image", "图片处理", "Image processing"},
      {"ocr.engine_and_enable", "ocr", "settings", "ocr", "设置 → 文字识别", "Settings → Text recognition"},
      {"screenshot.copy_and_capture", "screenshot", "settings", "screenshot", "设置 → 截图设置", "Settings → Screenshot"},
      {"screenshot.recording_merge", "screenshot", "settings", "screenshot", "设置 → 截图设置", "Settings → Screenshot"},
      {"shortcuts.global_and_inapp", "shortcuts", "settings", "shortcuts", "设置 → 功能快捷键", "Settings → Functional shortcuts"},
      {"shortcuts.output_profiles", "shortcuts", "settings", "output_shortcuts", "设置 → 截图直出快捷键", "Settings → Direct output shortcuts"},
      {"collection.clipboard_and_paste", "collection", "settings", "paste", "设置 → 内容收集", "Settings → Content collection"},
      {"tags_and_rules.app_rules_and_handy", "tags_and_rules", "tag_manager", "app_rules", "标签与应用规则", "Tags & App Rules"},
      {"lan_sync.pairing_and_rules", "lan_sync", "lan_sync", "sync", "局域网连接 → 同步设置", "LAN Connection → Sync settings"},
      {"privacy.rules_and_guard", "privacy", "settings", "privacy_management", "设置 → 隐私管理", "Settings → Privacy management"},
      {"ai_access.permissions_and_mcp", "ai_access", "ai_access", "settings", "AI 接入（权限与历史）", "AI Access (Permissions & History)"},
      {"ai_access.content_groups", "ai_access", "ai_access", "settings", "AI 接入（权限与历史）", "AI Access (Permissions & History)"},
      {"ai_access.builtin_model", "ai_access", "settings", "ai_assistant", "设置 → AI 助手", "Settings → AI assistant"},
      {"data.retention_archive_backup_location", "data", "settings", "data", "设置 → 数据管理", "Settings → Data management"},
      {"pdf.batch_workspace", "pdf", "pdf", std::nullopt, "打开 PDF 批量识别", "Open PDF Batch OCR"},
      {"general.appearance_startup_workspace", "general", "settings", "general", "设置 → 通用", "Settings → General"},
      {"notifications.system_and_sound", "notifications", "settings", "notifications", "设置 → 通知反馈", "Settings → Notifications"},
  };
  const auto entries = guide_entries();
  // Must stop the test on a mismatch, because the loop indexes entries with a bound taken from
  // rows.
  ASSERT_EQ(entries.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The trace counts from 1, so a failure in the fourth row, "ocr.engine_and_enable", is
    // reported as 4 although its index is 3.
    SCOPED_TRACE(i + 1);
    const GuideEntry& e = entries[i];
    EXPECT_EQ(e.id, rows[i].id);
    EXPECT_EQ(e.category, rows[i].category);
    EXPECT_EQ(e.navigation_kind, rows[i].kind);
    // Compares two optionals: an empty one equals only another empty one, so an entry without a
    // tab is told apart from one whose tab is an empty string.
    EXPECT_EQ(e.navigation_tab, rows[i].tab);
    EXPECT_EQ(e.navigation_label.zh, rows[i].label_zh);
    EXPECT_EQ(e.navigation_label.en, rows[i].label_en);
  }
}

// Every field of an entry, one per line, keywords in order.
std::string entry_text(const GuideEntry& e) {
  // The order of the parts is baked into the stored digests, so moving one changes every digest at
  // once. The views point into the entry's texts, and nothing is copied until the joined string is
  // built.
  std::vector<std::string_view> parts = {e.id, e.category, e.title.zh, e.title.en, e.menu_path.zh, e.menu_path.en};
  parts.insert(parts.end(), e.keywords.begin(), e.keywords.end());
  // A missing tab is written as a visible word, so it still takes up a line and does not give the
  // same text as an empty tab.
  parts.insert(parts.end(), {e.summary.zh, e.summary.en, e.prerequisites.zh, e.prerequisites.en, e.navigation_kind,
                              e.navigation_label.zh, e.navigation_label.en, e.navigation_tab.value_or("(none)")});
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The line feed goes between parts only, never after the last. It keeps the borders visible:
    // the keywords "ab", "c" and "a", "bc" would both join to "abc" without it, but give "ab\nc"
    // and "a\nbc" with it.
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// Digests of every entry's texts: any changed byte of the product texts shows here, by entry.
TEST(GuideEntriesTest, EveryEntryTextsDigest) {
  // Each row pairs an id with the lower-case hex digest of entry_text() for that entry. After an
  // intended change to a text, only the digest of that entry has to be computed again.
  const std::vector<std::pair<std::string_view, std::string_view>> digests = {
      {"general.onboarding", "f14291611e4edca2cd0bf21243058298c0608eba90d5de2ef28b42b57eb9f9d2"},
      {"data.markdown_mirror", "491398cb3d55ccccb5422665b646afb4dc53e32a4bfcbff35373ac856b2e6a19"},
      {"collection.search_and_relations", "b5b61ade7bb11f8fddc01af544e68c6abafbb91a8aa4adc4bdf96842d167bbeb"},
      {"ocr.engine_and_enable", "eb01237081a811a9af2e02e96359f6893bac76d75f453058fd998f4a352ecd2e"},
      {"screenshot.copy_and_capture", "ccf48ea6edbda5e9119ea524d36d498225a7de9e31c7bc200c2205ef5d6d917e"},
      {"screenshot.recording_merge", "3f859f397c15efa6b8e6bdcbee3bf32a7ec73d8f5ce7ba5054ac1aec00943a0d"},
      {"shortcuts.global_and_inapp", "42baed5969f5f2598ba2032c38e2a207e628affacd7d92bdf3c7a31340da6ce4"},
      {"shortcuts.output_profiles", "4e95afed163245949dd838d4bd7ba74f7a0cb2d772ac5c7b8fc1ab0436e19970"},
      {"collection.clipboard_and_paste", "6ee833aef517ccff5f949dfa5185c4ba58249e521af5bda10076ad51c0bf9fcd"},
      {"tags_and_rules.app_rules_and_handy", "af275fd47d186027df67ffef27e610a48f622a748ce1155409f773b97958af03"},
      {"lan_sync.pairing_and_rules", "976cf715b7c69a5b62d46cec745d0359f2c4e21d95c9b4142e3710009d4a662b"},
      {"privacy.rules_and_guard", "216c2b50e946bb3d8960d58e4889155b2f0ca0a4bc35a1ff2ae57fc51ca6d709"},
      {"ai_access.permissions_and_mcp", "caec76ff974c6ac17e630a5fd5cfbd7bbe7579d8ed462351436a65be3e1ebf33"},
      {"ai_access.content_groups", "36e68b812de0eae09c42db483e6c96dd6e8967c843dd4d6c68fa915cbe456554"},
      {"ai_access.builtin_model", "da955e5aa2f6bed2f5d89f41d43a816648c7355d411790a5578bf6e2dd1559a1"},
      {"data.retention_archive_backup_location", "d5d6ad0c1b5dd11e30a2169771a4797d9cdcdeef6e17ed842df40d5e724ff971"},
      {"pdf.batch_workspace", "be033861c3492f2c6dc4a8e6f92b260dced88b0509f8b631e46c4f1935a83726"},
      {"general.appearance_startup_workspace", "76237d20938caa5071109d371648f657467d4025f32e5dbc872d3b8e355f4d80"},
      {"notifications.system_and_sound", "e66993fb14957951d38baa147c1bc8b11a2c84b26ab59d02c5f0f7ad5a2860c1"},
  };
  const auto entries = guide_entries();
  // Guards the indexing below, which takes its bound from digests.
  ASSERT_EQ(entries.size(), digests.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    SCOPED_TRACE(digests[i].first);
    // Checked before the digest so that a moved entry shows up as a wrong id and not just as an
    // unexplained digest difference.
    EXPECT_EQ(entries[i].id, digests[i].first);
    // A non-fatal check lets one run list all the entries whose texts differ. It tells which entry
    // changed, not which field.
    EXPECT_EQ(sha256_hex_of(entry_text(entries[i])), digests[i].second);
  }
}

TEST(GuideEntriesTest, TextsOfChosenEntriesAreExact) {
  // The navigation label is not repeated here because the row table already pins it for every
  // entry. The views refer to string literals, which live as long as the program.
  struct Expected {
    std::string_view id;
    GuideText title, menu_path;
    std::vector<std::string_view> keywords;
    GuideText summary, prerequisites;
  };
  // A failure here prints both strings, which the digest test cannot do. An edit to one of these
  // entries therefore has to be made in the table, in this list and in the digests.
  const std::vector<Expected> expected = {
      {"general.onboarding",
       {"首次引导、身份预设与重置提示",
        "Getting started, role presets, and resetting tips"},
       {"设置 → 通用 → 使用引导",
        "Settings → General → Guidance"},
       {"新手", "首次", "引导", "身份", "预设", "提示", "onboarding", "preset", "tips"},
       {"三步引导可跳过，可多选学习研究、开发调试、日常办公、写作整理。先看截图识别复制示例，再选择入口；起始设置列出差异并确认后应用，不隐藏功能。使用提示在用到相关功能时出现，每类一次，主窗口不在前台时不提示。通用设置可重新查看引导、开关使用提示或重置提示记录；重置保留开关状态。",
        "Skip or follow three steps, select multiple roles, view the capture–recognize–copy example, and review setting changes before applying. All features remain accessible. Usage tips appear once each, when you use a related feature and the main window is in front. General settings let you reopen the guide, toggle usage tips, or reset tip history while preserving the switch state."},
       {"老用户升级不自动弹出，可从通用或产品介绍重新打开。示例不操作真实剪贴板；实际截图由用户触发。AI 用法入口仅在助手已启用且已配置密钥时显示。",
        "Existing users reopen the guide manually. The demo does not access the real clipboard; actual capture requires a click. AI usage help requires an enabled, configured assistant."}},
      {"ocr.engine_and_enable",
       {"开启文字识别（OCR）与切换识别引擎",
        "Enable OCR and choose recognition engine"},
       {"顶栏齿轮「设置」→ 功能设置 → 文字识别",
        "Topbar Settings → Features → Text recognition (OCR)"},
       {"ocr", "文字识别", "识别文字", "引擎", "paddle", "本地识别", "ollama", "llama", "markdown", "排版", "多栏", "单栏", "不识别", "截图识别"},
       {"控制全局「启用 OCR」总开关，并可在「本地内置引擎（离线免费、快速）」与「Ollama / llama.cpp 视觉大模型（支持复杂公式表格转 Markdown）」之间切换；本地引擎还支持单栏/多栏阅读顺序与段落合并格式设置。",
        "Controls the master 'Enable OCR' switch and selects between built-in offline OCR and Ollama / llama.cpp vision models, plus local reading order and text formatting."},
       {"若截图后未自动识别文字，请先确认「启用 OCR」总开关已开启；使用 Ollama 或 llama.cpp 时需确保对应本地模型服务在线且已选择视觉模型。",
        "Ensure 'Enable OCR' is turned on; for Ollama or llama.cpp, verify the model service is online and a vision model is selected."}},
      {"ai_access.content_groups",
       {"用 AI 组合图片、粘贴内容和文件引用",
        "Group images, pasted content, and file references with AI"},
       {"顶栏插头图标「AI 接入」→ 接入设置／操作权限",
        "Topbar AI Access → Access settings / Action permissions"},
       {"跨类型组合", "跨工作区组合", "组合", "图片文字文件", "终端", "mixed group", "cross-source", "group"},
       {"内置助手或已连接 Tovaline MCP 的终端 AI 客户端可按指令，将图片处理中的图片、粘贴文字／图片和文件引用组成同一个命名组合，并可继续追加、改名、排序、移出成员或解除组合。资料保留原工作区和文件，所有成员必须在授权范围内；操作历史支持整组撤销。外部客户端缓存旧工具目录时需重新连接后再使用跨类型参数。",
        "The built-in assistant or a terminal AI client connected to Tovaline MCP can create a named group across images, pasted text/images, and file references, then append, rename, reorder, remove members, or dissolve it. Records stay in their original workspaces and files are preserved. Every member must be authorized; history supports atomic group undo. Reconnect clients that cache older tool definitions."},
       {"在「接入设置」开放涉及的工作区和记录范围；在「操作权限」允许「新建与追加组合」，修改现有组合另需「修改已有组合」。新组合至少两项，最多 1000 项，成员不能已属于其他组合；组内任一成员受限时 AI 无法操作整组。",
        "Enable every involved workspace and record scope in Access settings. Grant Create and append groups; edits also require Manage existing groups. New groups need 2–1000 records not already grouped. Any restricted member blocks access to the whole group."}},
      {"pdf.batch_workspace",
       {"PDF 批量文字识别、页面预处理与导出可搜索双层 PDF / Markdown",
        "PDF batch OCR, preprocessing, and searchable PDF / Markdown export"},
       {"顶栏文档图标「PDF 批量识别」（Alt+1）",
        "Topbar 'PDF Batch OCR' switch (Alt+1)"},
       {"pdf", "批量识别", "扫描件", "电子书", "双层pdf", "可搜索pdf", "去噪", "纠偏", "页码", "书签"},
       {"切换到独立 PDF 工作台，支持导入扫描版 PDF、设置渲染 DPI 与图像增强预处理、勾选指定页面批量执行 OCR、逐页校对版本，并支持按页码与目录书签规则导出为 Markdown、TXT、纯文本 PDF 或可复制搜索的双层 PDF。",
        "Dedicated batch PDF OCR workspace supporting page selection, image preprocessing, per-page editing, and exporting to Markdown, TXT, text PDF, or searchable PDF with bookmarks."},
       {"批量识别使用当前在「设置 → 文字识别」中所选的 OCR 引擎。",
        "Batch recognition uses the currently configured OCR engine in Settings → Text recognition."}},
  };
  for (const Expected& x : expected) {
    SCOPED_TRACE(std::string(x.id));
    const GuideEntry* e = find_entry(x.id);
    // Stops the whole test, including the entries still to come, because the next lines read
    // through the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->title.zh, x.title.zh);
    EXPECT_EQ(e->title.en, x.title.en);
    EXPECT_EQ(e->menu_path.zh, x.menu_path.zh);
    EXPECT_EQ(e->menu_path.en, x.menu_path.en);
    // Copies the keywords into a vector to get an element-by-element comparison, in which a
    // missing, extra or swapped keyword fails.
    EXPECT_EQ(std::vector<std::string_view>(e->keywords.begin(), e->keywords.end()), x.keywords);
    EXPECT_EQ(e->summary.zh, x.summary.zh);
    EXPECT_EQ(e->summary.en, x.summary.en);
    EXPECT_EQ(e->prerequisites.zh, x.prerequisites.zh);
    EXPECT_EQ(e->prerequisites.en, x.prerequisites.en);
  }
}

// The characters that are easiest to lose to an editor or a copy, checked by their bytes.
TEST(GuideEntriesTest, TypographyIsKept) {
  const GuideEntry* onboarding = find_entry("general.onboarding");
  const GuideEntry* ocr = find_entry("ocr.engine_and_enable");
  const GuideEntry* groups = find_entry("ai_access.content_groups");
  // All three pointers are checked together since the byte checks below read through each of them.
  ASSERT_TRUE(onboarding && ocr && groups);
  // EN DASH U+2013
  EXPECT_NE(onboarding->summary.en.find("capture\xE2\x80\x93" "recognize\xE2\x80\x93" "copy"), std::string_view::npos);
  // The literal is split after the dash because a hex escape takes in every hex digit that
  // follows: unsplit, the digits of 1000 would be read as part of the last escape.
  EXPECT_NE(groups->prerequisites.en.find("2\xE2\x80\x93" "1000"), std::string_view::npos);
  // 「」 U+300C, U+300D and the arrow U+2192 between spaces
  EXPECT_EQ(ocr->menu_path.zh, "\xE9\xA1\xB6\xE6\xA0\x8F\xE9\xBD\xBF\xE8\xBD\xAE\xE3\x80\x8C"
                               "\xE8\xAE\xBE\xE7\xBD\xAE\xE3\x80\x8D\xE2\x86\x92 "
                               "\xE5\x8A\x9F\xE8\x83\xBD\xE8\xAE\xBE\xE7\xBD\xAE \xE2\x86\x92 "
                               "\xE6\x96\x87\xE5\xAD\x97\xE8\xAF\x86\xE5\x88\xAB");
  // Full-width parentheses U+FF08, U+FF09 and the full-width solidus U+FF0F
  EXPECT_NE(ocr->title.zh.find("\xEF\xBC\x88OCR\xEF\xBC\x89"), std::string_view::npos);
  // This menu path puts two destinations side by side with the full-width solidus, which an ASCII
  // slash would not match.
  EXPECT_NE(groups->menu_path.zh.find("\xEF\xBC\x8F"), std::string_view::npos);
  for (const GuideEntry& e : guide_entries()) {
    SCOPED_TRACE(std::string(e.id));
    // Menu levels are joined by " → ", never by a bare or ASCII arrow.
    EXPECT_EQ(e.menu_path.en.find("->"), std::string_view::npos);
    // The arrow takes three bytes in UTF-8, so at + 3 is the byte after it: in "a → b" the arrow
    // starts at 2 and the space is at 5. An arrow at the very end gives an empty substring, which
    // fails the comparison and does not throw. Only the side after the arrow is checked, since a
    // closing bracket may stand directly before it.
    for (std::string_view path : {e.menu_path.zh, e.menu_path.en})
      for (std::size_t at = path.find("\xE2\x86\x92"); at != std::string_view::npos; at = path.find("\xE2\x86\x92", at + 1))
        EXPECT_EQ(path.substr(at + 3, 1), " ") << path;
  }
}

// This is the Linux build: no text a person reads names another platform's things (its systems,
// its keys, its permissions); the search keywords, which nobody reads, are left out of this.
TEST(GuideEntriesTest, ShownTextsNameNoOtherPlatform) {
  // The words are matched as case-sensitive substrings, which is why "macOS" is listed beside
  // "Mac". It also means that an English text containing "Optional" or "Machine" with a capital
  // fails here.
  const std::string_view other_platform[] = {"macOS", "Mac", "Windows", "Option", "Cmd", "\xE2\x8C\x98" /* ⌘ */,
                                             "录屏权限", "Screen Recording", "管理员", "administrator"};
  for (const GuideEntry& e : guide_entries()) {
    SCOPED_TRACE(std::string(e.id));
    for (const GuideText* t : {&e.title, &e.menu_path, &e.summary, &e.prerequisites, &e.navigation_label})
      for (std::string_view text : {t->zh, t->en})
        for (std::string_view word : other_platform) EXPECT_EQ(text.find(word), std::string_view::npos) << word << " in: " << text;
  }
  // The top bar's keys as this desktop names them.
  const GuideEntry* pdf = find_entry("pdf.batch_workspace");
  // Fatal, because the two comparisons below read through the pointer.
  ASSERT_NE(pdf, nullptr);
  EXPECT_EQ(pdf->menu_path.zh, "顶栏文档图标「PDF 批量识别」（Alt+1）");
  EXPECT_EQ(pdf->menu_path.en, "Topbar 'PDF Batch OCR' switch (Alt+1)");
}

// The model entry's prerequisites are this product's own sentences, one per language.
TEST(GuideEntriesTest, AssistantModelPrerequisites) {
  // This entry is not among the ones compared in full above, so without this test a changed
  // sentence would show only as a different digest.
  const GuideEntry* e = find_entry("ai_access.builtin_model");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->prerequisites.zh,
            "使用前需填写有效的 DeepSeek API Key 并点击「保存并启用」，密钥只保存在本机的系统凭据存储中，测试连接与对话需要网络能访问 DeepSeek 服务。");
  EXPECT_EQ(e->prerequisites.en,
            "Enter a valid DeepSeek API key and choose Save and enable first; the key is kept only in this computer's "
            "system credential store, and the connection test and conversations need network access to the DeepSeek "
            "service.");
}

}  // namespace
}  // namespace tova::ai_assistant
