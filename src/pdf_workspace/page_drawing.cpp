#include "pdf_workspace/page_drawing.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
  bool take(const std::string& project, const PdfDrawingStop& stop) {
    std::unique_lock lock(mutex_);
    while (running_ >= kPdfDrawingsAtOnce || held(project) >= kPdfDrawingsPerProject) {
      if (stop && stop()) return false;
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
      if (auto it = per_project_.find(project); it != per_project_.end() && --it->second == 0) per_project_.erase(it);
    }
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
  for (const char* name : kPassed)
    if (const char* value = std::getenv(name)) out.emplace_back(name, value);
  return out;
}

// The started process: ended and waited for on every way out, unless its end was seen.
class DrawingProcess {
 public:
  explicit DrawingProcess(pid_t pid) : pid_(pid) {}
  DrawingProcess(const DrawingProcess&) = delete;
  DrawingProcess& operator=(const DrawingProcess&) = delete;
  ~DrawingProcess() {
    if (!status_) stop();
  }
  // Ends the process (and its group) and waits for it.
  void stop() {
    if (status_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait();
  }
  // Waits for the end: its wait status, or -1 when the wait failed.
  int wait() {
    if (status_) return *status_;
    int status = 0;
    pid_t r = -1;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? status : -1;
    return *status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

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
          if (header_.size() > kDrawingHeaderLimit) return refuse("回答的开头过长");
          continue;
        }
        if (!start()) return false;
        continue;
      }
      if (kind_ == 'E') {
        const std::size_t room = kDrawingFailureLimit - std::min(kDrawingFailureLimit, failure_.size());
        failure_.append(data, std::min(room, size));
        return true;
      }
      const std::size_t room = pixels_.rgba.size() - filled_;
      if (size > room) return refuse("回答比页面图像长");
      std::copy(data, data + size, pixels_.rgba.begin() + static_cast<std::ptrdiff_t>(filled_));
      filled_ += size;
      return true;
    }
    return true;
  }

  bool failed() const { return !problem_.empty(); }
  const std::string& problem() const { return problem_; }
  bool is_failure() const { return kind_ == 'E'; }
  const std::string& failure() const { return failure_; }
  bool complete() const { return kind_ == 'P' && filled_ == pixels_.rgba.size(); }
  pdf::RgbaPixels take_pixels() { return std::move(pixels_); }

 private:
  bool refuse(std::string why) {
    problem_ = std::move(why);
    return false;
  }
  bool start() {
    if (header_ == "E") {
      kind_ = 'E';
      return true;
    }
    unsigned width = 0, height = 0;
    char tail = 0;
    if (std::sscanf(header_.c_str(), "P %u %u%c", &width, &height, &tail) != 2 || width == 0 || height == 0)
      return refuse("回答的开头无法识别");
    if (width > pdf::kMaxRenderSide || height > pdf::kMaxRenderSide ||
        std::uint64_t{width} * height > max_pixels_)
      return refuse("回答的图像尺寸超出请求");
    try {
      pixels_.rgba.resize(std::size_t{width} * height * 4);
    } catch (const std::bad_alloc&) {
      return refuse("内存不足");
    }
    pixels_.width = width;
    pixels_.height = height;
    kind_ = 'P';
    return true;
  }

  std::uint64_t max_pixels_;
  char kind_ = 0;  // 0 until the header line is read, then 'P' or 'E'
  std::string header_;
  std::string failure_;
  std::string problem_;
  pdf::RgbaPixels pixels_;
  std::size_t filled_ = 0;
};

}  // namespace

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

void set_pdf_drawing_program(std::optional<fs::path> program) {
  std::lock_guard lock(g_drawing_program_mutex);
  g_drawing_program = std::move(program);
}

std::uint64_t pdf_drawings_started() { return g_drawings_started.load(); }
std::size_t pdf_drawings_running() { return g_drawings_running.load(); }

Result<pdf::RgbaPixels, std::string> draw_page_apart(const PdfPageDrawing& drawing, const PdfDrawingStop& stop) {
  const auto stopped = [&] { return stop && stop(); };
  if (!drawing_turns().take(drawing.project_id, stop)) return err(std::string(kPdfDrawingStopped));
  DrawingTurn turn{drawing.project_id};
  if (stopped()) return err(std::string(kPdfDrawingStopped));

  PipedLaunch launch;
  launch.program = pdf_drawing_program().string();
  launch.args = pdf::render_worker_arguments({drawing.page_index, drawing.dpi, drawing.fit_side, drawing.max_pixels,
                                              drawing.budget},
                                             static_cast<int>(::getpid()));
  launch.environment = drawing_environment();
  launch.input_fd = drawing.source_fd;
  auto started = launch_piped(launch);
  if (!started)
    return err(drawing_failure(drawing.page_index,
                               fmt::format("无法启动页面绘制程序 {}：{}", launch.program, os_error_text(started.error()))));
  g_drawings_started.fetch_add(1);
  g_drawings_running.fetch_add(1);
  struct Running {
    ~Running() { g_drawings_running.fetch_sub(1); }
  } running;
  DrawingProcess process(started->pid);
  const UniqueFd output = std::move(started->output);

  DrawingAnswer answer(drawing.max_pixels);
  char buffer[64 * 1024];
  for (;;) {
    if (stopped()) {
      process.stop();
      return err(std::string(kPdfDrawingStopped));
    }
    pollfd ready{output.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, kPdfDrawingStopCheckMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) {
      const int error = errno;
      process.stop();
      return err(drawing_failure(drawing.page_index, "等待页面绘制程序失败：" + os_error_text(error)));
    }
    if (polled == 0) continue;
    const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    if (!answer.take(buffer, static_cast<std::size_t>(got))) {
      process.stop();
      return err(drawing_failure(drawing.page_index, "页面绘制程序的回答无法读取：" + answer.problem()));
    }
  }
  const int status = process.wait();
  if (WIFEXITED(status) && WEXITSTATUS(status) == pdf::kRenderWorkerOverBudget)
    return err(std::string(pdf::kPageImageTooLarge));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (answer.is_failure()) return err(answer.failure());
    if (answer.complete()) return answer.take_pixels();
    return err(drawing_failure(drawing.page_index, "页面绘制程序的回答不完整"));
  }
  if (stopped()) return err(std::string(kPdfDrawingStopped));
  std::fprintf(stderr, "PDF page drawing process ended without an answer: %s\n",
               status < 0 ? "wait failed" : describe_child_exit(status).c_str());
  return err(drawing_failure(drawing.page_index, "页面绘制程序意外结束"));
}

}  // namespace tova::pdf_workspace
