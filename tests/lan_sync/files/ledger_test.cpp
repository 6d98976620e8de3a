/*
 * Checks that a receive ledger entry survives the trip to compact JSON and back, and that anything
 * departing from the accepted form is refused. The tests share one sample entry built from
 * constants, and most texts are its encoding, used whole or edited in one place. Parsing takes the
 * ledger's file name along with the text, because the name is a hash of the target and ties the
 * two together. Reading from a descriptor is tried on in-memory files, which adds the empty file
 * and the size bound to the parser's rules.
 */
#include "lan_sync/files/ledger.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "core/crypto.h"
#include "core/fs_util.h"

namespace tova::lan_sync {
namespace {

const std::string kLedgerTarget = "assets/files/lan-sync/" + std::string(64, 'a') + "/report.pdf";
// Lower-case hex, as the parser demands; the refusal table below tries upper case.
const std::string kLedgerNonce = "0123456789abcdef0123456789abcdef";
const std::string kLedgerSha = std::string(64, 'b');

ReceiveLedgerEntry sample_ledger_entry() {
  ReceiveLedgerEntry entry;
  entry.application = std::string(kReceiveLedgerApplication);
  entry.target = kLedgerTarget;
  // Has to repeat the nonce, since an entry whose temporary name does not match it is refused.
  entry.temporary = ".receive-" + kLedgerNonce;
  entry.nonce = kLedgerNonce;
  entry.sha256 = kLedgerSha;
  entry.size = 42;
  return entry;
}

// Computed from kLedgerTarget during static initialization, which runs in order of definition
// within a file, so it must stay below that constant.
const std::string kLedgerFileName = receive_ledger_file_name(kLedgerTarget);

std::string encoded_ledger(const ReceiveLedgerEntry& entry) {
  auto bytes = write_receive_ledger_entry(entry);
  // A failed encoding is recorded here, and the empty string returned then lets the calling test
  // carry on.
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

TEST(ReceiveLedger, EncodesCompactInFieldOrderAndNamesTheFileByTheTarget) {
  EXPECT_EQ(encoded_ledger(sample_ledger_entry()),
            "{\"version\":1,\"application\":\"com.pelkaro.desktop/lan-receive\",\"target\":\"" + kLedgerTarget +
                "\",\"temporary\":\".receive-" + kLedgerNonce + "\",\"nonce\":\"" + kLedgerNonce + "\",\"sha256\":\"" + kLedgerSha +
                "\",\"size\":42}");
  EXPECT_EQ(kLedgerFileName, sha256_hex_of(kLedgerTarget) + ".json");
  // 64 hex digits of the SHA-256 plus the 5 characters of ".json".
  EXPECT_EQ(kLedgerFileName.size(), 69u);
  auto back = parse_receive_ledger_entry(encoded_ledger(sample_ledger_entry()), kLedgerFileName);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_ledger_entry());
}

// Writing has a single form, but reading is looser: here the keys come in reverse, with spaces, a
// tab and line breaks between and around them.
TEST(ReceiveLedger, AcceptsAnyKeyOrderAndWhiteSpace) {
  const std::string text = " {\n \"size\" : 42 , \"sha256\":\"" + kLedgerSha + "\", \"nonce\":\"" + kLedgerNonce +
                           "\",\t\"temporary\":\".receive-" + kLedgerNonce + "\", \"target\":\"" + kLedgerTarget +
                           "\", \"application\":\"com.pelkaro.desktop/lan-receive\", \"version\":1 }\n";
  auto back = parse_receive_ledger_entry(text, kLedgerFileName);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample_ledger_entry());
}

// Each row edits the sample's compact text; every one must be refused.
TEST(ReceiveLedger, RefusesEveryMalformedOrForeignEntry) {
  const std::string good = encoded_ledger(sample_ledger_entry());
  // Changes only the first match. The nonce row therefore includes the key in its pattern, because
  // the same digits appear earlier in the temporary name. A pattern that is not found is reported,
  // and replace() then throws on the npos position.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::pair<const char*, std::string> cases[] = {
      {"extra key", replaced("\"size\":42}", "\"size\":42,\"extra\":1}")},
      {"repeated key", replaced("\"size\":42}", "\"size\":42,\"size\":42}")},
      {"missing key", replaced(",\"size\":42}", "}")},
      {"text after the object", good + "x"},
      {"second value", good + "{}"},
      {"array form", "[1]"},
      {"not json", "version=1"},
      {"version 2", replaced("\"version\":1", "\"version\":2")},
      {"negative size", replaced("\"size\":42", "\"size\":-1")},
      {"fractional size", replaced("\"size\":42", "\"size\":4.5")},
      {"size over 8 GiB", replaced("\"size\":42", "\"size\":8589934593")},
      {"foreign owner", replaced("lan-receive", "lan-receivx")},
      {"upper-case digest", replaced(kLedgerSha, std::string(63, 'b') + "B")},
      {"short digest", replaced(kLedgerSha, std::string(63, 'b'))},
      {"upper-case nonce", replaced("\"nonce\":\"0123456789abcdef", "\"nonce\":\"0123456789ABCDEF")},
      {"temporary not from the nonce", replaced(".receive-0123", ".receive-1123")},
      {"doubled slash in the target", replaced("lan-sync/", "lan-sync//")},
      {"trailing slash in the target", replaced("report.pdf", "report.pdf/")},
      {"leading dot component", replaced("\"target\":\"assets", "\"target\":\"./assets")},
      {"target outside the receive folders", replaced("lan-sync", "lan-other")},
      {"non-portable file name", replaced("report.pdf", "CON.pdf")},
  };
  for (const auto& [what, text] : cases) {
    auto back = parse_receive_ledger_entry(text, kLedgerFileName);
    ASSERT_FALSE(back) << what;
    EXPECT_EQ(back.error(), "SYNC_FILE_INVALID") << what;
  }
  // The text is valid here, but the file name belongs to another target.
  EXPECT_EQ(parse_receive_ledger_entry(good, receive_ledger_file_name(kLedgerTarget + "x")).error(), "SYNC_FILE_INVALID");
}

