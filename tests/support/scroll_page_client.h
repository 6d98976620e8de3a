// A scrolling application for capture tests: an X window showing a tall page that the test
// scrolls between frames, or that the wheel scrolls (buttons 5 and 4, a fixed number of rows per
// click, stopping at either end). The page is a document of header rows, body rows and footer
// rows; the header and footer stay where they are while the body scrolls between them. Every row
// of the document is a function of its number alone and differs from every other row, so two
// views of the body at different offsets never look the same. The window draws on its own thread
// over its own display connection (kept apart from the tests: Xlib's macros clash with our names).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tova::testing {

struct ScrollPageOptions {
  std::string display;  // ":N"
  int x = 0;            // the window's place on the root window and its size, pixels
  int y = 0;
  int width = 400;
  int height = 300;    // header + visible body + footer
  int body_rows = 2000;  // rows of the scrolling body, at least the visible body
  int header_rows = 0;
  int footer_rows = 0;
  int rows_per_click = 40;
};

class ScrollPageClient {
 public:
  // Opens, maps and draws the window at offset 0; the error text when it cannot (the display does
  // not open, the options do not fit, the screen is not 24-bit TrueColor in 32-bit pixels).
  static std::unique_ptr<ScrollPageClient> open(const ScrollPageOptions& options, std::string& error);
  ~ScrollPageClient();
  ScrollPageClient(const ScrollPageClient&) = delete;
  ScrollPageClient& operator=(const ScrollPageClient&) = delete;

  // The colour of column `x` of document row `row` (header rows first, then body, then footer).
  static std::array<std::uint8_t, 3> document_pixel(int x, int row);

  const ScrollPageOptions& options() const { return options_; }
  // Body rows the window shows between header and footer.
  int visible_body_rows() const;
  // The largest offset: the last body row at the bottom of the view.
  int max_offset() const;
  // The body row at the top of the view, as drawn on the screen now.
  int offset() const;
  // Wheel clicks the window has received (up and down).
  int clicks() const;

  // Scrolls to `offset` (clamped to 0 … max_offset) and returns once the screen shows it.
  void scroll_to(int offset);
  // Returns once every event the server sent the window before this call has been handled and
  // the screen shows the result (a wheel click posted by another client, say).
  void settle();

  // `count` document rows from `first` as tight RGBA (alpha 255), the window's width wide: what a
  // capture of the page must equal. The whole document when called without arguments.
  std::vector<std::uint8_t> document_rgba(int first = 0, int count = -1) const;
  int document_rows() const;
  // What the window shows at `offset`, as tight RGBA rows: header, body from `offset`, footer.
  std::vector<std::uint8_t> view_rgba(int offset) const;

  // The window's X id.
  unsigned long window() const;

 private:
  struct State;
  explicit ScrollPageClient(ScrollPageOptions options);
  // On the drawing thread (in open, before it starts): puts the view at the current offset.
  void draw();
  // Handles the events queued; whether the view must be drawn again.
  bool handle_events();
  void run();
  // Hands the drawing thread a request (an offset, or none to settle) and waits for its answer.
  void ask(std::optional<int> offset);

  ScrollPageOptions options_;
  std::unique_ptr<State> state_;
};

}  // namespace tova::testing
