// Turns one mirrored record into its planned outputs: the exact bytes of its Markdown file (front
// matter of compact JSON values, which is valid YAML for note tools, then the body) and, when it
// has an image, a copy in "attachments/" that is sniffed, size-limited, reused by stamp or digest,
// or staged as a synced temporary file. Nothing is written here except folders and that temporary
// file; the per-record step commits the outputs through the journal. The body builder is shared
// with the daily notes.
//
// Record text is data, not markup the mirror trusts: remote images in it are turned into plain
// links unless keepRemoteImages is set, so opening the mirror in a note tool fetches nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "markdown_mirror/files.h"
#include "markdown_mirror/records.h"
#include "markdown_mirror/seen_cache.h"
#include "markdown_mirror/state.h"

namespace tova::markdown_mirror {

struct PassContext;

inline constexpr std::string_view kAttachmentsPrefix = "attachments/";
inline constexpr std::uint64_t kMib = 1'048'576;
inline constexpr std::size_t kImageSniffBytes = 65'536;
inline constexpr std::string_view kMirrorImageUnavailable = "mirror_image_unavailable";
inline constexpr std::string_view kMirrorUnsafeImage = "mirror_unsafe_image";
inline constexpr std::string_view kMirrorImageTooLarge = "mirror_image_too_large";
inline constexpr std::string_view kMirrorRecordChanged = "mirror_record_changed";
inline constexpr std::string_view kMirrorCancelled = "mirror_cancelled";

// The two patterns, verbatim (RE2 syntax; compiled once, in render.cpp only).
inline constexpr std::string_view kRemoteImageLinkPattern = R"re(!(\[[^\]\n]*\]\(\s*<?\s*(?i:https?:)?//))re";
inline constexpr std::string_view kRemoteEmbedTagPattern =
    R"re((?i)<(img|iframe|video|audio|source|embed|track)\b[^>]*?\bsrc\s*=\s*["']?\s*((?:https?:)?//[^\s"'>]+)[^>]*>)re";

// One output of a render, attachment first, Markdown last. KeepContent: the file already holds the
// right image; std::string: the Markdown text; StagedContent: a staged attachment.
struct PlannedOutput {
  std::string path;  // relative to the output folder
  PlannedContent content;
};

// What a render reads besides the record and its entry: the pass's fields it uses, so that it can
// run without a whole pass (the pass forms hand over their own).
struct RenderScope {
  const std::filesystem::path& output_folder;
  const std::filesystem::path& data_folder;
  const MirrorConfig& config;
  std::string_view language;
  const Cache* cache = nullptr;                // none: no reuse by stamp
  const std::atomic<bool>* cancel = nullptr;  // none: never cancelled
  bool verify = false;                        // full verification: no reuse by stamp
};
RenderScope render_scope_of(const PassContext& pass);

// The record's files: path (mirror_record_path); image source; attachment and its link
// ("![[" + path + "]]" or "![](../../../" + path + ")"); front matter (title, aliases, tovaline_id,
// kind, created, tags, groups, redacted, related, source_app, in that order); the body at level 2
// with "../../../" + each target; "---\n" + lines + "\n---\n\n" + body + "\n". Errors are the
// renderer's mirror codes or OS texts; staged files of a failed render are removed.
Result<std::vector<PlannedOutput>> render_record_files(PassContext& pass, const Entry& entry,
                                                       const MirrorRecord& record,
                                                       const std::vector<std::string>& link_targets);
Result<std::vector<PlannedOutput>> render_record_files_in(const RenderScope& scope, const Entry& entry,
                                                          const MirrorRecord& record,
                                                          const std::vector<std::string>& link_targets);

// The body, parts joined by "\n\n": the image link; the text (paste and redacted fenced; others
// with remote images neutralised unless keep_remote_images); a path reference's path fenced; the
// note section ("mirror_heading_note"); the related section ("mirror_heading_related", then
// "- [" + escaped title + "](" + link + ")" per entry paired by position). Heading marker = "#" ×
// level (2 in record files, 3 in daily notes). Related items are always standard links.
std::string render_mirror_record_body(std::string_view language, int heading_level, bool keep_remote_images,
                                      const MirrorRecord& record, const std::optional<std::string>& image_link,
                                      const std::vector<std::string>& related_links);

