// A store on disk in a scratch folder, with the data folder the mirror reads its configuration
// from: what the tests of the guard, the passes and the commands share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "mirror_scratch.h"
#include "markdown_mirror/config.h"
#include "markdown_mirror/output.h"
#include "storage/store.h"

namespace tova::markdown_mirror::mirror_testing {

class MirrorDataStore {
 public:
  MirrorDataStore() : data_(scratch_.path() / "data") {
    std::filesystem::create_directory(data_);
    auto opened = open_storage(data_);
    if (!opened) throw std::runtime_error("open_storage failed: " + opened.error().debug());
    state_ = std::make_shared<StorageState>(std::move(opened).value());
  }
  MirrorDataStore(const MirrorDataStore&) = delete;
  MirrorDataStore& operator=(const MirrorDataStore&) = delete;

  const std::filesystem::path& scratch() const { return scratch_.path(); }
  const std::filesystem::path& data() const { return data_; }
  StorageState& state() const { return *state_; }
  const std::shared_ptr<StorageState>& shared_state() const { return state_; }

  MirrorConfig stored_config() const {
    auto config = load_mirror_config(data_);
    if (!config) throw std::runtime_error("load failed: " + config.error());
    return std::move(config).value();
  }
  void store_config(const MirrorConfig& config) const {
    write_test_file(config_file(), mirror_config_file_text(config));
  }
  std::string config_file_text() const { return read_test_file(config_file()); }
  std::string revision() const { return mirror_config_fingerprint(stored_config()); }
  std::uint64_t storage_revision() const { return state_->generation().load(); }
  // The stored configuration's output folder; a configuration without one fails the test loudly.
  std::filesystem::path output() const {
    auto folder = mirror_output_folder(stored_config());
    if (!folder) throw std::runtime_error("the stored configuration names no output folder");
    return *folder;
  }
  std::filesystem::path state_folder() const { return mirror_state_folder(data_, stored_config()); }

  // An OCR record, each one sorted after the ones added before it.
  void add_ocr(const std::string& id, const std::string& text) {
    auto storage = read_storage_state(*state_);
    if (!storage) throw std::runtime_error("read lock: " + storage.error());
    auto writer = lock_writer_connection(**storage);
    if (!writer) throw std::runtime_error("writer lock: " + writer.error().debug());
    auto done = (**writer).execute(
        "INSERT INTO ocr_records(id, timestamp_ms, result, sort_key, unknown_json, created_at_ms, updated_at_ms) "
        "VALUES (?1, 1000, ?2, ?3, '{}', 1000, 1000)",
        {id, text, static_cast<std::int64_t>(++sort_)});
    if (!done) throw std::runtime_error("insert of " + id + ": " + done.error().debug());
  }

 private:
  std::filesystem::path config_file() const { return data_ / std::string(kMirrorConfigFileName); }

  MirrorScratch scratch_;
  std::filesystem::path data_;
  std::shared_ptr<StorageState> state_;
  std::int64_t sort_ = 0;
};

}  // namespace tova::markdown_mirror::mirror_testing
