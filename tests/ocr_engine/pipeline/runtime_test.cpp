// The native-library check and the once-per-process load of ONNX Runtime, against the library the
// build ships. The load tests run their body in a fresh process: the load outcome is kept for the
// life of a process.
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ocr_engine/pipeline/elf_check.h"
#include "ocr_engine/pipeline/onnx_runtime.h"
#include "support/scratch.h"

namespace tova::ocr {
namespace {

namespace fs = std::filesystem;

// Initialised at program start, so a child process that re-runs this program gets the same path
// without it being passed along.
const fs::path kLibrary = TOVALINE_ONNX_RUNTIME;

#if defined(__x86_64__)
constexpr std::uint16_t kOurMachine = EM_X86_64;
// Always a real machine that differs from ours, so the wrong-machine case below fails on a valid
// but foreign value. On an architecture outside these two branches the constants do not exist and
// the file does not compile.
constexpr std::uint16_t kOtherMachine = EM_AARCH64;
constexpr const char* kOurMachineName = "x86_64";
#elif defined(__aarch64__)
constexpr std::uint16_t kOurMachine = EM_AARCH64;
constexpr std::uint16_t kOtherMachine = EM_X86_64;
constexpr const char* kOurMachineName = "aarch64";
#endif

// The first 64 bytes of a 64-bit little-endian shared object for this machine, as a linker writes
// them; each case below spoils one field.
std::string elf_header() {
  // 64 bytes is the size of an ELF64 header. Fields not set below stay zero, including the entry
  // point and table offsets.
  std::string h(64, '\0');
  std::memcpy(h.data(), ELFMAG, SELFMAG);
  h[EI_CLASS] = ELFCLASS64;
  h[EI_DATA] = ELFDATA2LSB;
  h[EI_VERSION] = EV_CURRENT;
  // The type is a two-byte field at offset 16, low byte first. ET_DYN is 3, so byte 17 can stay
  // zero.
  h[16] = static_cast<char>(ET_DYN);
  // The machine field is two bytes, low byte first: EM_AARCH64 is 183, written as B7 00.
  h[18] = static_cast<char>(kOurMachine & 0xFF);
  h[19] = static_cast<char>(kOurMachine >> 8);
  h[20] = EV_CURRENT;
  return h;
}

TEST(ElfCheck, AcceptsOnlyA64BitLittleEndianSharedObjectForThisMachine) {
  tova::testing::ScratchDir scratch;
  const std::string label = "ONNX Runtime library";
  // Overwrites bytes in place and keeps the length at 64, so a spoiled header is refused for the
  // changed field and not for its size.
  auto with = [](std::size_t at, std::string bytes) {
    std::string h = elf_header();
    h.replace(at, bytes.size(), bytes);
    return h;
  };
  // Built from a list of two chars because the high byte is zero for both machines; a C string
  // would end there and lose it.
  const std::string other_machine{static_cast<char>(kOtherMachine & 0xFF), static_cast<char>(kOtherMachine >> 8)};
  // The row of 64 'M' bytes also has a wrong class and machine, yet it expects NotShared: a bad
  // magic is reported ahead of those.
  enum class Want { Accepted, Missing, TooSmall, NotShared, NotOurs };
  const struct {
    const char* name;
    // An empty string is a different case: the file exists with zero bytes and is too small, not
    // missing.
    std::optional<std::string> content;  // none: the file is not created
    Want want;
  } cases[] = {
      {"missing file", std::nullopt, Want::Missing},
      {"empty file", std::string(), Want::TooSmall},
      {"magic only", std::string(ELFMAG, SELFMAG), Want::TooSmall},
      {"one byte short of a header", elf_header().substr(0, 63), Want::TooSmall},
      {"not ELF", std::string(64, 'M'), Want::NotShared},
      {"ELF magic misspelt", with(1, "elf"), Want::NotShared},
      {"32-bit", with(EI_CLASS, std::string(1, ELFCLASS32)), Want::NotOurs},
      {"big-endian", with(EI_DATA, std::string(1, ELFDATA2MSB)), Want::NotOurs},
      {"executable", with(16, std::string(1, ET_EXEC)), Want::NotShared},
      {"relocatable object", with(16, std::string(1, ET_REL)), Want::NotShared},
      {"other machine", with(18, other_machine), Want::NotOurs},
      {"a valid header is enough", elf_header(), Want::Accepted},
      {"a valid header followed by anything", elf_header() + std::string(4096, 'x'), Want::Accepted},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Row names are unique, so no case can read a file written by an earlier one.
    const fs::path path = scratch.path() / tc.name;
    if (tc.content) tova::testing::write_file(path, *tc.content);
    auto result = verify_elf_shared_library(path, label);
    // Stays empty for Accepted, where it is not compared.
    std::string expected;
    switch (tc.want) {
      case Want::Accepted: break;
      case Want::Missing: expected = fmt::format("missing {} {}: {}", label, path.string(), std::strerror(ENOENT)); break;
      // This message and the next carry neither label nor path, unlike the other two.
      case Want::TooSmall: expected = "ELF file is too small for a header"; break;
      case Want::NotShared: expected = "file is not an ELF shared library"; break;
      case Want::NotOurs:
        expected = fmt::format("{} {} is not a 64-bit ELF library for {}", label, path.string(), kOurMachineName);
        break;
    }
    if (tc.want == Want::Accepted) {
      // The streamed text is evaluated only when the check fails, so error() is not called on an
      // accepted result.
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      // Leaves the whole test on failure, so error() below is reached only for a refused file; the
      // remaining rows are then skipped.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), expected);
    }
  }
}

TEST(ElfCheck, ReadFailureAndLabelAndTheShippedLibrary) {
  tova::testing::ScratchDir scratch;
  // A folder opens but cannot be read.
  auto folder = verify_elf_shared_library(scratch.path(), "PDFium library");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), fmt::format("failed to read {}: {}", scratch.path().string(), std::strerror(EISDIR)));

