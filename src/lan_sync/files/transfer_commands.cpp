/*
 * Answers the UI's device-transfer calls in two stages. A command first takes its shared state and
 * decodes its arguments on the calling thread, then hands a closure to run_lan_task, which does
 * the slow part on the blocking pool. Sends and progress queries pass through the session checks
 * here before they reach the DeviceTransferJobs callbacks, which is the one place where the
 * transfer layer is entered. The describe commands bypass those jobs and the session: they turn
 * each id or path into one entry, and a file that cannot be sent becomes an entry with an error
 * instead of failing the call.
 */
#include "lan_sync/files/transfer_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "lan_sync/codes.h"
#include "lan_sync/command_support.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/local/path_reference.h"
#include "lan_sync/local/transfer_file.h"
#include "lan_sync/session/running_session.h"
#include "lan_sync/status/lan_status.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace tova::lan_sync {
namespace {

// The LAN state the transfer commands take; a state whose parts were not built is refused.
Result<std::shared_ptr<LanSyncState>> transfer_command_lan_state(CallContext& ctx) {
  // The state is checked before any argument is decoded, so an unusable state is reported even
  // when the arguments are malformed too.
  TOVA_TRY(auto lan, ctx.state<LanSyncState>("lan"));
  TOVA_CHECK(check_lan_sync_state(*lan));
  return lan;
}

// The bound is inclusive: 10000 inputs pass and 10001 are refused. Zero inputs pass as well and
// lead to an empty array.
Status<> check_describe_input_count(std::size_t count) {
  if (count > kMaxDescribedFiles) return err(std::string(kSyncInvalidData));
  return ok_status();
}

// The size of the file found for a path reference, judged by its status alone.
Result<std::uint64_t> path_reference_file_size(const std::filesystem::path& file) {
  // stat follows symbolic links, so a link to a regular file is judged by its target. The file is
  // not opened, so a size here does not prove that its content can be read.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return err(std::string(kSyncFileUnavailable));
  if (!S_ISREG(st.st_mode)) return err(std::string(kSyncFileNotRegular));
  return static_cast<std::uint64_t>(st.st_size);
}

// One id while the caller holds the storage read lock: the described file, or the entry's error.
Result<LanFileDescription> describe_one_path_reference(Storage& storage, const std::string& id) {
  // The connection belongs to this call and is given up on return, before
  // path_reference_failure_name asks for one of its own.
  auto conn = lock_read_connection(storage);
  if (!conn) return err(lan_storage_error_text(conn.error()));
  auto loaded = load_sync_path_reference(**conn, id);
  if (!loaded) return err(lan_storage_error_text(loaded.error()));
  // Two layers are tested: the outer result says whether the lookup worked, the inner optional
  // whether a record with this id exists.
  if (!*loaded) return err(std::string(kSyncTransferRecordMissing));
  const SyncPathReference& reference = **loaded;
  auto file = resolve_path_ref_sync_file(storage, reference);
  if (!file) return err(lan_storage_error_text(file.error()));
  TOVA_TRY(const std::uint64_t size, path_reference_file_size(*file));
  // No digest is computed for a description, so a placeholder takes its argument and the check is
  // really about the stored name and the size.
  TOVA_CHECK(validate_transfer_file(reference.filename, kPlaceholderSha256, size));
  return LanFileDescription{id, reference.filename, size, std::nullopt};
}

// The name a failed entry shows: the stored file name, read again on a fresh connection, else the id.
std::string path_reference_failure_name(Storage& storage, const std::string& id) {
  // The entry already carries its error, so a second failure here must not replace it: each one
  // falls back to the id. A file missing on disk still shows its stored name, while an id without
  // a row shows as itself.
  auto conn = lock_read_connection(storage);
  if (!conn) return id;
  auto row = fetch_path_reference(**conn, id);
  if (!row || !*row) return id;
  return (*row)->filename;
}

// Both send commands: the arguments in order (the item under `item_key`, a record reference or a
// path), then the send on the blocking pool; success answers null.
template <typename Item>
CommandResult transfer_item_command(CallContext& ctx, std::string_view item_key,
                                    const std::shared_ptr<const DeviceTransferJobs>& jobs) {
  // Each TOVA_TRY returns at the first failure, so this order decides which error the caller sees:
  // a call lacking both localPeerId and targets is told about localPeerId.
  TOVA_TRY(auto lan, transfer_command_lan_state(ctx));
  TOVA_TRY(auto local_peer_id, ctx.arg<std::string>("localPeerId"));
  TOVA_TRY(auto item, ctx.arg<Item>(item_key));
  TOVA_TRY(auto targets, ctx.arg<std::vector<std::string>>("targets"));
  TOVA_TRY(auto request_id, ctx.arg<std::string>("requestId"));
  // The closure runs later on another thread, so it captures values and shared pointers and leaves
  // ctx out. Wrapping the item in DeviceTransferItem lets records and paths share one job
  // signature.
  return run_lan_task(ctx, [lan, local_peer_id, item = DeviceTransferItem{std::move(item)}, targets, request_id,
                            jobs]() -> CommandResult {
    TOVA_CHECK(run_device_transfer(lan, local_peer_id, item, targets, request_id, *jobs));
    return json::Value();
  });
}

CommandResult get_lan_file_transfer_progress_command(CallContext& ctx,
                                                     const std::shared_ptr<const DeviceTransferJobs>& jobs) {
  TOVA_TRY(auto lan, transfer_command_lan_state(ctx));
  TOVA_TRY(auto local_peer_id, ctx.arg<std::string>("localPeerId"));
  TOVA_TRY(auto request_id, ctx.arg<std::string>("requestId"));
  return run_lan_task(ctx, [lan, local_peer_id, request_id, jobs]() -> CommandResult {
    TOVA_TRY(auto progress, lan_file_transfer_progress(lan, local_peer_id, request_id, *jobs));
    // No job under this request id is an ordinary answer, null, and not an error.
    if (!progress) return json::Value();
    return json::encode(*progress);
  });
}

CommandResult describe_lan_files_command(CallContext& ctx) {
  TOVA_TRY(auto storage, ctx.state<StorageState>("storage"));
  TOVA_TRY(auto ids, ctx.arg<std::vector<std::string>>("ids"));
  // The count is checked before the task is queued, so an oversized list takes no pool thread and
  // no storage lock.
  TOVA_CHECK(check_describe_input_count(ids.size()));
  return run_lan_task(ctx, [storage, ids = std::move(ids)]() -> CommandResult {
    TOVA_TRY(auto entries, describe_path_reference_files(*storage, ids));
    return json::encode(entries);
  });
}

// Paths are described from the file system alone, so this command needs neither the storage nor
// the LAN state.
CommandResult describe_lan_paths_command(CallContext& ctx) {
  TOVA_TRY(auto paths, ctx.arg<std::vector<std::string>>("paths"));
  TOVA_CHECK(check_describe_input_count(paths.size()));
  return run_lan_task(ctx, [paths = std::move(paths)]() -> CommandResult {
    return json::encode(describe_local_paths(paths));
  });
}

}  // namespace

