/*
 * Turns four UI commands into locked work on the drop table. Each handler reads its state and
 * arguments from the call, then gives run_lan_task a closure that owns copies of them, and the
 * closure calls the matching run_ flow. Begin, append and finish ask the session check, do their
 * table work inside guarded_drop_work, and ask again through recheck_drop_session, so a drop made
 * or written while the session was ending does not stay behind. The flows take the check as a
 * parameter and know nothing of where it comes from. The table is locked inside the operations
 * called here, so no flow may hold that lock itself.
 */
#include "lan_sync/files/drops/drop_commands.h"

#include <memory>
#include <span>

#include "commands/command_registry.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/command_support.h"
#include "lan_sync/files/drops/drop_operations.h"
#include "lan_sync/files/drops/drop_table.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_steps.h"
#include "lan_sync/status/lan_status.h"

namespace tova::lan_sync {
namespace {

// An append's body is the raw chunk, so the drop's id, owner and offset travel in headers.
// read_drop_header matches these names without regard to ASCII case.
constexpr std::string_view kDropIdHeader = "x-drop-id";
constexpr std::string_view kDropPeerHeader = "x-drop-peer";
constexpr std::string_view kDropOffsetHeader = "x-drop-offset";

// The answer of a begin.
struct DropBeginReply {
  // The key that later append, finish and discard calls must send back, together with the same
  // peer id.
  std::string id;
};

const json::Record<DropBeginReply>& describe(json::Tag<DropBeginReply>) {
  // Built once, on first use, so the returned reference stays valid for the rest of the run.
  static const auto& r = json::describe_record<DropBeginReply>(
      "DropBeginReply", [](auto& r) { r.field("id", &DropBeginReply::id).required(); });
  return r;
}

// The table work of a command; a throw (which breaks the table's lock on its way out) answers
// "SYNC_TASK_FAILED" like a blocking task that did not complete.
template <typename Work>
auto guarded_drop_work(Work work) -> decltype(work()) {
  // The work's lock guard is a local of the work, so it is already gone when the catch runs. While
  // the lock is broken, lock_drop_table refuses, so later commands answer its code and the discard
  // after a failed session check changes nothing.
  try {
    return work();
  } catch (...) {
    return err(std::string(kSyncTaskFailed));
  }
}

// The session re-check after the table work: when the session no longer matches, the drop goes
// and the session's code is the answer.
Status<> recheck_drop_session(DropFileState& drops, const DropSessionCheck& check, const std::string& peer_id,
                              const std::string& id) {
  // The session can end or change its peer while the table work runs, so the result of the earlier
  // check can't be reused. discard_owned_drop takes the table's lock itself, which is why this
  // runs after the work has returned.
  auto session = check(peer_id);
  if (session) return ok_status();
  (void)discard_owned_drop(drops, peer_id, id);
  return err(std::move(session).error());
}

// The call's parts an append reads before its table work: the drop, its owner, the offset, the chunk.
struct DropAppendInput {
  std::string id;
  std::string peer_id;
  std::uint64_t offset = 0;
};

// The append's checks before the table work; each refusal after the id and peer were read
// discards the drop.
Result<DropAppendInput> read_append_input(DropFileState& drops, const DropSessionCheck& check,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const DropChunkBody& body) {
  DropAppendInput input;
  // Without both the id and the peer there is no drop that could be discarded for its owner, so
  // these two refusals return directly.
  TOVA_TRY(input.id, read_drop_header(headers, kDropIdHeader));
  TOVA_TRY(input.peer_id, read_drop_header(headers, kDropPeerHeader));
  // Reads the id and peer through a reference to `input`, so it can be used only once both are
  // filled. The discard compares the owner, so a call naming another peer's drop leaves that drop
  // in place.
  auto refuse = [&](std::string code) -> Err<std::string> {
    (void)discard_owned_drop(drops, input.peer_id, input.id);
    return err(std::move(code));
  };
  // Asked before the offset and body are looked at, so a call from an ended session gets the
  // session's code even when its chunk is bad too.
  if (auto session = check(input.peer_id); !session) return refuse(std::move(session).error());
  auto offset_text = read_drop_header(headers, kDropOffsetHeader);
  if (!offset_text) return refuse(std::move(offset_text).error());
  auto offset = parse_drop_offset(*offset_text);
  if (!offset) return refuse(std::move(offset).error());
  input.offset = *offset;
  // A body that could not be read gets the same code as an empty or oversized one; the reader's
  // own error is not passed on. The test for an error comes first because the other two need the
  // bytes.
  if (!body || body->empty() || body->size() > kMaxDropChunkBytes) return refuse(std::string(kSyncFileInvalid));
  return input;
}

DropSessionCheck drop_session_check(std::shared_ptr<LanSyncState> lan) {
  // The check holds its own share of the LAN state, so the state lives as long as any closure that
  // may still ask.
  return [lan = std::move(lan)](const std::string& peer_id) { return check_lan_drop_session(*lan, peer_id); };
}

CommandResult begin_command(CallContext& ctx) {
  TOVA_TRY(auto lan, ctx.state<LanSyncState>("lan"));
  TOVA_TRY(auto drops, ctx.state<DropFileState>("drops"));
  TOVA_TRY(auto peer_id, ctx.arg<std::string>("localPeerId"));
  TOVA_TRY(auto name, ctx.arg<std::string>("name"));
  TOVA_TRY(auto size, ctx.arg<std::uint64_t>("size"));
  // Captured by value, so the task does not depend on `ctx` or on this function's locals.
  return run_lan_task(ctx, [lan, drops, peer_id, name, size]() -> CommandResult {
    TOVA_TRY(std::string id, run_begin_dropped_file(*drops, drop_session_check(lan), peer_id, name, size));
    return json::encode(DropBeginReply{std::move(id)});
  });
}

CommandResult append_command(CallContext& ctx) {
  TOVA_TRY(auto lan, ctx.state<LanSyncState>("lan"));
  TOVA_TRY(auto drops, ctx.state<DropFileState>("drops"));
  auto raw = ctx.raw();
  // A body that could not be read is not answered here. It is carried along as an error, so that
  // read_append_input can first learn the id and peer and discard the drop.
  DropChunkBody body = raw ? DropChunkBody(std::move(raw->body)) : DropChunkBody(err(std::move(raw).error()));
  return run_lan_task(ctx, [lan, drops, headers = ctx.headers(), body = std::move(body)]() -> CommandResult {
    TOVA_CHECK(run_append_dropped_file(*drops, drop_session_check(lan), headers, body));
    return json::Value();
  });
}

CommandResult finish_command(CallContext& ctx) {
  TOVA_TRY(auto lan, ctx.state<LanSyncState>("lan"));
  TOVA_TRY(auto drops, ctx.state<DropFileState>("drops"));
  TOVA_TRY(auto peer_id, ctx.arg<std::string>("localPeerId"));
  TOVA_TRY(auto id, ctx.arg<std::string>("id"));
  return run_lan_task(ctx, [lan, drops, peer_id, id]() -> CommandResult {
    TOVA_TRY(std::string path, run_finish_dropped_file(*drops, drop_session_check(lan), peer_id, id));
    return json::Value(std::move(path));
  });
}

CommandResult discard_command(CallContext& ctx) {
  TOVA_TRY(auto drops, ctx.state<DropFileState>("drops"));
  TOVA_TRY(auto peer_id, ctx.arg<std::string>("localPeerId"));
  TOVA_TRY(auto id, ctx.arg<std::string>("id"));
  return run_lan_task(ctx, [drops, peer_id, id]() -> CommandResult {
    TOVA_CHECK(run_discard_dropped_file(*drops, peer_id, id));
    return json::Value();
  });
}

}  // namespace

Status<> check_lan_drop_session(const LanSyncState& lan, const std::string& peer_id) {
  TOVA_CHECK(check_lan_sync_state(lan));
  // State and peer id are judged from this one copy, so both belong to the same reading of the
  // status.
  const LanSyncStatus status = lan_sync_status_snapshot(*lan.status);
  // Comes before the peer comparison: a stopped session answers "not running" even when the peer
  // id differs as well.
  if (status.state != kLanStateConnected && status.state != kLanStateHosting) return err(std::string(kSyncNotRunning));
  if (status.local_peer_id != peer_id) return err(std::string(kSyncSessionExpired));
  return ok_status();
}

Result<std::string> run_begin_dropped_file(DropFileState& drops, const DropSessionCheck& check,
                                           const std::string& peer_id, const std::string& name, std::uint64_t size) {
  // No drop exists yet, so a refusal here has nothing to discard.
  TOVA_CHECK(check(peer_id));
  TOVA_TRY(std::string id, guarded_drop_work([&] { return begin_pending_drop(drops, peer_id, name, size); }));
  // If the session ended during the creation, the drop would otherwise keep one pending place and
  // its declared bytes reserved.
  TOVA_CHECK(recheck_drop_session(drops, check, peer_id, id));
  return id;
}

Status<> run_append_dropped_file(DropFileState& drops, const DropSessionCheck& check,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const DropChunkBody& body) {
  TOVA_TRY(const DropAppendInput input, read_append_input(drops, check, headers, body));
  auto written = guarded_drop_work([&] {
    // Dereferencing the body is allowed because read_append_input has already refused one that
    // holds an error.
    return append_drop_chunk(drops, input.peer_id, input.id, input.offset, std::span<const std::uint8_t>(*body));
  });
  // Comes before `written` is answered, so a lost session outranks the chunk's own error. If the
  // failed chunk has already removed the drop, the second discard finds no entry and counts as a
  // success.
  TOVA_CHECK(recheck_drop_session(drops, check, input.peer_id, input.id));
  return written;
}

Result<std::string> run_finish_dropped_file(DropFileState& drops, const DropSessionCheck& check,
                                            const std::string& peer_id, const std::string& id) {
  // Unlike in begin, the drop already exists, so a refusal has to discard it as well.
  if (auto session = check(peer_id); !session) {
    (void)discard_owned_drop(drops, peer_id, id);
    return err(std::move(session).error());
  }
  auto path = guarded_drop_work([&] { return finish_pending_drop(drops, peer_id, id); });
  // The path is handed out only if the session still matches; otherwise the finished file is
  // discarded and the caller gets the session's code.
  TOVA_CHECK(recheck_drop_session(drops, check, peer_id, id));
  return path;
}

Status<> run_discard_dropped_file(DropFileState& drops, const std::string& peer_id, const std::string& id) {
  return guarded_drop_work([&] { return discard_owned_drop(drops, peer_id, id); });
}

void register_lan_drop_commands(CommandRegistry& registry) {
  registry.bind("begin_lan_dropped_file", begin_command);
  registry.bind("append_lan_dropped_file", append_command);
  registry.bind("finish_lan_dropped_file", finish_command);
  registry.bind("discard_lan_dropped_file", discard_command);
}

}  // namespace tova::lan_sync
