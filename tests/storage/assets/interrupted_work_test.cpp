// Leftovers of killed moves and killed writes, and the sweep that start-up and the next move run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "support/ended_process.h"
#include "storage/assets/fixture.h"
#include "storage/config_dir_pointer.h"
#include "storage/interrupted_work.h"
#include "storage/relocation.h"

namespace tova::testing {
namespace {

constexpr const char* kStamp = "1768464309042";  // the fixture clock's millisecond count

using testing::ended_process_id;

class InterruptedWorkTest : public AssetStoreTest {
 protected:
  // The base set-up has to run first, because registering the image needs an open storage. Move
  // output is sent to a function that discards it, which keeps it out of the stderr some tests
  // capture.
  void SetUp() override {
    AssetStoreTest::SetUp();
    set_relocation_output([](std::string_view) {});
    auto key = register_asset_file(storage(), put("assets/ocr/2026/01/a.png", "pixels"), "ocr_image");
    ASSERT_TRUE(key);
    put("settings.json", "{}");
  }
  // The hook and the output function are set through free functions and would outlive the test. A
  // hook may also hold references to a test's locals, so both are reset here even when an
  // assertion ended the test early.
  void TearDown() override {
    set_relocation_step_hook({});
    set_relocation_output({});
    AssetStoreTest::TearDown();
  }
  // Expected paths are built from this and compared for equality with those in the reports. The
  // canonical form keeps a symlink in the temporary folder's own path from making equal places
  // look different.
  fs::path home() const { return fs::canonical(home_.path()); }

