// The model download task: the folder and runtime checks, each model file taken from what is on
// disk or fetched (resumed from its partial file), the final verification, the installation
// record, and the one final status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "core/fs_util.h"
#include "privacy_model/download_internal.h"
#include "privacy_model/files.h"
#include "privacy_model/status.h"

namespace tova::privacy_model {

namespace fs = std::filesystem;

namespace download_internal {

namespace {

// Runs one model download on the calling thread and reports it through published statuses. steps()
// sets up the folder, its descriptor and the preferences, then passes the release's files one by
// one through one_file(), which takes what the disk holds or tries the sources in turn. Bytes
// travel from run_model_request() into an AttemptSink, which writes the partial file; promote()
// gives it the finished name after its size and hash were verified. release_, folder_fd_ and
// preferences_ must be set before a file is handled, and the installation record comes after the
// whole set verified again. finish() turns the outcome into the last status.
Err<std::string> download_error(std::string_view code) { return err(std::string(code)); }

// One download from its first step to its final status. Every publication comes from the one
// thread that runs it, in program order.
class ModelDownload {
 public:
  // The environment is kept by reference, so it has to outlive this object.
  ModelDownload(EventEmitter* app, const DownloadEnvironment& environment) : app_(app), environment_(environment) {}

  void run() {
    Status<> outcome = ok_status();
    try {
      outcome = steps();
    } catch (...) {
      // Whatever happened, the download ends with a final status and clears its flag.
      outcome = download_error(kDownloadFailed);
    }
    finish(outcome);
  }

 private:
  // One model file's names in the folder.
  struct FileNames {
    std::string finished;
    std::string partial;
  };

  // The sink of one attempt: checks the head, then writes the body to the partial file.
  class AttemptSink final : public ModelResponseSink {
   public:
    // Download, file and names are kept by reference; one_attempt() holds the sink on its stack,
    // below all three. The offset is the partial file's length when the range was asked for, or 0
    // for a request without one.
    AttemptSink(ModelDownload& download, const PrivacyModelFile& file, const FileNames& names, std::uint64_t offset)
        : download_(download), file_(file), names_(names), offset_(offset) {}

    std::optional<std::string> head(const ModelResponseHead& head) override {
      // A 200 carries the whole file even if a range was asked for, so the offset drops to 0 and
      // the partial file is truncated below instead of appended to.
      if (head.status == 200) {
        offset_ = 0;
      } else if (head.status == 206 && offset_ > 0) {
        // A 206 must name exactly the missing rest, once. For a 1000-byte file resumed at 400 that
        // is "bytes 400-999/1000"; any other range would put bytes in the wrong place.
        const std::vector<std::string> range = head.values("Content-Range");
        if (range.size() != 1 || !content_range_matches(range.front(), offset_, file_.size))
          return std::string(kDownloadFailed);
      } else {
        return std::string(kDownloadFailed);
      }
      // A length that would carry the file past its pinned size is refused before anything is
      // written; a chunked body has no length to go by.
      if (head.values("Transfer-Encoding").empty()) {
        for (const std::string& length : head.values("Content-Length")) {
          const auto announced = parse_length(length);
          // The subtraction cannot wrap, as one_attempt() resets an offset at or past the size to
          // 0. With size 1000 and offset 400, a length of 600 passes and 601 is refused. A shorter
          // one passes here and shows up in one_attempt() as a short file.
          if (!announced || *announced > file_.size - offset_) return std::string(kDownloadFailed);
        }
      }
      // O_NOFOLLOW makes the open fail if the partial name has become a symbolic link since
      // take_from_disk() looked at it.
      const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (offset_ > 0 ? O_APPEND : O_TRUNC);
      fd_ = UniqueFd(::openat(download_.folder_fd_.get(), names_.partial.c_str(), flags, 0600));
      if (fd_.get() < 0) return std::string(kStorageUnavailable);
      struct stat st {};
      // Appending is right only to exactly the bytes the offset was taken from.
      if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          (offset_ > 0 && static_cast<std::uint64_t>(st.st_size) != offset_))
        return std::string(kStorageUnavailable);
      // Counting starts at the offset, so written_ is the length of the file so far, not the bytes
      // of this attempt; the size check in piece() and the progress rely on that.
      written_ = offset_;
      last_progress_ = std::chrono::steady_clock::now();
      download_.publish_progress(written_);
      return std::nullopt;
    }

