// The upload spool: chunks at exact offsets, resume, completion with the digest check, merging
// one content for several owners, the spool's limits, discarding, and what keeps a prepared file.
#include "lan_sync/files/upload_spool.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "lan_sync/files/file_table.h"
#include "spool_fixture.h"

namespace tova::lan_sync::spool_test {
namespace {

using tova::testing::read_file;
using tova::testing::write_file;

// The cases drive the spool through its functions on registry_, then check the result twice: in
// the tables behind state() and in the files on disk. The two must agree after refusals as well as
// after successes.
class UploadSpoolTest : public SpoolTest {
 protected:
  // Sends `content` for `owner` in chunks of `chunk` bytes; the last answer.
  Result<std::uint64_t> upload(std::string_view owner, std::string_view content, std::size_t chunk = 4) {
    const SyncFile file = file_of(content);
    // The begin answers how many bytes are already there, so the loop resumes a partial upload and
    // sends nothing for a file that is prepared. With the default chunk, the ten bytes of
    // "downloaded" go out at offsets 0, 4 and 8; substr shortens the last piece to two bytes.
    TOVA_TRY(std::uint64_t offset, prepare_file_upload(registry_, owner, file));
    while (offset < content.size()) {
      const std::string_view piece = content.substr(offset, chunk);
      TOVA_TRY(offset, accept_file_chunk(registry_, owner, file.sha256, offset, bytes_of(piece)));
    }
    return offset;
  }
  // Usable only once a begin has been accepted, since registry_.dir is empty until then. The name
  // is the digest alone, without an owner, which is what lets several owners share one file.
  fs::path prepared_path(const SyncFile& file) { return fs::path(registry_.dir->path) / file.sha256; }
  // Call it only while exactly one upload is in the table. The reference points into that table
  // and ends with the upload, so cases that need the path later copy it.
  const FileUpload& only_upload() {
    EXPECT_EQ(state().uploads.size(), 1u);
    return state().uploads.begin()->second;
  }
};

TEST_F(UploadSpoolTest, ChunksBecomeAPreparedFileReferredToByItsOwner) {
  const std::string content = "twelve bytes";
  const SyncFile file = file_of(content);
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  // The whole declared size is reserved at once, before a byte arrives.
  EXPECT_EQ(state().reserved_bytes, 12u);
  const fs::path spool = only_upload().path;
  EXPECT_TRUE(spool.filename().string().starts_with("upload-"));
  EXPECT_EQ(spool.parent_path(), fs::path(registry_.dir->path));

  // The answer is the new received count, which is also the only offset the next chunk may use.
  EXPECT_EQ(accept_file_chunk(registry_, "peer-a", file.sha256, 0, bytes_of("twelve")).value(), 6u);
  // A second begin by the same owner resumes where the upload stands.
  EXPECT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 6u);
  EXPECT_EQ(accept_file_chunk(registry_, "peer-a", file.sha256, 6, bytes_of(" bytes")).value(), 12u);

  EXPECT_TRUE(state().uploads.empty());
  // The "upload-" name is gone and the digest name has taken its place; the directory never keeps
  // both for one upload.
  EXPECT_EQ(spool_entries(), (std::set<std::string>{file.sha256}));
  EXPECT_EQ(read_file(prepared_path(file)), content);
  // A reference is the owner, a colon and the digest.
  EXPECT_TRUE(registry_.files.holds("peer-a:" + file.sha256));
  // The reservation made at the begin passes on to the prepared file: still 12, neither freed nor
  // counted twice.
  EXPECT_EQ(state().reserved_bytes, 12u);
  // The last chunk repeated after completion answers the size and writes nothing.
  EXPECT_EQ(accept_file_chunk(registry_, "peer-a", file.sha256, 6, bytes_of(" bytes")).value(), 12u);
  EXPECT_EQ(read_file(prepared_path(file)), content);
  // So does a new begin: the file is here.
  EXPECT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 12u);
}