  // Names in a folder that contain `part`.
  static std::vector<std::string> names_with(const fs::path& dir, std::string_view part) {
    // Looks at the folder itself and not below it. Directory iteration has no fixed order, so the
    // names are sorted to let callers compare whole vectors.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A target that holds application data of an older store.
  void put_old_store(const fs::path& target) {
    // "old" differs from the "{}" in the store being moved, so one read of settings.json tells
    // which data a folder holds.
    put(target / "settings.json", "old");
    put(target / "assets/old.txt", "old");
  }
  // The folder test comes first, so a missing folder gives false without a read. Both files are
  // checked, because a partly restored store must not count.
  static bool is_old_store(const fs::path& dir) {
    return fs::is_directory(dir) && read_file(dir / "settings.json") == "old" &&
           read_file(dir / "assets/old.txt") == "old";
  }

  // The move to `target`, stopped as a kill would stop it at `step`.
  void move_killed_at(const fs::path& target, RelocationStep step) {
    // Once the step is reached the hook keeps returning true, so later steps are stopped as well
    // and the move cannot tidy up after itself as a running process would. The hook refers to this
    // local and is cleared before it goes out of scope. Checking `reached` rules out a move that
    // failed earlier for some other reason.
    bool reached = false;
    set_relocation_step_hook([&](RelocationStep s) { return reached = reached || s == step; });
    auto r = relocate_data_directory(*state_, target.string());
    set_relocation_step_hook({});
    ASSERT_TRUE(reached);
    ASSERT_FALSE(r);
  }
};

// ---------------------------------------------------------------------------------------------
// A move killed at each step, then the next start's sweep

enum class Before { Missing, Empty, OldStore };

// One kill: where the move stops, what the target held before, and whether the pointer switch is
// made to fail.
struct KillCase {
  RelocationStep step;
  Before before;
  bool pointer_blocked;  // makes the pointer switch fail, so the move undoes its publish
};

// Builds names such as "TargetCleared_OldStore". Both arrays are indexed by enum value, so their
// order has to follow the enum declarations: a new step needs its name at the same position, or
// later cases are mislabelled. GoogleTest needs these names to be unique and made of letters,
// digits and underscores.
std::string label(const KillCase& c) {
  static const char* steps[] = {"StagingCreated", "TreeCopied", "DatabaseCopied", "StagingSynced", "TargetCleared",
                                "Published",      "Reopened",   "PointerSwitched", "RollbackWithdrawn"};
  static const char* befores[] = {"Missing", "Empty", "OldStore"};
  return std::string(steps[static_cast<int>(c.step)]) + "_" + befores[static_cast<int>(c.before)];
}
// GoogleTest finds this overload by argument type and uses it in failure messages, where it would
// otherwise print the struct as raw bytes.
void PrintTo(const KillCase& c, std::ostream* os) { *os << label(c); }
std::string case_name(const ::testing::TestParamInfo<KillCase>& info) { return label(info.param); }

// Gives 27 cases: three starting states, each with eight steps of an ordinary move and one of a
// move that is being undone.
std::vector<KillCase> kill_cases() {
  std::vector<KillCase> out;
  for (auto before : {Before::Missing, Before::Empty, Before::OldStore}) {
    for (auto step : {RelocationStep::StagingCreated, RelocationStep::TreeCopied, RelocationStep::DatabaseCopied,
                      RelocationStep::StagingSynced, RelocationStep::TargetCleared, RelocationStep::Published,
                      RelocationStep::Reopened, RelocationStep::PointerSwitched})
      out.push_back({step, before, false});
    // This step is reached only while a move withdraws what it published, so it is the one case
    // that needs the pointer switch to fail.
    out.push_back({RelocationStep::RollbackWithdrawn, before, true});
  }
  return out;
}

class KilledMoveTest : public InterruptedWorkTest, public ::testing::WithParamInterface<KillCase> {};

// Kills one move, runs the sweep once as start-up would, and checks the target against what the
// stopped step had already done. Before the publish the target must get back what it held; from
// the publish on it must hold the new copy.
TEST_P(KilledMoveTest, NextStartLeavesNoStagingAndGivesTheTargetItsData) {
  const KillCase& c = GetParam();
  const fs::path target = home() / "Store";
  if (c.before == Before::Empty) fs::create_directories(target);
  if (c.before == Before::OldStore) put_old_store(target);
  // Makes config_dir.txt a folder with something in it, so a pointer file cannot be put in its
  // place.
  if (c.pointer_blocked) fs::create_directories(data_dir() / "config_dir.txt/blocker");

  move_killed_at(target, c.step);

  ::testing::internal::CaptureStderr();
  const InterruptedWorkReport report = clean_interrupted_work();
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(names_with(home(), ".relocating-").empty());
  // Publishing turns the staging folder into the target, so the three steps from there on leave
  // none to remove. The withdrawn rollback counts as one, since the copy has by then been taken
  // out of the target again.
  EXPECT_EQ(report.removed_staging.size(), c.step == RelocationStep::Published || c.step == RelocationStep::Reopened ||
                                                   c.step == RelocationStep::PointerSwitched
                                               ? 0u
                                               : 1u);
  // The data folder in use is untouched by the sweep.
  EXPECT_EQ(read_file(data_dir() / "settings.json"), "{}");
  EXPECT_TRUE(fs::exists(data_dir() / "pelkaro.sqlite3"));

  // True when the kill left the new copy at the target. RollbackWithdrawn comes after a publish
  // too, but by then the copy has been withdrawn.
  const bool published = c.step == RelocationStep::Published || c.step == RelocationStep::Reopened ||
                         c.step == RelocationStep::PointerSwitched;
  // The two points at which the target's old data sits in the holding folder and nothing is at the
  // target. These are the kills after which the sweep has something to restore.
  const bool set_aside = c.step == RelocationStep::TargetCleared || c.step == RelocationStep::RollbackWithdrawn;
  const std::string holding = ".Store.replaced-" + std::string(kStamp);
  if (published) {
    // The new copy is in place; older data there stays preserved beside it.
    EXPECT_EQ(read_file(target / "settings.json"), "{}");
    EXPECT_TRUE(fs::exists(target / "pelkaro.sqlite3"));
    EXPECT_EQ(names_with(home(), ".replaced-"),
              c.before == Before::OldStore ? std::vector<std::string>{holding} : std::vector<std::string>{});
    if (c.before == Before::OldStore) EXPECT_TRUE(is_old_store(home() / holding));
    EXPECT_TRUE(report.restored.empty());
    EXPECT_EQ(said, "");
  } else if (c.before == Before::OldStore) {
    // Holds for every unpublished step: either the old store was never moved, or the sweep has
    // renamed it back. Only the second kind is reported and announced on stderr.
    EXPECT_TRUE(is_old_store(target));
    EXPECT_TRUE(names_with(home(), ".replaced-").empty());
    if (set_aside) {
      EXPECT_EQ(report.restored, std::vector<fs::path>{target});
      EXPECT_EQ(said, "restored " + target.string() + " from " + (home() / holding).string() +
                          " after an interrupted data folder move\n");
    } else {
      EXPECT_TRUE(report.restored.empty());
      EXPECT_EQ(said, "");
    }
  } else {
    // An empty target that was removed just before the publish cannot be told from a missing one.
    EXPECT_EQ(fs::is_directory(target), c.before == Before::Empty && !set_aside);
    if (fs::is_directory(target)) EXPECT_TRUE(fs::is_empty(target));
    EXPECT_TRUE(report.restored.empty());
    EXPECT_EQ(said, "");
  }

  // A second sweep finds nothing more.
  const InterruptedWorkReport again = clean_interrupted_work();
  EXPECT_TRUE(again.restored.empty());
  EXPECT_TRUE(again.removed_staging.empty());
}

// Test names end in the case label, for example
// EachStep/KilledMoveTest.NextStartLeavesNoStagingAndGivesTheTargetItsData/Published_Empty, so a
// single kill can be run with a filter.
INSTANTIATE_TEST_SUITE_P(EachStep, KilledMoveTest, ::testing::ValuesIn(kill_cases()), case_name);

TEST_F(InterruptedWorkTest, MoveBackToTheDefaultFolderKilledWhileItWasSetAside) {
  // The store lives in Store; the default folder holds the older copy and the pointer. A kill
  // between the two renames of the move back leaves the default folder (with the pointer) set
  // aside: the sweep gives it back, so the pointer names Store again.
  const fs::path store = home() / "Store";
  auto moved = relocate_data_directory(*state_, store.string());
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(resolve_config_dir(), store);

  // The move back treats the default folder like any other target that holds data and sets it
  // aside whole, with the pointer file inside.
  move_killed_at(data_dir(), RelocationStep::TargetCleared);
  ASSERT_FALSE(fs::exists(data_dir()));
  // The pointer is read from the default folder. With that folder gone there is nothing to read,
  // and the answer falls back to the default path although nothing exists there.
  EXPECT_EQ(resolve_config_dir(), data_dir());  // what start-up would see without the sweep

  ::testing::internal::CaptureStderr();
  const InterruptedWorkReport report = clean_interrupted_work();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.restored, std::vector<fs::path>{home() / ".pelkaro"});
  // One restored folder gives exactly one line on stderr.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(resolve_config_dir(), store);
  // The pointer came back as part of the folder; the sweep did not have to write it anew.
  EXPECT_EQ(read_file(data_dir() / "config_dir.txt"), store.string());
  EXPECT_TRUE(names_with(home(), ".relocating-").empty());
  EXPECT_TRUE(names_with(home(), ".replaced-").empty());
}

TEST_F(InterruptedWorkTest, NextMoveSweepsBesideItsTarget) {
  // Leftovers beside a target in a folder start-up does not look in: the move itself sweeps
  // there before it judges the target.
  const fs::path far = home() / "far";
  const fs::path target = far / "Store";
  put_old_store(target);
  move_killed_at(target, RelocationStep::TargetCleared);
  ASSERT_FALSE(fs::exists(target));
  // Start-up's sweep covers the home folder but not "far", so this call must leave the staging
  // folder for the move below to find.
  clean_interrupted_work();
  ASSERT_EQ(names_with(far, ".relocating-").size(), 1u);  // out of start-up's reach

  // Gives the next move a new stamp, 1768464310042 in place of 1768464309042, so its folder names
  // differ from the leftovers.
  clock_->advance(std::chrono::seconds(1));
  ::testing::internal::CaptureStderr();
  auto moved = relocate_data_directory(*state_, target.string());
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved) << moved.error();
  // rfind with position 0 tests for a prefix. The rest of the line names the holding folder and is
  // left open.
  EXPECT_EQ(said.rfind("restored " + target.string() + " from ", 0), 0u) << said;
  EXPECT_TRUE(names_with(far, ".relocating-").empty());
  // The older data came back and was then set aside by this move, as for any target with data.
  ASSERT_TRUE(moved->previous_target);
  EXPECT_TRUE(is_old_store(*moved->previous_target));
  // One holding folder, not two: the first was renamed back to the target before this move set the
  // data aside under its own stamp.
  EXPECT_EQ(names_with(far, ".replaced-").size(), 1u);
  EXPECT_EQ(read_file(target / "settings.json"), "{}");
}

// Runs the sweep from inside a move, at the two steps where its folders look just like the
// leftovers of a killed one. Returning false lets the move go on, so the end result shows whether
// the sweep disturbed it.
TEST_F(InterruptedWorkTest, RunningMoveIsLeftAlone) {
  const fs::path target = home() / "Store";
  put_old_store(target);
  std::vector<RelocationStep> swept_at;
  set_relocation_step_hook([&](RelocationStep s) {
    if (s != RelocationStep::StagingCreated && s != RelocationStep::TargetCleared) return false;
    const auto report = clean_interrupted_work();
    EXPECT_TRUE(report.removed_staging.empty());
    EXPECT_TRUE(report.restored.empty());
    EXPECT_EQ(names_with(home(), ".relocating-").size(), 1u);
    // The target is still there at StagingCreated and absent at TargetCleared. In the second case
    // a restore would put the old store back in the way of the publish.
    EXPECT_EQ(fs::exists(target), s == RelocationStep::StagingCreated);
    swept_at.push_back(s);
    return false;
  });
  auto moved = relocate_data_directory(*state_, target.string());
  ASSERT_TRUE(moved) << moved.error();
  // Proves that the hook swept at both steps; without it, the checks inside the hook could pass by
  // never running.
  EXPECT_EQ(swept_at, (std::vector<RelocationStep>{RelocationStep::StagingCreated, RelocationStep::TargetCleared}));
  EXPECT_EQ(read_file(target / "settings.json"), "{}");
  ASSERT_TRUE(moved->previous_target);
  EXPECT_TRUE(is_old_store(*moved->previous_target));

  // Once the move has ended its folders are no longer protected: a staging folder of the same
  // name left there now is swept.
  fs::create_directories(home() / (".Store.relocating-" + std::string(kStamp)));
  // Same process and same stamp as before, so protection has to depend on the move still running
  // and not on the folder's name.
  EXPECT_EQ(clean_interrupted_work().removed_staging.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Which folders the sweep touches

TEST_F(InterruptedWorkTest, OnlyMoveFoldersOfOurNamingAreTouched) {
  enum Kind { Dir, File, Link };
  struct Case {
    std::string name;
    Kind kind;
    bool remains;
  };
  // A staging name is a dot, a non-empty name, ".relocating-", a number without leading zeros, and
  // optionally "-" with a second number that is not zero. Nothing may follow. So "-012", "-1-0",
  // "-1-2-3" and "-4.bak" stay, and so does "..relocating-1", whose name part is empty. The name
  // may itself contain a marker, as in ".a.replaced-1.relocating-5", where the last one counts.
  // Links and plain files stay even when the name fits.
  const Case cases[] = {
      {".Store.relocating-1768464309042", Dir, false},
      {".Store.relocating-1768464309042-2", Dir, false},
      {".Other.relocating-5", Dir, false},
      {".a.replaced-1.relocating-5", Dir, false},
      {".Store.relocating-", Dir, true},
      {".Store.relocating-12a", Dir, true},
      {".Store.relocating-012", Dir, true},
      {".Store.relocating-1-0", Dir, true},
      {".Store.relocating-1-2-3", Dir, true},
      {".Store.relocating--1", Dir, true},
      {"Store.relocating-1", Dir, true},
      {"..relocating-1", Dir, true},
      {".Store.relocating-2", Link, true},
      {".Store.relocating-3", File, true},
      {".Store.relocating-4.bak", Dir, true},
  };
  fs::create_directories(home() / "linked");
  put(home() / "linked/keep.txt", "keep");
  for (const auto& c : cases) {
    const fs::path p = home() / c.name;
    // The file inside means the sweep has to remove folders with their content; removing only
    // empty ones would fail here.
    if (c.kind == Dir) put(p / "inside.txt", "x");
    if (c.kind == File) put(p, "x");
    if (c.kind == Link) fs::create_directory_symlink(home() / "linked", p);
  }
  const auto report = clean_interrupted_work();
  std::set<fs::path> removed(report.removed_staging.begin(), report.removed_staging.end());
  for (const auto& c : cases) {
    // symlink_status looks at the link itself, so the link row is judged by whether the link
    // remains and not by its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(home() / c.name)), c.remains) << c.name;
    EXPECT_EQ(removed.count(home() / c.name), c.remains ? 0u : 1u) << c.name;
  }
  // Had the sweep followed the link, this file would be gone.
  EXPECT_EQ(read_file(home() / "linked/keep.txt"), "keep");
  EXPECT_TRUE(report.restored.empty());
}

// A holding folder may be the last copy of someone's data, so the sweep renames it back or leaves
// it and never deletes it, not even the older ones that lose to a newer one.
TEST_F(InterruptedWorkTest, HoldingFoldersAreRestoredOnlyToAMissingTargetAndNeverRemoved) {
  fs::create_directories(home() / "linked");
  struct Case {
    std::string name;
    bool link;
    std::string restored_as;  // empty when it stays where it is
  };
  // Among several folders for one target the highest stamp wins, then the highest suffix: for Two,
  // 9-1 beats 9 and 5. Restoring drops the leading dot, so ".a.relocating-1.replaced-3" becomes
  // "a.relocating-1", which no longer has the form of a staging name. The numbers follow the
  // staging rules, so "07" and "x" are ignored.
  const Case cases[] = {
      {".Gone.replaced-7", false, "Gone"},
      {".Here.replaced-7", false, ""},  // Here exists
      {".Two.replaced-5", false, ""},
      {".Two.replaced-9", false, ""},
      {".Two.replaced-9-1", false, "Two"},  // the newest
      {".a.relocating-1.replaced-3", false, "a.relocating-1"},
      {".Linked.replaced-7", true, ""},
      {".Bad.replaced-07", false, ""},
      {".Odd.replaced-x", false, ""},
  };
  fs::create_directories(home() / "Here");
  for (const auto& c : cases) {
    if (c.link)
      fs::create_directory_symlink(home() / "linked", home() / c.name);
    else
      put(home() / c.name / "settings.json", c.name);
  }
  ::testing::internal::CaptureStderr();
  const auto report = clean_interrupted_work();
  const std::string said = ::testing::internal::GetCapturedStderr();
  std::vector<fs::path> expected;
  for (const auto& c : cases) {
    if (c.restored_as.empty()) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(home() / c.name))) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(home() / c.name)) << c.name;
      EXPECT_EQ(read_file(home() / c.restored_as / "settings.json"), c.name);
      expected.push_back(home() / c.restored_as);
    }
  }
  std::vector<fs::path> restored = report.restored;
  // Both lists are sorted because the order of restores is not part of what is tested.
  std::sort(restored.begin(), restored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(restored, expected);
  // One line for each restore: Gone, Two and a.relocating-1.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / "Linked")));
  // An existing target is left as it is, even when empty; nothing is merged into it.
  EXPECT_TRUE(fs::is_empty(home() / "Here"));
}

