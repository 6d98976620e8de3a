// Leftovers of work that a killed process could not finish: the staging and holding folders of a
// data folder move, the temporary files of atomic writes and asset snapshots, and staged
// annotation images. Start-up sweeps
// them once it holds the single-instance lock; the move sweeps them again before it starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tova {

struct InterruptedWorkReport {
  std::vector<std::filesystem::path> restored;             // targets given back their set-aside data
  std::vector<std::filesystem::path> removed_staging;      // staging folders of dead moves
  std::vector<std::filesystem::path> removed_temporaries;  // temporary files of dead processes
};

struct InterruptedWorkPlaces {
  // Folders that may hold the staging and holding folders of a move (the siblings of a target).
  std::vector<std::filesystem::path> move_parents;
  // Data folders: their top level holds the temporaries of atomic writes, their asset shards
  // (assets/<namespace>/<year>/<month>) those of snapshots and atomic writes, and
  // staging/annotations the staged annotation images with their temporaries, and the PDF page
  // cache's slot folders (pdf_projects/<project>/{pages,thumbs,processed}) those of its renders.
  std::vector<std::filesystem::path> data_dirs;
};

// Start-up's sweep. Call it once the runtime lock is held and before anything reads, creates or
// opens the data folder: a move killed while the default folder was set aside leaves that folder
// missing (and the pointer inside the set-aside copy), so the folder in force is only known after
// the restore. Looks beside the default data folder and the folder in force, and in both folders.
// A restore is announced with one line on standard error.
InterruptedWorkReport clean_interrupted_work();
// The same sweep over explicit places (the move's own sweep).
InterruptedWorkReport clean_interrupted_work(const InterruptedWorkPlaces& places);

// The rule every sweep of what killed processes left applies: a file whose name carries its
// writer's process id is a leftover once no process of that id runs any more. Our own id, and an
// id that belongs to a process we may not signal, count as alive.
bool writer_process_has_ended(long pid);
// Reads a writer's process id from a file name; none for a name that is not one of these files.
using WriterOfName = std::function<std::optional<long>(std::string_view name)>;
// The plain files (not links, not folders) directly in `folder` whose writer, as `writer_of` reads
// it from the name, has ended; in name order, empty when the folder cannot be listed.
std::vector<std::filesystem::path> files_of_ended_writers(const std::filesystem::path& folder,
                                                          const WriterOfName& writer_of);
// Removes those files; gives the ones removed.
std::vector<std::filesystem::path> remove_files_of_ended_writers(const std::filesystem::path& folder,
                                                                 const WriterOfName& writer_of);

// ".<target name>.relocating-<ms>" or ".<target name>.replaced-<ms>", each possibly followed by
// "-<n>" (the suffix that makes a name free), numbers in decimal as printed.
struct MoveFolderName {
  std::string_view target_name;
  bool staging = false;  // relocating; else replaced (holding)
  std::uint64_t millis = 0;
  std::uint64_t suffix = 0;  // 0 when none
};
std::optional<MoveFolderName> parse_move_folder_name(std::string_view name);

// The process id in a snapshot temporary name ".snapshot-<pid>-<seq>.tmp".
std::optional<long> snapshot_temporary_pid(std::string_view name);

// The process id in the name of an annotation image staged in "staging/annotations" of the data
// folder: "<stem>.<pid>.<nanoseconds>.<seq>.png", numbers in decimal as printed.
std::optional<long> annotation_staging_pid(std::string_view name);

// Whether a file named `name` in the folder `rel_dir` (relative to the data folder) is a temporary
// file of ours: an atomic write's at the top level for one of the application's own file names,
// a snapshot's or an atomic write's in an asset shard, an atomic write's in a slot folder of the
// PDF page cache. The move leaves these out of its copy.
bool is_data_dir_temporary(const std::filesystem::path& rel_dir, std::string_view name);

// Marks the folders of a move running in this process (staging, holding, target) for the life of
// the object, so that a sweep leaves them alone. Take it before the staging folder is created.
class RunningMoveMark {
 public:
  explicit RunningMoveMark(std::vector<std::filesystem::path> paths);
  ~RunningMoveMark();
  RunningMoveMark(const RunningMoveMark&) = delete;
  RunningMoveMark& operator=(const RunningMoveMark&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace tova
