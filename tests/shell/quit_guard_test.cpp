/*
 * Drives the quit conversation from request to exit and checks that each request is decided once.
 * request_quit announces a serial to the main window, then either answer_quit_request or the
 * time-out decides, and the outcome is an exit or a dialog whose pressed label settles it.
 * FakeShell stands in for the windows, timer and exit, and shares one ExitGuard with the code
 * under test, so a test reads both the recorded calls and the guard's state. Order matters
 * throughout: configure the fake, request, then answer or fire the timer, and press a button only
 * after a dialog was recorded. The later fixtures check the environment built without windows and
 * the same answer arriving as a command through the dispatcher.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_services/ui_text.h"
#include "commands/command_dispatcher.h"
#include "core/events.h"
#include "core/runtime.h"
#include "settings/settings.h"
#include "shell/exit_guard.h"
#include "shell/quit_guard.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

// The shell as the guard sees it: records every call, and lets the test fire the time-out and
// answer the dialog whenever it wants.
struct FakeShell {
  // Held by each callback while it touches the fields below. Tests read the fields without it,
  // which works because those reads happen on the calling thread or after the other threads are
  // joined.
  std::mutex m;
  // Announcements.
  bool emit_ok = true;
  // Event name and payload of each delivered announcement. The payload is the serial itself, which
  // last_serial() reads back.
  std::vector<std::pair<std::string, json::Value>> emitted;
  // The injected timer: tasks wait here until the test fires them.
  std::vector<std::pair<std::chrono::steady_clock::duration, std::function<void()>>> timers;
  // Read when environment() builds the callbacks, so it has to be set before app(). The other
  // switches are read at call time and may change later.
  bool timers_enabled = true;
  // The LAN check and the settings.
  bool transfers = false;
  // Language the guard gets when it asks; tests change it to see the dialog texts follow.
  std::string language = "en_US";
  // Windows and dialogs.
  bool main_exists = true;
  int restores = 0;
  std::vector<QuitDialog> dialogs;
  // Parallel to dialogs: entry n is the callback that answers dialog n, so the two lists must be
  // cleared together.
  std::vector<QuitDialogAnswer> dialog_answers;
  // The exit.
  bool exit_delivered = true;
  // Counts refused requests too, so a refused exit shows up as one request plus one process end.
  int exit_requests = 0;
  int process_ends = 0;

  // Shared by each QuitGuardApp this fake hands out, so serial and flags carry over from one
  // request to the next.
  std::shared_ptr<ExitGuard> guard = std::make_shared<ExitGuard>();

  // Builds a fresh environment on each call, but the callbacks capture this fake, so they all
  // record into the same fields. The fake must outlive the last call made through any of them.
  std::shared_ptr<QuitGuardEnvironment> environment() {
    auto env = std::make_shared<QuitGuardEnvironment>();
    env->emit_to_main = [this](std::string_view event, const json::Value& payload) {
      std::lock_guard lock(m);
      // A refused announcement is not recorded, so emitted lists just what reached the window.
      if (!emit_ok) return false;
      emitted.emplace_back(std::string(event), payload);
      return true;
    };
    // Otherwise run_after stays an empty function, which is how the guard is shown a shell without
    // a timer.
    if (timers_enabled)
      env->run_after = [this](std::chrono::steady_clock::duration delay, std::function<void()> task) {
        std::lock_guard lock(m);
        // Nothing runs the task by itself; it waits until fire_timer() or a test takes it, so no
        // test has to sit out the real delay.
        timers.emplace_back(delay, std::move(task));
      };
    env->transfers_running = [this] {
      std::lock_guard lock(m);
      return transfers;
    };
    env->language = [this] {
      std::lock_guard lock(m);
      return language;
    };
    env->restore_main_window = [this] {
      std::lock_guard lock(m);
      ++restores;
    };
    env->main_window_exists = [this] {
      std::lock_guard lock(m);
      return main_exists;
    };
    // Returns at once and keeps the answer callback, so the dialog counts as open until press()
    // calls it.
    env->show_dialog = [this](QuitDialog dialog, QuitDialogAnswer answer) {
      std::lock_guard lock(m);
      dialogs.push_back(std::move(dialog));
      dialog_answers.push_back(std::move(answer));
    };
    env->request_exit = [this] {
      std::lock_guard lock(m);
      // Counted before the result is returned, so the count is the same whether the exit is
      // delivered or refused.
      ++exit_requests;
      return exit_delivered;
    };
    env->end_process = [this] {
      std::lock_guard lock(m);
      ++process_ends;
    };
    return env;
  }

  // The guard is shared and the environment is new, so two calls to app() still take part in the
  // same conversation.
  QuitGuardApp app() { return QuitGuardApp{guard, environment()}; }

  // Runs the time-out task the guard scheduled (the n-th one).
  void fire_timer(std::size_t n = 0) {
    // The task is copied out and run after the lock is released: it calls back into the
    // environment, whose callbacks take m, and a std::mutex locked twice by one thread would hang.
    // The entry stays in the list.
    std::function<void()> task;
    {
      std::lock_guard lock(m);
      // A failed ASSERT returns from this helper alone; the calling test carries on with its next
      // line.
      ASSERT_LT(n, timers.size());
      task = timers[n].second;
    }
    task();
  }
  // Answers the given dialog with a button label, or with nullopt for a dialog closed without one.
  // As in fire_timer(), the callback runs outside the lock because it may request the exit, which
  // locks m again.
  void press(std::size_t dialog, std::optional<std::string> label) {
    QuitDialogAnswer answer;
    {
      std::lock_guard lock(m);
      ASSERT_LT(dialog, dialog_answers.size());
      answer = dialog_answers[dialog];
    }
    answer(std::move(label));
  }
  std::uint64_t last_serial() {
    std::lock_guard lock(m);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. With nothing emitted
    // the result is 0, which no announcement carries, as the first serial is 1.
    EXPECT_FALSE(emitted.empty());
    return emitted.empty() ? 0 : emitted.back().second.as_uint();
  }
  // Snapshot of the guard as serial, pending, resolving. {0, false, false} is untouched, {1, true,
  // false} waits for an answer, {1, false, true} has a dialog open or is exiting, and {1, false,
  // false} is idle again after the user kept working.
  struct GuardState {
    std::uint64_t serial;
    bool pending;
    bool resolving;
    bool operator==(const GuardState&) const = default;
  };
  GuardState state() {
    // The guard's own mutex, not m, protects these three fields; taking it gives a consistent set
    // of values.
    std::lock_guard lock(guard->mutex);
    return {guard->serial, guard->pending, guard->resolving};
  }
};

// Looks the expected text up in the same table the dialog uses, so these comparisons prove which
// key was chosen. The wording itself is pinned by the tests that spell the texts out.
std::string en(std::string_view key) { return std::string(lookup_ui_text("en_US", key)); }

// Every row of the decision, reached the way the running program reaches it: an answer from "main"
// or the time-out.
TEST(QuitGuard, DecisionTable) {
  // Only an idle window without transfers exits silently. A missing answer gives the same
  // unknown-status message with or without transfers, because the time-out says nothing about the
  // window's work.
  struct Case {
    const char* name;
    QuitBusyAnswer busy;
    bool transfers;
    std::optional<std::string> message_key;  // none: exit without a dialog
  } cases[] = {
      {"idle, no transfers", QuitBusyAnswer::NotBusy, false, std::nullopt},
      {"idle, transfers", QuitBusyAnswer::NotBusy, true, "quit_file_transfer"},
      {"busy, no transfers", QuitBusyAnswer::Busy, false, "quit_unsaved_work"},
      {"busy, transfers", QuitBusyAnswer::Busy, true, "quit_work_and_transfer"},
      {"no answer, no transfers", QuitBusyAnswer::NoAnswer, false, "quit_status_unknown"},
      {"no answer, transfers", QuitBusyAnswer::NoAnswer, true, "quit_status_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.transfers = c.transfers;
    const auto app = shell.app();
    request_quit(app);
    ASSERT_EQ(shell.emitted.size(), 1u);
    const std::uint64_t serial = shell.last_serial();
    // answer_quit_request carries a bool, so it can express busy or not busy but no missing
    // answer; that row has to go through the timer.
    if (c.busy == QuitBusyAnswer::NoAnswer)
      shell.fire_timer();
    else
      answer_quit_request(app, "main", serial, c.busy == QuitBusyAnswer::Busy);
    // The same state holds for a silent exit and for an open dialog: pending is cleared by the
    // decision, and resolving stays set to block further requests.
    EXPECT_EQ(shell.state(), (FakeShell::GuardState{serial, false, true}));
    if (!c.message_key) {
      EXPECT_EQ(shell.exit_requests, 1);
      EXPECT_TRUE(shell.dialogs.empty());
      EXPECT_EQ(shell.restores, 0);
    } else {
      EXPECT_EQ(shell.exit_requests, 0);
      ASSERT_EQ(shell.dialogs.size(), 1u);
      EXPECT_EQ(shell.dialogs[0].message, en(*c.message_key));
      // The main window is brought back only when there is a question to show; the silent exit
      // above leaves it alone.
      EXPECT_EQ(shell.restores, 1);
    }
    EXPECT_EQ(shell.process_ends, 0);
    // Checks the pure mapping against the same row, so the table and the driven conversation
    // cannot drift apart.
    EXPECT_EQ(quit_dialog_message_key(c.busy, c.transfers), c.message_key);
  }
}

TEST(QuitGuard, AnnouncesTheSerialAsABareNumberToMainAndWaitsThreeSeconds) {
  FakeShell shell;
  const auto app = shell.app();
  request_quit(app);
  ASSERT_EQ(shell.emitted.size(), 1u);
  EXPECT_EQ(shell.emitted[0].first, "application-quit-requested");
  // The payload is the number 1, not an object such as {"serial":1}; the window has to send this
  // value back.
  EXPECT_EQ(json::to_compact(shell.emitted[0].second), "1");
  ASSERT_EQ(shell.timers.size(), 1u);
  EXPECT_EQ(shell.timers[0].first, std::chrono::steady_clock::duration(3s));
  EXPECT_EQ(shell.state(), (FakeShell::GuardState{1, true, false}));
  // Nothing is decided before the answer or the time-out.
  EXPECT_EQ(shell.exit_requests, 0);
  EXPECT_TRUE(shell.dialogs.empty());
}

TEST(QuitGuard, ARequestWhileOneRunsHasNoEffect) {
  FakeShell shell;
  const auto app = shell.app();
  request_quit(app);  // menu
  // Returns without taking a serial: still one event, one timer and serial 1, so the answer to the
  // first announcement stays valid.
  request_quit(app);  // tray, while the first waits
  EXPECT_EQ(shell.emitted.size(), 1u);
  EXPECT_EQ(shell.timers.size(), 1u);
  EXPECT_EQ(shell.state(), (FakeShell::GuardState{1, true, false}));
  // And while the dialog is open: no second event, no second dialog.
  answer_quit_request(app, "main", 1, true);
  ASSERT_EQ(shell.dialogs.size(), 1u);
  // Pending is already false here, so it is resolving that turns this request away.
  request_quit(app);
  EXPECT_EQ(shell.emitted.size(), 1u);
  EXPECT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.state(), (FakeShell::GuardState{1, false, true}));
}

TEST(QuitGuard, TimeOutShowsTheUnknownStatusAndALateAnswerChangesNothing) {
  FakeShell shell;
  const auto app = shell.app();
  request_quit(app);
  shell.fire_timer();
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].message, en("quit_status_unknown"));
  // Taken after the decision and compared after both late answers. The serial is the right one, so
  // it is the cleared pending flag that makes them void; a working "not busy" would show as an
  // exit request.
  const auto after_timeout = shell.state();
  // The UI answers after the time-out decided, with either answer.
  answer_quit_request(app, "main", 1, false);
  answer_quit_request(app, "main", 1, true);
  EXPECT_EQ(shell.state(), after_timeout);
  EXPECT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.exit_requests, 0);
}

TEST(QuitGuard, AnAnswerBeforeTheTimeOutLeavesTheTimeOutWithoutEffect) {
  FakeShell shell;
  const auto app = shell.app();
  request_quit(app);
  answer_quit_request(app, "main", 1, true);
  ASSERT_EQ(shell.dialogs.size(), 1u);
  // The answer does not withdraw the scheduled task, so it still runs. It finds serial 1 already
  // decided; otherwise a second dialog with the unknown-status text would appear.
  shell.fire_timer();
  EXPECT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].message, en("quit_unsaved_work"));
  EXPECT_EQ(shell.exit_requests, 0);
}

TEST(QuitGuard, StaleAndForeignAnswersAreIgnored) {
  FakeShell shell;
  const auto app = shell.app();
  // First conversation: kept working, so serial 1 is spent.
  request_quit(app);
  answer_quit_request(app, "main", 1, true);
  // Keeping on working clears resolving, which is what lets the next request start and take serial
  // 2.
  shell.press(0, en("quit_keep_working"));
  request_quit(app);
  ASSERT_EQ(shell.last_serial(), 2u);
  const auto waiting = shell.state();
  ASSERT_EQ(waiting, (FakeShell::GuardState{2, true, false}));
  // The serial must be equal, not merely close: 0 and 1 lie below the current 2, 3 and UINT64_MAX
  // above it. The label must match "main" exactly, so an empty one and "Main" fail as well.
  struct Bad {
    const char* label;
    std::uint64_t serial;
  } bad[] = {
      {"main", 1},                    // an older serial
      {"main", 3},                    // a serial never announced
      {"main", 0},
      {"main", UINT64_MAX},
      {"settings", 2},                // the right serial from another window
      {"", 2},
      {"Main", 2},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.label) + " " + std::to_string(b.serial));
    // Both values are tried because each would leave a different trace: false would request the
    // exit, true would open a dialog.
    answer_quit_request(app, b.label, b.serial, false);
    answer_quit_request(app, b.label, b.serial, true);
    EXPECT_EQ(shell.state(), waiting);
  }
  EXPECT_EQ(shell.exit_requests, 0);
  // The one dialog is the first conversation's, already answered.
  EXPECT_EQ(shell.dialogs.size(), 1u);
  // The current one still decides.
  answer_quit_request(app, "main", 2, false);
  EXPECT_EQ(shell.exit_requests, 1);
}

// Only the label of the quit button quits. A closed dialog and an unrecognised label are treated
// like the keep-working button, so anything unclear leaves the application running.
TEST(QuitGuard, KeepWorkingReturnsToIdleAndTheNextRequestTakesTheNextSerial) {
  struct Case {
    const char* name;
    std::optional<std::string> pressed;  // what the dialog reports
    bool quits;
  } cases[] = {
      {"keep working button", en("quit_keep_working"), false},
      {"dialog closed", std::nullopt, false},
      {"an unknown label", std::string("Cancel"), false},
      {"quit button", en("tray_quit"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    const auto app = shell.app();
    request_quit(app);
    answer_quit_request(app, "main", 1, true);
    ASSERT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.dialogs[0].message, en("quit_unsaved_work"));
    shell.press(0, c.pressed);
    if (c.quits) {
      EXPECT_EQ(shell.exit_requests, 1);
      // Exiting: no further conversation starts while the application winds down.
      EXPECT_EQ(shell.state(), (FakeShell::GuardState{1, false, true}));
      // Resolving is still true after the exit was requested, so this adds no second announcement.
      request_quit(app);
      EXPECT_EQ(shell.emitted.size(), 1u);
    } else {
      EXPECT_EQ(shell.exit_requests, 0);
      // The serial stays at 1 although the guard is idle; it is raised by the next request, not by
      // the end of this one.
      EXPECT_EQ(shell.state(), (FakeShell::GuardState{1, false, false}));
      request_quit(app);
      ASSERT_EQ(shell.emitted.size(), 2u);
      EXPECT_EQ(json::to_compact(shell.emitted[1].second), "2");
      EXPECT_EQ(shell.state(), (FakeShell::GuardState{2, true, false}));
      // The old serial no longer decides anything; the new one does.
      answer_quit_request(app, "main", 1, false);
      EXPECT_EQ(shell.exit_requests, 0);
      answer_quit_request(app, "main", 2, false);
      EXPECT_EQ(shell.exit_requests, 1);
    }
  }
}

// Without a delivered event or a timer, waiting could not end by itself, so request_quit decides
// before it returns and shows the unknown-status dialog. The serial is used up all the same.
TEST(QuitGuard, AFailedAnnouncementDecidesAsNoAnswerAtOnce) {
  struct Case {
    const char* name;
    bool emit_ok;
    bool timers;
  } cases[] = {
      {"event cannot be delivered", false, true},
      {"no timer to wait with", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.emit_ok = c.emit_ok;
    // Has to come before app(), which builds the environment and leaves run_after empty when this
    // is false.
    shell.timers_enabled = c.timers;
    shell.transfers = false;
    const auto app = shell.app();
    request_quit(app);
    // Empty in both rows for different reasons: in the first the failed event means no timer is
    // started, in the second there is none to start.
    EXPECT_TRUE(shell.timers.empty());
    ASSERT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.dialogs[0].message, en("quit_status_unknown"));
    EXPECT_EQ(shell.state(), (FakeShell::GuardState{1, false, true}));
    // An answer to the announcement that did reach the window finds the request decided.
    answer_quit_request(app, "main", 1, false);
    EXPECT_EQ(shell.exit_requests, 0);
  }
}

// The process is ended directly only when request_exit returns false. Both ways to an exit are
// covered, the silent one and the quit button, and in each the exit is requested once first.
TEST(QuitGuard, ExitThatTheEventLoopRefusesEndsTheProcessThroughTheCleanUp) {
  struct Case {
    const char* name;
    bool delivered;
    bool through_dialog;
  } cases[] = {
      {"delivered, at once", true, false},
      {"refused, at once", false, false},
      {"delivered, after the dialog", true, true},
      {"refused, after the dialog", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.exit_delivered = c.delivered;
    const auto app = shell.app();
    request_quit(app);
    // The flag doubles as the busy answer: true opens the dialog that the next line confirms,
    // false exits at once.
    answer_quit_request(app, "main", 1, c.through_dialog);
    if (c.through_dialog) shell.press(0, en("tray_quit"));
    EXPECT_EQ(shell.exit_requests, 1);
    EXPECT_EQ(shell.process_ends, c.delivered ? 0 : 1);
  }
}

TEST(QuitGuard, DialogTextsFollowTheSettingsLanguage) {
  struct Case {
    std::string language;
    // Spelled out rather than looked up, so a changed or missing translation fails here.
    std::string title, quit, keep, message;
  } cases[] = {
      {"en_US", "Quit Tovaline", "Quit", "Keep working",
       "There are unsaved changes or tasks in progress. Quitting now will discard unsaved work and "
       "interrupt running tasks."},
      {"zh_CN", "退出 Tovaline", "退出", "继续使用",
       "有未保存的编辑或正在进行的任务。现在退出将丢弃未保存的内容，并中断任务。"},
      // A language the table does not have falls back to the default one.
      {"fr_FR", "退出 Tovaline", "退出", "继续使用",
       "有未保存的编辑或正在进行的任务。现在退出将丢弃未保存的内容，并中断任务。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    FakeShell shell;
    shell.language = c.language;
    const auto app = shell.app();
    request_quit(app);
    answer_quit_request(app, "main", 1, true);
    ASSERT_EQ(shell.dialogs.size(), 1u);
    const QuitDialog& d = shell.dialogs[0];
    EXPECT_EQ(d.title, c.title);
    EXPECT_EQ(d.quit_label, c.quit);
    EXPECT_EQ(d.keep_working_label, c.keep);
    EXPECT_EQ(d.message, c.message);
    // The quit button quits in every language: its label is what the answer is compared with.
    shell.press(0, c.quit);
    // Comparing with a fixed English "Quit" would leave the button without effect in the other
    // languages.
    EXPECT_EQ(shell.exit_requests, 1);
  }
}

// Builds each dialog directly, without a conversation, and compares it with literal text. The
// title does not depend on the message.
TEST(QuitGuard, TheFourMessagesInEnglish) {
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {
      {"quit_status_unknown",
       "The main window did not respond, so Tovaline could not check for unsaved changes. Quit anyway?"},
      {"quit_unsaved_work",
       "There are unsaved changes or tasks in progress. Quitting now will discard unsaved work and "
       "interrupt running tasks."},
      {"quit_file_transfer", "Files are being transferred. Quitting now will interrupt the transfer."},
      {"quit_work_and_transfer",
       "You have unfinished work and an active file transfer. Quitting now will discard unsaved "
       "changes and interrupt both tasks and transfers."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const QuitDialog d = build_quit_dialog("en_US", c.key, std::nullopt);
    EXPECT_EQ(d.message, c.text);
    EXPECT_EQ(d.title, "Quit Tovaline");
  }
}

// The window says, in its own words, which work a quit would drop or stop; the dialog adds that
// under its message. What the window sends is cut to a few lines' length and loses its control
// characters (a page could send anything); an empty or blank detail adds nothing.
TEST(QuitGuard, TheDialogNamesTheWorkTheWindowHolds) {
  const std::string long_detail(2000, 'x');
  // Repeats a whole string, which std::string(n, c) cannot do for a character that takes several
  // bytes in UTF-8.
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // In the control characters row the bell, the escape and the two-byte U+0085 vanish, while the
  // line break and the tab each end up as one space; "[2J" stays because it is ordinary text. The
  // limit counts characters, not bytes: an overlong detail keeps kQuitDetailMaxChars - 1 of them
  // plus an ellipsis, so a three-byte character is not split. A blank detail adds no empty lines
  // either.
  struct Case {
    const char* name;
    std::string detail;
    bool transfers;
    std::string message;
  } cases[] = {
      {"named", "包括：正在进行的导出、未保存的标注。", false, en("quit_unsaved_work") + "\n\n包括：正在进行的导出、未保存的标注。"},
      {"named, with transfers", "This concerns: a capture in progress.", true,
       en("quit_work_and_transfer") + "\n\nThis concerns: a capture in progress."},
      {"control characters", "This concerns:\x07 an\r\nunsaved\tnote.\x1b[2J\xC2\x85", false,
       en("quit_unsaved_work") + "\n\nThis concerns: an unsaved note.[2J"},
      {"too long", long_detail, false, en("quit_unsaved_work") + "\n\n" + std::string(kQuitDetailMaxChars - 1, 'x') + "…"},
      {"too long, cut between characters", repeated("字", 400), false,
       en("quit_unsaved_work") + "\n\n" + repeated("字", kQuitDetailMaxChars - 1) + "…"},
      {"blank", " \n\t ", false, en("quit_unsaved_work")},
      {"none", "", false, en("quit_unsaved_work")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.transfers = c.transfers;
    const auto app = shell.app();
    request_quit(app);
    answer_quit_request(app, "main", shell.last_serial(), true, c.detail);
    ASSERT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.dialogs[0].message, c.message);
  }
  // A window that does not answer in time names nothing.
  FakeShell shell;
  // A new fake and guard, so the loop's conversations have no influence; the message must be the
  // bare text with nothing appended.
  const auto app = shell.app();
  request_quit(app);
  shell.fire_timer();
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].message, en("quit_status_unknown"));
}

// The restore is asked for in both cases, even when the window does not exist. Just the dialog's
// parent depends on main_window_exists, since a dialog cannot be attached to a window that is not
// there.
TEST(QuitGuard, TheDialogSitsOverTheMainWindowOnlyWhenItExists) {
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists);
    FakeShell shell;
    shell.main_exists = exists;
    const auto app = shell.app();
    request_quit(app);
    shell.fire_timer();
    ASSERT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.dialogs[0].parent, exists ? std::optional<std::string>("main") : std::nullopt);
    EXPECT_EQ(shell.restores, 1);
  }
}

TEST(QuitGuard, WithoutADialogTheApplicationGoesOn) {
  FakeShell shell;
  auto env = shell.environment();
  // Changed before the app is put together, so the guard finds no way to ask the user.
  env->show_dialog = nullptr;
  const QuitGuardApp app{shell.guard, env};
  request_quit(app);
  answer_quit_request(app, "main", 1, true);
  EXPECT_EQ(shell.exit_requests, 0);
  // A busy answer needs a dialog; without one the guard goes back to idle instead of quitting
  // unasked. Were resolving left true, the request below would be turned away and no later quit
  // could start.
  EXPECT_EQ(shell.state(), (FakeShell::GuardState{1, false, false}));
  request_quit(app);
  EXPECT_EQ(shell.last_serial(), 2u);
}

// The two sides lead to different results, an exit for the answer and a dialog for the time-out,
// so the sum shows whether one, both or neither decided. Many rounds give the threads a chance to
// meet in different orders.
TEST(QuitGuard, AnswerAndTimeOutRacingDecideOnce) {
  for (int round = 0; round < 200; ++round) {
    FakeShell shell;
    const auto app = shell.app();
    request_quit(app);
    // Copied out before the threads start, so the timer list is not read while they run.
    std::function<void()> timeout = shell.timers.at(0).second;
    // Holds both threads at the start until both exist; otherwise the first one would usually
    // finish before the second begins.
    std::atomic<bool> go{false};
    std::thread ui([&] {
      while (!go) std::this_thread::yield();
      answer_quit_request(app, "main", 1, false);
    });
    std::thread timer([&] {
      while (!go) std::this_thread::yield();
      timeout();
    });
    go = true;
    // Both joins must come before the check, which reads the counters without the lock.
    ui.join();
    timer.join();
    // Either the answer won (exit) or the time-out did (dialog), never both or neither.
    ASSERT_EQ(shell.exit_requests + static_cast<int>(shell.dialogs.size()), 1) << "round " << round;
  }
}

// A missing environment or guard makes the calls return without effect. Serial 0 equals the
// untouched guard's serial, so the match alone must not count as a decision.
TEST(QuitGuard, NoEnvironmentStartsNoConversation) {
  auto guard = std::make_shared<ExitGuard>();
  request_quit(QuitGuardApp{guard, nullptr});
  resolve_quit_request(QuitGuardApp{guard, nullptr}, 0, QuitBusyAnswer::NotBusy);
  request_quit(QuitGuardApp{nullptr, nullptr});
  std::lock_guard lock(guard->mutex);
  EXPECT_EQ(guard->serial, 0u);
  EXPECT_FALSE(guard->pending);
  EXPECT_FALSE(guard->resolving);
}

// A transfer is running when the active flag is set or the phase is preparing, sending or
// receiving. A delivery depends on the phase alone and covers receiving and pending, so pending is
// a delivery but no transfer. Phases match exactly: "Sending" and "receiving " with a trailing
// space count as neither.
TEST(LanTransferPhases, WhatCountsAsATransferInProgress) {
  struct Case {
    bool active;
    const char* phase;
    bool transfer;
    bool delivery;
  } cases[] = {
      {false, "preparing", true, false}, {false, "sending", true, false},
      {false, "receiving", true, true},  {false, "pending", false, true},
      {false, "completed", false, false}, {false, "failed", false, false},
      {false, "", false, false},          {true, "completed", true, false},
      {false, "Sending", false, false},   {false, "receiving ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + (c.active ? " active" : ""));
    EXPECT_EQ(lan_transfer_in_progress(c.active, c.phase), c.transfer);
    EXPECT_EQ(lan_delivery_in_progress(c.phase), c.delivery);
  }
}

// The services the shell wires without windows: the process's emitter, the runtime's timer and the
// LAN reader.
class BaseEnvironment : public ::testing::Test {
 protected:
  // The hook and the pinned settings belong to the process, not to this fixture. Left in place,
  // they would reach later tests, and the hook would refer to local variables that are gone.
  void TearDown() override {
    set_lan_transfer_activity(nullptr);
    clear_pinned_settings();
  }
  Runtime runtime{1};
  StateRegistry states;
};

TEST_F(BaseEnvironment, EmitsToMainRunsDelayedTasksAndReadsTheLanHook) {
  const QuitGuardEnvironment env = base_quit_guard_environment(runtime, states);
  struct Seen {
    std::string name, target, payload;
  };
  std::vector<Seen> seen;
  std::mutex seen_mutex;
  // The listener captures locals by reference, so it has to be removed before they go out of
  // scope. The mutex covers events delivered from another thread.
  const int id = events().add_listener([&](std::string_view name, const json::Value& payload, std::string_view target) {
    std::lock_guard lock(seen_mutex);
    seen.push_back({std::string(name), std::string(target), json::to_compact(payload)});
  });
  EXPECT_TRUE(env.emit_to_main(kQuitRequestedEvent, json::Value(std::uint64_t{7})));
  events().remove_listener(id);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "application-quit-requested");
  EXPECT_EQ(seen[0].target, "main");
  EXPECT_EQ(seen[0].payload, "7");

  // The delayed task may run on another thread, so its result is handed over through this mutex
  // and condition variable.
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  env.run_after(5ms, [&] {
    std::lock_guard lock(m);
    ran = true;
    // Notified with the lock held, so the waiting test cannot return and destroy cv while the call
    // is still using it.
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    // The predicate also covers a task that ran before the wait began. The 30 seconds are just an
    // upper bound; the wait ends as soon as ran is true.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ran; }));
  }

  // No LAN reader installed: no sync runs.
  EXPECT_FALSE(env.transfers_running());
  // Keeps the address the hook receives, to show that the reader gets this very registry and not a
  // copy.
  const StateRegistry* asked = nullptr;
  set_lan_transfer_activity([&](const StateRegistry& s) {
    asked = &s;
    return true;
  });
  EXPECT_TRUE(env.transfers_running());
  EXPECT_EQ(asked, &states);
}

TEST_F(BaseEnvironment, TheDialogSpeaksTheLanguageOfTheSettingsInForce) {
  struct Case {
    std::string language;
    std::string message;
  } cases[] = {
      {"en_US", "Files are being transferred. Quitting now will interrupt the transfer."},
      {"zh_CN", "有文件正在传输。现在退出将中断传输。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    AppSettings settings;
    settings.language = c.language;
    // Pinned again on each round, so the language callback must look at the settings now in force
    // rather than at a value kept from before.
    pin_settings(settings);
    // Starts from the real environment so that its language callback stays in use; the callbacks
    // replaced below are those that need windows, a timer or an exit.
    auto env = std::make_shared<QuitGuardEnvironment>(base_quit_guard_environment(runtime, states));
    EXPECT_EQ(env->language(), c.language);
    // The window side is the desktop run's; a fake stands in for it here.
    FakeShell shell;
    const auto fake = shell.environment();
    env->emit_to_main = fake->emit_to_main;
    env->run_after = fake->run_after;
    env->show_dialog = fake->show_dialog;
    env->request_exit = fake->request_exit;
    // With transfers running and a window that is not busy, the decision falls on the file
    // transfer message, which is the text in the table.
    env->transfers_running = [] { return true; };
    request_quit(QuitGuardApp{shell.guard, env});
    answer_quit_request(QuitGuardApp{shell.guard, env}, "main", 1, false);
    ASSERT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.dialogs[0].message, c.message);
  }
}

// The command as the UI calls it, through the dispatcher.
class AnswerCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    register_quit_guard_commands(registry);
    // Puts the fake's own guard into the registry, so that quit_guard_app(states), the command and
    // shell.state() all work on the same object.
    states.manage(shell.guard);
    set_quit_guard_environment(shell.environment());
  }
  // The installed callbacks point into the shell member, so they are taken out before the fixture
  // is destroyed.
  void TearDown() override { set_quit_guard_environment(nullptr); }

  // Sends the command the way a web view would. The arguments are raw JSON text, so tests can pass
  // missing or wrongly typed values; label and sole describe the calling web view.
  CommandResult call(const std::string& args, std::string label = "main", bool sole = true) {
    auto body = json::parse(args);
    EXPECT_TRUE(body.ok()) << args;
    std::optional<CommandResult> result;
    Invocation inv;
    inv.name = "answer_quit_request";
    inv.body = std::move(body).value();
    inv.caller.webview_label = std::move(label);
    inv.caller.is_window_sole_webview = sole;
    // Captures a local by reference, which holds only because the reply arrives before
    // dispatch_ipc_command returns.
    inv.reply = [&](CommandResult r) { result = std::move(r); };
    EXPECT_TRUE(dispatcher.dispatch_ipc_command(std::move(inv)));
    // Synchronous: answered inside the dispatcher's call.
    EXPECT_TRUE(result.has_value());
    // A missing reply becomes an error result, so the test fails with a message instead of reading
    // an empty optional.
    return result ? std::move(*result) : CommandResult(err(std::string("no reply")));
  }

  FakeShell shell;
  CommandRegistry registry;
  StateRegistry states;
  Runtime runtime{1};
  // Declared last because it is built from the three members above: members are created in this
  // order and destroyed in reverse.
  Dispatcher dispatcher{registry, states, runtime};
};

TEST_F(AnswerCommand, TheMainWindowsAnswerDecidesAndRepliesNull) {
  request_quit(quit_guard_app(states));
  ASSERT_EQ(shell.last_serial(), 1u);
  auto r = call(R"({"serial":1,"busy":false})");
  ASSERT_TRUE(r.ok()) << r.error();
  // Null means the call was accepted, not that it decided anything; the exit request below shows
  // the decision.
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(shell.exit_requests, 1);
}

// Wrong arguments and a web view that shares its window fail with an error, while a well-formed
// answer from another window or with a stale serial gets a null reply and is ignored. All rows run
// against one waiting request, so each must leave it untouched for the next.
TEST_F(AnswerCommand, BadCallsFailOrAreIgnoredAndChangeNothing) {
  request_quit(quit_guard_app(states));
  const auto waiting = shell.state();
  struct Case {
    const char* name;
    std::string args;
    std::string label;
    bool sole;
    std::optional<std::string> error_prefix;  // none: accepted, reply null, ignored
  } cases[] = {
      {"another window", R"({"serial":1,"busy":false})", "settings", true, std::nullopt},
      {"stale serial", R"({"serial":0,"busy":false})", "main", true, std::nullopt},
      {"missing serial", R"({"busy":false})", "main", true,
       "invalid args `serial` for command `answer_quit_request`: command answer_quit_request missing required key serial"},
      {"missing busy", R"({"serial":1})", "main", true,
       "invalid args `busy` for command `answer_quit_request`: command answer_quit_request missing required key busy"},
      {"serial as text", R"({"serial":"1","busy":false})", "main", true,
       "invalid args `serial` for command `answer_quit_request`: "},
      {"negative serial", R"({"serial":-1,"busy":false})", "main", true,
       "invalid args `serial` for command `answer_quit_request`: "},
      {"fractional serial", R"({"serial":1.5,"busy":false})", "main", true,
       "invalid args `serial` for command `answer_quit_request`: "},
      {"busy as number", R"({"serial":1,"busy":1})", "main", true,
       "invalid args `busy` for command `answer_quit_request`: "},
      {"null busy", R"({"serial":1,"busy":null})", "main", true,
       "invalid args `busy` for command `answer_quit_request`: "},
      {"body not an object", R"([1,false])", "main", true,
       "invalid args `serial` for command `answer_quit_request`: "},
      {"web view beside others", R"({"serial":1,"busy":false})", "main", false, "current webview is not a window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.args, c.label, c.sole);
    if (c.error_prefix) {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 tests for a prefix: it returns 0 only if the text starts with it.
      // The rest of the message is left open for rows that end after the command name.
      EXPECT_EQ(r.error().text().rfind(*c.error_prefix, 0), 0u) << r.error().text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r.value().is_null());
    }
    EXPECT_EQ(shell.state(), waiting);
    EXPECT_EQ(shell.exit_requests, 0);
    EXPECT_TRUE(shell.dialogs.empty());
  }
  // After all that the real answer still decides.
  ASSERT_TRUE(call(R"({"serial":1,"busy":true})").ok());
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].message, en("quit_unsaved_work"));
}

TEST_F(AnswerCommand, TheWindowNamesWhatItHoldsOrLeavesItOut) {
  struct Case {
    const char* name;
    std::string args;                    // after the serial
    std::optional<std::string> message;  // none: the call fails and changes nothing
  } cases[] = {
      {"named", R"("busy":true,"detail":"This concerns: an export in progress.")",
       en("quit_unsaved_work") + "\n\nThis concerns: an export in progress."},
      {"left out", R"("busy":true)", en("quit_unsaved_work")},
      {"null", R"("busy":true,"detail":null)", en("quit_unsaved_work")},
      {"not a text", R"("busy":true,"detail":["export-running"])", std::nullopt},
      {"a number", R"("busy":true,"detail":1)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are emptied so that index 0 is this row's dialog.
    shell.dialogs.clear();
    shell.dialog_answers.clear();
    {
      // The dialog before this one was kept working from.
      std::lock_guard lock(shell.guard->mutex);
      // Does by hand what pressing the keep-working button does, so the next request is not turned
      // away.
      shell.guard->resolving = false;
    }
    request_quit(quit_guard_app(states));
    // Takes the serial from the last announcement instead of counting rows. The first four rows
    // use 1 to 4; the fourth call fails and leaves its request pending, so the fifth starts no new
    // one and uses 4 again.
    auto r = call("{\"serial\":" + std::to_string(shell.last_serial()) + "," + c.args + "}");
    if (!c.message) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text().rfind("invalid args `detail` for command `answer_quit_request`: ", 0), 0u) << r.error().text();
      // A detail of the wrong type rejects the whole call, although busy is valid: no dialog
      // opens.
      EXPECT_TRUE(shell.dialogs.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.dialogs[0].message, *c.message);
  }
}

TEST_F(AnswerCommand, WithoutAnInstalledEnvironmentAnswersAreIgnored) {
  set_quit_guard_environment(nullptr);
  request_quit(quit_guard_app(states));  // no environment: nothing starts
  EXPECT_TRUE(shell.emitted.empty());
  auto r = call(R"({"serial":1,"busy":false})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  // The guard was not touched at all: the request took no serial, so the answer for serial 1
  // matched nothing, yet the command still replied null.
  EXPECT_EQ(shell.state(), (FakeShell::GuardState{0, false, false}));
}

}  // namespace
}  // namespace tova
