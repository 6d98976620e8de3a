// Small routines of the shell that several subsystems call: lexical path normalisation, raw command
// bodies, the process-wide capture bookkeeping, per-run log file names and the log folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "commands/command_registry.h"
#include "core/result.h"

namespace tova {

// Resolves "." and ".." without touching the file system. Fails for relative or empty paths
// ("配置目录必须为绝对路径") and for ".." above the root ("配置目录不能越过文件系统根目录").
Result<std::string> normalize_path_lexically(std::string_view path);

// The bytes of a raw body, or of a JSON array of integers 0..255. Anything else fails with
// "expected a raw binary IPC body".
Result<Bytes> raw_ipc_body(const CallBody& body);

// Process-wide capture bookkeeping filled by the screenshot flow. Lock order: slot, then set.
struct CaptureBookkeeping {
  std::mutex slot_mutex;
  std::optional<std::string> pending_capture;  // guarded by slot_mutex
  // When the pending capture was registered (monotonic); meaningful while pending_capture is set.
  std::chrono::steady_clock::time_point pending_registered_at;  // guarded by slot_mutex
  std::mutex set_mutex;
  std::unordered_set<std::string> active_capture_ids;  // guarded by set_mutex
  // Capture id -> the clipboard change count at which its image was read from the clipboard.
  std::mutex binding_mutex;
  std::unordered_map<std::string, std::uint64_t> change_counts;  // guarded by binding_mutex
};
CaptureBookkeeping& capture_bookkeeping();

// Binds the capture id to the clipboard change count its image was read at, only while that id
// is the pending capture; a map of 64 or more bindings is emptied first.
void bind_capture_change_count(std::string_view capture_id, std::uint64_t change_count);
// The change count bound to the capture id, if any.
std::optional<std::uint64_t> capture_change_count(std::string_view capture_id);

// Clears the pending-capture slot when it holds exactly this id, and drops the id from the set of
// active captures. Never fails.
void forget_capture_id(std::string_view capture_id);

// Tells the windows that a workspace gained content: `workspace-content-added` with
// {workspace: "image" | "paste" | "path" | "transfer", source: "manual" | "background"}.
void emit_workspace_content_added(std::string_view workspace, std::string_view source);

// prefix + "-" + local time "%Y-%m-%d_%H-%M-%S.mmm" + "-" + pid + "-" + a process-wide counter
// + ".jsonl". Two calls never give the same name.
std::string timestamped_log_file_name(std::string_view prefix);

// The application identifier, which names the log folder.
inline constexpr std::string_view kApplicationIdentifier = "com.pelkaro.desktop";

// The application's state folder: $XDG_STATE_HOME/<id>, or ~/.local/state/<id> when XDG_STATE_HOME
// is unset or not absolute. None when the home folder cannot be determined.
std::optional<std::filesystem::path> state_folder();

// The folder of both diagnostics logs: "logs" in the state folder.
std::optional<std::filesystem::path> log_folder();

}  // namespace tova