    std::optional<std::string> piece(std::string_view data) override {
      // A code returned from here makes the body callback stop the transfer, so a cancel takes
      // effect at the next piece.
      if (auto cancelled = model_download_cancelled()) return cancelled;
      if (fd_.get() < 0) return std::string(kDownloadFailed);
      // written_ stays at or below the size, so this cannot wrap. A piece that would pass the size
      // is refused whole, which also bounds a chunked body that announced no length.
      if (data.size() > file_.size - written_) return std::string(kDownloadFailed);
      written_ += data.size();
      if (write_all(data) != 0) return std::string(kStorageUnavailable);
      const auto now = std::chrono::steady_clock::now();
      // Limits how often a status goes out while pieces arrive; one_attempt() publishes the full
      // count itself once the body has ended.
      if (now - last_progress_ > download_.environment_.limits.progress_interval) {
        download_.publish_progress(written_);
        last_progress_ = now;
      }
      return std::nullopt;
    }

    // The end of the body: the partial file on stable storage and closed.
    Status<> finish_body() {
      if (fd_.get() < 0) return download_error(kDownloadFailed);
      const bool synced = fsync_retrying(fd_.get()) == 0;
      // Closed whether or not the sync succeeded, so the partial file is no longer open for
      // writing when it is verified and renamed.
      fd_ = UniqueFd();
      if (!synced) return download_error(kStorageUnavailable);
      return ok_status();
    }

    std::uint64_t written() const { return written_; }

   private:
    static std::optional<std::uint64_t> parse_length(std::string_view text) {
      if (text.empty()) return std::nullopt;
      std::uint64_t value = 0;
      for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, because unsigned arithmetic wraps silently. With
        // 1844674407370955161 read so far, a next digit 5 still fits in 64 bits and a 6 does not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
      }
      return value;
    }

