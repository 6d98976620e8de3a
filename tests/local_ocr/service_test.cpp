// The service without a model load: where its resources are looked for, the digest check and the
// dictionary count, the status record and its poisoned lock, and the initialisation's refusals
// that leave the status alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "local_ocr/recognition.h"
#include "local_ocr/service.h"
#include "support/scratch.h"

namespace tova {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr const char* kLib = "libonnxruntime.so.1";

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

void complete_folder(const fs::path& root) {
  for (const char* name : {"det.onnx", "rec.onnx", "dict.txt"}) touch(root / "ppocrv6-small" / name);
}

std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

TEST(LocalOcrResourcesTest, RuntimeCandidatesInSearchOrder) {
  struct Case {
    std::optional<fs::path> r;
    std::vector<std::string> expected;
  } cases[] = {
      {fs::path("/opt/tova/resources"),
       {"/opt/tova/lib/libonnxruntime.so.1", "/opt/tova/resources/ocr/libonnxruntime.so.1",
        "/opt/tova/resources/resources/ocr/libonnxruntime.so.1"}},
      {fs::path("/opt/tova/resources/"),
       {"/opt/tova/lib/libonnxruntime.so.1", "/opt/tova/resources/ocr/libonnxruntime.so.1",
        "/opt/tova/resources/resources/ocr/libonnxruntime.so.1"}},
      {fs::path("/res"), {"/lib/libonnxruntime.so.1", "/res/ocr/libonnxruntime.so.1", "/res/resources/ocr/libonnxruntime.so.1"}},
      // The root has no parent: only the two places under it.
      {fs::path("/"), {"/ocr/libonnxruntime.so.1", "/resources/ocr/libonnxruntime.so.1"}},
      // An empty path has no parent either.
      {fs::path(""), {"ocr/libonnxruntime.so.1", "resources/ocr/libonnxruntime.so.1"}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(strings(onnx_runtime_library_candidates(c.r)), c.expected) << (c.r ? c.r->string() : "none");
}

TEST(LocalOcrResourcesTest, NotFoundNamesTheRootsAndEveryLibraryPlace) {
  ScratchDir dir;
  const fs::path r = dir.path() / "res";
  fs::create_directories(r);
  auto missing = resolve_local_ocr_resources(r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "local OCR resources not found; model roots: " + (r / "ocr").string() + ", " +
                                 (r / "resources" / "ocr").string() + "; ONNX Runtime paths: " +
                                 (dir.path() / "lib" / kLib).string() + ", " + (r / "ocr" / kLib).string() + ", " +
                                 (r / "resources" / "ocr" / kLib).string());

  // Models without any library are not found either.
  complete_folder(r / "ocr");
  auto no_library = resolve_local_ocr_resources(r);
  ASSERT_FALSE(no_library);
  EXPECT_EQ(no_library.error(), missing.error());

  auto root = resolve_local_ocr_resources(fs::path("/"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(),
            "local OCR resources not found; model roots: /ocr, /resources/ocr; ONNX Runtime paths: "
            "/ocr/libonnxruntime.so.1, /resources/ocr/libonnxruntime.so.1");

  auto none = resolve_local_ocr_resources(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "local OCR resources not found; model roots: ; ONNX Runtime paths: ");
}

TEST(LocalOcrResourcesTest, FirstCompleteRootAndFirstLibraryFileWin) {
  ScratchDir dir;
  const fs::path r = dir.path() / "res";
  const fs::path first = r / "ocr";
  const fs::path second = r / "resources" / "ocr";
  complete_folder(second);
  touch(second / kLib);

  // The first root lacks dict.txt: the second is used.
  touch(first / "ppocrv6-small" / "det.onnx");
  touch(first / "ppocrv6-small" / "rec.onnx");
  auto found = resolve_local_ocr_resources(r);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->model_dir, second / "ppocrv6-small");
  EXPECT_EQ(found->det_model, second / "ppocrv6-small" / "det.onnx");
  EXPECT_EQ(found->rec_model, second / "ppocrv6-small" / "rec.onnx");
  EXPECT_EQ(found->dictionary, second / "ppocrv6-small" / "dict.txt");
  EXPECT_EQ(found->onnx_runtime_library, second / kLib);

  // A folder named dict.txt is no file, and a dangling link is none either.
  fs::create_directories(first / "ppocrv6-small" / "dict.txt");
  EXPECT_EQ(resolve_local_ocr_resources(r)->model_dir, second / "ppocrv6-small");
  fs::remove(first / "ppocrv6-small" / "dict.txt");
  fs::create_symlink(dir.path() / "nowhere", first / "ppocrv6-small" / "dict.txt");
  EXPECT_EQ(resolve_local_ocr_resources(r)->model_dir, second / "ppocrv6-small");

  // A link to a file counts: the first root is now complete and wins; later roots are not looked at.
  fs::remove(first / "ppocrv6-small" / "dict.txt");
  fs::create_symlink(second / "ppocrv6-small" / "dict.txt", first / "ppocrv6-small" / "dict.txt");
  EXPECT_EQ(resolve_local_ocr_resources(r)->model_dir, first / "ppocrv6-small");

  // Library places in order; a folder in an earlier place is passed over.
  fs::create_directories(dir.path() / "lib" / kLib);
  touch(first / kLib);
  EXPECT_EQ(resolve_local_ocr_resources(r)->onnx_runtime_library, first / kLib);
  fs::remove(dir.path() / "lib" / kLib);
  touch(dir.path() / "lib" / kLib);
  EXPECT_EQ(resolve_local_ocr_resources(r)->onnx_runtime_library, dir.path() / "lib" / kLib);
}

TEST(LocalOcrResourcesTest, DigestCheckTexts) {
  ScratchDir dir;
  const fs::path abc = dir.path() / "abc.bin";
  std::ofstream(abc) << "abc";
  const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const fs::path empty = dir.path() / "empty.bin";
  std::ofstream{empty};
  // Larger than one 64 KiB chunk, so the stream is fed more than once.
  const fs::path big = dir.path() / "big.bin";
  std::ofstream(big) << std::string(200'000, 'a');
  const std::string big_sha = "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be";

  struct Case {
    fs::path path;
    std::string expected_digest;
    std::string expected;  // "ok" or the error text
  } cases[] = {
      {abc, abc_sha, "ok"},
      {big, big_sha, "ok"},
      {empty, empty_sha, "ok"},
      {abc, empty_sha,
       "OCR resource checksum mismatch for " + abc.string() + " (expected " + empty_sha + ", got " + abc_sha + ")"},
      // Digests are compared as written: upper case never matches.
      {abc, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       "OCR resource checksum mismatch for " + abc.string() +
           " (expected BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD, got " + abc_sha + ")"},
      {dir.path() / "missing.onnx", abc_sha,
       "missing OCR resource " + (dir.path() / "missing.onnx").string() + ": " + std::strerror(ENOENT)},
      {dir.path(), abc_sha, "failed to read " + dir.path().string() + ": " + std::strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    auto r = verify_resource_sha256(c.path, c.expected_digest);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.path;
  }
}

TEST(LocalOcrResourcesTest, DictionaryLinesAreThePiecesBetweenLineFeeds) {
  struct Case {
    std::string text;
    std::size_t lines;
  } cases[] = {
      {"", 0},     {"a", 1},      {"a\n", 1},     {"\n", 1},       {"a\nb", 2},
      {"a\nb\n", 2}, {"a\n\nb\n", 3}, {"a\n\n", 2}, {"a\r\nb\r\n", 2}, {"\n\n\n", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(count_dictionary_lines(c.text), c.lines) << json::to_compact(json::Value(c.text));

  // The shipped list with a final line feed, and the same text with one more line feed at the end.
  std::ifstream in(fs::path(TOVALINE_RESOURCE_DIR) / "ocr" / "ppocrv6-small" / "dict.txt", std::ios::binary);
  std::string dict{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(count_dictionary_lines(dict), kDictionaryLines);
  if (!dict.ends_with('\n')) dict += '\n';
  EXPECT_EQ(count_dictionary_lines(dict), kDictionaryLines);
  EXPECT_EQ(count_dictionary_lines(dict + "\n"), kDictionaryLines + 1);
}

TEST(LocalOcrStatusTest, JsonFormAndPoisonedLock) {
  LocalOcrStatusCell cell;
  EXPECT_EQ(json::encode_text(local_ocr_status(cell)), R"({"phase":"cold","model":"PP-OCRv6 Small","message":null})");
  struct Case {
    LocalOcrPhase phase;
    std::optional<std::string> message;
    std::string expected;
  } cases[] = {
      {LocalOcrPhase::Loading, std::nullopt, R"({"phase":"loading","model":"PP-OCRv6 Small","message":null})"},
      {LocalOcrPhase::Ready, std::nullopt, R"({"phase":"ready","model":"PP-OCRv6 Small","message":null})"},
      {LocalOcrPhase::Error, "bad \"file\"", R"({"phase":"error","model":"PP-OCRv6 Small","message":"bad \"file\""})"},
  };
  for (const auto& c : cases) {
    LocalOcrStatus s;
    s.phase = c.phase;
    s.message = c.message;
    set_local_ocr_status(cell, s);
    EXPECT_EQ(json::encode_text(local_ocr_status(cell)), c.expected);
  }

  // A poisoned lock reads as an error without failing, and drops new values.
  set_local_ocr_status(cell, LocalOcrStatus{});
  cell.lock.mark_poisoned();
  EXPECT_EQ(json::encode_text(local_ocr_status(cell)),
            R"({"phase":"error","model":"PP-OCRv6 Small","message":"local OCR status lock poisoned"})");
  LocalOcrStatus ready;
  ready.phase = LocalOcrPhase::Ready;
  set_local_ocr_status(cell, ready);
  EXPECT_EQ(cell.status.phase, LocalOcrPhase::Cold);
}

// Refusals before any check: the status stays where it was.
TEST(LocalOcrInitializationTest, LockAndShutDownRefusalsLeaveTheStatus) {
  const OcrResourcePaths nowhere{"/nonexistent", "/nonexistent/det.onnx", "/nonexistent/rec.onnx", "/nonexistent/dict.txt",
                                 "/nonexistent/libonnxruntime.so.1"};
  struct Case {
    std::string name;
    void (*spoil)(LocalOcrState&);
    std::string expected;
  } cases[] = {
      {"init lock", [](LocalOcrState& s) { s.init_lock->mark_poisoned(); }, "local OCR initialization lock poisoned"},
      {"runtime lock", [](LocalOcrState& s) { s.runtime->lock.mark_poisoned(); }, "local OCR runtime lock poisoned"},
      {"no slot", [](LocalOcrState& s) { s.runtime->slot.reset(); }, "local OCR runtime has shut down"},
  };
  for (const auto& c : cases) {
    LocalOcrState state;
    c.spoil(state);
    auto r = run_local_ocr_initialization(nowhere, *state.runtime, *state.status, *state.init_lock);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    EXPECT_EQ(local_ocr_status(*state.status).phase, LocalOcrPhase::Cold) << c.name;
  }

  // A missing model file is a check failure: status error with the same text.
  LocalOcrState state;
  auto missing = run_local_ocr_initialization(nowhere, *state.runtime, *state.status, *state.init_lock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::string("missing OCR resource /nonexistent/det.onnx: ") + std::strerror(ENOENT));
  EXPECT_EQ(local_ocr_status(*state.status), (LocalOcrStatus{LocalOcrPhase::Error, "PP-OCRv6 Small", missing.error()}));
}

TEST(LocalOcrInitializationTest, ShutDownEndsTheServiceOnce) {
  LocalOcrState state;
  shutdown_local_ocr(state);
  EXPECT_FALSE(state.runtime->slot.has_value());
  EXPECT_EQ(local_ocr_status(*state.status),
            (LocalOcrStatus{LocalOcrPhase::Error, "PP-OCRv6 Small", "local OCR runtime has shut down"}));
  auto init = run_local_ocr_initialization(OcrResourcePaths{}, *state.runtime, *state.status, *state.init_lock);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error(), "local OCR runtime has shut down");
  auto handle = std::make_shared<OcrCancellation>();
  auto run = run_local_ocr(*state.runtime, {1, 2, 3}, handle);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "local OCR runtime has shut down");

  // A second shut-down finds no slot and leaves the status alone; poisoned locks do not stop it.
  set_local_ocr_status(*state.status, LocalOcrStatus{});
  state.init_lock->mark_poisoned();
  shutdown_local_ocr(state);
  EXPECT_EQ(local_ocr_status(*state.status).phase, LocalOcrPhase::Cold);
}

}  // namespace
}  // namespace tova
