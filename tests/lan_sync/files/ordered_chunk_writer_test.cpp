// Chunks accepted on the writer's thread while the next arrive: into a real upload spool the
// stored bytes and the digest must be the whole content's at every cut into chunks; the first
// failure stops the writing, is what the caller hears, and a discard then leaves nothing; at most
// two chunks wait; and dropping the writer with chunks waiting accepts none of them.
#include "lan_sync/files/ordered_chunk_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lan_sync/files/file_table.h"
#include "lan_sync/files/upload_spool.h"
#include "spool_fixture.h"

namespace tova::lan_sync::spool_test {
namespace {

using namespace std::chrono_literals;
using tova::testing::read_file;

std::vector<std::uint8_t> chunk_of(std::string_view content, std::size_t offset, std::size_t size) {
  const std::string_view part = content.substr(offset, size);
  return {part.begin(), part.end()};
}

// A gate the accepting thread waits at.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  void wait() {
    std::unique_lock lock(mutex);
    opened_cv.wait(lock, [&] { return opened; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
};

class OrderedChunkWriterTest : public SpoolTest {
 protected:
  // Accepts into the registry's upload spool under `owner`, as a download does.
  OrderedChunkWriter::Accept spool_accept(const std::string& owner, const SyncFile& file) {
    return [this, owner, file](std::uint64_t offset, std::vector<std::uint8_t>&& chunk) {
      return registry_.files.accept_owned_file_chunk(owner, file.sha256, offset, std::move(chunk));
    };
  }
};

TEST_F(OrderedChunkWriterTest, StoresTheWholeContentWithItsDigestAtEveryChunkBoundary) {
  constexpr std::size_t kChunk = kMaxFileChunkBytes;
  struct Case {
    std::string label;
    std::size_t size;
    std::optional<std::size_t> corrupt_at;
  };
  const Case cases[] = {
      {"one byte", 1, {}},
      {"a chunk less a byte", kChunk - 1, {}},
      {"one chunk", kChunk, {}},
      {"a chunk and a byte", kChunk + 1, {}},
      {"more chunks than wait", 7 * kChunk + 12'345, {}},
      {"a byte at a chunk's end changed", 3 * kChunk + 5, 2 * kChunk - 1},
      {"a byte at a chunk's start changed", 3 * kChunk + 5, 2 * kChunk},
  };
  unsigned seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string content = patterned(c.size, ++seed);
    const SyncFile file = file_of(content);
    std::string sent = content;
    if (c.corrupt_at) sent[*c.corrupt_at] = static_cast<char>(sent[*c.corrupt_at] ^ 0x01);
    const std::string owner = "download-" + std::to_string(seed);
    const std::uint64_t start = registry_.files.prepare_file_upload(owner, file).value();
    Result<std::uint64_t> drained = start;
    {
      OrderedChunkWriter writer(spool_accept(owner, file), start);
      Status<> pushed = ok_status();
      for (std::size_t offset = start; pushed && offset < c.size; offset += kChunk)
        pushed = writer.push(offset, chunk_of(sent, offset, kChunk));
      drained = writer.drain();
    }
    if (c.corrupt_at) {
      EXPECT_EQ(code_of(drained), "SYNC_FILE_HASH_MISMATCH");
      EXPECT_FALSE(state().prepared.contains(file.sha256));
    } else {
      ASSERT_EQ(code_of(drained), "ok");
      EXPECT_EQ(*drained, c.size);
      EXPECT_EQ(read_file(fs::path(registry_.dir->path) / file.sha256), content);
    }
    EXPECT_TRUE(state().uploads.empty());
    EXPECT_EQ(spool_entries().size(), state().prepared.size()) << "no spool file is left behind";
  }
}

TEST_F(OrderedChunkWriterTest, AFailedWriteStopsTheWritingAndTheDiscardLeavesNothing) {
  constexpr std::size_t kChunk = kMaxFileChunkBytes;
  const std::string content = patterned(6 * kChunk, 5);
  const SyncFile file = file_of(content);
  const std::string owner = "download-a";
  ASSERT_EQ(registry_.files.prepare_file_upload(owner, file).value(), 0u);
  const fs::path spool = state().uploads.begin()->second.path;
  Gate two_more_wait;
  std::mutex offsets_mutex;
  std::vector<std::uint64_t> offsets;
  OrderedChunkWriter writer(
      [&](std::uint64_t offset, std::vector<std::uint8_t>&& chunk) -> Result<std::uint64_t> {
        {
          std::lock_guard lock(offsets_mutex);
          offsets.push_back(offset);
        }
        // The spool file becomes unwritable while the third chunk is taken, once two more wait.
        if (offset == 2 * kChunk) {
          two_more_wait.wait();
          fs::remove(spool);
          fs::create_directory(spool);
        }
        return registry_.files.accept_owned_file_chunk(owner, file.sha256, offset, std::move(chunk));
      },
      0);
  std::size_t offset = 0;
  for (; offset < 5 * kChunk; offset += kChunk) EXPECT_TRUE(writer.push(offset, chunk_of(content, offset, kChunk)));
  two_more_wait.open();
  EXPECT_EQ(code_of(writer.push(offset, chunk_of(content, offset, kChunk))), "SYNC_FILE_WRITE_FAILED");
  const Result<std::uint64_t> drained = writer.drain();
  EXPECT_EQ(code_of(drained), "SYNC_FILE_WRITE_FAILED");
  EXPECT_EQ(code_of(writer.push(offset, chunk_of(content, 0, 1))), "SYNC_FILE_WRITE_FAILED")
      << "every later push hears the failure";
  // The chunks that were waiting at the failure would be taken at once if the writing went on.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(offsets_mutex);
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, kChunk, 2 * kChunk})) << "nothing is taken after the failure";
  }
  EXPECT_EQ(state().uploads.begin()->second.received, 2 * kChunk) << "the resume count is what was written";

  // What the download does with the failure.
  fs::remove(spool);
  registry_.files.discard_file_upload(owner, file);
  EXPECT_TRUE(state().uploads.empty());
  EXPECT_TRUE(spool_entries().empty());
}