// ---------------------------------------------------------------------------------------------
// Temporary files of killed writes

TEST_F(InterruptedWorkTest, TemporariesOfEndedProcessesAreRemovedFromOurFolders) {
  // The store in force lives in Store; the default folder keeps the pointer and its temporaries.
  const fs::path store = home() / "Store";
  auto moved = relocate_data_directory(*state_, store.string());
  ASSERT_TRUE(moved) << moved.error();
  // A temporary carries the id of the process that wrote it, and it is removed only when that
  // process has ended. Rows with `self` stand for writes still under way. The row with id 1 stays
  // because that process runs as long as the system does, and the row with id 0 because 0 names no
  // process.
  const std::string dead = std::to_string(ended_process_id());
  const std::string self = std::to_string(::getpid());
  // Dir and Link rows carry names that would otherwise fit, to show that only regular files are
  // removed.
  enum Kind { File, Dir, Link };
  struct Case {
    fs::path path;
    Kind kind;
    bool remains;
  };
  // A write's temporary is a dot, the file name, the process id, a counter and ".tmp". Directly in
  // a store folder the file name must be a known one, matched by case; ".notes.txt" stays. In
  // assets the place must be exactly kind, year and month, so shallower and deeper files stay.
  // Staged annotations have the id and two numbers before ".png". PDF temporaries count only
  // directly in a project's pages, thumbs or processed folder. Numbers have no leading zeros and
  // may reach 18446744073709551615, the largest 64-bit value. Both the store in force and the
  // default folder are swept.
  const Case cases[] = {
      {store / (".settings.json." + dead + ".0.tmp"), File, false},
      {store / (".lan-sending.json." + dead + ".18446744073709551615.tmp"), File, false},
      {data_dir() / (".config_dir.txt." + dead + ".3.tmp"), File, false},
      {data_dir() / (".settings.json." + dead + ".4.tmp"), File, false},
      {store / ("assets/ocr/2026/01/.snapshot-" + dead + "-0.tmp"), File, false},
      {data_dir() / ("assets/scrolling_capture/2025/12/.snapshot-" + dead + "-12.tmp"), File, false},
      // Images written atomically into their shard, and staged annotation images.
      {store / ("assets/ocr/2026/01/.scan.png." + dead + ".7.tmp"), File, false},
      {data_dir() / ("assets/path/2025/12/.file_20251201_101010_a.txt." + dead + ".1765.tmp"), File, false},
      {store / ("staging/annotations/shot." + dead + ".1768464309042000000.3.png"), File, false},
      {store / ("staging/annotations/.a.b." + dead + ".1.0.png"), File, false},
      {store / ("staging/annotations/.shot." + dead + ".5.0.png." + dead + ".2.tmp"), File, false},
      // The PDF page cache's slot folders.
      {store / ("pdf_projects/p1/pages/.page-00003-43960000.png." + dead + ".4.tmp"), File, false},
      {store / ("pdf_projects/p1/thumbs/.thumb-00000-42480000.png." + dead + ".0.tmp"), File, false},
      {data_dir() / ("pdf_projects/p2/processed/.page-00001-43960000.png." + dead + ".9.tmp"), File, false},
      // Live or own processes.
      {store / (".settings.json." + self + ".0.tmp"), File, true},
      {store / ".settings.json.1.0.tmp", File, true},
      {store / ("assets/ocr/2026/01/.snapshot-" + self + "-0.tmp"), File, true},
      {store / ("assets/ocr/2026/01/.scan.png." + self + ".7.tmp"), File, true},
      {store / ("staging/annotations/shot." + self + ".1768464309042000000.3.png"), File, true},
      {store / ("pdf_projects/p1/pages/.page-00003-43960000.png." + self + ".5.tmp"), File, true},
      {store / ("staging/annotations/.shot." + self + ".5.0.png." + self + ".2.tmp"), File, true},
      // Not our naming or not our place.
      {store / (".notes.txt." + dead + ".0.tmp"), File, true},
      {store / (".Settings.JSON." + dead + ".0.tmp"), File, true},
      {store / (".settings.json." + dead + ".01.tmp"), File, true},
      {store / (".settings.json." + dead + ".0.tmp.bak"), File, true},
      {store / (".settings.json." + dead + ".tmp"), File, true},
      {store / ".settings.json.0.0.tmp", File, true},
      {store / ("settings.json." + dead + ".0.tmp"), File, true},
      {store / ("sub/.settings.json." + dead + ".0.tmp"), File, true},
      {store / (".image-dedup.json." + dead + ".0.tmp"), Dir, true},
      {store / (".onboarding.json." + dead + ".0.tmp"), Link, true},
      {store / (".snapshot-" + dead + "-0.tmp"), File, true},
      {store / ("assets/ocr/.snapshot-" + dead + "-0.tmp"), File, true},
      {store / ("assets/ocr/2026/01/deeper/.snapshot-" + dead + "-0.tmp"), File, true},
      {store / ("assets/ocr/2026/01/.snapshot-" + dead + ".tmp"), File, true},
      {store / ("assets/ocr/2026/01/.snapshot-" + dead + "-1.tmp.part"), File, true},
      {store / ("assets/ocr/2026/01/scan.png." + dead + ".7.tmp"), File, true},
      {store / ("assets/ocr/2026/01/.scan.png." + dead + ".07.tmp"), File, true},
      {store / ("assets/ocr/.scan.png." + dead + ".7.tmp"), File, true},
      {store / ("assets/ocr/2026/01/deeper/.scan.png." + dead + ".7.tmp"), File, true},
      {store / ("assets/ocr/2026/01/.folder.png." + dead + ".7.tmp"), Dir, true},
      {store / ("staging/annotations/shot." + dead + ".1.png.tmp"), File, true},
      {store / ("staging/annotations/shot." + dead + ".1.png"), File, true},
      {store / ("staging/annotations/." + dead + ".1.0.png"), File, true},
      {store / ("staging/annotations/shot." + dead + ".1.0.PNG"), File, true},
      {store / ("staging/annotations/shot.0" + dead + ".1.0.png"), File, true},
      {store / ("staging/annotations/deeper/shot." + dead + ".1.0.png"), File, true},
      {store / ("staging/shot." + dead + ".1.0.png"), File, true},
      {store / ("staging/annotations/link." + dead + ".1.0.png"), Link, true},
      {store / ("shot." + dead + ".1.0.png"), File, true},
      {store / "pdf_projects/p1/pages/page-00003-43960000.png", File, true},
      {store / ("pdf_projects/p1/pages/.page-00003-43960000.png." + dead + ".04.tmp"), File, true},
      {store / ("pdf_projects/p1/other/.page-00003-43960000.png." + dead + ".4.tmp"), File, true},
      {store / ("pdf_projects/.page-00003-43960000.png." + dead + ".4.tmp"), File, true},
      {store / ("pdf_projects/p1/pages/deeper/.page-00003-43960000.png." + dead + ".4.tmp"), File, true},
      {store / ("pdf_projects/p1/pages/.dir.png." + dead + ".4.tmp"), Dir, true},
      {home() / (".settings.json." + dead + ".0.tmp"), File, true},
  };
  put(home() / "elsewhere.txt", "x");
  for (const auto& c : cases) {
    if (c.kind == File) put(c.path, "partial");
    if (c.kind == Dir) fs::create_directories(c.path);
    // Creating a link does not create its parent folder, so each Link row has to come after a File
    // row in the same folder.
    if (c.kind == Link) fs::create_symlink(home() / "elsewhere.txt", c.path);
  }
  const auto report = clean_interrupted_work();
  std::set<fs::path> removed(report.removed_temporaries.begin(), report.removed_temporaries.end());
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.remains) << c.path;
    // Checked for kept files too, so the report can neither miss a removal nor claim one that did
    // not happen.
    EXPECT_EQ(removed.count(c.path), c.remains ? 0u : 1u) << c.path;
  }
  // The set drops repeats, so equal sizes mean that no path was reported twice.
  EXPECT_EQ(report.removed_temporaries.size(), removed.size());
  EXPECT_EQ(read_file(home() / "elsewhere.txt"), "x");
}