// A fence of max(3, longest backquote run + 1) backquotes: fence + "text\n" + text + "\n" + fence.
std::string fence_text_block(std::string_view text);
// A related item's label: "[", "]" and "\" escaped with "\", line breaks made spaces.
std::string escape_related_title(std::string_view title);
// Line by line outside fenced blocks (up to 3 leading spaces, 3+ backquotes or tildes; a backquote
// run followed by another backquote on its line opens none, as note tools read it): first the
// remote image link pattern replaced by "$1", then the embed tag pattern by "[$1]($2)".
std::string neutralize_remote_images(std::string_view text);
// After neutralising, text that still holds a remote reference-style image definition, a srcset,
// an <object data>, an <image>/<use> href or a CSS url( is fenced whole instead (OCR and path text);
// so is text with a remote src, poster or background left (a tag split over lines, an input image)
// or a "![" later followed by "](" and a remote address (brackets in the image text, line breaks).
bool needs_whole_fence(std::string_view neutralized_text);
// The text part of the body for one record, by the rules above.
std::string render_record_text(const MirrorRecord& record, bool keep_remote_images);

// The front matter lines, without the "---" lines.
Result<std::vector<std::string>> mirror_front_matter(std::string_view language, const MirrorConfig& config,
                                                     const MirrorRecord& record,
                                                     const std::vector<std::string>& link_targets);

// ---------------------------------------------------------------------------------------------
// Attachments

enum class ImageFormat { Png, Jpeg, Gif, Webp, Bmp };
std::string_view image_extension(ImageFormat format);  // "png", "jpg", "gif", "webp", "bmp"
// By signature only; none for anything else (TIFF among them).
std::optional<ImageFormat> sniff_image_format(std::string_view first_bytes);

// The image source of a record, none without one (redacted records have none).
std::optional<std::filesystem::path> record_image_source(const MirrorRecord& record);

// Resolves, checks (inside the data folder unless allowExternalImages, a regular file, at most
// maxImageMib MiB), reuses (seen stamp unless verifying, then the recorded digest) or stages the
// attachment "attachments/" + record key + "." + extension.
Result<PlannedOutput> plan_record_attachment(PassContext& pass, const Entry& entry,
                                             const std::filesystem::path& image_source);
Result<PlannedOutput> plan_record_attachment_in(const RenderScope& scope, const Entry& entry,
                                                const std::filesystem::path& image_source);

// Streams `source_fd` in 64 KiB chunks into SHA-256 (and into `destination` when given), checking
// the cancel flag before and after each chunk ("mirror_cancelled") and the limit
// ("mirror_image_too_large"). The byte count and digest.
struct CopiedImage {
  std::uint64_t bytes = 0;
  std::string digest;
};
Result<CopiedImage> copy_and_hash_image(const PassContext& pass, int source_fd, std::uint64_t limit,
                                        TempFile* destination);
Result<CopiedImage> copy_and_hash_image_in(const std::atomic<bool>* cancel, int source_fd, std::uint64_t limit,
                                           TempFile* destination);
// The source's size at opening, the bytes read and its size now agree, and its mtime did not move;
// else "mirror_record_changed".
Status<> check_source_unchanged(int source_fd, std::uint64_t size_at_open, std::int64_t mtime_s_at_open,
                                std::int64_t mtime_ns_at_open, std::uint64_t bytes_read);

// The rendered paths, and the owned paths a rendering no longer produces (in path order).
std::unordered_set<std::string> planned_path_set(const std::vector<PlannedOutput>& outputs);
std::vector<std::string> stale_output_paths(const Entry& entry, const std::unordered_set<std::string>& planned);

}  // namespace tova::markdown_mirror
