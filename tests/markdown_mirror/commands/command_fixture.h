// The mirror's commands called as the settings panel calls them: an in-process dispatcher over a
// store in a scratch data folder on the build tree's disk, with the mirror's states managed as the
// shell manages them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../files/mirror_scratch.h"
#include "../files/mirror_store.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"
#include "markdown_mirror/commands.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/stop_flags.h"
#include "storage/db.h"
#include "storage/store.h"
#include "support/dispatch.h"

namespace tova::markdown_mirror::command_tests {

namespace fs = std::filesystem;

class MirrorCommandTest : public ::testing::Test, protected mirror_testing::MirrorDataStore {
 protected:
  void SetUp() override {
    states_.manage(shared_state());
    states_.manage(std::make_shared<MarkdownMirrorRuntime>());
    manage_markdown_mirror(states_);
    register_markdown_mirror_commands(commands_);
    runtime_ = std::make_unique<::tova::Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
    dispatcher_.reset();
    runtime_.reset();
  }

  CommandResult call(const std::string& name, const std::string& args = "{}") {
    auto body = json::parse(args);
    if (!body) throw std::runtime_error("bad test JSON: " + args);
    return ::tova::testing::call_and_wait(*dispatcher_, name, std::move(body).value());
  }
  // The call's error text; a success fails the test.
  std::string error_of(const std::string& name, const std::string& args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok()) << name << " " << args << " answered " << (r ? json::to_compact(*r) : "");
    return r ? std::string() : r.error().text();
  }
  json::Value view() {
    auto r = call("get_markdown_mirror");
    if (!r) throw std::runtime_error("get_markdown_mirror failed: " + r.error().text());
    return *r;
  }
  // The guard arguments of the current view.
  std::string guards() {
    const json::Value v = view();
    return "\"revision\":" + json::to_compact(*v.get("revision")) +
           ",\"storageRevision\":" + json::to_compact(*v.get("storageRevision"));
  }

  // A configuration writing into the folder "out" of the scratch folder, stored as the file.
  MirrorConfig store_enabled_config() {
    const fs::path out = scratch() / "out";
    fs::create_directories(out);
    MirrorConfig config = stored_config();
    config.enabled = true;
    config.directory = out.string();
    config.mirror_id = "0123456789abcdef0123456789abcdef";
    config.started_at = 1'700'000'000'000;
    store_config(config);
    return config;
  }
  Runtime& mirror() { return *states_.try_get<Runtime>(); }

  // Plain SQL on the store's writer; the statement's last inserted row id.
  std::int64_t exec(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto guard = read_storage_state(state());
    if (!guard) throw std::runtime_error("read lock: " + guard.error());
    auto writer = lock_writer_connection(**guard);
    if (!writer) throw std::runtime_error("writer lock: " + writer.error().debug());
    auto done = (**writer).execute(sql, params);
    if (!done) ADD_FAILURE() << done.error().debug() << "\n" << sql;
    return (**writer).last_insert_rowid();
  }
  // A text paste, as the collection stores one.
  void add_text_paste(const std::string& id, const std::string& text) {
    const std::int64_t asset = exec("INSERT INTO assets(kind, byte_size, created_at_ms) VALUES ('image', 1, 1)");
    const std::int64_t file = exec("INSERT INTO asset_files(asset_pk, managed_path, byte_size) VALUES (?1, ?2, 1)",
                                   {asset, "assets/seed-" + id});
    exec("INSERT INTO paste_items(id, kind, text_content, asset_file_pk, filename, byte_size, line_count, "
         "modified_at_ms, unknown_json) VALUES (?1, 'text', ?2, ?3, ?4, ?5, 1, 1000, '{}')",
         {id, text, file, id + ".txt", static_cast<std::int64_t>(text.size())});
  }

  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<::tova::Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace tova::markdown_mirror::command_tests