  const fs::path missing = scratch.path() / "libpdfium.so";
  auto labelled = verify_elf_shared_library(missing, "PDFium library");
  ASSERT_FALSE(labelled.ok());
  // The same wording as for the other library shows that the label comes from the caller and is
  // not fixed in the check.
  EXPECT_EQ(labelled.error(), fmt::format("missing PDFium library {}: {}", missing.string(), std::strerror(ENOENT)));

  auto shipped = verify_elf_shared_library(kLibrary, "ONNX Runtime library");
  EXPECT_TRUE(shipped.ok()) << shipped.error();
}

// Runs `body` in a fresh copy of this test program; the body answers what went wrong, empty when
// nothing did, and the child's exit code carries it back.
#define EXPECT_IN_FRESH_PROCESS(body)                                        \
  do {                                                                       \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                          \
    EXPECT_EXIT(                                                             \
        {                                                                    \
          std::string problems = (body)();                                   \
          std::fputs(problems.c_str(), stderr);                              \
          std::fflush(stderr);                                               \
          std::_Exit(problems.empty() ? 0 : 1);                              \
        },                                                                   \
        ::testing::ExitedWithCode(0), "");                                   \
  } while (false)

// Collects the failed checks of a child body as text.
struct Problems {
  // Empty means success: the child then exits with 0, and with 1 otherwise. The text goes to
  // stderr, but the empty pattern in EXPECT_EXIT matches anything, so the exit code alone decides.
  std::string text;
  // Does not stop at a failure, so one run of the child reports every failed check, one per line.
  void check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
  template <typename R>
  std::string error_of(const R& r) {
    // Callers build their message before check() runs, even when the check passes, so this must
    // also work on a success. The marker also makes an unexpected success differ from any expected
    // error text.
    return r.ok() ? std::string("<success>") : r.error();
  }
};

std::string load_the_shipped_library() {
    Problems p;
    // This and the next check must come before the first ensure_onnx_runtime call, since nothing
    // later in the process can restore the unloaded state.
    p.check(!onnx_runtime_loaded(), "loaded before any call");
    p.check(!create_onnx_environment().ok(), "an environment was created before the load");
    auto first = ensure_onnx_runtime(kLibrary);
    p.check(first.ok(), "first load failed: " + p.error_of(first));
    p.check(onnx_runtime_loaded(), "not reported as loaded");
    p.check(!onnx_runtime_version().empty(), "no version text");
    // The outcome is kept: a later caller's path is not even opened.
    auto later = ensure_onnx_runtime("/nonexistent/libonnxruntime.so.1");
    p.check(later.ok(), "a later call with a bad path failed: " + p.error_of(later));

    auto env = create_onnx_environment();
    p.check(env.ok(), "environment creation failed: " + p.error_of(env));
    // The failure is already recorded above; stop here because value() below needs an environment.
    if (!env) return p.text;
    p.check(current_onnx_environment() == env.value(), "the created environment is not the current one");
    // As built, a second creation is allowed (the service allows one at a time) and becomes current.
    auto second = create_onnx_environment();
    // The first environment is still held by env at this point, so both exist together.
    p.check(second.ok(), "second environment creation failed: " + p.error_of(second));
    if (second) p.check(current_onnx_environment() == second.value(), "the newest environment is not current");

    auto options = OnnxRunOptions::create();
    p.check(options.ok(), "run options failed: " + p.error_of(options));
    return p.text;
}

