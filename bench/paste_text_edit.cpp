// Saving a 1 MiB text through `mutate_paste_text`'s body with versions on, against writing the
// same text once with write_text_derived_file in the same run. The save writes the new file too,
// and on top of it reads and hashes the current text three times (preparation, transaction,
// answer), stores the version and commits.
//
//   build-*/bench_paste_text_edit [rounds]
// Prints the medians and "target met" when a save takes at most 3 x the plain file write.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "paste_snippets/text_edit.h"
#include "settings/settings.h"
#include "storage/ai_write_context.h"
#include "storage/assets.h"
#include "storage/record_rows.h"
#include "storage/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tova;

namespace {

// 1 MiB of text lines; `round` makes every text different, as consecutive saves are.
std::string text_of_round(int round) {
  // Whole lines are added while another one still fits, and the rest is filled with 'x', so every
  // round gives exactly 1,048,576 bytes. For round 0 a line has 53 bytes; 19,784 of them make
  // 1,048,552, and 24 'x' follow. Longer round numbers change the line length but not the total.
  std::string text;
  text.reserve(1 << 20);
  const std::string line = "round " + std::to_string(round) + ": the quick brown fox jumps over the lazy dog\n";
  while (text.size() + line.size() <= (1u << 20)) text += line;
  text.append((1u << 20) - text.size(), 'x');
  return text;
}

// Taken by value, so the sort leaves the caller's samples in the order they were measured.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 4 samples give index 2, the
  // third smallest. The default 15 rounds give index 7. The vector must not be empty, which the
  // minimum of 3 rounds ensures.
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number becomes 0 in atoi and is raised to 3, as is a negative one.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const fs::path dir = bench::make_scratch("paste-text-edit");
  {
    AppSettings settings;
    settings.text_paste_save_versions = true;
    pin_settings(std::move(settings));
  }
  // Opened after the settings are pinned, so everything done with the store runs with versions on.
  StorageState state(bench::must(open_storage(dir), "open"));
  {
    // The guard lives only in this block; the snapshot below is given the state itself, after the
    // guard has been released.
    auto guard = bench::must(read_storage_state(state), "read guard");
    Storage& storage = *guard;
    const std::string first = "a short first text\n";
    // The file has to exist before it can be described as an asset, and the item row in turn needs
    // the key of the registered file.
    const fs::path path = bench::must(write_text_derived_file(dir, first), "seed file");
    auto described = bench::must(read_managed_asset(storage, path, "paste_text"), "seed asset");
    bench::must(run_write_transaction(storage,
                                      [&](db::Connection& conn) -> Result<Unit, StorageError> {
                                        TOVA_TRY(auto registered, register_asset_occurrences(conn, described.asset));
                                        PasteItemWrite w;
                                        w.id = "bench-item";
                                        w.filename = path.filename().string();
                                        w.text_content = first;
                                        // at() throws if registration returned no file key,
                                        // instead of storing a wrong one.
                                        w.asset_file_pk = registered.asset_file_pks.at(0);
                                        w.byte_size = first.size();
                                        w.line_count = 1;
                                        w.modified_at_ms = 1000;
                                        return upsert_paste_item(conn, w, json::Value(json::Object{}));
                                      }),
                "seed item");
  }
  // A save has to present a token; this is the one for the first round, and each save's answer
  // supplies the next.
  std::string token = bench::must(get_paste_text_snapshot(state, "bench-item"), "snapshot").token;

  // A second item whose text is only rewritten in place: what the schema's triggers (the trigram
  // index, the change capture) cost for one 1 MiB text update, whoever writes it.
  {
    auto guard = bench::must(read_storage_state(state), "read guard");
    bench::must(run_write_transaction(*guard,
                                      [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
                                        // The row borrows the asset file key of bench-item, so it
                                        // needs no file of its own and updating its text involves
                                        // no file write.
                                        return conn.execute(
                                            "INSERT INTO paste_items(id,kind,text_content,asset_file_pk,filename,"
                                            "byte_size,line_count,modified_at_ms,unknown_json) SELECT 'bench-row',"
                                            "'text','x',asset_file_pk,'row.txt',1,1,1000,'{}' FROM paste_items "
                                            "WHERE id='bench-item'");
                                      }),
                "row item");
  }

  std::vector<double> saves, writes, row_updates;
  for (int i = 0; i < rounds; ++i) {
    const std::string text = text_of_round(i);

    // The text is built before the clock starts; taking the read guard is inside, as it is for the
    // row update.
    auto start = Clock::now();
    {
      auto guard = bench::must(read_storage_state(state), "read guard");
      bench::must(write_text_derived_file(dir, text), "plain write");
    }
    writes.push_back(ms_since(start));

    start = Clock::now();
    {
      auto guard = bench::must(read_storage_state(state), "read guard");
      AiWriteContext manual;
      manual.source = kWriteSourceManual;
      // Declared ahead of the transaction in the same block, so the context is in place for all of
      // it and is gone before the save.
      AiWriteContextGuard context{std::move(manual)};
      bench::must(run_write_transaction(*guard,
                                        [&](db::Connection& conn) -> Result<std::int64_t, StorageError> {
                                          return conn.execute(
                                              "UPDATE paste_items SET text_content=?1 WHERE id='bench-row'",
                                              {db::SqlValue(text)});
                                        }),
                  "row update");
    }
    row_updates.push_back(ms_since(start));

    // The mutation, including its text, is filled in before the clock restarts, so only the call
    // itself is timed.
    PasteTextMutation m;
    m.record_id = "bench-item";
    // Read after this round's row update, so the request carries the generation as it stands just
    // before the save.
    m.storage_revision = state.generation().load();
    m.request_id = "bench-" + std::to_string(i);
    m.action.action = PasteTextAction::Save{text};
    m.token = token;
    bool committed = false;
    start = Clock::now();
    auto snapshot = bench::must(run_paste_text_mutation(state, m, {}, committed), "save");
    saves.push_back(ms_since(start));
    // Carried into the next round, because the text this save replaced is no longer the current
    // one.
    token = snapshot.token;
  }

  const double save = median(saves);
  const double write = median(writes);
  // Both sides are medians of the same run: 6 ms against 2.5 ms gives 2.4 and exit code 0, while
  // anything above 3 exits with 2.
  const double ratio = save / write;
  std::printf("text size                                1 MiB, %d rounds\n", rounds);
  std::printf("write_text_derived_file                  %8.2f ms (median)\n", write);
  std::printf("text_content UPDATE alone (schema triggers) %8.2f ms (median)  (%.2f x the write)\n",
              median(row_updates), median(row_updates) / write);
  std::printf("mutate_paste_text save, versions on      %8.2f ms (median)  (%.2f x the write)\n", save, ratio);
  std::printf("%s\n", ratio <= 3.0 ? "target met (save <= 3 x write)" : "TARGET MISSED (save > 3 x write)");

  std::error_code ec;
  // The error_code overload does not throw on a failed removal, so cleanup cannot change the exit
  // code.
  fs::remove_all(dir, ec);
  return ratio <= 3.0 ? 0 : 2;
}
