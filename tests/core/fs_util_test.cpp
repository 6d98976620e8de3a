#include "core/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace tova {
namespace {

TEST(ReadFileBounded, AskedForARegularFileItRefusesAFifoWithoutWaitingForAWriter) {
  testing::ScratchDir dir;
  const auto fifo = dir.path() / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto read = std::async(std::launch::async, [&] { return read_file_bounded(fifo, 1024, true); });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release the blocked open so the test ends with its failure instead of hanging.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    read.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "the read waited for a writer";
  }
  const auto result = read.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FileReadError::Kind::NotRegular);

  // A regular file is read whole, as before.
  ASSERT_TRUE(atomic_write_file(dir.path() / "plain.json", "{}"));
  const auto plain = read_file_bounded(dir.path() / "plain.json", 1024, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{}");
}

}  // namespace
}  // namespace tova
