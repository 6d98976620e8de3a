#include "automation/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "automation/codes.h"
#include "core/fs_util.h"
#include "core/hook_slot.h"
#include "core/json_record.h"

namespace tova::automation {

namespace {

namespace fs = std::filesystem;

// The main file's grants as written: the seven switches and readText as the one flag earlier
// versions of the program read.
struct MainSettingsPermissions {
  Permissions switches;
  bool read_text = false;
};

// The main file as written: the parts of the configuration earlier versions also read, with AI
// access off (only the AI settings file switches it on).
struct MainSettingsFile {
  Config config;
  MainSettingsPermissions permissions;
};

const json::Record<MainSettingsPermissions>& describe(json::Tag<MainSettingsPermissions>) {
  using P = MainSettingsPermissions;
  static const auto& r = json::describe_record<P>("MainSettingsPermissions", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("images", &P::switches, &Permissions::images);
    r.field("paste", &P::switches, &Permissions::paste);
    r.field("references", &P::switches, &Permissions::references);
    r.field("transfer", &P::switches, &Permissions::transfer);
    r.field("groups", &P::switches, &Permissions::groups);
    r.field("tags", &P::switches, &Permissions::tags);
    r.field("favorites", &P::switches, &Permissions::favorites);
    r.field("readText", &P::read_text);
  });
  return r;
}

const json::Record<MainSettingsFile>& describe(json::Tag<MainSettingsFile>) {
  using F = MainSettingsFile;
  static const auto& r = json::describe_record<F>("MainSettingsFile", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("version", &F::config, &Config::version).required();
    r.field("realtimeTextEnabled", &F::config, &Config::realtime_text_enabled);
    r.field("aiEnabled", &F::config, &Config::ai_enabled);
    r.field("permissions", &F::permissions);
    r.field("port", &F::config, &Config::port);
    r.field("allowedFolders", &F::config, &Config::allowed_folders);
    r.field("restrictFileAccess", &F::config, &Config::restrict_file_access);
    r.field("token", &F::config, &Config::token);
  });
  return r;
}

MainSettingsFile main_settings_file_of(const Config& config) {
  MainSettingsFile main{config, {config.permissions, legacy_read_text(config.permissions)}};
  main.config.version = 1;
  main.config.ai_enabled = false;
  return main;
}

HookSlot<SettingsRenameFault>& settings_rename_fault() {
  static HookSlot<SettingsRenameFault> slot;
  return slot;
}

// rename(2), or the errno a test asked for.
int settings_rename(const fs::path& from, const fs::path& to) {
  if (const SettingsRenameFault fault = settings_rename_fault().get())
    if (const int e = fault(to)) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void fsync_settings_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync_retrying(fd);
  ::close(fd);
}

// A new file holding `bytes`, created exclusively with mode 0600 (it may hold the token) and
// synchronised before it is used. 0 or the errno; on failure nothing is left at `path`.
int write_settings_temporary(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int e = pwrite_all(fd, bytes.data(), bytes.size(), 0);
  if (e == 0) e = fsync_retrying(fd);
  ::close(fd);
  if (e != 0) ::unlink(path.c_str());
  return e;
}

// The temporary files of one save: each is removed unless it was moved into place.
class SettingsTemporaries {
 public:
  explicit SettingsTemporaries(fs::path dir) : dir_(std::move(dir)) {}
  ~SettingsTemporaries() {
    for (const auto& path : paths_)
      if (!path.empty()) ::unlink(path.c_str());
  }
  SettingsTemporaries(const SettingsTemporaries&) = delete;
  SettingsTemporaries& operator=(const SettingsTemporaries&) = delete;

  // Writes `bytes` to a new temporary sibling of `target_name`; its index, or the errno.
  Result<std::size_t, int> add(std::string_view target_name, std::string_view bytes) {
    fs::path path = dir_ / atomic_write_temporary_name(target_name);
    if (const int e = write_settings_temporary(path, bytes)) return err(e);
    paths_.push_back(std::move(path));
    return paths_.size() - 1;
  }
  // Renames temporary `index` over `target`; afterwards it is no longer the save's to remove.
  int install(std::size_t index, const fs::path& target) {
    const int e = settings_rename(paths_[index], target);
    if (e == 0) paths_[index].clear();
    return e;
  }

 private:
  fs::path dir_;
  std::vector<fs::path> paths_;
};

Err<std::string> settings_read_failed() { return err(std::string(kTransferSettingsReadFailed)); }
Err<std::string> settings_save_failed() { return err(std::string(kTransferSettingsSaveFailed)); }

// Parses a settings file's bytes; a key repeated within one object keeps its last value.
Result<json::Value> parse_settings_file_object(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return settings_read_failed();
  return std::move(*parsed);
}

