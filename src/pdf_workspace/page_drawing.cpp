/*
 * Draws PDF pages in a separate long-lived process and maps the resulting pixels into this one. A
 * drawing first waits for a turn, then sends its request over a shared socket together with the
 * source file, the write end of a pipe and an empty memory file. The pipe brings back a short
 * header or a failure text, while the pixels arrive through the memory file. The wait for a turn
 * and the wait for an answer both check the stop callback at intervals, and the turn is given back
 * on every way out once taken.
 */
#include "pdf_workspace/page_drawing.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "platform/process_launch.h"

namespace tova::pdf_workspace {

namespace fs = std::filesystem;

namespace {

std::mutex g_drawing_program_mutex;
std::optional<fs::path> g_drawing_program;  // guarded by g_drawing_program_mutex
// Counts requests the server accepted since the process began and never goes down; its neighbour
// counts those still in progress.
std::atomic<std::uint64_t> g_drawings_started{0};
std::atomic<std::size_t> g_drawings_running{0};

// Longest header line of an answer ("P {width} {height}") and longest failure text kept.
constexpr std::size_t kDrawingHeaderLimit = 64;
constexpr std::size_t kDrawingFailureLimit = 64 * 1024;

std::string drawing_failure(std::uint32_t index, std::string_view why) {
  return fmt::format("渲染第 {} 页失败：{}", index, why);
}

// The turns of the drawings: a drawing waits while kPdfDrawingsAtOnce run, or while its project
// has kPdfDrawingsPerProject of them; a stop ends the wait.
class DrawingTurns {
 public:
  // The limits are tested before the stop, so a free turn is granted even if the stop is already
  // set; draw_page_apart therefore asks again afterwards. On false nothing was counted and
  // give_back must not be called.
  bool take(const std::string& project, const PdfDrawingStop& stop) {
    std::unique_lock lock(mutex_);
    while (running_ >= kPdfDrawingsAtOnce || held(project) >= kPdfDrawingsPerProject) {
      if (stop && stop()) return false;
      // The stop is a callback that notifies nobody, so the wait is cut into short intervals to
      // ask it again.
      changed_.wait_for(lock, std::chrono::milliseconds(kPdfDrawingStopCheckMs));
    }
    ++running_;
    ++per_project_[project];
    return true;
  }
  void give_back(const std::string& project) {
    {
      std::lock_guard lock(mutex_);
      --running_;
      // A project's entry goes when its count reaches zero, so the map holds just the projects
      // with drawings under way.
      if (auto it = per_project_.find(project); it != per_project_.end() && --it->second == 0) per_project_.erase(it);
    }
    // Wakes all waiters because they wait for different things: a single one woken might belong to
    // a project still at its own limit, while another could have gone ahead.
    changed_.notify_all();
  }

 private:
  std::size_t held(const std::string& project) const {
    const auto it = per_project_.find(project);
    return it == per_project_.end() ? 0 : it->second;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  std::map<std::string, std::size_t> per_project_;
};

DrawingTurns& drawing_turns() {
  static DrawingTurns turns;
  return turns;
}

// Gives the turn back when the scope ends. Create it only after take succeeded, and keep the
// project string alive as long, since it is held by reference.
struct DrawingTurn {
  const std::string& project;
  ~DrawingTurn() { drawing_turns().give_back(project); }
};

// The drawing process is given only what its engine reads: where fonts and their caches are, and
// the sanitizers' settings in those builds.
std::vector<std::pair<std::string, std::string>> drawing_environment() {
  static constexpr const char* kPassed[] = {
      "HOME", "TMPDIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS",
      "FONTCONFIG_FILE", "FONTCONFIG_PATH", "FONTCONFIG_SYSROOT", "LD_LIBRARY_PATH", "ASAN_OPTIONS",
      "UBSAN_OPTIONS", "LSAN_OPTIONS"};
  std::vector<std::pair<std::string, std::string>> out;
  // Variables that are unset are left out rather than passed as empty; one that is set to an empty
  // value is passed as such.
  for (const char* name : kPassed)
    if (const char* value = std::getenv(name)) out.emplace_back(name, value);
  return out;
}

// The drawing server: started on the first drawing (again after it ended or the program
// changed), its requests sent over one socket under the mutex.
class DrawingServer {
 public:
  // Sends the request with its two descriptors: the id that stops it, or the failure text.
  Result<std::uint64_t, std::string> submit(const pdf::RenderWorkerJob& job, int source_fd, int answer_fd,
                                            int pixels_fd) {
    std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      TOVA_CHECK(ensure_started());
      // Ids keep rising across restarts and each attempt uses a new one: if the send with id 1
      // fails, the retry carries 2. A late stop meant for an ended server therefore cannot hit a
      // request of its successor.
      const std::uint64_t id = next_id_++;
      // The order of the descriptors is part of the protocol: source, answer pipe, pixel memory.
      if (send(pdf::render_request_message(id, job), {source_fd, answer_fd, pixels_fd})) return id;
      // The server ended meanwhile: once more with a new one.
      control_ = UniqueFd();
    }
    return err(std::string("页面绘制程序没有接受请求"));
  }
  void stop(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // With no socket there is no server to tell. The result of the send is ignored because a stop
    // that cannot be delivered leaves nothing further to do here.
    if (control_.get() >= 0) send(pdf::render_stop_message(id), {});
  }

