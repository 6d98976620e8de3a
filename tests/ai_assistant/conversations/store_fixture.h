// A fresh record database in a scratch folder behind a StorageState, a hand-moved test clock and a
// few helpers to read the assistant tables directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai_assistant/conversations/conversations.h"
#include "ai_assistant/conversations/messages.h"
#include "core/clock.h"
#include "storage/store.h"
#include "support/scratch.h"

namespace tova::ai_assistant::testing {

class ConversationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<TestClock>(1'700'000'000'000);
    set_clock(clock_);
    auto opened = open_storage(scratch_.path() / "data");
    ASSERT_TRUE(opened) << opened.error().debug();
    state_.emplace(std::move(opened).value());
    auto guard = read_storage_state(*state_);
    ASSERT_TRUE(guard);
    guard_.emplace(std::move(guard).value());
  }
  void TearDown() override {
    guard_.reset();
    state_.reset();
    set_clock(nullptr);
  }

  Storage& storage() { return **guard_; }
  void tick(std::int64_t ms = 1) { clock_->advance(std::chrono::milliseconds(ms)); }

  // A conversation with the given title (other values the defaults).
  ConversationSummary make_conversation(std::optional<std::string> title = std::nullopt) {
    CreateConversationInput input;
    input.title = std::move(title);
    auto made = insert_ai_assistant_conversation(storage(), input);
    EXPECT_TRUE(made) << (made ? "" : made.error().debug());
    return made ? *made : ConversationSummary{};
  }

  // Appends in a write transaction of its own, as the turn runner does.
  db::StorageResult<std::string> append(const std::string& conversation_id, AppendMessageInput input) {
    return run_write_transaction(storage(), [&](db::Connection& conn) {
      return append_ai_assistant_message(conn, conversation_id, std::move(input));
    });
  }
  std::string append_ok(const std::string& conversation_id, const std::string& role, const std::string& content,
                        const std::string& status = "completed") {
    AppendMessageInput input;
    input.role = role;
    input.content = content;
    input.status = status;
    auto id = append(conversation_id, std::move(input));
    EXPECT_TRUE(id) << (id ? "" : id.error().debug());
    return id ? *id : std::string();
  }

  // Runs one statement on the writer outside the stores (fixtures of odd rows).
  void exec(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto done = run_write_transaction(storage(), [&](db::Connection& conn) -> db::StorageStatus {
      auto r = conn.execute(sql, params);
      if (!r) return err(std::move(r).error());
      return Unit{};
    });
    ASSERT_TRUE(done) << done.error().debug();
  }
  std::optional<std::string> text_of(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto r = run_read_transaction(storage(), [&](db::Connection& conn) {
      return conn.query_optional<std::optional<std::string>>(sql, params,
                                                             [](const db::Statement& s) { return s.get_opt_text(0); });
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  std::int64_t int_of(const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
    auto r = run_read_transaction(storage(), [&](db::Connection& conn) { return conn.query_i64(sql, params); });
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return r ? *r : -1;
  }
  ConversationDetail load(const std::string& id) {
    auto r = load_ai_assistant_conversation(storage(), id);
    EXPECT_TRUE(r) << (r ? "" : r.error().debug());
    return r ? *r : ConversationDetail{};
  }

  ::tova::testing::ScratchDir scratch_;
  std::shared_ptr<TestClock> clock_;
  std::optional<StorageState> state_;
  std::optional<StorageReadGuard> guard_;
};

}  // namespace tova::ai_assistant::testing