TEST(OrderedChunkWriterQueueTest, AtMostTwoChunksWaitAndADropAcceptsNoneOfThem) {
  Gate gate;
  std::mutex taken_mutex;
  std::vector<std::uint64_t> taken;
  std::optional<OrderedChunkWriter> writer;
  writer.emplace(
      [&](std::uint64_t offset, std::vector<std::uint8_t>&& chunk) -> Result<std::uint64_t> {
        {
          std::lock_guard lock(taken_mutex);
          taken.push_back(offset);
        }
        gate.wait();
        return offset + chunk.size();
      },
      0);
  EXPECT_TRUE(writer->push(0, std::vector<std::uint8_t>(10, 1)));
  // The first is being accepted (held at the gate), two more wait.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(taken_mutex);
      if (!taken.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(writer->push(10, std::vector<std::uint8_t>(10, 2)));
  EXPECT_TRUE(writer->push(20, std::vector<std::uint8_t>(10, 3)));
  auto blocked = std::async(std::launch::async, [&] { return writer->push(30, std::vector<std::uint8_t>(10, 4)); });
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout) << "a third waiting chunk must wait for a place";
  gate.open();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(code_of(writer->drain()), "ok");
  EXPECT_EQ(writer->drain().value(), 40u);

  // Dropped while one is held and two wait: the waiting ones are never accepted.
  Gate second;
  std::atomic<int> dropped_calls{0};
  std::vector<std::uint64_t> dropped_taken;
  std::thread opener;
  {
    OrderedChunkWriter dropped(
        [&](std::uint64_t offset, std::vector<std::uint8_t>&& chunk) -> Result<std::uint64_t> {
          dropped_taken.push_back(offset);
          ++dropped_calls;
          second.wait();
          return offset + chunk.size();
        },
        0);
    EXPECT_TRUE(dropped.push(0, std::vector<std::uint8_t>(10, 1)));
    for (int i = 0; i < 400 && dropped_calls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(dropped_calls.load(), 1);
    EXPECT_TRUE(dropped.push(10, std::vector<std::uint8_t>(10, 2)));
    EXPECT_TRUE(dropped.push(20, std::vector<std::uint8_t>(10, 3)));
    // The gate opens only once the drop has begun, so the two are still waiting then.
    opener = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      second.open();
    });
  }
  opener.join();
  EXPECT_EQ(dropped_taken, (std::vector<std::uint64_t>{0}));
}

}  // namespace
}  // namespace tova::lan_sync::spool_test
