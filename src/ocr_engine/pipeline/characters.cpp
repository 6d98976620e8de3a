/*
 * Produces the table that turns a class index into text, and checks paths before they are opened.
 * build_character_list picks the source: a list already split by parse_embedded_characters, or a
 * file streamed through read_character_file, which runs check_model_file first. The two readers
 * treat blank lines differently: the embedded one keeps them as entries, the file one drops them,
 * so the same text can give different indices.
 */
#include "ocr_engine/pipeline/characters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text_util.h"

namespace tova::ocr {

std::optional<std::vector<std::string>> parse_embedded_characters(std::string_view value) {
  if (!is_valid_utf8(value) || trim_white_space(value).empty()) return std::nullopt;
  std::vector<std::string> entries;
  std::size_t start = 0;
  // "a\r\n\nb\n" gives "a", "" and "b": after the last line feed start equals the size, so the
  // loop ends without a further entry.
  while (start < value.size()) {
    const std::size_t lf = value.find('\n', start);
    if (lf == std::string_view::npos) {
      entries.emplace_back(value.substr(start));
      break;
    }
    std::string_view line = value.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    entries.emplace_back(line);
    start = lf + 1;
  }
  return entries;
}

OcrResult<std::filesystem::path> check_model_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(OcrEngineError::file_not_found(path));
  if (!S_ISREG(st.st_mode))
    return err(OcrEngineError::invalid_config("expected a file path, got directory: " + lossy_utf8(path.native())));
  return path;
}

namespace {

// Owns one descriptor so that each early return of the reader closes it. Copying is deleted
// because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Adds one line (its line feed already removed) to the list.
OcrStatus take_line(std::string& line, bool ended_by_line_feed, std::vector<std::string>& entries) {
  // Checked on the whole line, not on each chunk, because a read may end in the middle of a
  // multi-byte character.
  if (!is_valid_utf8(line)) return err(OcrEngineError::io_text("stream did not contain valid UTF-8"));
  if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
  // Tested after the carriage return is gone, so a line holding only "\r\n" is dropped too.
  if (!line.empty()) entries.push_back(line);
  line.clear();
  return Unit{};
}

}  // namespace

OcrResult<std::vector<std::string>> read_character_file(const std::filesystem::path& path) {
  if (auto checked = check_model_file(path); !checked) return err(std::move(checked).error());
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return err(OcrEngineError::io(errno));

  std::vector<std::string> entries;
  std::string line;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(OcrEngineError::io(errno));
    }
    if (got == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    for (;;) {
      const std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // Keeps the unfinished tail; the next read continues the same line.
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, lf));
      TOVA_CHECK(take_line(line, true, entries));
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) TOVA_CHECK(take_line(line, false, entries));
  return entries;
}

OcrResult<std::vector<std::string>> build_character_list(
    const std::optional<std::vector<std::string>>& embedded,
    const std::optional<std::filesystem::path>& rec_keys_path) {
  std::vector<std::string> source;
  if (embedded) {
    source = *embedded;
  } else if (!rec_keys_path) {
    return err(OcrEngineError::invalid_config(
        "recognizer rec_keys_path is required when the model has no embedded character list"));
  } else {
    TOVA_TRY(source, read_character_file(*rec_keys_path));
  }
  // Must come before the two extra entries are added, since the list could not be empty after
  // that.
  if (source.empty()) return err(OcrEngineError::decode_failed("character list is empty"));
  std::vector<std::string> list;
  list.reserve(source.size() + 2);
  // Shifts the source by one: source entry 0 becomes class 1, and with three source entries the
  // space is class 4.
  list.emplace_back("blank");
  for (auto& entry : source) list.push_back(std::move(entry));
  list.emplace_back(" ");
  return list;
}

}  // namespace tova::ocr
