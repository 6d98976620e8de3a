/*
 * Describes the mirror's status and issues as JSON records and turns one failed item of a pass
 * into a count and, while there is room, a listed issue. Each reported item raises exactly one of
 * the two counters.
 */
#include "markdown_mirror/status.h"

#include "records/history/record_services.h"

namespace tova::markdown_mirror {

const json::Record<MirrorIssue>& describe(json::Tag<MirrorIssue>) {
  using T = MirrorIssue;
  static const auto& r = json::describe_record<T>("MirrorIssue", [](auto& r) {
    r.field("daily", &T::daily);
    r.field("kind", &T::kind);
    r.field("id", &T::id);
    r.field("path", &T::path);
    r.field("message", &T::message);
  });
  return r;
}

const json::Record<MirrorStatus>& describe(json::Tag<MirrorStatus>) {
  using T = MirrorStatus;
  static const auto& r = json::describe_record<T>("MirrorStatus", [](auto& r) {
    r.field("revision", &T::revision);
    r.field("running", &T::running);
    r.field("scanned", &T::scanned);
    r.field("verified", &T::verified);
    r.field("written", &T::written);
    r.field("retired", &T::retired);
    r.field("conflicts", &T::conflicts);
    r.field("failures", &T::failures);
    r.field("issues", &T::issues);
    // The one key spelled differently from its member.
    r.field("lastSyncAt", &T::last_sync_at);
    r.field("error", &T::error);
  });
  return r;
}

void record_pass_issue(MirrorStatus& progress, const Entry& entry, std::string_view error) {
  // Compared as a whole: a longer text that merely contains the conflict code counts as a failure.
  if (error == kMirrorConflict)
    ++progress.conflicts;
  else
    ++progress.failures;
  // Counting goes on past the list's end so the totals stay true however long a pass fails.
  if (progress.issues.size() >= kMaxListedIssues) return;
  MirrorIssue issue;
  issue.daily = entry.day.has_value();
  issue.kind = entry.kind;
  issue.id = entry.id;
  // Stays empty when the entry owns no ".md" file yet; the id and kind still tell which item
  // failed.
  issue.path = first_markdown_path(entry);
  issue.message = std::string(error);
  progress.issues.push_back(std::move(issue));
}

}  // namespace tova::markdown_mirror