Status<> run_device_transfer(const std::shared_ptr<LanSyncState>& lan, const std::string& local_peer_id,
                             const DeviceTransferItem& item, const std::vector<std::string>& targets,
                             const std::string& request_id, const DeviceTransferJobs& jobs) {
  TOVA_CHECK(check_transfer_request_id(request_id));
  // The command checked this state before queuing; the check is made again here because time may
  // have passed, and because this function can be called directly.
  TOVA_CHECK(check_lan_sync_state(*lan));
  // Only success matters here: the session found is not kept, so it can change between this check
  // and the job.
  TOVA_CHECK(running_session_state_for_peer(*lan, local_peer_id));
  // One bad target refuses the whole send: with local peer "A", the targets {"B", "A"} fail and
  // nothing goes to "B". Duplicates among the other targets are passed on as given.
  if (targets.empty() || std::find(targets.begin(), targets.end(), local_peer_id) != targets.end())
    return err(std::string(kSyncTransferInvalidTarget));
  return jobs.run(lan, local_peer_id, item, targets, request_id);
}

Result<std::optional<LanFileTransferProgress>> lan_file_transfer_progress(const std::shared_ptr<LanSyncState>& lan,
                                                                          const std::string& local_peer_id,
                                                                          const std::string& request_id,
                                                                          const DeviceTransferJobs& jobs) {
  TOVA_CHECK(check_lan_sync_state(*lan));
  TOVA_CHECK(running_session_state_for_peer(*lan, local_peer_id));
  return jobs.progress(lan, local_peer_id, request_id);
}