// The sweep and the copy have to agree on what a temporary is. If the copy's rule were wider,
// ordinary files would be lost in a move; if it were narrower, half-written files would travel
// along.
TEST_F(InterruptedWorkTest, MoveLeavesTemporariesOutOfItsCopy) {
  // Temporaries of this very process stay where they are (a sweep never takes our own), but the
  // copy does not carry them; lookalikes are ordinary files and are copied.
  const std::string self = std::to_string(::getpid());
  struct Case {
    fs::path rel;
    bool copied;
  };
  // The copied rows fail the naming rule by name or by place: ".notes.txt" is not a known file,
  // and the others lie at the wrong depth or in a folder where that name has no meaning.
  const Case cases[] = {
      {".settings.json." + self + ".0.tmp", false},
      {".config_dir.txt." + self + ".1.tmp", false},
      {"assets/ocr/2026/01/.snapshot-" + self + "-2.tmp", false},
      {"assets/ocr/2026/01/.scan.png." + self + ".3.tmp", false},
      {"pdf_projects/p1/pages/.page-00003-43960000.png." + self + ".4.tmp", false},
      {"pdf_projects/p1/pages/page-00003-43960000.png", true},
      {".notes.txt." + self + ".0.tmp", true},
      {"assets/ocr/.snapshot-" + self + "-0.tmp", true},
      {"assets/ocr/2026/01/deeper/.snapshot-" + self + "-0.tmp", true},
      {"assets/nested/.settings.json." + self + ".0.tmp", true},
  };
  for (const auto& c : cases) put(c.rel, "partial");
  const fs::path target = home() / "Store";
  auto moved = relocate_data_directory(*state_, target.string());
  ASSERT_TRUE(moved) << moved.error();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(target / c.rel), c.copied) << c.rel;
    // A move copies and does not empty its source, so each file must still be there, whether or
    // not it was carried over.
    EXPECT_TRUE(fs::exists(data_dir() / c.rel)) << c.rel;
  }
  // The registered image shares its folder with skipped temporaries, which shows that files are
  // left out one by one and not by folder.
  EXPECT_EQ(read_file(target / "assets/ocr/2026/01/a.png"), "pixels");
}

}  // namespace
}  // namespace tova::testing