    // Gives 0 or an errno value. write() may take part of the data, so the loop goes on with the
    // rest; a call that takes nothing counts as EIO, or the loop could spin forever.
    int write_all(std::string_view data) {
      while (!data.empty()) {
        const ssize_t n = ::write(fd_.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return 0;
    }

    ModelDownload& download_;
    const PrivacyModelFile& file_;
    const FileNames& names_;
    std::uint64_t offset_;
    std::uint64_t written_ = 0;
    UniqueFd fd_;
    std::chrono::steady_clock::time_point last_progress_;
  };

  Status<> steps() {
    const fs::path executable_folder = environment_.executable ? environment_.executable->parent_path() : fs::path();
    // Without pins there is nothing to fetch, and no request is sent.
    auto release = environment_.executable ? read_privacy_model_release(executable_folder)
                                           : Result<PrivacyModelRelease>(download_error(kDownloadFailed));
    if (!release) return download_error(kDownloadFailed);
    release_ = std::move(*release);

    // These checks stand before the file loop, so a linked folder or an unusable runtime ends the
    // task before a request is sent.
    TOVA_TRY(folder_, privacy_model_cache_dir(*release_));
    TOVA_CHECK(check_model_folder_links(folder_));
    TOVA_TRY(const fs::path runtime, locate_privacy_runtime_library(environment_.executable));
    if (!check_runtime_library_arch(runtime)) return download_error(kRuntimeFailed);
    // Every name in the folder is reached through the descriptor of the guarded walk from here on.
    TOVA_TRY(folder_fd_, open_created_model_folder(folder_));
    TOVA_TRY(preferences_, privacy_model::read_model_download_preferences());

    // The first file that fails ends the task. Files finished before it keep their names, and the
    // next run finds them in take_from_disk().
    for (const PrivacyModelFile& file : release_->files) TOVA_CHECK(one_file(file));

    publish(build_model_status(release_->total_size(), kPhaseVerifying, release_->total_size(), std::nullopt, true,
                               last_source_));
    {
      auto verified = verify_model_files(folder_, *release_, &MODEL_DOWNLOAD_CANCEL);
      if (!verified) return download_error(verified.error());
    }
    // Looked at once more so that a cancel during the verification leaves no installation record
    // behind.
    if (auto cancelled = model_download_cancelled()) return download_error(*cancelled);
    TOVA_CHECK(write_installation_record(folder_, *release_));
    return ok_status();
  }

  // release_ is still empty when steps() failed at its start; both counts then stay 0. The bytes
  // are asked from the disk again, since completed_ counts only files this run got through.
  void finish(const Status<>& outcome) {
    const std::uint64_t total = release_ ? release_->total_size() : 0;
    std::uint64_t on_disk = 0;
    if (release_) {
      if (auto folder = privacy_model_cache_dir(*release_)) on_disk = downloaded_model_bytes(*folder, release_);
    }
    PrivacyModelStatus status;
    if (outcome) {
      status = build_model_status(total, kPhaseReady, on_disk, std::nullopt, true, last_source_);
    } else if (outcome.error() == kCancelled) {
      status = build_model_status(total, kPhaseCancelled, on_disk, kCancelled, true, last_source_);
    } else {
      // Only an error may concern the runtime itself. The cancelled status can say the runtime is
      // there, because steps() looks at the flag only after the runtime checks passed.
      status = build_model_status(total, kPhaseError, on_disk, outcome.error(),
                                  runtime_available_after_failure(outcome.error()), last_source_);
    }
    publish_final_model_status(app_, status);
  }

  void publish(const PrivacyModelStatus& status) { publish_model_status(app_, status); }

  void publish_progress(std::uint64_t written) {
    // With 300 bytes of finished files and 200 written of the current one this gives 500. An
    // unsigned sum smaller than one of its terms has wrapped, and is then held at the maximum.
    const std::uint64_t bytes = completed_ + written < completed_ ? std::numeric_limits<std::uint64_t>::max()
                                                                  : completed_ + written;
    publish(build_model_status(release_->total_size(), kPhaseDownloading, bytes, std::nullopt, true, last_source_));
  }

  static FileNames names_of(const PrivacyModelFile& file) {
    // Both names lie in the same folder, so promote() can rename one to the other within a single
    // directory.
    return FileNames{file.name, file.name + std::string(kPartialFileSuffix)};
  }

  fs::path path_of(const std::string& name) const { return folder_ / name; }

  // A name in the folder that is a symbolic link; what cannot be examined is none.
  bool is_link(const std::string& name) const {
    struct stat st {};
    return ::fstatat(folder_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }

  // Finished includes a partial file promoted a moment ago; with Missing there may still be a
  // short partial file to resume.
  enum class OnDisk { Missing, Finished };

  // Steps 2 to 5 of a file: no links, the finished file or a complete partial file already there.
  Result<OnDisk> take_from_disk(const PrivacyModelFile& file, const FileNames& names) {
    if (is_link(names.finished) || is_link(names.partial)) return download_error(kStorageUnavailable);
    TOVA_TRY(const bool finished, verify_model_file(path_of(names.finished), file.size, file.sha256,
                                                    &MODEL_DOWNLOAD_CANCEL));
    if (finished) return OnDisk::Finished;
    TOVA_CHECK(create_model_folder(folder_));
    // A partial file can already be complete, for instance when an earlier run ended between the
    // last byte and the rename. Promoting it saves the request.
    TOVA_TRY(const bool partial, verify_model_file(path_of(names.partial), file.size, file.sha256,
                                                   &MODEL_DOWNLOAD_CANCEL));
    if (partial) {
      TOVA_CHECK(promote(names));
      return OnDisk::Finished;
    }
    return OnDisk::Missing;
  }

  Status<> one_file(const PrivacyModelFile& file) {
    if (auto cancelled = model_download_cancelled()) return download_error(*cancelled);
    const FileNames names = names_of(file);
    TOVA_TRY(const OnDisk found, take_from_disk(file, names));
    if (found == OnDisk::Missing) {
      // Built for the first file that needs the network and kept for the rest, so a bad proxy
      // setting does not fail a run that finds all files on disk.
      if (!client_) {
        TOVA_TRY(client_, build_model_download_client(*preferences_, release_->ca_file, environment_.limits));
      }
      TOVA_CHECK(download_model_file(file, names));
    }
    completed_ += file.size;
    return ok_status();
  }

  // A verified partial file becomes the finished one.
  Status<> promote(const FileNames& names) {
    if (auto cancelled = model_download_cancelled()) return download_error(*cancelled);
    const int dirfd = folder_fd_.get();
    struct stat st {};
    // A finished file still present here did not pass verification in take_from_disk(), so it
    // makes way for the verified one.
    if (::fstatat(dirfd, names.finished.c_str(), &st, 0) == 0 && ::unlinkat(dirfd, names.finished.c_str(), 0) != 0)
      return download_error(kStorageUnavailable);
    // The directory is synced after the rename so that the new name itself reaches stable storage.
    if (::renameat(dirfd, names.partial.c_str(), dirfd, names.finished.c_str()) != 0 || fsync_retrying(dirfd) != 0)
      return download_error(kStorageUnavailable);
    return ok_status();
  }

  Status<> download_model_file(const PrivacyModelFile& file, const FileNames& names) {
    std::string last_error(kDownloadFailed);
    for (const ModelDownloadSource& source : model_download_sources(*release_, *preferences_, file.name)) {
      if (auto cancelled = model_download_cancelled()) return download_error(*cancelled);
      Status<> attempt = one_attempt(file, names, source);
      // The flag is looked at before the result, so an attempt broken off by a cancel is reported
      // as cancelled and no further source is tried.
      if (auto cancelled = model_download_cancelled()) return download_error(*cancelled);
      if (attempt) return ok_status();
      // A failed transfer or a wrong hash may be the source's doing, so the next one gets its
      // turn. Another code, such as a storage error, would meet the next source too and ends the
      // file at once.
      if (attempt.error() != kDownloadFailed && attempt.error() != kVerificationFailed)
        return download_error(attempt.error());
      last_error = attempt.error();
    }
    return download_error(last_error);
  }

  Status<> one_attempt(const PrivacyModelFile& file, const FileNames& names, const ModelDownloadSource& source) {
    if (auto cancelled = model_download_cancelled()) return download_error(*cancelled);
    // The disk is looked at anew for each source, so what an earlier source left in the partial
    // file is resumed by the next.
    TOVA_TRY(const OnDisk found, take_from_disk(file, names));
    if (found == OnDisk::Finished) {
      publish_progress(file.size);
      return ok_status();
    }

    std::uint64_t offset = 0;
    struct stat st {};
    if (::fstatat(folder_fd_.get(), names.partial.c_str(), &st, 0) == 0) {
      offset = static_cast<std::uint64_t>(st.st_size);
    } else if (errno != ENOENT) {
      return download_error(kStorageUnavailable);
    }
    // A partial file of full length or more has just failed verification, so it is fetched from
    // the start. For size 1000, a length of 400 asks for "bytes=400-", while 1000 or 1200 sends no
    // range.
    if (offset >= file.size) offset = 0;

    last_source_ = source.id;
    std::optional<std::string> range;
    if (offset > 0) range = "bytes=" + std::to_string(offset) + "-";
    publish_progress(offset);
    if (auto cancelled = model_download_cancelled()) return download_error(*cancelled);

    AttemptSink sink(*this, file, names, offset);
    TOVA_CHECK(run_model_request(*client_, source.url, range, sink, &MODEL_DOWNLOAD_CANCEL));
    // Synced before the length is checked, so that a body that ended early still leaves its bytes
    // on stable storage for the next attempt.
    TOVA_CHECK(sink.finish_body());
    if (auto cancelled = model_download_cancelled()) return download_error(*cancelled);
    if (sink.written() < file.size) return download_error(kDownloadFailed);
    publish_progress(sink.written());

    TOVA_TRY(const bool verified,
             verify_model_file(path_of(names.partial), file.size, file.sha256, &MODEL_DOWNLOAD_CANCEL));
    if (verified) return promote(names);
    // Only a complete file that does not match is thrown away; anything short is resumed later.
    if (::unlinkat(folder_fd_.get(), names.partial.c_str(), 0) != 0 && errno != ENOENT)
      return download_error(kStorageUnavailable);
    return download_error(kVerificationFailed);
  }

  EventEmitter* app_;
  const DownloadEnvironment& environment_;
  std::optional<PrivacyModelRelease> release_;
  fs::path folder_;
  UniqueFd folder_fd_;
  std::optional<PrivacyModelDownloadPreferences> preferences_;
  std::optional<ModelDownloadClient> client_;
  // The sizes of the files done so far, found or fetched; the base that publish_progress() adds
  // the current file to.
  std::uint64_t completed_ = 0;
  std::optional<std::string_view> last_source_;
};

}  // namespace

void run_model_download(EventEmitter* app, const DownloadEnvironment& environment) {
  ModelDownload(app, environment).run();
}

}  // namespace download_internal

void run_model_download(EventEmitter* app) {
  download_internal::DownloadEnvironment environment;
  // Without a known executable path steps() ends with a failure before it touches the folder.
  environment.executable = running_executable_path();
  download_internal::run_model_download(app, environment);
}

}  // namespace tova::privacy_model
