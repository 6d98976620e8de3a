/*
 * Serves page-drawing requests from a packet socket on standard input. render_serve warms the
 * engine up, then loops: it reaps ended children, waits for a packet, collects its descriptors and
 * either forks a child for a drawing or kills the child of an earlier request. The map from
 * request id to child pid ties the two kinds of request together and belongs to the server process
 * alone. In the child, render_job caps memory, opens the document, draws into the shared memory
 * file and writes the answer header last. The message builders at the end must keep the field
 * order that render_job_of parses.
 */
#include "pdf/render_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "pdf/pdf_document.h"

extern "C" {
int tova_pdf_render_answer_fd = -1;
}

namespace tova::pdf {

namespace {

// The longest request the server reads.
constexpr std::size_t kRenderRequestLimit = 256;

std::vector<std::string_view> render_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ') ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

// Accepts the text only when from_chars consumes all of it, so "12x", "-1" for an unsigned type
// and the empty text give none. So does a value too large for T, such as 4294967296 for 32 bits.
template <typename T>
std::optional<T> render_number(std::string_view text, int base = 10) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The data segment in use now (VmData), in bytes; none when it cannot be read.
std::optional<std::uint64_t> render_data_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmData:   1234 kB": the 7 characters of the label are skipped, and 1234
    // becomes 1263616 bytes.
    if (line.rfind("VmData:", 0) != 0) continue;
    unsigned long kib = 0;
    if (std::sscanf(line.c_str() + 7, "%lu", &kib) != 1) return std::nullopt;
    return std::uint64_t{kib} * 1024;
  }
  return std::nullopt;
}

// Caps the data segment at `base` + `extra` (never above the hard limit). A sanitizer's shadow
// memory counts as data: those builds run without the cap.
void render_cap_data(std::uint64_t base, std::uint64_t extra) {
#ifndef TOVA_PDF_RENDER_SANITIZED
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) return;
  std::uint64_t wanted = base + extra;
  // An unsigned sum smaller than `base` has wrapped around. It is taken as no limit and then
  // lowered to the hard limit, since a wrapped value would be a tiny cap.
  if (wanted < base) wanted = RLIM_INFINITY;
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
  limit.rlim_cur = static_cast<rlim_t>(wanted);
  ::setrlimit(RLIMIT_DATA, &limit);
#else
  (void)base;
  (void)extra;
#endif
}

bool render_write_all(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = ::write(fd, at, size);
    // A signal may interrupt the write before a byte is taken, so it is tried again. A short write
    // is normal too: the loop goes on from the first unwritten byte.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    at += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The status tells whether the answer was delivered, not whether the page was drawn: a reported
// failure still ends the child with 0.
int render_fail(int fd, const std::string& text) {
  const std::string answer = "E\n" + text;
  return render_write_all(fd, answer.data(), answer.size()) ? 0 : 1;
}

std::optional<RenderWorkerJob> render_job_of(const std::vector<std::string_view>& words) {
  if (words.size() != 8) return std::nullopt;
  const auto page = render_number<std::uint32_t>(words[2]);
  // The resolution travels as the hexadecimal bits of the float, so it arrives without rounding:
  // 72 is sent as 42900000.
  const auto dpi_bits = render_number<std::uint32_t>(words[3], 16);
  const auto fit_side = render_number<std::uint32_t>(words[4]);
  const auto max_pixels = render_number<std::uint64_t>(words[5]);
  const auto fixed = render_number<std::uint64_t>(words[6]);
  const auto per_pixel = render_number<std::uint64_t>(words[7]);
  if (!page || !dpi_bits || !fit_side || !max_pixels || !fixed || !per_pixel) return std::nullopt;
  return RenderWorkerJob{*page, std::bit_cast<float>(*dpi_bits), *fit_side, *max_pixels, {*fixed, *per_pixel}};
}

// One drawing, in its own process: the exit status. The pixels go into `pixels`, sized here.
int render_job(int source, int answer, int pixels_fd, const RenderWorkerJob& job) {
  // Set before any other step, because an allocation refused later is reported through this
  // descriptor. The server keeps -1, as this function runs only in the forked child.
  tova_pdf_render_answer_fd = answer;
  const auto base = render_data_bytes();
  if (!base) return render_fail(answer, fmt::format("渲染第 {} 页失败：无法读取绘制进程的内存用量", job.page_index));
  // The page size is unknown until the document is open, so opening and measuring run under the
  // fixed part alone.
  render_cap_data(*base, job.budget.fixed_bytes);

  auto document = PdfDocument::open_fd(source);
  if (!document) return render_fail(answer, document.error());
  auto size = document->pixel_size_at(job.page_index, job.dpi, job.fit_side, job.max_pixels);
  if (!size) return render_fail(answer, size.error());
  // Widened before multiplying: 70000 × 70000 is 4900000000, which 32 bits cannot hold.
  const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
  // Counted from the same `base`, so this replaces the first cap instead of adding to it. A page
  // of 1000 × 2000 at 16 bytes per pixel gets 32000000 bytes on top of the fixed part.
  render_cap_data(*base, job.budget.fixed_bytes + pixels * job.budget.bytes_per_pixel);

  // The memory file is sized only once the page is drawn: a page that fails sets nothing aside.
  const std::size_t bytes = static_cast<std::size_t>(pixels) * 4;
  void* mapped = MAP_FAILED;
  auto drawn = document->render_rgba_into(
      job.page_index, size->width, size->height, [&]() -> Result<std::uint8_t*, std::string> {
        const auto failed = [&] {
          return fmt::format("渲染第 {} 页失败：无法存放页面图像：{}", job.page_index, std::strerror(errno));
        };
        if (::ftruncate(pixels_fd, static_cast<off_t>(bytes)) != 0) return err(failed());
        // Shared, so that the rows land in the memory file the requester holds; a private mapping
        // would keep them in this process. A shared mapping is not counted as data either, so the
        // cap need not allow for it.
        mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, pixels_fd, 0);
        if (mapped == MAP_FAILED) return err(failed());
        return static_cast<std::uint8_t*>(mapped);
      });
  if (mapped != MAP_FAILED) ::munmap(mapped, bytes);
  if (!drawn) return render_fail(answer, drawn.error());
  // Sent only after the rows are in place, because the requester may read the memory file as soon
  // as it sees this line. A page of 595 × 842 gives "P 595 842" and 2003960 bytes of pixels.
  const std::string header = fmt::format("P {} {}\n", size->width, size->height);
  return render_write_all(answer, header.data(), header.size()) ? 0 : 1;
}

