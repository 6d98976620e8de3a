// Dropped files: file URIs as local paths, the pairing of names and sizes with candidate paths and
// its ambiguity rules, the command over the in-memory drop source (the last drop, a drop without a
// list, a stopping shell, the five-second wait), and the headless bridge, which knows no drop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/runtime.h"
#include "path_references/commands.h"
#include "path_references/dropped_paths.h"
#include "platform/drop_paths.h"
#include "platform/memory_drop_paths.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/dispatch.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

namespace fs = std::filesystem;

TEST(LocalPathFromFileUri, TableOfUriForms) {
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases{
      {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file://LocalHost/tmp/x", "/tmp/x"},
      {"file:/tmp/x", "/tmp/x"},
      {"FILE:///tmp/x", "/tmp/x"},
      {"file:///tmp/%C3%A9", "/tmp/\xC3\xA9"},
      {"file:///tmp/%FF", "/tmp/\xFF"},  // bytes, not text
      {"file://otherhost/tmp/x", std::nullopt},
      {"http://localhost/tmp/x", std::nullopt},
      {"file:relative", std::nullopt},
      {"/tmp/x", std::nullopt},
      {"", std::nullopt},
      {"file://", std::nullopt},
      {"file:///tmp/a%2Fb", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {std::string("file:///tmp/a\0b", 15), std::nullopt},
      {"file:///tmp/a%2", std::nullopt},
      {"file:///tmp/x#part", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_from_file_uri(c.uri), c.path) << c.uri;
}

class DroppedFilesTest : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
  static std::string uri(const fs::path& p) { return "file://" + p.string(); }

  ScratchDir dir_;
};

TEST_F(DroppedFilesTest, PairingByNameAndSize) {
  put("one/a.txt", "aaa");
  put("one/b.txt", "bbbbb");
  put("two/a.txt", "aaa");       // same name and size as one/a.txt
  put("three/a.txt", "aaaaaa");  // same name, another size
  fs::create_directories(dir_.path() / "folder");
  fs::create_symlink(dir_.path() / "one" / "b.txt", dir_.path() / "link.txt");
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling.txt");
  put(std::string("odd/\xFF.txt"), "odd");
  const std::string unavailable(kPathDropUnavailable);

  struct Case {
    const char* what;
    std::vector<std::string> candidates;
    std::vector<DroppedFile> files;
    std::optional<std::vector<std::string>> paths;  // none: refused
  };
  const std::vector<Case> cases{
      {"paired in the files' order", {at("one/b.txt"), at("one/a.txt")}, {{"a.txt", 3}, {"b.txt", 5}},
       std::vector<std::string>{at("one/a.txt"), at("one/b.txt")}},
      {"same name, sizes tell apart", {at("three/a.txt"), at("one/a.txt")}, {{"a.txt", 3}, {"a.txt", 6}},
       std::vector<std::string>{at("one/a.txt"), at("three/a.txt")}},
      {"same name and size twice", {at("one/a.txt"), at("two/a.txt")}, {{"a.txt", 3}, {"a.txt", 3}}, std::nullopt},
      {"a link fits by its target, named as dropped", {at("link.txt")}, {{"link.txt", 5}},
       std::vector<std::string>{at("link.txt")}},
      {"another size", {at("one/a.txt")}, {{"a.txt", 4}}, std::nullopt},
      {"another name", {at("one/a.txt")}, {{"A.txt", 3}}, std::nullopt},
      {"a folder", {at("folder")}, {{"folder", 0}}, std::nullopt},
      {"a dangling link", {at("dangling.txt")}, {{"dangling.txt", 0}}, std::nullopt},
      {"a missing file", {at("one/gone.txt")}, {{"gone.txt", 0}}, std::nullopt},
      {"fewer candidates", {at("one/a.txt")}, {{"a.txt", 3}, {"b.txt", 5}}, std::nullopt},
      {"more candidates", {at("one/a.txt"), at("one/b.txt")}, {{"a.txt", 3}}, std::nullopt},
      {"no files", {}, {}, std::nullopt},
      {"a name that is not UTF-8 compares as text", {at("odd/\xFF.txt")}, {{"\xEF\xBF\xBD.txt", 3}},
       std::vector<std::string>{(dir_.path() / "odd").string() + "/\xEF\xBF\xBD.txt"}},
  };
  for (const auto& c : cases) {
    auto matched = match_dropped_files(c.candidates, c.files);
    if (c.paths) {
      ASSERT_TRUE(matched) << c.what << ": " << matched.error();
      EXPECT_EQ(*matched, *c.paths) << c.what;
    } else {
      ASSERT_FALSE(matched) << c.what;
      EXPECT_EQ(matched.error(), unavailable) << c.what;
    }
  }

  // 100 files are paired; 101 are refused even when every one would fit.
  std::vector<std::string> candidates;
  std::vector<DroppedFile> files;
  for (int i = 0; i < 101; ++i) {
    const std::string name = "f" + std::to_string(i);
    candidates.push_back(put("many/" + name, name).string());
    files.push_back({name, name.size()});
  }
  EXPECT_EQ(match_dropped_files(candidates, files).error(), unavailable);
  candidates.pop_back();
  files.pop_back();
  auto hundred = match_dropped_files(candidates, files);
  ASSERT_TRUE(hundred);
  EXPECT_EQ(*hundred, candidates);
}

// The command as the page calls it, over the in-memory drop source.
class DropCommandTest : public DroppedFilesTest {
 protected:
  void SetUp() override {
    register_path_reference_import_commands(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
    install_drop_source(source_);
  }
  void TearDown() override {
    install_drop_source(nullptr);
    runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
    set_clock(nullptr);
  }
  static json::Value files_arg(const std::vector<DroppedFile>& files,
                               std::optional<std::vector<std::string>> uris = std::nullopt, bool null_uris = false) {
    json::Object args{{"files", json::encode(files)}};
    if (uris) {
      json::Array list;
      for (auto& u : *uris) list.emplace_back(u);
      args.set("uris", json::Value(std::move(list)));
    } else if (null_uris) {
      args.set("uris", json::Value(nullptr));
    }
    return json::Value(std::move(args));
  }
  CommandResult resolve(const json::Value& args) {
    return call_and_wait(*dispatcher_, "resolve_dropped_file_paths", CallBody(args));
  }
  static std::string answer(const CommandResult& r) {
    return r ? json::to_compact(*r) : "error: " + r.error().text();
  }

  std::shared_ptr<MemoryDropSource> source_ = std::make_shared<MemoryDropSource>();
  CommandRegistry commands_;
  StateRegistry states_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DropCommandTest, LastDropOrTheGivenUris) {
  const fs::path spaced = put("my files/a b.txt", "spaced");
  const fs::path other = put("other.txt", "other!!");
  const std::vector<DroppedFile> both{{"a b.txt", 6}, {"other.txt", 7}};
  const std::string expected = "[" + json::to_compact(json::Value(spaced.string())) + "," +
                               json::to_compact(json::Value(other.string())) + "]";

  // Nothing dropped yet.
  EXPECT_EQ(answer(resolve(files_arg(both))), "error: path_drop_unavailable");

  // The drop's list, percent-encoded, with "localhost", in another order than the page's.
  source_->drop({"file://localhost" + (dir_.path() / "other.txt").string(),
                 "file://" + dir_.path().string() + "/my%20files/a%20b.txt"});
  EXPECT_EQ(answer(resolve(files_arg(both))), expected);
  EXPECT_EQ(answer(resolve(files_arg(both, std::nullopt, /*null_uris=*/true))), expected);
  const int reads = source_->reads();

  // Given URIs: the drop is not read; an empty list cannot pair one file; one bad URI refuses all.
  EXPECT_EQ(answer(resolve(files_arg(
                both, std::vector<std::string>{uri(other), "file://" + dir_.path().string() + "/my%20files/a%20b.txt"}))),
            expected);
  EXPECT_EQ(answer(resolve(files_arg({{"a b.txt", 6}}, std::vector<std::string>{}))), "error: path_drop_unavailable");
  EXPECT_EQ(answer(resolve(files_arg({{"other.txt", 7}}, std::vector<std::string>{"https://example.com/other.txt"}))),
            "error: path_drop_unavailable");
  EXPECT_EQ(source_->reads(), reads);

  // A drop of something else than files, or of a file that is not local.
  source_->drop_without_list();
  EXPECT_EQ(answer(resolve(files_arg(both))), "error: path_drop_unavailable");
  source_->drop({uri(other), "file://server/share/a%20b.txt"});
  EXPECT_EQ(answer(resolve(files_arg(both))), "error: path_drop_unavailable");

  // A file changed after the drop no longer fits.
  source_->drop({uri(other)});
  write_file(other, "grown by a few bytes");
  EXPECT_EQ(answer(resolve(files_arg({{"other.txt", 7}}))), "error: path_drop_unavailable");

  // A stopping shell; and a run without windows has no source at all.
  source_->shut_down();
  EXPECT_EQ(answer(resolve(files_arg({{"other.txt", 20}}))), "error: CLIPBOARD_SHUTDOWN");
  install_drop_source(nullptr);
  EXPECT_EQ(answer(resolve(files_arg({{"other.txt", 20}}))), "error: path_drop_unavailable");
}

// A read the windows' thread does not answer ends after five seconds; a shell that stops while a
// read waits answers at once.
TEST_F(DropCommandTest, UnansweredReadEndsAfterFiveSeconds) {
  const fs::path file = put("f.txt", "f");
  source_->drop({uri(file)});
  auto test_clock = std::make_shared<TestClock>();
  set_clock(test_clock);
  source_->hold();

  PendingCall late(*dispatcher_, "resolve_dropped_file_paths", CallBody(files_arg({{"f.txt", 1}})));
  while (source_->reads() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  test_clock->advance(std::chrono::milliseconds(4'999));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  test_clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(answer(late.wait()), "error: path_drop_unavailable");
  source_->release();  // the late answer finds no one waiting

  source_->hold();
  PendingCall stopping(*dispatcher_, "resolve_dropped_file_paths", CallBody(files_arg({{"f.txt", 1}})));
  while (source_->reads() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  source_->shut_down();
  EXPECT_EQ(answer(stopping.wait()), "error: CLIPBOARD_SHUTDOWN");
}

// The executable without windows: no drop is ever known, given URIs still resolve, and the
// arguments are checked by the dispatcher.
class DropBridgeTest : public AppHomeTest {};

TEST_F(DropBridgeTest, HeadlessBridge) {
  const fs::path file = dir_.path() / "files" / "x y.txt";
  fs::create_directories(file.parent_path());
  write_file(file, "xy");
  BridgeSession bridge(env());
  auto reply = [&](int id, const std::string& args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    const auto lines = bridge.call(id, "resolve_dropped_file_paths", *parsed);
    return lines.empty() ? std::string() : lines.back();
  };
  EXPECT_EQ(reply(1, R"({"files":[{"name":"x y.txt","size":2}]})"), R"({"id":1,"error":"path_drop_unavailable"})");
  EXPECT_EQ(reply(2, R"({"files":[{"name":"x y.txt","size":2}],"uris":["file://)" + dir_.path().string() +
                         R"(/files/x%20y.txt"]})"),
            R"({"id":2,"ok":[")" + file.string() + R"("]})");
  EXPECT_EQ(reply(3, R"({"files":[{"name":"x y.txt","size":-2}]})"),
            R"({"id":3,"error":"invalid args `files` for command `resolve_dropped_file_paths`: invalid value: integer `-2`, expected u64"})");
  EXPECT_NE(reply(4, R"({"files":[{"name":"x y.txt","size":2.5}]})").find(R"("error":"invalid args `files`)"),
            std::string::npos);
  EXPECT_EQ(reply(5, R"({"uris":[]})"),
            R"({"id":5,"error":"invalid args `files` for command `resolve_dropped_file_paths`: command resolve_dropped_file_paths missing required key files"})");
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace tova::testing