const json::Record<LanFileDescription>& describe(json::Tag<LanFileDescription>) {
  // The static builds the description once, on the first call, and later calls share it. The
  // strings are the JSON keys the UI reads, so renaming a member must leave them alone.
  static const auto& r = json::describe_record<LanFileDescription>("LanFileDescription", [](auto& r) {
    r.field("id", &LanFileDescription::id);
    r.field("name", &LanFileDescription::name);
    r.field("size", &LanFileDescription::size);
    r.field("error", &LanFileDescription::error);
  });
  return r;
}

std::string serialize_lan_file_descriptions(const std::vector<LanFileDescription>& entries) {
  return json::encode_text(entries);
}

Result<std::vector<LanFileDescription>> describe_path_reference_files(const StorageState& storage,
                                                                      const std::vector<std::string>& ids) {
  // A failure here ends the call; past this point failures stay inside their entry.
  TOVA_TRY(auto guard, read_storage_state(storage));
  std::vector<LanFileDescription> entries;
  entries.reserve(ids.size());
  // Entries follow the input order and duplicates are kept, so entry i answers ids[i].
  for (const std::string& id : ids) {
    auto described = describe_one_path_reference(*guard, id);
    if (described) {
      entries.push_back(std::move(described).value());
      continue;
    }
    entries.push_back({id, path_reference_failure_name(*guard, id), std::nullopt, std::move(described).error()});
  }
  return entries;
}

std::vector<LanFileDescription> describe_local_paths(const std::vector<std::string>& paths) {
  std::vector<LanFileDescription> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths) {
    // The path itself serves as the entry's id, which lets the caller match answers to inputs even
    // when two files share a display name.
    auto file = describe_local_sync_file(path);
    if (file)
      entries.push_back({path, std::move(file->name), file->size, std::nullopt});
    else
      entries.push_back({path, local_path_display_name(path), std::nullopt, std::move(file).error()});
  }
  return entries;
}

void register_lan_transfer_commands(CommandRegistry& registry) {
  // The job table lives as long as the process: the commands keep it without owning it.
  register_lan_transfer_commands(
      registry, std::shared_ptr<const DeviceTransferJobs>(std::shared_ptr<void>(), &lan_device_transfer_jobs()));
}

void register_lan_transfer_commands(CommandRegistry& registry, std::shared_ptr<const DeviceTransferJobs> jobs) {
  // Each closure holds its own copy of the shared pointer, so the jobs stay reachable for as long
  // as a command is registered.
  registry.bind("transfer_lan_record",
                [jobs](CallContext& ctx) { return transfer_item_command<TransferRecord>(ctx, "record", jobs); });
  registry.bind("transfer_lan_path",
                [jobs](CallContext& ctx) { return transfer_item_command<std::string>(ctx, "path", jobs); });
  registry.bind("get_lan_file_transfer_progress",
                [jobs](CallContext& ctx) { return get_lan_file_transfer_progress_command(ctx, jobs); });
  registry.bind("describe_lan_files", describe_lan_files_command);
  registry.bind("describe_lan_paths", describe_lan_paths_command);
}

}  // namespace tova::lan_sync