// A page of Helvetica drawn once before the first request, so that the engine, the font
// configuration and the most common font are ready in every process forked afterwards.
void render_warm_up() {
  // The position in this list is the object number less one, and the references inside the texts
  // rely on it. Offsets are computed below, but /Length is written by hand and must follow an edit
  // of the stream.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Length 34 >>\nstream\nBT /F1 12 Tf 4 30 Td (Warm) Tj ET\nendstream",
  };
  std::string file = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(file.size());
    file += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = file.size();
  file += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // A cross-reference entry has to be exactly 20 bytes, hence the padding to ten digits and the
  // space before the newline. The first object starts at 9, right after the header line.
  for (const std::size_t offset : offsets) file += fmt::format("{:010} 00000 n \n", offset);
  file += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  const int fd = ::memfd_create("tovaline-warm-up", MFD_CLOEXEC);
  if (fd < 0) return;
  if (render_write_all(fd, file.data(), file.size())) {
    if (auto document = PdfDocument::open_fd(fd)) (void)document->render_rgba(0, 24, 24);
  }
  ::close(fd);
}

int render_serve() {
  const pid_t self = ::getpid();
  render_warm_up();
  std::map<std::uint64_t, pid_t> running;
  for (;;) {
    int status = 0;
    // An entry leaves the map as its child is reaped. Until then the ended child keeps its pid, so
    // a stop request cannot hit a process that was given the same number later.
    for (pid_t ended; (ended = ::waitpid(-1, &status, WNOHANG)) > 0;)
      std::erase_if(running, [&](const auto& entry) { return entry.second == ended; });

    pollfd ready{STDIN_FILENO, POLLIN, 0};
    // The 100 ms limit brings the loop back to reaping when no request arrives.
    const int polled = ::poll(&ready, 1, 100);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) break;
    if (polled == 0) continue;
    if (!(ready.revents & POLLIN)) break;

    char text[kRenderRequestLimit];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)];
    iovec part{text, sizeof text};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        // Copied out bytewise, since the control data need not be aligned for an int.
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    const auto words = render_words(std::string_view(text, static_cast<std::size_t>(got)));
    const auto id = words.size() >= 2 ? render_number<std::uint64_t>(words[1]) : std::nullopt;
    if (id && words[0] == "K" && words.size() == 2) {
      if (auto it = running.find(*id); it != running.end()) ::kill(it->second, SIGKILL);
    } else if (id && words[0] == "R" && fds.size() == 3) {
      // `id` being set implies at least two words, so reading words[0] above is within bounds.
      if (const auto job = render_job_of(words)) {
        const pid_t child = ::fork();
        if (child == 0) {
          // Nothing of the server's requests is this process's business; it ends with the server.
          const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          // Replaces the inherited request socket, so that a child does not keep it open after the
          // server is gone.
          if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0) ::_exit(1);
          ::close(nothing);
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          // The server may have ended between the fork and the prctl call, in which case no death
          // signal would come. A changed parent reveals that.
          if (::getppid() != self) ::_exit(1);
          ::_exit(render_job(fds[0], fds[1], fds[2], *job));
        }
        if (child > 0) {
          running[*id] = child;
        } else {
          render_fail(fds[1], fmt::format("渲染第 {} 页失败：无法开始绘制：{}", job->page_index, std::strerror(errno)));
        }
      }
    }
    // The child has its own copies. A write end left open here would keep the answer's reader from
    // seeing the end of the data. Requests that were not understood lose their descriptors here as
    // well.
    for (const int fd : fds) ::close(fd);
  }
  // All are killed before the first wait, so the shutdown does not sit through one drawing after
  // another.
  for (const auto& [id, pid] : running) ::kill(pid, SIGKILL);
  for (const auto& [id, pid] : running) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return 0;
}

}  // namespace

std::string render_request_message(std::uint64_t id, const RenderWorkerJob& job) {
  return fmt::format("R {} {} {:08x} {} {} {} {}", id, job.page_index, std::bit_cast<std::uint32_t>(job.dpi),
                     job.fit_side, job.max_pixels, job.budget.fixed_bytes, job.budget.bytes_per_pixel);
}

std::string render_stop_message(std::uint64_t id) { return fmt::format("K {}", id); }

int run_render_worker(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != kRenderServeFlag) {
    std::fprintf(stderr, "usage: %s %s (started by the application)\n", argc > 0 ? argv[0] : "tovaline-pdf-render",
                 std::string(kRenderServeFlag).c_str());
    return 2;
  }
  return render_serve();
}

}  // namespace tova::pdf