TEST_F(UploadSpoolTest, OwnerTextsMayHoldColons) {
  // The reference for this owner has three colons. Cut at the first one, it would give the owner
  // "receive" and lose the rest.
  const std::string owner = "receive:a0000000000000000000000000000000:transfer-r1";
  ASSERT_EQ(upload(owner, "downloaded").value(), 10u);
  EXPECT_TRUE(registry_.files.holds(owner + ":" + file_of("downloaded").sha256));
  EXPECT_EQ(state().references.size(), 1u);
}

TEST_F(UploadSpoolTest, ChunksOnlyAtTheReceivedCountAndWithinTheSize) {
  // 600,000 bytes need two chunks: the largest allowed, 524,288, and a rest of 75,712. `one_past`
  // is 75,713 bytes long, one more than fits after the first.
  const std::string content = patterned(600'000);
  const SyncFile file = file_of(content);
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  const std::string_view all = content;
  const std::string one_past = patterned(600'000 - 524'288 + 1);
  struct Case {
    std::string label;
    std::uint64_t offset;
    std::string_view chunk;
    std::string_view expected;
  };
  // The rows run in order on one upload and depend on each other. Refusals leave the count at 0
  // until the 512 KiB row moves it to 524,288, and the later rows are measured against that.
  // UINT64_MAX plus one byte wraps round to 0, so a size test by plain addition would let that row
  // through.
  const Case cases[] = {
      {"above the count", 1, all.substr(1, 10), "SYNC_FILE_INVALID_OFFSET"},
      {"one byte too long", 0, all.substr(0, 524'289), "SYNC_FILE_INVALID"},
      {"exactly 512 KiB", 0, all.substr(0, 524'288), "ok"},
      {"below the count", 0, all.substr(0, 10), "SYNC_FILE_INVALID_OFFSET"},
      {"past the size", 524'288, one_past, "SYNC_FILE_INVALID_OFFSET"},
      {"huge offset", UINT64_MAX, all.substr(0, 1), "SYNC_FILE_INVALID_OFFSET"},
      {"the rest", 524'288, all.substr(524'288), "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(accept_file_chunk(registry_, "peer-a", file.sha256, c.offset, bytes_of(c.chunk))), c.expected)
        << c.label;
  }
  // The content is exact, so none of the refused chunks left bytes behind.
  EXPECT_EQ(read_file(prepared_path(file)), content);
  // peer-b never began an upload. That the content is already prepared for peer-a does not help
  // it.
  EXPECT_EQ(code_of(accept_file_chunk(registry_, "peer-b", file.sha256, 0, bytes_of("x"))), "SYNC_FILE_NOT_READY");
}

TEST_F(UploadSpoolTest, AWrongDigestThrowsTheUploadAway) {
  SyncFile file = file_of("real bytes");
  // A well-formed digest of other bytes, so the begin has nothing to object to and the mismatch
  // shows only when the last byte is in.
  file.sha256 = sha256_hex_of("other bytes");
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  EXPECT_EQ(code_of(accept_file_chunk(registry_, "peer-a", file.sha256, 0, bytes_of("real bytes"))),
            "SYNC_FILE_HASH_MISMATCH");
  EXPECT_TRUE(state().uploads.empty());
  EXPECT_TRUE(state().prepared.empty());
  EXPECT_TRUE(state().references.empty());
  EXPECT_EQ(state().reserved_bytes, 0u);
  EXPECT_TRUE(spool_entries().empty());
  // The upload is gone, not reset to 0: the sender has to begin again before it can send.
  EXPECT_EQ(code_of(accept_file_chunk(registry_, "peer-a", file.sha256, 0, bytes_of("real bytes"))),
            "SYNC_FILE_NOT_READY");
}

// The digest is taken on its own thread while the next chunks are written: at every cut of a
// file into full chunks it must still be the whole content's, and one changed byte anywhere
// must be refused with nothing kept.
TEST_F(UploadSpoolTest, TheDigestBesideTheWritesIsTheWholeContentsAtEveryChunkBoundary) {
  constexpr std::size_t kChunk = kMaxFileChunkBytes;
  struct Case {
    std::string label;
    std::size_t size;
    std::optional<std::size_t> corrupt_at;  // a byte sent changed, the declared digest the original's
  };
  // The label about waiting chunks belongs to a file of eight: seven full ones and 12,345 bytes.
  // In the "one byte, changed" row the 0 is the position of the changed byte, unlike {}, which
  // means that nothing is changed.
  const Case cases[] = {
      {"empty", 0, {}},
      {"one byte", 1, {}},
      {"a chunk less a byte", kChunk - 1, {}},
      {"one chunk", kChunk, {}},
      {"a chunk and a byte", kChunk + 1, {}},
      {"more chunks than wait for the digest", 7 * kChunk + 12'345, {}},
      {"one byte, changed", 1, 0},
      {"the first chunk's last byte changed", kChunk + 1, kChunk - 1},
      {"the last byte changed", 3 * kChunk, 3 * kChunk - 1},
      {"a byte in a middle chunk changed", 7 * kChunk + 12'345, 4 * kChunk + 99},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row gets its own seed and through it its own owner. Some sizes occur twice, and if a
    // changed row had the content of an earlier intact one, its begin would find the file prepared
    // and the changed byte would never be sent.
    const std::string content = patterned(c.size, ++seed);
    const SyncFile file = file_of(content);
    std::string sent = content;
    // Flipping one bit always gives a different byte and keeps the length, so only the digest can
    // tell.
    if (c.corrupt_at) sent[*c.corrupt_at] = static_cast<char>(sent[*c.corrupt_at] ^ 0x01);
    const std::string owner = "peer-" + std::to_string(seed);
    std::uint64_t offset = prepare_file_upload(registry_, owner, file).value();
    // Starts as the begin's answer because the loop does not run for the empty file, whose offset
    // 0 already equals its size.
    Result<std::uint64_t> answer = offset;
    while (answer && offset < c.size) {
      answer = accept_file_chunk(registry_, owner, file.sha256, offset, bytes_of(std::string_view(sent).substr(offset, kChunk)));
      // Moves on success only, so after a refusal it still holds the start of the refused chunk.
      if (answer) offset = *answer;
    }
    if (c.corrupt_at) {
      EXPECT_EQ(code_of(answer), "SYNC_FILE_HASH_MISMATCH");
      // The start of the last chunk. For kChunk + 1 bytes it is kChunk, although the changed byte
      // lies in the first chunk. For 3 * kChunk bytes it is 2 * kChunk; without the - 1 the
      // formula would give the end of the file.
      EXPECT_EQ(offset, (c.size - 1) / kChunk * kChunk) << "the refusal comes with the last chunk";
      EXPECT_FALSE(state().prepared.contains(file.sha256));
      EXPECT_FALSE(registry_.files.holds(owner + ":" + file.sha256));
    } else {
      ASSERT_EQ(code_of(answer), "ok");
      EXPECT_EQ(*answer, c.size);
      EXPECT_EQ(read_file(prepared_path(file)), content);
      EXPECT_TRUE(registry_.files.holds(owner + ":" + file.sha256));
    }
    EXPECT_TRUE(state().uploads.empty());
    // Files accepted in earlier rows stay, so the directory is compared with the table and not
    // with a fixed number.
    EXPECT_EQ(spool_entries().size(), state().prepared.size()) << "no spool file is left behind";
  }
}

TEST_F(UploadSpoolTest, EmptyFilesCompleteWithinTheBegin) {
  // No chunk will ever follow to finish an empty file, so the begin does the digest check and the
  // completion. Its 0 is the received count and the full size at once.
  EXPECT_EQ(prepare_file_upload(registry_, "peer-a", file_of("")).value(), 0u);
  EXPECT_TRUE(state().uploads.empty());
  EXPECT_TRUE(registry_.files.holds("peer-a:" + file_of("").sha256));
  EXPECT_EQ(read_file(prepared_path(file_of(""))), "");

  SyncFile wrong = file_of("");
  wrong.sha256 = sha256_hex_of("x");
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-b", wrong)), "SYNC_FILE_HASH_MISMATCH");
  EXPECT_TRUE(state().uploads.empty());
  // peer-b's refusal left no file of its own and did not touch the one peer-a holds.
  EXPECT_EQ(spool_entries(), (std::set<std::string>{file_of("").sha256}));
}

TEST_F(UploadSpoolTest, OneContentForTwoOwnersIsStoredOnce) {
  const std::string content = "shared content";
  const SyncFile file = file_of(content);
  // Two uploads of the same content side by side; the one completing second merges.
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  // Uploads are kept per owner and digest, so the second begin does not join the first. Each
  // reserves the full 14 bytes, 28 together, until the merge gives one share back.
  ASSERT_EQ(prepare_file_upload(registry_, "peer-b", file).value(), 0u);
  EXPECT_EQ(state().uploads.size(), 2u);
  EXPECT_EQ(state().reserved_bytes, 2 * file.size);
  ASSERT_EQ(accept_file_chunk(registry_, "peer-b", file.sha256, 0, bytes_of(content)).value(), file.size);
  ASSERT_EQ(accept_file_chunk(registry_, "peer-a", file.sha256, 0, bytes_of(content)).value(), file.size);
  EXPECT_EQ(state().prepared.size(), 1u);
  EXPECT_EQ(state().reserved_bytes, file.size);
  EXPECT_EQ(spool_entries(), (std::set<std::string>{file.sha256}));
  EXPECT_TRUE(registry_.files.holds("peer-a:" + file.sha256));
  EXPECT_TRUE(registry_.files.holds("peer-b:" + file.sha256));

  // A third owner finds it prepared: nothing to send, one more reference.
  EXPECT_EQ(prepare_file_upload(registry_, "peer-c", file).value(), file.size);
  EXPECT_TRUE(registry_.files.holds("peer-c:" + file.sha256));
  // The digest is that of the prepared file, but the declared size is 3 instead of 14. A matching
  // digest alone does not earn a reference.
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-d", SyncFile{"x.bin", 3, file.sha256})),
            "SYNC_FILE_CHANGED");

  // The file goes with the last of the three.
  ASSERT_TRUE(release_prepared_file(registry_, "peer-a", file));
  // peer-b has no upload any more, only a reference, and discarding drops that too. The file
  // survives this step because peer-c still holds it.
  discard_file_upload(registry_, "peer-b", file.sha256);
  EXPECT_TRUE(fs::exists(prepared_path(file)));
  ASSERT_TRUE(release_prepared_file(registry_, "peer-c", file));
  EXPECT_FALSE(fs::exists(prepared_path(file)));
  EXPECT_EQ(state().reserved_bytes, 0u);
}

TEST_F(UploadSpoolTest, ReleasingTheLastReferenceWaitsForALiveUploadOfThatDigest) {
  const std::string content = "racing copies";
  const SyncFile file = file_of(content);
  // peer-b's upload begins while local's copy is still being written, so both are uploads.
  ASSERT_EQ(prepare_file_upload(registry_, "local", file).value(), 0u);
  ASSERT_EQ(prepare_file_upload(registry_, "peer-b", file).value(), 0u);
  ASSERT_EQ(accept_file_chunk(registry_, "local", file.sha256, 0, bytes_of(content)).value(), file.size);
  // The only reference goes here, while peer-b's upload stands at 0 bytes. Deleting the file now
  // would take away what that upload is about to merge into.
  ASSERT_TRUE(release_prepared_file(registry_, "local", file));
  // peer-b's upload still wants to merge into it.
  EXPECT_TRUE(fs::exists(prepared_path(file)));
  ASSERT_EQ(accept_file_chunk(registry_, "peer-b", file.sha256, 0, bytes_of(content)).value(), file.size);
  EXPECT_EQ(read_file(prepared_path(file)), content);
  // 26 bytes were reserved while both uploads ran. peer-b's own 13 came back at the merge, and the
  // 13 of the kept file remain.
  EXPECT_EQ(state().reserved_bytes, file.size);
  // With no upload of this digest left, the last release deletes the file and frees its bytes.
  ASSERT_TRUE(release_prepared_file(registry_, "peer-b", file));
  EXPECT_FALSE(fs::exists(prepared_path(file)));
  EXPECT_EQ(state().reserved_bytes, 0u);
}

TEST_F(UploadSpoolTest, TheSameKeyWithAnotherDescriptionIsAChange) {
  const SyncFile file = file_of("0123456789");
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  // Owner and digest are the same, so both calls meet the running upload; another name is enough
  // for a refusal, and so is a size of 11 instead of 10.
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-a", SyncFile{"renamed.txt", file.size, file.sha256})),
            "SYNC_FILE_CHANGED");
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-a", SyncFile{file.name, 11, file.sha256})),
            "SYNC_FILE_CHANGED");
  // The refused descriptions replaced nothing, and the reservation was not made a second time.
  EXPECT_EQ(only_upload().file, file);
  EXPECT_EQ(state().reserved_bytes, file.size);
}

TEST_F(UploadSpoolTest, SpoolLimitsAtTheirEdges) {
  // 32 uploads at once; a 33rd is refused however small.
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(prepare_file_upload(registry_, "peer-" + std::to_string(i), file_of("x")).value(), 0u) << i;
  }
  // Only 32 bytes are reserved at this point, so it is the number of uploads that refuses this
  // one.
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-32", file_of("x"))), "SYNC_FILE_SPOOL_FULL");
  // A begin that resumes is no new upload.
  EXPECT_EQ(prepare_file_upload(registry_, "peer-0", file_of("x")).value(), 0u);
  for (int i = 0; i < 32; ++i) discard_file_upload(registry_, "peer-" + std::to_string(i), file_of("x").sha256);
  EXPECT_TRUE(state().uploads.empty());
  EXPECT_EQ(state().reserved_bytes, 0u);

  // Declared sizes count in full against 16 GiB.
  state().reserved_bytes = kMaxReservedFileBytes - 10;
  // Ten bytes are left: 11 do not fit, while 10 fill the limit exactly and are accepted. Nothing
  // is sent, so the declaration alone is what counts.
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-a", SyncFile{"big", 11, std::string(64, 'a')})),
            "SYNC_FILE_SPOOL_FULL");
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", SyncFile{"big", 10, std::string(64, 'a')}).value(), 0u);
  EXPECT_EQ(state().reserved_bytes, kMaxReservedFileBytes);
  discard_file_upload(registry_, "peer-a", std::string(64, 'a'));
  EXPECT_EQ(state().reserved_bytes, kMaxReservedFileBytes - 10);
  // The rest of the total was set by hand and belongs to no upload, so no discard would ever bring
  // it back down.
  state().reserved_bytes = 0;

  for (std::size_t i = 0; i < kMaxPreparedFiles; ++i) state().prepared.emplace(std::to_string(i), SyncFile{});
  // An empty file reserves no bytes and no upload is open, which leaves the number of prepared
  // files as the only limit in the way. The entries are made up and have no files on disk.
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-a", file_of(""))), "SYNC_FILE_SPOOL_FULL");
  state().prepared.clear();
  EXPECT_TRUE(spool_entries().empty());
}

TEST_F(UploadSpoolTest, AFailedChunkWriteCanBeRepeated) {
  const std::string content = patterned(40);
  const SyncFile file = file_of(content);
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  ASSERT_EQ(accept_file_chunk(registry_, "peer-a", file.sha256, 0, bytes_of(content).first(16)).value(), 16u);
  // Copied, because the file under this path is moved away and put back below.
  const fs::path spool = only_upload().path;

  // The write fails after part of the chunk reached the file: stray bytes past the count, and
  // the spool file unopenable for the moment.
  {
    std::string partial = read_file(spool);
    // The file must reach at least byte 24 to hold the eight stray bytes at 16 to 23; if it is
    // already longer, it keeps its length.
    partial.resize(std::max<std::size_t>(partial.size(), 16 + 8));
    partial.replace(16, 8, "garbage!");
    fs::rename(spool, spool.string() + ".aside");
    write_file(spool.string() + ".aside", partial);
    // A directory under the spool file's name makes opening it for writing fail, whatever the
    // rights of the user running the tests.
    fs::create_directory(spool);
  }
  EXPECT_EQ(code_of(accept_file_chunk(registry_, "peer-a", file.sha256, 16, bytes_of(content).subspan(16, 12))),
            "SYNC_FILE_WRITE_FAILED");
  // The count did not move with the failed write, so offset 16 is still the one expected for the
  // repeat.
  EXPECT_EQ(only_upload().received, 16u);
  // Removes the empty directory, so that the file with the stray bytes can take its name again.
  fs::remove(spool);
  fs::rename(spool.string() + ".aside", spool);

  // The sender repeats the chunk at the same offset; it replaces what the failure left.
  ASSERT_EQ(accept_file_chunk(registry_, "peer-a", file.sha256, 16, bytes_of(content).subspan(16, 12)).value(), 28u);
  ASSERT_EQ(accept_file_chunk(registry_, "peer-a", file.sha256, 28, bytes_of(content).subspan(28)).value(), 40u);
  // The repeated chunk covers bytes 16 to 27 and so overwrites the stray ones at 16 to 23. Had it
  // been appended after them, the digest would not have matched and there would be no prepared
  // file.
  EXPECT_EQ(read_file(prepared_path(file)), content);
}

TEST_F(UploadSpoolTest, DiscardingEndsTheUploadAndItsReference) {
  const std::string content = "half of it";
  const SyncFile file = file_of(content);
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  ASSERT_EQ(accept_file_chunk(registry_, "peer-a", file.sha256, 0, bytes_of("half")).value(), 4u);
  discard_file_upload(registry_, "peer-a", file.sha256);
  EXPECT_TRUE(state().uploads.empty());
  EXPECT_TRUE(spool_entries().empty());
  EXPECT_EQ(state().reserved_bytes, 0u);
  // Offset 4 was right before the discard. The answer says that there is no upload, not that one
  // was cancelled; that other code is left to entries which could not be removed, as in the next
  // test.
  EXPECT_EQ(code_of(accept_file_chunk(registry_, "peer-a", file.sha256, 4, bytes_of(" of it"))), "SYNC_FILE_NOT_READY");
  // A later begin starts over.
  EXPECT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);

  // Discarding what is not there changes nothing.
  discard_file_upload(registry_, "nobody", file.sha256);
  EXPECT_EQ(state().uploads.size(), 1u);
}

TEST_F(UploadSpoolTest, AnUploadWhoseSpoolFileCannotBeDeletedStaysCancelled) {
  const std::string content = "stuck upload";
  const SyncFile file = file_of(content);
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  const fs::path spool = only_upload().path;
  fs::remove(spool);
  fs::create_directory(spool);  // unlink fails on a directory
  // With something inside, the directory cannot be removed by a plain delete either, so the
  // clean-up has no way to succeed.
  write_file(spool / "inside", "x");
  discard_file_upload(registry_, "peer-a", file.sha256);
  // The entry stays as long as its file does, marked cancelled. It blocks this owner and digest
  // for new begins and chunks, and its bytes keep counting because they may still take up space.
  ASSERT_EQ(state().uploads.size(), 1u);
  EXPECT_TRUE(only_upload().cancelled);
  EXPECT_EQ(state().reserved_bytes, file.size);  // its bytes stay counted
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-a", file)), "SYNC_TRANSFER_CANCELLED");
  EXPECT_EQ(code_of(accept_file_chunk(registry_, "peer-a", file.sha256, 0, bytes_of(content))),
            "SYNC_TRANSFER_CANCELLED");

  // A cancelled upload does not keep the prepared file of its digest alive.
  ASSERT_EQ(upload("peer-b", content).value(), file.size);
  // Unlike the live upload in ReleasingTheLastReferenceWaitsForALiveUploadOfThatDigest, the stuck
  // one will never merge, so the last release deletes the file at once.
  ASSERT_TRUE(release_prepared_file(registry_, "peer-b", file));
  EXPECT_FALSE(fs::exists(prepared_path(file)));
  fs::remove_all(spool);
}

TEST_F(UploadSpoolTest, StoppedAndPoisonedTables) {
  const SyncFile file = file_of("bytes");
  ASSERT_EQ(prepare_file_upload(registry_, "peer-a", file).value(), 0u);
  registry_.files.stopped = true;
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-b", file)), "SYNC_STOPPED");
  EXPECT_EQ(code_of(accept_file_chunk(registry_, "peer-a", file.sha256, 0, bytes_of("bytes"))), "SYNC_STOPPED");
  EXPECT_EQ(code_of(hold_prepared_file(registry_, "peer-a", file)), "SYNC_STOPPED");
  // The refused chunk carried the whole content at the right offset; the count shows that none of
  // it was taken.
  EXPECT_EQ(only_upload().received, 0u);
  // Cleared so that the refusals below can come only from the poisoned mutex.
  registry_.files.stopped = false;

  registry_.files.mutex.mark_poisoned();
  EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-b", file)), "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(code_of(accept_file_chunk(registry_, "peer-a", file.sha256, 0, bytes_of("bytes"))),
            "SYNC_STATE_UNAVAILABLE");
  EXPECT_EQ(code_of(release_prepared_file(registry_, "peer-a", file)), "SYNC_STATE_UNAVAILABLE");
  // A discard returns nothing, so on a poisoned table it cannot report the failure. The upload
  // that is still there shows that it left the table alone.
  discard_file_upload(registry_, "peer-a", file.sha256);
  EXPECT_EQ(state().uploads.size(), 1u);
}

TEST_F(UploadSpoolTest, DescriptionsAreCheckedBeforeAnythingIsMade) {
  struct Case {
    SyncFile file;
    std::string_view expected;
  };
  // One fault per row: a slash in the name, a digest in uppercase hex, and a size one byte over 8
  // GiB, which is 8,589,934,592.
  const Case cases[] = {
      {SyncFile{"a/b", 1, std::string(64, 'a')}, "SYNC_FILE_INVALID"},
      {SyncFile{"report.txt", 1, std::string(64, 'A')}, "SYNC_FILE_INVALID"},
      {SyncFile{"report.txt", 8'589'934'593ULL, std::string(64, 'a')}, "SYNC_FILE_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(prepare_file_upload(registry_, "peer-a", c.file)), c.expected) << c.file.name;
    // Holding a prepared file applies the same checks. The file does not exist either, yet the
    // description is what gets reported.
    EXPECT_EQ(code_of(hold_prepared_file(registry_, "peer-a", c.file)), c.expected) << c.file.name;
  }
  // Not even the spool directory is created for a refused description; the first accepted begin
  // makes it.
  EXPECT_FALSE(registry_.dir.has_value());
  EXPECT_TRUE(state().uploads.empty());
  // 8 GiB itself is declared fine.
  EXPECT_EQ(prepare_file_upload(registry_, "peer-a", SyncFile{"big", 8'589'934'592ULL, std::string(64, 'a')}).value(),
            0u);
}

}  // namespace
}  // namespace tova::lan_sync::spool_test
