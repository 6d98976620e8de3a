// The privacy model's folder in the user's cache, the checks of its files against the pinned
// release, the record that marks a verified installation, the identities that notice a file touched
// since it was verified, and where the ONNX Runtime library is found.
//
// Everything here only examines, reads and hashes, apart from write_installation_record. Folders
// are walked by directory descriptors, so a name checked is the name then used.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs_util.h"
#include "core/poison.h"
#include "core/result.h"
#include "privacy_model/release.h"

namespace tova::privacy_model {

inline constexpr std::string_view kStorageUnavailable = "storage_unavailable";
inline constexpr std::string_view kPrivacyModelNotReady = "privacy_model_not_ready";
inline constexpr std::string_view kVerificationFailed = "verification_failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kRuntimeMissing = "runtime_missing";
inline constexpr std::string_view kRuntimeFailed = "runtime_failed";
inline constexpr std::string_view kPrivacyModelRuntimeMissing = "privacy_model_runtime_missing";

inline constexpr std::string_view kInstallationRecordFile = "installation.json";
inline constexpr std::string_view kInstallationTemporaryFile = "installation.tmp";
inline constexpr std::string_view kPartialFileSuffix = ".part";
// A record this large is not an installation, and is not read.
inline constexpr std::size_t kInstallationRecordLimit = 1024;
inline constexpr std::size_t kHashBlockSize = 1024 * 1024;
inline constexpr std::string_view kRuntimeLibraryLabel = "ONNX Runtime library";
inline constexpr std::string_view kPrivacyRuntimeLibraryName = "libonnxruntime.so.1";

// Set by the caller's owner to stop hashing.
using CancelFlag = std::atomic<bool>;

// True from the start of a model download until its final status is stored (it is cleared before
// that status is broadcast); while it is set the model folder is the download's alone.
inline std::atomic<bool> MODEL_DOWNLOAD_RUNNING{false};

struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// What is remembered of a regular file to notice any later change. Paths compare component by
// component; an absent creation time equals only another absent one.
struct FileIdentity {
  std::filesystem::path path;
  std::uint64_t size = 0;
  FileTime modified;
  std::optional<FileTime> created;
  std::uint64_t device = 0;  // the whole dev_t
  std::uint64_t inode = 0;
  FileTime changed;
  bool operator==(const FileIdentity&) const = default;
};

using ModelFileIdentities = std::array<FileIdentity, kModelFileCount>;

// The cache root: $XDG_CACHE_HOME when it is absolute, else .cache in the home folder.
std::optional<std::filesystem::path> privacy_model_cache_root();
// <cache root>/Tovaline/morwenda-guard/<revision>, or "storage_unavailable" without a home folder.
Result<std::filesystem::path> privacy_model_cache_dir(const PrivacyModelRelease& release);

// Fails "storage_unavailable" when the folder path is empty or relative, when the folder or an
// ancestor is a symbolic link (an ancestor link owned by root, such as a moved /home, is followed),
// or when a model file, its partial file or either installation file in it is a link. What cannot
// be examined at all, a missing folder for one, is no link.
Status<> check_model_folder_links(const std::filesystem::path& folder);

// Makes the folder and every missing parent (0700), walking as the link guard does, so a link of
// anyone but root on the way, or as the folder itself, is "storage_unavailable"; so is any failure.
// An existing folder keeps its mode.
Status<> create_model_folder(const std::filesystem::path& folder);
// The same walk, giving the folder's descriptor, so that the folder checked is the folder then used.
Result<UniqueFd> open_created_model_folder(const std::filesystem::path& folder);

// The identity of a regular file, links not followed; anything else is "storage_unavailable".
Result<FileIdentity> read_file_identity(const std::filesystem::path& path);

// The link guard, then the identities of the three files in table order: a missing file is
// "storage_unavailable", a size other than the pinned one "privacy_model_not_ready".
Result<ModelFileIdentities> snapshot_model_files(const std::filesystem::path& folder,
                                                 const PrivacyModelRelease& release);

// Hashes one file: true when its size and SHA-256 digest are the pinned ones and it did not change
// while it was read; false when it is missing, of another size or digest, or changed. Errors:
// "cancelled", "storage_unavailable".
Result<bool> verify_model_file(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256,
                               const CancelFlag* cancel);

// Verifies the three files between two snapshots; a file that fails, or any identity that differs
// between the snapshots, is "verification_failed". Gives the first snapshot.
Result<ModelFileIdentities> verify_model_files(const std::filesystem::path& folder, const PrivacyModelRelease& release,
                                               const CancelFlag* cancel);

// Whether the folder holds a record of exactly the pinned revision and the three files at their
// pinned sizes. No digest is read.
bool is_privacy_model_installed(const std::filesystem::path& folder, const PrivacyModelRelease& release);

// Marks a verified folder installed: the revision goes to "installation.tmp" (0600, synced), which
// is renamed over "installation.json", and the folder is synced. "storage_unavailable" on failure.
Status<> write_installation_record(const std::filesystem::path& folder, const PrivacyModelRelease& release);

// The ONNX Runtime library for an executable: the local OCR engine's candidates for
// <executable folder>/resources (<executable folder>/lib first), then the executable's own folder.
// The first regular file that is not itself a link wins; none is "runtime_missing".
Result<std::filesystem::path> locate_privacy_runtime_library(const std::optional<std::filesystem::path>& executable);
// The same for the running executable.
Result<std::filesystem::path> locate_privacy_runtime_library();

// Whether the library is a shared object this machine can load; "runtime_failed" otherwise.
Status<> check_runtime_library_arch(const std::filesystem::path& path);

// The identity of the application's executable: "privacy_model_runtime_missing" when it does not
// exist; "runtime_failed" when it cannot be examined, its path is relative, or it is not a regular
// file with an execute bit.
Result<FileIdentity> read_executable_identity(const std::filesystem::path& path);

// What a check records of the installation just before it uses the worker.
struct LaunchSnapshot {
  std::filesystem::path executable_path;
  FileIdentity executable_identity;
  std::filesystem::path model_file_path;
  FileIdentity model_file_identity;
  // "model_int8.onnx_data", "tokenizer.json" and the runtime library, each holding its path.
  std::array<FileIdentity, 3> other_identities;
  std::filesystem::path runtime_library_path;
  bool operator==(const LaunchSnapshot&) const = default;
};

// False while a download runs, when an identity cannot be taken again, or when one differs.
bool worker_files_unchanged(const LaunchSnapshot& snapshot);

// The identities that last passed full digest verification: the three model files in table order,
// then the runtime library.
using VerifiedInstall = std::array<FileIdentity, kModelFileCount + 1>;

// One slot under its own mutex, held only to compare or store, never while hashing.
class VerifiedInstallMemo {
 public:
  struct Lock {
    PoisonGuard<std::optional<VerifiedInstall>> guard;
    bool poisoned = false;  // a holder failed; what the slot holds is not to be trusted
  };
  Lock lock();

 private:
  PoisonMutex mutex_;
  std::optional<VerifiedInstall> value_;
};

// The process's memo.
VerifiedInstallMemo::Lock lock_verified_install_memo();

namespace files_internal {
// verify_model_file with a call before each read of the file, where a test changes it.
Result<bool> verify_model_file_observed(const std::filesystem::path& path, std::uint64_t size, std::string_view sha256,
                                        const CancelFlag* cancel, const std::function<void()>& before_read);
}  // namespace files_internal

}  // namespace tova::privacy_model
