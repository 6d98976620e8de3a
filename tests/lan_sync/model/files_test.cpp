#include "lan_sync/model/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_record.h"
#include "leaf_test_support.h"

namespace tova::lan_sync {
namespace {

std::optional<SyncFile> files_read_file(std::string_view text) {
  return leaf_read_both<SyncFile>(text, read_sync_file_text, read_sync_file);
}
std::optional<TransferGroup> files_read_group(std::string_view text) {
  return leaf_read_both<TransferGroup>(text, read_transfer_group_text, read_transfer_group);
}

TEST(SyncFileReading, FormsAndRefusals) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* text;
    std::optional<SyncFile> expected;
  } rows[] = {
      // the file rules (name, digest form, size limit) are the file transfer's, not the reader's
      {R"({"name":"","size":0,"sha256":"0123456789"})", SyncFile{"", 0, "0123456789"}},
      {R"({"sha256":"AB","size":18446744073709551615,"name":"a/b.txt"})", SyncFile{"a/b.txt", kMax, "AB"}},
      {R"(["r.pdf",12,"ab"])", SyncFile{"r.pdf", 12, "ab"}},
      {R"({"name":"a","size":-1,"sha256":"ab"})", std::nullopt},
      {R"({"name":"a","size":1.5,"sha256":"ab"})", std::nullopt},
      {R"({"name":"a","size":1.0,"sha256":"ab"})", std::nullopt},
      {R"({"name":"a","size":1e1,"sha256":"ab"})", std::nullopt},
      {R"({"name":"a","size":"1","sha256":"ab"})", std::nullopt},
      {R"({"name":"a","size":null,"sha256":"ab"})", std::nullopt},
      {R"({"name":"a","size":18446744073709551616,"sha256":"ab"})", std::nullopt},
      {R"({"name":null,"size":1,"sha256":"ab"})", std::nullopt},
      {R"({"name":"a","size":1,"sha256":null})", std::nullopt},
      {R"({"name":"a","size":1,"sha256":0})", std::nullopt},
      {R"({"name":"a","size":1})", std::nullopt},
      {R"({"size":1,"sha256":"ab"})", std::nullopt},
      {R"({"name":"a","sha256":"ab"})", std::nullopt},
      {R"({"name":"a","size":1,"sha256":"ab","path":"/tmp"})", std::nullopt},
      {R"({"name":"a","size":1,"sha256":"ab","Name":"a"})", std::nullopt},
      {R"({"name":"a","size":1,"size":1,"sha256":"ab"})", std::nullopt},
      {R"(["r.pdf",12])", std::nullopt},
      {R"(["r.pdf",12,"ab",null])", std::nullopt},
      {"null", std::nullopt},
      {R"("r.pdf")", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(files_read_file(row.text), row.expected) << row.text;
}

TEST(TransferGroupReading, FormsAndRefusals) {
  const TransferGroup untimed{"g1", "src", "Trip", 3, 2, std::nullopt};
  TransferGroup timed = untimed;
  timed.created_at_ms = -9223372036854775807 - 1;
  const struct {
    const char* text;
    std::optional<TransferGroup> expected;
  } rows[] = {
      // position larger than count reads: the reader relates nothing
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3,"count":2})", untimed},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3,"count":2,"createdAtMs":null})", untimed},
      {R"({"createdAtMs":-9223372036854775808,"count":2,"position":3,"name":"Trip","sourceId":"src","id":"g1"})", timed},
      {R"(["g1","src","Trip",3,2])", untimed},
      {R"(["g1","src","Trip",3,2,null])", untimed},
      {R"(["g1","src","Trip",3,2,-9223372036854775808])", timed},
      {R"(["g1","src","Trip",3])", std::nullopt},
      {R"(["g1","src","Trip",3,2,null,null])", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3})", std::nullopt},
      {R"({"sourceId":"src","name":"Trip","position":3,"count":2})", std::nullopt},
      {R"({"id":"g1","name":"Trip","position":3,"count":2})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","position":3,"count":2})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","count":2})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":-1,"count":2})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3,"count":2.0})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3,"count":null})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3,"count":2,"createdAtMs":1.5})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3,"count":2,"createdAtMs":"1"})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3,"count":2,"createdAtMs":9223372036854775808})",
       std::nullopt},
      {R"({"id":null,"sourceId":"src","name":"Trip","position":3,"count":2})", std::nullopt},
      {R"({"id":"g1","sourceId":7,"name":"Trip","position":3,"count":2})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3,"count":2,"key":"g"})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","name":"Trip","position":3,"count":2})", std::nullopt},
      {R"({"id":"g1","sourceId":"src","name":"Trip","position":3,"count":2,"createdAtMs":null,"createdAtMs":1})",
       std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(files_read_group(row.text), row.expected) << row.text;
}

// The writers' exact text, and the readers' way back, for each present and absent value.
TEST(FilesWriting, ExactBytesAndRoundTrips) {
  const struct {
    SyncFile file;
    const char* text;
  } files[] = {
      {SyncFile{}, R"({"name":"","size":0,"sha256":""})"},
      {SyncFile{"ä \"q\".txt", std::numeric_limits<std::uint64_t>::max(), "AB01"},
       R"({"name":"ä \"q\".txt","size":18446744073709551615,"sha256":"AB01"})"},
  };
  for (const auto& row : files) {
    std::string out;
    write_sync_file(out, row.file);
    EXPECT_EQ(out, row.text);
    EXPECT_EQ(files_read_file(out), row.file);
  }

  const struct {
    TransferGroup group;
    const char* text;
  } groups[] = {
      {TransferGroup{"g", "s", "n", 0, 0, std::nullopt}, R"({"id":"g","sourceId":"s","name":"n","position":0,"count":0})"},
      {TransferGroup{"g", "s", "n\t", 18446744073709551615ull, 1, 0},
       R"({"id":"g","sourceId":"s","name":"n\t","position":18446744073709551615,"count":1,"createdAtMs":0})"},
      {TransferGroup{"", "", "", 1, 2, -1734652800000},
       R"({"id":"","sourceId":"","name":"","position":1,"count":2,"createdAtMs":-1734652800000})"},
  };
  for (const auto& row : groups) {
    std::string out;
    write_transfer_group(out, row.group);
    EXPECT_EQ(out, row.text);
    EXPECT_EQ(files_read_group(out), row.group);
  }
}

}  // namespace
}  // namespace tova::lan_sync