// Earlier layouts of a `permissions` object: no `actions` (creating records went with opening a
// workspace) and the removed `archiveRecords` action.
Status<> migrate_permission_actions(json::Object& permissions) {
  if (!permissions.contains("actions")) {
    const json::Value whole(permissions);
    const bool create = json::member_is_true(whole, "images") || json::member_is_true(whole, "paste") ||
                        json::member_is_true(whole, "references");
    permissions.append("actions", json::Object{{"createRecords", create}});
  }
  json::Value* actions = permissions.find("actions");
  if (actions->is_object()) {
    json::Object& object = actions->as_object();
    if (const json::Value* archive = object.find("archiveRecords")) {
      if (!archive->is_bool()) return settings_read_failed();
      object.erase("archiveRecords");
    }
  }
  return ok_status();
}

// Steps of reading the main file's text up to its decoded (and validated) value; `needs_split`
// tells whether it holds an earlier layout.
Result<Config> read_main_settings_file(std::string_view text, bool& needs_split) {
  TOVA_TRY(json::Value value, parse_settings_file_object(text));
  json::Object& object = value.as_object();
  needs_split = object.contains("recordFilter") || object.contains("recordQueryLimit") ||
                object.contains("recordQueryLimits");

  if (const json::Value* legacy = object.find("recordQueryLimit")) {
    const json::Value limit = *legacy;
    object.erase("recordQueryLimit");
    if (object.contains("recordQueryLimits")) return settings_read_failed();
    if (!limit.is_uint() || limit.as_uint() < 1 || limit.as_uint() > 100) return settings_read_failed();
    const std::uint64_t n = limit.as_uint();
    object.append("recordQueryLimits", json::Object{{"images", n}, {"paste", n}, {"references", n}});
  }

  if (json::Value* permissions = object.find("permissions"); permissions && permissions->is_object()) {
    json::Object& grants = permissions->as_object();
    TOVA_CHECK(migrate_permission_actions(grants));
    const json::Value* read_text = grants.find("readText");
    if (grants.contains("imagePaths") || (read_text && read_text->is_object())) needs_split = true;
    Permissions open;
    open.images = json::member_is_true(*permissions, "images");
    open.paste = json::member_is_true(*permissions, "paste");
    for (const char* key : {"readText", "imagePaths"}) {
      json::Value* flag = grants.find(key);
      if (flag && flag->is_bool()) *flag = json::encode(legacy_flag_workspaces(flag->as_bool(), open));
    }
  }

  auto config = decode_config_value(value);
  if (!config) return settings_read_failed();
  TOVA_CHECK(validate_automation_config(*config));
  return std::move(*config);
}

Result<AiSettingsFile> read_ai_settings_file(std::string_view text) {
  TOVA_TRY(json::Value value, parse_settings_file_object(text));
  if (json::Value* permissions = value.as_object().find("permissions"); permissions && permissions->is_object())
    TOVA_CHECK(migrate_permission_actions(permissions->as_object()));
  auto ai = decode_ai_settings_value(value);
  if (!ai || ai->version != 1) return settings_read_failed();
  return std::move(*ai);
}

// The main file's grants with the AI file's; AI access stays on only when both files agree on
// what earlier versions of the program could also change.
Status<> merge_ai_settings_file(Config& config, const AiSettingsFile& ai) {
  const Permissions& m = config.permissions;
  const Permissions& a = ai.permissions;
  const bool switches_agree = m.images == a.images && m.paste == a.paste && m.references == a.references &&
                              m.transfer == a.transfer && m.groups == a.groups && m.tags == a.tags &&
                              m.favorites == a.favorites;
  const bool legacy = legacy_read_text(a);
  const bool text_agrees = (legacy && m.images) == m.read_text.images && (legacy && m.paste) == m.read_text.paste;

  Permissions merged = m;
  if (text_agrees) merged.read_text = a.read_text;
  merged.read_notes = a.read_notes;
  merged.image_paths = a.image_paths;
  merged.actions = a.actions;
  config.permissions = merged;
  config.ai_enabled = ai.ai_enabled && switches_agree && text_agrees;
  config.record_filter = ai.record_filter;
  config.record_query_limits = ai.record_query_limits;
  TOVA_CHECK(validate_automation_config(config));
  return ok_status();
}

std::size_t ai_settings_file_limit() {
  return static_cast<std::size_t>(ai_record_filter_limits().ai_settings_max_bytes);
}

}  // namespace

void set_settings_rename_fault_for_testing(SettingsRenameFault fault) { settings_rename_fault().set(std::move(fault)); }

Result<std::optional<std::string>> read_settings_file(const fs::path& path, std::size_t limit) {
  // Only a regular file: a FIFO in a file's place is refused, not waited on.
  auto bytes = read_file_bounded(path, limit, true);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const FileReadError& e = bytes.error();
  if (e.kind == FileReadError::Kind::Os && e.os_code == ENOENT) return std::optional<std::string>();
  return settings_read_failed();
}