// 8589934592 is 8 * 1024^3 bytes, exactly 8 GiB, and is accepted; the table above refuses one byte
// more.
TEST(ReceiveLedger, SizeLimitIsInclusive) {
  ReceiveLedgerEntry entry = sample_ledger_entry();
  entry.size = 8'589'934'592ULL;
  auto back = parse_receive_ledger_entry(encoded_ledger(entry), kLedgerFileName);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size, 8'589'934'592ULL);
}

// The returned owner closes the file. Writing leaves the offset at the end, so a reader that
// continued from there would find nothing.
UniqueFd ledger_memory_file(std::string_view bytes) {
  UniqueFd fd(::memfd_create("ledger", 0));
  EXPECT_GE(fd.get(), 0);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

TEST(ReceiveLedger, ReadsFromAnOpenFileWithinItsBound) {
  // An empty file is a success without an entry, distinct from a damaged one. The temporary
  // descriptor stays open until the full expression ends, so it outlives the read.
  auto empty = read_receive_ledger_entry(ledger_memory_file("").get(), kLedgerFileName);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  // Read from the start whatever the file offset was left at.
  auto entry = read_receive_ledger_entry(ledger_memory_file(encoded_ledger(sample_ledger_entry())).get(), kLedgerFileName);
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ(**entry, sample_ledger_entry());

  // 4097 bytes are refused before parsing, even when the JSON in them is fine.
  std::string padded = encoded_ledger(sample_ledger_entry());
  // Trailing spaces are valid around the JSON, so length alone decides: 4097 bytes are refused,
  // and one space fewer, 4096, is read.
  padded.append(4097 - padded.size(), ' ');
  EXPECT_EQ(read_receive_ledger_entry(ledger_memory_file(padded).get(), kLedgerFileName).error(), "SYNC_FILE_INVALID");
  padded.pop_back();
  EXPECT_TRUE(read_receive_ledger_entry(ledger_memory_file(padded).get(), kLedgerFileName));

  // A descriptor that cannot be read has its own code, separate from bad content.
  EXPECT_EQ(read_receive_ledger_entry(-1, kLedgerFileName).error(), "SYNC_FILE_UNAVAILABLE");
}

TEST(ReceiveLedger, EncodingRefusesWhatCouldNotBeReadBack) {
  ReceiveLedgerEntry entry = sample_ledger_entry();
  // The target alone is longer than the 4096 bytes the reader accepts, so the encoder must return
  // an error instead of text.
  entry.target = std::string(5000, 'x');
  auto bytes = write_receive_ledger_entry(entry);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "SYNC_FILE_INVALID");
}

}  // namespace
}  // namespace tova::lan_sync
