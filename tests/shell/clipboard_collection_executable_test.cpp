// Clipboard collection end to end under Xvfb: a headless bridge watches CLIPBOARD while xclip, an
// application of the scratch desktop, copies a text, a PNG image and a file list; they become a
// paste item, an image record and a path reference linked to that application, and the program's
// own write is never collected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/json.h"
#include "storage/db.h"
#include "support/bridge_session.h"
#include "support/image_fixtures.h"
#include "support/scratch.h"
#include "support/xvfb.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// xclip owning CLIPBOARD with a file's content as one target, in the foreground, until it is ended.
class Copier {
 public:
  explicit Copier(const fs::path& file, const char* target = "UTF8_STRING") {
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", file.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Copier() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(ClipboardCollectionExecutable, CopiedTextImageAndFilesBecomeRecordsOfTheirApplication) {
  const auto& display = testing::shared_x_display();
  ASSERT_TRUE(display.error.empty()) << display.error;
  testing::ScratchDir dir;
  const fs::path data_home = dir.path() / "data";
  fs::create_directories(data_home / "applications");
  std::ofstream(data_home / "applications" / "copier.desktop")
      << "[Desktop Entry]\nType=Application\nName=Copier\nExec=xclip -selection clipboard\n";
  const std::map<std::string, std::string> env = {{"HOME", (dir.path() / "home").string()},
                                                  {"XDG_DATA_HOME", data_home.string()},
                                                  {"XDG_STATE_HOME", (dir.path() / "state").string()},
                                                  {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                                  {"DISPLAY", display.name},
                                                  {"LANG", "en_US.UTF-8"}};
  fs::create_directories(dir.path() / "home");

  testing::BridgeSession bridge(env);
  int id = 0;
  auto saved_count = [&] {
    const auto lines = bridge.call(++id, "retry_clipboard_collection", json::Value(json::Object{}));
    auto reply = json::parse(lines.empty() ? "{}" : lines.back());
    const json::Value* ok = reply ? reply->get("ok") : nullptr;
    return ok && ok->get("savedCount") ? ok->get("savedCount")->as_uint() : 0;
  };
  ASSERT_EQ(saved_count(), 0u);

  // The program's own write is not collected.
  bridge.call(++id, "write_clipboard_text", json::Value(json::Object{{"text", json::Value("written by us")}}));
  EXPECT_EQ(saved_count(), 0u);

  // Each copy by the other client: the collection counts one more saved item.
  std::uint64_t expected = 0;
  auto copy = [&](const fs::path& file, const char* target) {
    Copier copier(file, target);
    ++expected;
    std::uint64_t saved = 0;
    for (int i = 0; i < 100 && saved < expected; ++i) {
      std::this_thread::sleep_for(50ms);
      saved = saved_count();
    }
    EXPECT_EQ(saved, expected) << target;
  };
  testing::write_file(dir.path() / "copied.txt", "copied by another client");
  copy(dir.path() / "copied.txt", "UTF8_STRING");
  const auto png = image::fixtures::make_png({.width = 2, .height = 2, .color_type = 2, .rows = image::fixtures::Bytes(14, 0x7f)});
  testing::write_file(dir.path() / "copied.png", std::string(png.begin(), png.end()));
  copy(dir.path() / "copied.png", "image/png");
  testing::write_file(dir.path() / "report.pdf", "a document");
  testing::write_file(dir.path() / "files.uri", "file://" + (dir.path() / "report.pdf").string() + "\r\n");
  copy(dir.path() / "files.uri", "text/uri-list");
  EXPECT_EQ(bridge.finish(), 0);

  auto conn = db::Connection::open((dir.path() / "home" / ".pelkaro" / "pelkaro.sqlite3").string(),
                                   db::Connection::OpenMode::ReadOnly);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_text("SELECT group_concat(text_content, '|') FROM paste_items").value(),
            "copied by another client");
  EXPECT_EQ(conn->query_i64("SELECT count(*) FROM ocr_records").value(), 1);
  EXPECT_EQ(conn->query_text("SELECT original_path FROM path_references").value(),
            (dir.path() / "report.pdf").string());
  // Every record is linked to the copying application, found as the clipboard's owner.
  EXPECT_EQ(conn->query_text("SELECT group_concat(r.kind || ':' || a.name || ':' || r.evidence, ' ') FROM "
                             "(SELECT * FROM source_app_records ORDER BY kind) r JOIN source_apps a ON a.id = r.app_id")
                .value(),
            "ocr:Copier:clipboard_owner paste:Copier:clipboard_owner path_ref:Copier:clipboard_owner");
}

}  // namespace
}  // namespace tova