Result<Config> read_automation_config(const fs::path& dir) {
  TOVA_TRY(const std::optional<std::string> main_text,
           read_settings_file(dir / kMainSettingsFileName, kMainSettingsMaxBytes));
  if (!main_text) {
    // An AI file without its main file is a broken set, not a fresh start.
    struct stat st {};
    if (::lstat((dir / kAiSettingsFileName).c_str(), &st) == 0 || errno != ENOENT) return settings_read_failed();
    return Config{};
  }

  bool needs_split = false;
  TOVA_TRY(Config config, read_main_settings_file(*main_text, needs_split));
  if (needs_split) {
    // Rewritten in the current layout; an AI file left from then is overwritten, not read.
    TOVA_CHECK(write_automation_config(config, dir));
  } else {
    TOVA_TRY(const std::optional<std::string> ai_text,
             read_settings_file(dir / kAiSettingsFileName, ai_settings_file_limit()));
    if (ai_text) {
      TOVA_TRY(const AiSettingsFile ai, read_ai_settings_file(*ai_text));
      TOVA_CHECK(merge_ai_settings_file(config, ai));
    }
  }

  TOVA_TRY(const std::optional<std::string> note_text,
           read_settings_file(dir / kNoteAccessFileName, kNoteAccessMaxBytes));
  if (note_text) {
    auto note = decode_note_access_text(*note_text);
    if (!note || note->version != 1) return settings_read_failed();
    config.permissions.read_notes = note->read_notes;
  }
  return config;
}

AutomationConfigTexts automation_config_texts(const Config& config) {
  AiSettingsFile ai;
  ai.version = 1;
  ai.ai_enabled = config.ai_enabled;
  ai.permissions = config.permissions;
  ai.record_filter = config.record_filter;
  ai.record_query_limits = config.record_query_limits;
  NoteAccess note;
  note.version = 1;
  note.read_notes = config.permissions.read_notes;
  return {json::to_pretty(json::encode(main_settings_file_of(config))), json::to_pretty(json::encode(ai)),
          json::to_pretty(json::encode(note))};
}

Status<> write_automation_config(const Config& config, const fs::path& dir) {
  const AutomationConfigTexts texts = automation_config_texts(config);
  if (texts.main.size() > kMainSettingsMaxBytes || texts.ai_settings.size() > ai_settings_file_limit() ||
      texts.note_access.size() > kNoteAccessMaxBytes)
    return settings_save_failed();
  if (create_private_folders(dir) != 0) return settings_save_failed();

  const fs::path main_path = dir / kMainSettingsFileName;
  const fs::path ai_path = dir / kAiSettingsFileName;
  const fs::path note_path = dir / kNoteAccessFileName;
  auto old_main = read_settings_file(main_path, kMainSettingsMaxBytes);
  auto old_ai = read_settings_file(ai_path, ai_settings_file_limit());
  if (!old_main || !old_ai) return settings_save_failed();

  SettingsTemporaries temporaries(dir);
  auto new_main = temporaries.add(kMainSettingsFileName, texts.main);
  if (!new_main) return settings_save_failed();
  auto new_ai = temporaries.add(kAiSettingsFileName, texts.ai_settings);
  if (!new_ai) return settings_save_failed();
  auto new_note = temporaries.add(kNoteAccessFileName, texts.note_access);
  if (!new_note) return settings_save_failed();
  std::optional<std::size_t> main_backup;
  std::optional<std::size_t> ai_backup;
  if (*old_main) {
    auto backup = temporaries.add(kMainSettingsFileName, **old_main);
    if (!backup) return settings_save_failed();
    main_backup = *backup;
  }
  if (*old_ai) {
    auto backup = temporaries.add(kAiSettingsFileName, **old_ai);
    if (!backup) return settings_save_failed();
    ai_backup = *backup;
  }

  if (temporaries.install(*new_main, main_path) != 0) return settings_save_failed();
  if (temporaries.install(*new_ai, ai_path) == 0 && temporaries.install(*new_note, note_path) == 0) {
    fsync_settings_folder(dir);
    return ok_status();
  }

  // Put the previous main file back, and only then the previous AI file; the note-access file
  // keeps whatever it now holds.
  const bool main_restored = main_backup ? temporaries.install(*main_backup, main_path) == 0
                                         : ::unlink(main_path.c_str()) == 0 || errno == ENOENT;
  if (main_restored) {
    if (ai_backup)
      (void)temporaries.install(*ai_backup, ai_path);
    else
      (void)::unlink(ai_path.c_str());
  }
  fsync_settings_folder(dir);
  return settings_save_failed();
}

}  // namespace tova::automation