TEST(OnnxRuntimeLoadDeathTest, TheShippedLibraryLoadsOnceAndLaterPathsAreIgnored) {
  EXPECT_IN_FRESH_PROCESS(load_the_shipped_library);
}

std::string load_a_wrong_path_then_the_right_one() {
    Problems p;
    tova::testing::ScratchDir scratch;
    const fs::path wrong = scratch.path() / "libonnxruntime.so.1";
    // The order is the point of this body: the bad path has to come first to become the kept
    // outcome.
    auto first = ensure_onnx_runtime(wrong);
    auto second = ensure_onnx_runtime(kLibrary);
    // This is the dynamic loader's own wording for a file that does not exist, not the "missing
    // ..." text of the ELF check.
    const std::string expected = fmt::format("failed to load ONNX Runtime: {}: cannot open shared object file: {}",
                                             wrong.string(), std::strerror(ENOENT));
    p.check(p.error_of(first) == expected, "first answer: " + p.error_of(first));
    // An exact match proves two things: the good path did not succeed, and the message still names
    // the first path.
    p.check(p.error_of(second) == expected, "second answer (right path): " + p.error_of(second));
    p.check(!onnx_runtime_loaded(), "reported as loaded");
    auto env = create_onnx_environment();
    // Later calls report only that the runtime is not loaded; the reason is given by
    // ensure_onnx_runtime.
    p.check(p.error_of(env) == "ONNX Runtime is not loaded", "environment: " + p.error_of(env));
    auto options = OnnxRunOptions::create();
    p.check(p.error_of(options) == "ONNX Runtime is not loaded", "run options: " + p.error_of(options));
    return p.text;
}

TEST(OnnxRuntimeLoadDeathTest, AFailedLoadIsTheAnswerForTheRestOfTheProcess) {
  EXPECT_IN_FRESH_PROCESS(load_a_wrong_path_then_the_right_one);
}

std::string load_a_copy_with_one_byte_changed() {
    Problems p;
    tova::testing::ScratchDir scratch;
    const fs::path copy = scratch.path() / "libonnxruntime.so.1";
    // Work on a copy, so the shipped library used by the other tests stays unchanged.
    fs::copy_file(kLibrary, copy);
    {
      // A byte past the ELF header, so only the digest can tell.
      std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(4096);
      char c = 0;
      f.get(c);
      // Reading moved the position on to 4097. Going back makes the write hit the same byte, and a
      // file stream needs a seek between a read and a write.
      f.seekp(4096);
      // Flipping the lowest bit always gives a different value, for example 0x00 becomes 0x01, and
      // the file size stays the same.
      f.put(static_cast<char>(c ^ 0x01));
    }
    // The stream was closed at the end of the block above, so the change is in the file before it
    // is read here. Passing this check shows that the refusal below does not come from the header.
    p.check(verify_elf_shared_library(copy, "ONNX Runtime library").ok(), "the copy no longer looks like ELF");
    auto result = ensure_onnx_runtime(copy);
    // Ends just before the actual digest, which is not known in advance and is therefore checked
    // by its form.
    const std::string prefix = fmt::format("failed to load ONNX Runtime: OCR resource checksum mismatch for {} (expected {}, got ",
                                           copy.string(), kOnnxRuntimeLibrarySha256);
    const std::string text = p.error_of(result);
    // 64 hex digits of a SHA-256 plus the closing bracket. The exact length also guarantees that
    // the substr below yields the full digest.
    bool shaped = text.size() == prefix.size() + 64 + 1 && text.starts_with(prefix) && text.ends_with(")");
    p.check(shaped, "answer: " + text);
    if (shaped) {
      const std::string got = text.substr(prefix.size(), 64);
      p.check(got.find_first_not_of("0123456789abcdef") == std::string::npos, "digest not lower-case hex: " + got);
      p.check(got != kOnnxRuntimeLibrarySha256, "the changed copy has the pinned digest");
    }
    // A mismatch must leave the runtime unloaded, not just return an error after loading it.
    p.check(!onnx_runtime_loaded(), "the changed copy was loaded");
    return p.text;
}

TEST(OnnxRuntimeLoadDeathTest, ALibraryWithOneByteChangedIsRefusedByItsDigest) {
  EXPECT_IN_FRESH_PROCESS(load_a_copy_with_one_byte_changed);
}

}  // namespace
}  // namespace tova::ocr
