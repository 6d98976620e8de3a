// What the settings panel offers before a save: the chosen folder in the form the save stores,
// and the tags and groups the filters can name.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "commands/command_registry.h"
#include "markdown_mirror/commands.h"
#include "markdown_mirror/files.h"
#include "records/content_browser/groups.h"
#include "records/tags_pins/tag_lookups.h"
#include "storage/store.h"

namespace tova::markdown_mirror {

namespace choices_commands_detail {

// The colon is part of the match, so an id such as "systematic" is still offered as a user tag,
// while "system:x" is not.
constexpr std::string_view kSystemTagPrefix = "system:";

}  // namespace choices_commands_detail

const json::Record<MirrorChoice>& describe(json::Tag<MirrorChoice>) {
  using T = MirrorChoice;
  static const auto& r = json::describe_record<T>("MirrorChoice", [](auto& r) {
    r.field("value", &T::value);
    r.field("label", &T::label);
  });
  return r;
}

const json::Record<MirrorChoices>& describe(json::Tag<MirrorChoices>) {
  using T = MirrorChoices;
  static const auto& r = json::describe_record<T>("MirrorChoices", [](auto& r) {
    r.field("tags", &T::tags);
    r.field("groups", &T::groups);
  });
  return r;
}

// Every failure gives the same code, so a caller cannot tell a missing path from a regular file.
// Success does not promise that a save will pass: save_mirror_config also demands a leading slash
// and refuses a folder inside the data folder.
Result<std::string> resolve_markdown_mirror_directory_work(std::string_view path) {
  // An empty text would resolve to the working folder, and a NUL would cut the path short.
  if (path.empty() || path.find('\0') != std::string_view::npos) return err(std::string(kMirrorDirectoryUnavailable));
  auto canonical = canonical_mirror_path(std::filesystem::path(std::string(path)));
  if (!canonical) return err(std::string(kMirrorDirectoryUnavailable));
  struct stat info{};
  // A path that resolves may still name a regular file, or may have vanished since the line above;
  // both end here.
  if (::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return err(std::string(kMirrorDirectoryUnavailable));
  }
  // save_mirror_config builds its stored directory with the same two calls, canonical_mirror_path
  // and then path_text_lossy, so the panel shows the text a save would store. Change both places
  // together.
  return path_text_lossy(*canonical);
}

Result<MirrorChoices> get_markdown_mirror_choices_work(const StorageState& state) {
  // Held until the function returns, so tags and groups are read under one hold of the store.
  TOVA_TRY(auto storage, read_storage_state(state));
  MirrorChoices choices;
  auto tags = list_tags_with_usage(*storage);
  if (!tags) return err(tags.error().display());
  for (auto& tag : *tags) {
    // The list's derived entries and any stored tag in their namespace are not user tags.
    if (std::string_view(tag.id).starts_with(choices_commands_detail::kSystemTagPrefix)) continue;
    // The id is moved out here, so the prefix test has to come first.
    choices.tags.push_back(MirrorChoice{std::move(tag.id), std::move(tag.name)});
  }
  auto groups = fetch_content_groups(*storage);
  if (!groups) return err(groups.error().display());
  // Groups are passed on unfiltered; only tags have a reserved prefix.
  for (auto& group : *groups) choices.groups.push_back(MirrorChoice{std::move(group.id), std::move(group.name)});
  return choices;
}

namespace choices_commands_detail {

CommandResult resolve_directory_command(CallContext& ctx) {
  TOVA_TRY(std::string path, ctx.arg<std::string>("path"));
  // The path is read before the worker is asked for, so a bad argument fails at once; the lambda
  // then owns the text it works on.
  return ctx.run_blocking([path = std::move(path)]() -> CommandResult {
    auto resolved = resolve_markdown_mirror_directory_work(path);
    if (!resolved) return err(CommandError(std::move(resolved).error()));
    return Reply(json::Value(std::move(resolved).value()));
  });
}

CommandResult choices_command(CallContext& ctx) {
  TOVA_TRY(auto state, ctx.state<StorageState>("state"));
  // The lambda owns the state handle it was given, and the work function borrows the state through
  // it.
  return ctx.run_blocking([state = std::move(state)]() -> CommandResult {
    auto choices = get_markdown_mirror_choices_work(*state);
    if (!choices) return err(CommandError(std::move(choices).error()));
    return Reply(json::encode(*choices));
  });
}

}  // namespace choices_commands_detail

void register_choices_commands(CommandRegistry& registry) {
  using namespace choices_commands_detail;
  registry.bind("resolve_markdown_mirror_directory", resolve_directory_command);
  registry.bind("get_markdown_mirror_choices", choices_command);
}

}  // namespace tova::markdown_mirror
