// The command-line bridge in process, with a dispatcher of test handlers: how each kind of reply
// reaches standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "commands/command_dispatcher.h"
#include "core/json.h"
#include "core/runtime.h"
#include "commands/command_table.h"
#include "app_config/app_context.h"
#include "app_config/web_assets.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "support/captured_stream.h"
#include "support/scratch.h"

namespace tova {
namespace {

using testing::Capture;

class BridgeIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bytes answer with every byte value that could be mangled on the way (NUL, newline, 0xFF).
    registry.bind("read_image_asset_binary", [](CallContext& c) -> CommandResult {
      TOVA_TRY(std::uint64_t pk, c.arg<std::uint64_t>("assetFilePk"));
      Bytes bytes{0, '\n', 0xFF, static_cast<std::uint8_t>(pk)};
      return Reply::bytes(std::move(bytes));
    });
    registry.bind("stage_ocr_image", [](CallContext& c) -> CommandResult {
      TOVA_TRY(RawRequest raw, c.raw());
      return json::Value(static_cast<std::uint64_t>(raw.body.size()));
    });
    // A command that takes JSON members, as the real one reads them.
    registry.bind("set_config_dir", [](CallContext& c) -> CommandResult {
      TOVA_TRY(std::string path, c.arg<std::string>("path"));
      return json::Value(std::move(path));
    });
  }
  int invoke(std::vector<std::string> args) {
    return run_invoke(platform->router(), args, out.file(), errors.file());
  }
  std::string bridge(const std::string& lines) {
    std::istringstream in(lines);
    EXPECT_EQ(run_bridge(platform->router(), in, out.file()), 0);
    return out.text();
  }

  CommandRegistry registry;
  StateRegistry states;
  Runtime runtime{2};
  Dispatcher dispatcher{registry, states, runtime};
  AppContext context = build_app_context(WebAssetTable{});
  std::unique_ptr<Platform> platform = Platform::headless(context, dispatcher);
  Capture out, errors;
};

TEST_F(BridgeIoTest, InvokeWritesBytesUnchanged) {
  EXPECT_EQ(invoke({"read_image_asset_binary", R"({"assetFilePk":65})"}), 0);
  EXPECT_EQ(out.text(), std::string("\0\n\xff" "A", 4));
  EXPECT_EQ(errors.text(), "");
}

TEST_F(BridgeIoTest, InvokeArgumentsThatDoNotParseAreTheCallsFailure) {
  EXPECT_EQ(invoke({"read_image_asset_binary", "[1,]"}), 1);
  EXPECT_EQ(errors.text(), "invalid JSON arguments: trailing comma at line 1 column 4\n");
  EXPECT_EQ(out.text(), "");
}

TEST_F(BridgeIoTest, BridgeSendsBytesAsBase64AndReadsBodiesStrictly) {
  const std::string output = bridge(
      R"({"id":1,"cmd":"read_image_asset_binary","args":{"assetFilePk":66}})" "\n"
      R"({"id":2,"cmd":"stage_ocr_image","body":"AAEC"})" "\n"
      R"({"id":3,"cmd":"stage_ocr_image","body":"AAE"})" "\n"
      R"({"id":4,"cmd":"stage_ocr_image","body":"AA-_"})" "\n");
  EXPECT_NE(output.find(R"({"id":1,"bytes":"AAr/Qg=="})"), std::string::npos) << output;
  EXPECT_NE(output.find(R"({"id":2,"ok":3})"), std::string::npos) << output;
  EXPECT_NE(output.find(R"({"id":3,"error":"invalid bridge request: `body` is not base64: Invalid padding"})"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(R"({"id":4,"error":"invalid bridge request: `body` is not base64: Invalid symbol 45, offset 2."})"),
            std::string::npos)
      << output;
}


// A reply carries the id of its request as the request wrote it, whatever the number: an id past
// 64 bits or of 300 digits is not turned into the nearest double.
TEST_F(BridgeIoTest, RepliesEchoTheRequestIdsOwnText) {
  const std::vector<std::string> ids = {"18446744073709551616", "1" + std::string(299, '3'), "-18446744073709551617",
                                        "1.50", "2E3", "7", "\"x\""};
  std::string lines;
  for (const std::string& id : ids) {
    lines += R"({"id":)" + id + R"(,"cmd":"stage_ocr_image","body":"AAEC"})" "\n";
    lines += R"({"id":)" + id + R"(,"cmd":7})" "\n";
  }
  const std::string output = bridge(lines);
  for (const std::string& id : ids) {
    EXPECT_NE(output.find(R"({"id":)" + id + R"(,"ok":3})"), std::string::npos) << id << "\n" << output;
    EXPECT_NE(output.find(R"({"id":)" + id + R"(,"error":"invalid bridge request: `cmd` must be a string"})"),
              std::string::npos)
        << id << "\n" << output;
  }
}

}  // namespace
}  // namespace tova

namespace tova {
namespace {

// `invoke --body FILE` looks the command up before it reads anything, and reads at most one byte
// past the largest body a command accepts.
TEST_F(BridgeIoTest, InvokeBodyFilesAreCheckedBeforeTheyAreRead) {
  testing::ScratchDir dir;
  const std::string small = (dir.path() / "small.bin").string();
  testing::write_file(small, std::string("\x01\x02\x03", 3));
  const std::string huge = (dir.path() / "huge.bin").string();
  {
    // Sparse: costs no disk.
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxRawBodyBytes) + 1), 0);
    ::close(fd);
  }
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string errors;
  } cases[] = {
      {{"stage_ocr_image", "--body", small}, 0, "3\n", ""},
      // Nothing is read for an unknown command or one that takes no raw body.
      {{"no_such_command", "--body", "/nonexistent/file"}, 1, "", "Command no_such_command not found\n"},
      {{"set_config_dir", "--body", "/dev/zero"},
       1,
       "",
       "invalid args `path` for command `set_config_dir`: command set_config_dir expected a value for key path but "
       "the IPC call used a bytes payload\n"},
      {{"stage_ocr_image", "--body", "/dev/zero"}, 64, "", "cannot read body file /dev/zero: not a regular file\n"},
      {{"stage_ocr_image", "--body", dir.path().string()},
       64,
       "",
       "cannot read body file " + dir.path().string() + ": not a regular file\n"},
      {{"stage_ocr_image", "--body", huge},
       64,
       "",
       "body file " + huge + " is larger than 100663296 bytes, the largest body a command accepts\n"},
      {{"stage_ocr_image", "--body", "/nonexistent/file"},
       64,
       "",
       "cannot read body file /nonexistent/file: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    Capture out, errors;
    EXPECT_EQ(run_invoke(platform->router(), c.args, out.file(), errors.file()), c.exit_code) << c.args[0] << " " << c.args[2];
    EXPECT_EQ(out.text(), c.out) << c.args[2];
    EXPECT_EQ(errors.text(), c.errors) << c.args[2];
  }
}

}  // namespace
}  // namespace tova
