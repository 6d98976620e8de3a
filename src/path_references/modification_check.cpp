#include "path_references/modification_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <utility>

#include "app_services/error_classification.h"
#include "commands/command_dispatcher.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text_util.h"
#include "records/history/frame.h"
#include "records/path_references/store.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/assets_fs.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The gate

struct ModificationCheckGate::Permit::Hold {
  std::shared_ptr<Shared> shared;
  explicit Hold(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    std::function<void(Permit)> next;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->waiters.empty()) {
        ++shared->free;
        return;
      }
      next = std::move(shared->waiters.front());
      shared->waiters.pop_front();
    }
    // The permit passes straight to the longest waiter; if starting it fails, dropping its
    // permit hands it on again.
    try {
      next(make_permit(shared));
    } catch (...) {
    }
  }
};

ModificationCheckGate::ModificationCheckGate(std::size_t permits) : shared_(std::make_shared<Shared>()) {
  shared_->free = permits;
}

ModificationCheckGate::Permit ModificationCheckGate::make_permit(const std::shared_ptr<Shared>& shared) {
  return Permit(std::make_shared<Permit::Hold>(shared));
}

void ModificationCheckGate::acquire(std::function<void(Permit)> start) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->free == 0 || !shared_->waiters.empty()) {
      shared_->waiters.push_back(std::move(start));
      return;
    }
    --shared_->free;
  }
  start(make_permit(shared_));
}

std::size_t ModificationCheckGate::waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiters.size();
}

ModificationCheckGate& modification_check_gate() {
  // Never destroyed: checks still running at exit give their permits back to it.
  static auto* gate = new ModificationCheckGate(2);
  return *gate;
}

// ---------------------------------------------------------------------------------------------
// The check

namespace {

// A recorded time in milliseconds: a JSON integer within the signed 64-bit range, nothing else.
std::optional<std::int64_t> recorded_ms(const json::Value& unknown_json) {
  const json::Value* v = unknown_json.get("sourceModifiedAtMs");
  if (v == nullptr) return std::nullopt;
  if (v->is_neg_int()) return v->as_neg_int();
  if (v->is_uint() && v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->as_uint());
  return std::nullopt;
}

ModificationState differs(std::optional<std::int64_t> now, std::optional<std::int64_t> recorded) {
  if (!now || !recorded) return std::nullopt;
  return *now != *recorded;
}

// Hashes the whole file; a failed or unsteady read cannot tell.
ModificationState hash_differs(const fs::path& path, const std::string& recorded_sha256) {
  auto read = read_asset_file_checked(path);
  if (!read) return std::nullopt;
  return !assets_fs::equal_ignore_ascii_case(read->sha256, recorded_sha256);
}

}  // namespace

Result<ModificationState, StorageError> detect_path_reference_modification(Storage& storage, std::string_view id) {
  TOVA_TRY(auto row, load_path_reference(storage, id));
  if (!row) return ModificationState{};
  std::optional<AssetFile> asset;
  if (row->backup_asset_file_pk) {
    TOVA_TRY(asset, fetch_asset_file(storage, *row->backup_asset_file_pk));
  }

  auto meta = assets_fs::stat_path(row->original_path);
  if (meta) {
    if (!S_ISREG(meta->st_mode)) return ModificationState{};
    if (static_cast<std::int64_t>(meta->st_size) != row->byte_size) return ModificationState{true};
    if (asset && asset->sha256) return hash_differs(row->original_path, *asset->sha256);
    return differs(assets_fs::mtime_ms(*meta), recorded_ms(row->unknown_json));
  }
  if (meta.error().value() != ENOENT) return ModificationState{};

  TOVA_TRY(auto backup, resolve_path_reference_backup(storage, *row));
  if (!backup) return ModificationState{};
  auto backup_meta = assets_fs::stat_path(*backup);
  if (!backup_meta || !S_ISREG(backup_meta->st_mode)) return ModificationState{};
  if (!asset) return ModificationState{};  // a legacy backup path records nothing to compare
  if (asset->byte_size && *asset->byte_size != static_cast<std::int64_t>(backup_meta->st_size))
    return ModificationState{true};
  if (asset->sha256) return hash_differs(*backup, *asset->sha256);
  return differs(assets_fs::mtime_ms(*backup_meta), asset->modified_at_ms);
}

CommandResult run_modification_check(CallContext& ctx, ModificationCheckGate& gate, ModificationDetector detect) {
  const auto start = std::chrono::steady_clock::now();
  TOVA_TRY(auto id, ctx.arg<std::string>("id"));
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  const CommandSpec* spec = &ctx.spec();

  auto work = [start, state, id = std::move(id), detect = std::move(detect)]() -> CommandResult {
    // A reused pool thread may still hold a context from earlier work; this one writes nothing
    // but runs under the default one all the same.
    AiWriteContextGuard context{AiWriteContext{}};
    auto outcome = run_history_task(AppDiagnosticOperation::HistoryLoad, start, [&] {
      return with_storage_read_guard(*state, [&](Storage& storage) -> Result<json::Value, std::string> {
        auto answer = detect(storage, id);
        if (!answer) return err(answer.error().display());
        return json::encode(*answer);
      });
    });
    if (!outcome) return err(CommandError(std::move(outcome).error()));
    return Reply(std::move(outcome).value());
  };

  Runtime* runtime = ctx.runtime();
  if (runtime == nullptr) {
    // Called directly: wait here for the permit, then run in place.
    std::promise<ModificationCheckGate::Permit> granted;
    auto permit_future = granted.get_future();
    gate.acquire([&granted](ModificationCheckGate::Permit p) { granted.set_value(std::move(p)); });
    auto permit = permit_future.get();
    auto result = run_guarded(*spec, work);
    permit.release();
    return result;
  }
  LateReply reply = ctx.take_reply();
  gate.acquire([runtime, reply, spec, work = std::move(work)](ModificationCheckGate::Permit permit) {
    runtime->spawn_blocking([reply, spec, work, permit]() mutable {
      auto result = run_guarded(*spec, work);
      // The permit is the blocking work's until it ends, whoever still waits for the answer.
      permit.release();
      reply.send(std::move(result));
    });
  });
  return LateReply::pending();
}

}  // namespace tova