 private:
  Result<Unit, std::string> ensure_started() {
    const fs::path program = pdf_drawing_program();
    // The running server is kept only while the socket is open, the program path is unchanged and
    // the child has not exited. Otherwise the old socket is dropped and a new pair is made.
    if (control_.get() >= 0 && program == program_ && child_ && child_->poll() && !*child_->poll()) return Unit{};
    control_ = UniqueFd();
    int ends[2];
    // SOCK_SEQPACKET keeps message boundaries, so one sendmsg arrives as one request with its
    // descriptors. SOCK_CLOEXEC keeps these ends from leaking into other programs this process
    // starts.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
      return err("无法启动页面绘制程序：" + os_error_text(errno));
    UniqueFd mine(ends[0]), theirs(ends[1]);
    PipedLaunch launch;
    launch.program = program.string();
    launch.args = {std::string(pdf::kRenderServeFlag)};
    launch.environment = drawing_environment();
    launch.input_fd = theirs.get();
    auto started = launch_piped(launch);
    if (!started) return err(fmt::format("无法启动页面绘制程序 {}：{}", launch.program, os_error_text(started.error())));
    // The members are set only after the launch succeeded. On a failure control_ stays empty, so
    // the next request tries to start the server again.
    child_.emplace(started->pid);
    control_ = std::move(mine);
    program_ = program;
    return Unit{};
  }
  bool send(const std::string& text, std::initializer_list<int> fds) {
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Room for three descriptors, the largest number passed here; a longer list would write past
    // this buffer. The alignment is needed because the bytes are accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 3)] = {};
    if (fds.size() > 0) {
      // A stop message carries no descriptors and leaves the control fields zero.
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.begin(), sizeof(int) * fds.size());
    }
    ssize_t sent = -1;
    do {
      // MSG_NOSIGNAL turns a write to an ended server into an error return; without it the SIGPIPE
      // would by default end this process.
      sent = ::sendmsg(control_.get(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(text.size());
  }

  std::mutex mutex_;
  std::optional<ChildProcess> child_;
  UniqueFd control_;
  fs::path program_;
  std::uint64_t next_id_ = 1;
};

DrawingServer& drawing_server() {
  static DrawingServer server;
  return server;
}

// Reads the answer as it comes: the header line, then the pixels or the failure text.
class DrawingAnswer {
 public:
  explicit DrawingAnswer(std::uint64_t max_pixels) : max_pixels_(max_pixels) {}

  // Takes what was read; false when the answer cannot be one (the reason kept).
  bool take(const char* data, std::size_t size) {
    while (size > 0) {
      if (kind_ == 0) {
        const char c = *data++;
        --size;
        if (c != '\n') {
          header_ += c;
          // A header of 64 characters still passes and the 65th is refused, so a stream without a
          // newline cannot grow the string without end.
          if (header_.size() > kDrawingHeaderLimit) return refuse("回答的开头过长");
          continue;
        }
        if (!start()) return false;
        continue;
      }
      if (kind_ == 'B') return refuse("超出预算之后仍有回答");
      if (kind_ == 'E') {
        // Keeps the first 65536 bytes of a failure text and drops the rest. With 65530 bytes kept
        // and 100 arriving, room is 6. True is still returned so that the caller reads on to the
        // end.
        const std::size_t room = kDrawingFailureLimit - std::min(kDrawingFailureLimit, failure_.size());
        failure_.append(data, std::min(room, size));
        return true;
      }
      // Pixels never come through the pipe, so bytes after a "P" line mean the answer is
      // malformed.
      return refuse("图像之后仍有回答");
    }
    return true;
  }

  bool failed() const { return !problem_.empty(); }
  const std::string& problem() const { return problem_; }
  bool is_failure() const { return kind_ == 'E'; }
  bool over_budget() const { return kind_ == 'B'; }
  const std::string& failure() const { return failure_; }
  bool complete() const { return kind_ == 'P'; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  bool refuse(std::string why) {
    problem_ = std::move(why);
    return false;
  }
  bool start() {
    if (header_ == "E" || header_ == "B") {
      kind_ = header_[0];
      return true;
    }
    unsigned width = 0, height = 0;
    char tail = 0;
    // The extra %c catches anything after the second number: "P 800 600" gives 2 and passes, "P
    // 800 600x" gives 3 and is refused.
    if (std::sscanf(header_.c_str(), "P %u %u%c", &width, &height, &tail) != 2 || width == 0 || height == 0)
      return refuse("回答的开头无法识别");
    // Checked again on this side because the size decides how much is mapped. Widening before the
    // multiplication keeps the product from wrapping at 32 bits.
    if (width > pdf::kMaxRenderSide || height > pdf::kMaxRenderSide ||
        std::uint64_t{width} * height > max_pixels_)
      return refuse("回答的图像尺寸超出请求");
    width_ = width;
    height_ = height;
    kind_ = 'P';
    return true;
  }

  std::uint64_t max_pixels_;
  char kind_ = 0;  // 0 until the header line is read, then 'P', 'E' or 'B'
  std::string header_;
  std::string failure_;
  std::string problem_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The pixels the drawing process left in the memory file: exactly width × height × 4 bytes. Its
// size is sealed first, so that nothing the process still does can cut the mapping short under
// this side's reads.
Result<PdfDrawnPage, std::string> drawn_pixels(std::uint32_t index, int fd, std::uint32_t width, std::uint32_t height) {
  // For 800 × 600 this is 1920000 bytes. The size comparison below is exact, so a file that is
  // shorter or longer is refused.
  const std::size_t bytes = std::size_t{width} * height * 4;
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return err(drawing_failure(index, "页面绘制程序的图像无法读取：" + os_error_text(errno)));
  // Read after the seals are in place, so the size checked here is the one that still holds when
  // the file is mapped.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != bytes)
    return err(drawing_failure(index, "页面绘制程序的图像大小不符"));
  void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapped == MAP_FAILED) return err(drawing_failure(index, "页面绘制程序的图像无法读取：" + os_error_text(errno)));
  return PdfDrawnPage(width, height, mapped, bytes);
}

}  // namespace

// Takes over the mapping: rgba is a view into it, not a copy, and must not be used after this
// object is gone.
PdfDrawnPage::PdfDrawnPage(std::uint32_t w, std::uint32_t h, void* mapped, std::size_t size)
    : width(w), height(h), rgba(static_cast<const std::uint8_t*>(mapped), size), mapped_(mapped), size_(size) {}

// Clearing the source's pointer leaves one owner, so the memory is unmapped once; its view is
// emptied so that it does not point into memory it no longer owns.
PdfDrawnPage::PdfDrawnPage(PdfDrawnPage&& o) noexcept
    : width(o.width), height(o.height), rgba(o.rgba), mapped_(std::exchange(o.mapped_, nullptr)), size_(o.size_) {
  o.rgba = {};
}

PdfDrawnPage& PdfDrawnPage::operator=(PdfDrawnPage&& o) noexcept {
  if (this != &o) {
    // The old mapping is released before its pointer and size are overwritten, and the
    // self-assignment test above keeps this from unmapping the very pixels being moved.
    if (mapped_) ::munmap(mapped_, size_);
    width = o.width;
    height = o.height;
    rgba = std::exchange(o.rgba, {});
    mapped_ = std::exchange(o.mapped_, nullptr);
    size_ = o.size_;
  }
  return *this;
}

PdfDrawnPage::~PdfDrawnPage() {
  if (mapped_) ::munmap(mapped_, size_);
}

// A path that was set wins. Otherwise the program is looked for beside the running executable, and
// if that link cannot be read the bare program name is returned.
fs::path pdf_drawing_program() {
  {
    std::lock_guard lock(g_drawing_program_mutex);
    if (g_drawing_program) return *g_drawing_program;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path folder = ec ? fs::path() : exe.parent_path();
  return folder / std::string(pdf::kRenderWorkerProgram);
}

// Takes effect at the next request, when the server compares paths and starts the new program.
// Passing nullopt goes back to the default location.
void set_pdf_drawing_program(std::optional<fs::path> program) {
  std::lock_guard lock(g_drawing_program_mutex);
  g_drawing_program = std::move(program);
}

std::uint64_t pdf_drawings_started() { return g_drawings_started.load(); }
std::size_t pdf_drawings_running() { return g_drawings_running.load(); }

// Blocks until the page is drawn, fails or is stopped. The descriptors and the turn belong to
// local objects, so early returns need no cleanup of their own; what they do need, once a request
// was accepted, is a stop message if the answer is abandoned.
Result<PdfDrawnPage, std::string> draw_page_apart(const PdfPageDrawing& drawing, const PdfDrawingStop& stop) {
  const auto stopped = [&] { return stop && stop(); };
  if (!drawing_turns().take(drawing.project_id, stop)) return err(std::string(kPdfDrawingStopped));
  DrawingTurn turn{drawing.project_id};
  if (stopped()) return err(std::string(kPdfDrawingStopped));

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return err(drawing_failure(drawing.page_index, "无法开始绘制：" + os_error_text(errno)));
  const UniqueFd output(ends[0]);
  UniqueFd input(ends[1]);
  const pdf::RenderWorkerJob job{drawing.page_index, drawing.dpi, drawing.fit_side, drawing.max_pixels, drawing.budget};
  // The memory file starts empty and allows sealing, which drawn_pixels relies on later.
  const UniqueFd pixels(::memfd_create("tovaline-page-image", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (pixels.get() < 0) return err(drawing_failure(drawing.page_index, "无法开始绘制：" + os_error_text(errno)));
  auto submitted = drawing_server().submit(job, drawing.source_fd, input.get(), pixels.get());
  if (!submitted) return err(drawing_failure(drawing.page_index, submitted.error()));
  // The drawing process holds the write end now: the answer ends when it does.
  input = UniqueFd();
  g_drawings_started.fetch_add(1);
  g_drawings_running.fetch_add(1);
  // Declared after the increment, so the running count goes down again on each return below,
  // including those on errors.
  struct Running {
    ~Running() { g_drawings_running.fetch_sub(1); }
  } running;

  DrawingAnswer answer(drawing.max_pixels);
  char buffer[64 * 1024];
  for (;;) {
    if (stopped()) {
      drawing_server().stop(*submitted);
      return err(std::string(kPdfDrawingStopped));
    }
    pollfd ready{output.get(), POLLIN, 0};
    // The timeout bounds how long a stop can go unnoticed. A closed write end also wakes the poll,
    // and the read then returns 0.
    const int polled = ::poll(&ready, 1, kPdfDrawingStopCheckMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      // Saved first, because sending the stop message may overwrite errno.
      const int error = errno;
      drawing_server().stop(*submitted);
      return err(drawing_failure(drawing.page_index, "等待页面绘制程序失败：" + os_error_text(error)));
    }
    if (polled == 0) continue;
    const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The end of the pipe is the normal finish of a failure text or an over-budget answer; what
    // was gathered so far is judged after the loop.
    if (got <= 0) break;
    if (!answer.take(buffer, static_cast<std::size_t>(got))) {
      drawing_server().stop(*submitted);
      return err(drawing_failure(drawing.page_index, "页面绘制程序的回答无法读取：" + answer.problem()));
    }
    // The image is in the memory file once its line came: the process's end is not waited for.
    if (answer.complete()) break;
  }
  // This text and the failure text below are returned as they are, without the page number that
  // drawing_failure would put in front.
  if (answer.over_budget()) return err(std::string(pdf::kPageImageTooLarge));
  if (answer.is_failure()) return err(answer.failure());
  // The mapping outlives the descriptor, so the memory file may be closed on return while the page
  // keeps its pixels.
  if (answer.complete()) return drawn_pixels(drawing.page_index, pixels.get(), answer.width(), answer.height());
  // A process that ended without an answer while a stop was asked for is reported as stopped, not
  // as an unexpected end.
  if (stopped()) return err(std::string(kPdfDrawingStopped));
  std::fprintf(stderr, "PDF page drawing process ended without an answer (page %u)\n", drawing.page_index);
  return err(drawing_failure(drawing.page_index, "页面绘制程序意外结束"));
}

}  // namespace tova::pdf_workspace
