/*
 * Text and file helpers: errno texts, strict and lossy UTF-8 handling, white-space trimming and a
 * file write that replaces its target in one step. The write creates missing folders, fills a
 * temporary file beside the target, syncs it and renames it over the target, so a reader sees
 * either the old content or the new. The only shared state is an atomic counter that keeps
 * temporary names apart between threads.
 */
#include "fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tova {

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

namespace {

std::atomic<std::uint64_t> g_write_sequence{0};


}  // namespace

// Returns the value before the increment, so the first call in a process gets 0 and concurrent
// calls get different numbers.
std::uint64_t next_atomic_write_sequence() { return g_write_sequence.fetch_add(1); }

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
    // within the view.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF, which the bit patterns alone
    // let through. C0 80 decodes to 0 with length 2 and fails here, while E2 82 AC gives 0x20AC
    // and passes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {

// Length of the White_Space character at the start of s, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // substr shortens itself near the end, so a text shorter than the sequence compares unequal
  // instead of being read past its end.
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
    return 3;
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Length of the White_Space character at the end of s, or 0.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    // The white-space character must fill the whole tail. For "a" followed by C2 A0, the one-byte
    // tail A0 gives 0 and the two-byte tail gives 2, so two bytes are removed.
    if (leading_space(tail) == len) return len;
  }
  return 0;
}

}  // namespace

// The result points into the caller's storage and is valid only as long as that is. Text made up
// of white space alone comes back empty.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

Status<> atomic_write_file(const std::filesystem::path& path, std::string_view bytes,
                           std::string_view fallback_name) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    if (int e = create_private_folders(dir)) return err(os_error_text(e));
  }
  std::string name = path.filename().string();
  // The fallback only shapes the temporary name; the rename still goes to the path as given.
  if (name.empty() || !is_valid_utf8(name)) name = std::string(fallback_name);
  // The process id separates processes and the sequence separates calls within one, as in
  // ".a.json.1234.0.tmp". Staying in the target's folder matters because rename cannot cross file
  // systems.
  const std::string tmp_name =
      fmt::format(".{}.{}.{}.tmp", name, static_cast<long>(::getpid()), next_atomic_write_sequence());
  const auto tmp = dir.empty() ? std::filesystem::path(tmp_name) : dir / tmp_name;

  // The error number arrives by value, so close and unlink cannot overwrite the errno being
  // reported.
  auto fail = [&](int fd, int e) -> Status<> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err(os_error_text(e));
  };

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(-1, errno);
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop continues from where it stopped.
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(fd, errno);
    }
    // Treated as an I/O error, since retrying a write that makes no progress could loop forever.
    if (w == 0) return fail(fd, EIO);
    done += static_cast<std::size_t>(w);
  }
  // Must come before the rename; otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (int e = fsync_retrying(fd)) return fail(fd, e);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(-1, errno);

  // Make the rename itself durable. The new content is already in place, so a failure here is
  // not reported as a failed write.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync_retrying(dfd);
    ::close(dfd);
  }
  return ok_status();
}

// mkdir -p with 0700 for every folder created; existing folders keep their mode.
int create_private_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  auto parent = dir.parent_path();
  // The parent of the root is the root itself, so this comparison ends the recursion there.
  if (!parent.empty() && parent != dir) {
    if (int e = create_private_folders(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    // Another thread or process may create the folder between the stat and the mkdir; that counts
    // as success provided it is a directory.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return e;
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::string lossy_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte, C0, C1
    // or anything from F5 up.
    bool valid = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(raw[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Two-byte forms need no check here, because starting at C2 already rules out overlong ones.
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      valid = false;
    if (valid) {
      out.append(raw.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so decoding resumes at the very next one. E2 82 41 becomes two
      // replacement characters and then "A", and the output can grow to three times the input.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace tova
