// The assistant tables reached as a running turn reaches them: through the StorageState, a read
// guard per use and none held in between, so the code under test can take the store at any time.
// Free functions (not a fixture) so that fixtures of other folders can share them in one unity
// translation unit.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ai_assistant/conversations/conversations.h"
#include "ai_assistant/conversations/messages.h"
#include "storage/store.h"

namespace tova::ai_assistant::state_access {

template <typename F>
auto with_storage(const StorageState& state, F&& use) {
  auto guard = read_storage_state(state);
  EXPECT_TRUE(guard.ok());
  return use(**guard);
}

// A conversation with the given title and the store's defaults; its id ("" after a failure).
inline std::string make_conversation(const StorageState& state, std::string title) {
  CreateConversationInput input;
  input.title = std::move(title);
  auto made = with_storage(state, [&](Storage& s) { return insert_ai_assistant_conversation(s, input); });
  EXPECT_TRUE(made) << (made ? "" : made.error().debug());
  return made ? made->id : std::string();
}

// One message in a write transaction of its own, as a turn appends it.
inline db::StorageResult<std::string> append(const StorageState& state, const std::string& conversation_id,
                                             AppendMessageInput input) {
  return with_storage(state, [&](Storage& s) {
    return run_write_transaction(s, [&](db::Connection& conn) {
      return append_ai_assistant_message(conn, conversation_id, std::move(input));
    });
  });
}

// One statement on the writer outside the stores (rows the stores never write).
inline void exec(const StorageState& state, const std::string& sql, const std::vector<db::SqlValue>& params = {}) {
  auto done = with_storage(state, [&](Storage& s) {
    return run_write_transaction(s, [&](db::Connection& conn) -> db::StorageStatus {
      auto r = conn.execute(sql, params);
      if (!r) return err(std::move(r).error());
      return Unit{};
    });
  });
  ASSERT_TRUE(done) << done.error().debug();
}

inline ConversationDetail load(const StorageState& state, const std::string& id) {
  auto r = with_storage(state, [&](Storage& s) { return load_ai_assistant_conversation(s, id); });
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? *r : ConversationDetail{};
}

}  // namespace tova::ai_assistant::state_access
