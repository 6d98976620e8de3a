#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "shell/device_name.h"
#include "core/private_tags.h"

#include <map>

using namespace tova;

TEST(PrivateTags, FindAndRemove) {
  std::vector<std::string> tags{"system:private", "a", "system:private", "b"};
  EXPECT_TRUE(find_private_tag(tags));
  remove_private_tag(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(find_private_tag(tags));
  // Near misses are ordinary tags.
  std::vector<std::string> near{"System:private", "system:private ", "system:privat",
                                "system:privatee"};
  auto copy = near;
  EXPECT_FALSE(find_private_tag(near));
  remove_private_tag(near);
  EXPECT_EQ(near, copy);
  std::vector<std::string> empty;
  remove_private_tag(empty);
  EXPECT_TRUE(empty.empty());
}

namespace {

DeviceNameSources fake(std::optional<std::string> file, std::map<std::string, std::string> env,
                       std::optional<std::string> computer) {
  DeviceNameSources s;
  s.read_name_file = [file] { return file; };
  s.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.computer_name = [computer] { return computer; };
  return s;
}

}  // namespace

TEST(DeviceName, SourcesInOrder) {
  const std::string def = default_device_name();
  struct Case {
    std::optional<std::string> file;
    std::map<std::string, std::string> env;
    std::optional<std::string> computer;
    std::string expected;
  } cases[] = {
      {"  Studio Mac \n", {{"COMPUTERNAME", "env"}}, "host", "Studio Mac"},
      {"   \n", {{"COMPUTERNAME", "env"}}, "host", def},  // file wins even when invalid
      {std::string(65, 'x'), {}, "host", def},
      {std::string(64, 'x'), {}, "host", std::string(64, 'x')},
      {"a\tb", {}, "host", def},
      {std::nullopt, {{"HOSTNAME", "from-hostname"}}, "host", "from-hostname"},
      {std::nullopt, {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, "host", "host"},
      {std::nullopt, {{"COMPUTERNAME", "pc"}, {"HOSTNAME", "h"}}, "host", "pc"},
      {std::nullopt, {}, std::nullopt, def},
      {std::nullopt, {}, "\x7f", def},
      // 64 scalar values of a two-byte letter are still a valid name.
      {std::string(), {}, "host", def},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_lan_device_name(fake(c.file, c.env, c.computer)), c.expected);
  std::string accented;
  for (int i = 0; i < 64; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(validated_device_name(accented), accented);
  EXPECT_EQ(validated_device_name(accented + "\xC3\xA9"), std::nullopt);
  EXPECT_EQ(validated_device_name("a\xC2\x80" "b"), std::nullopt);  // C1 control
  EXPECT_EQ(def, "Tovaline \xC2\xB7 linux");
}

TEST(CommandTable, CompleteAndExact) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 361u);
  int sync = 0, raw = 0, window = 0, no_keys = 0;
  std::size_t shortest = 100, longest = 0;
  for (const auto& c : table) {
    sync += c.runs == CommandRuns::Sync;
    raw += c.raw_body;
    window += c.calling_window;
    no_keys += c.keys.empty();
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(sync, 66);
  EXPECT_EQ(raw, 6);
  EXPECT_EQ(window, 17);
  // Raw-body commands read no JSON key either; the other 74 take nothing from the body.
  EXPECT_EQ(no_keys - raw, 74);
  EXPECT_EQ(shortest, 8u);
  EXPECT_EQ(longest, 45u);
  for (const char* unknown : {"", "load_settingS", " load_settings", "load_settings ", "Load_settings",
                              "pdf_ope", "plugin:opener|open_url"})
    EXPECT_EQ(find_command(unknown), nullptr) << unknown;
  const CommandSpec* set_dir = find_command("set_config_dir");
  ASSERT_NE(set_dir, nullptr);
  ASSERT_EQ(set_dir->keys.size(), 2u);
  EXPECT_EQ(set_dir->keys[0].name, "path");
  EXPECT_FALSE(set_dir->keys[0].optional);
  EXPECT_EQ(set_dir->keys[1].name, "includeDetails");
  EXPECT_TRUE(set_dir->keys[1].optional);
  const CommandSpec* save = find_command("save_ocr_image_binary");
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->raw_body);
  EXPECT_EQ(save->headers, (std::vector<std::string>{"x-capture-id", "x-ocr-filename"}));
  EXPECT_EQ(find_command("pdf_export")->channel, "onProgress");
}
