// A scratch folder for the mirror's tests on the build tree's own disk (never tmpfs: the tests
// depend on links, modes and exclusive renames), canonical, removed with the object.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace tova::markdown_mirror::mirror_testing {

class MirrorScratch {
 public:
  MirrorScratch() {
    const std::filesystem::path root = std::filesystem::path(TOVALINE_EXE).parent_path() / "test-scratch";
    std::filesystem::create_directories(root);
    std::string templ = (root / "mirror-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(templ);
  }
  ~MirrorScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  MirrorScratch(const MirrorScratch&) = delete;
  MirrorScratch& operator=(const MirrorScratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_test_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_test_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The names in `folder` that begin with ".tmp" (left-over temporary files).
inline int temp_files_in(const std::filesystem::path& folder) {
  int count = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.path().filename().string().rfind(".tmp", 0) == 0) ++count;
  }
  return count;
}

}  // namespace tova::markdown_mirror::mirror_testing
