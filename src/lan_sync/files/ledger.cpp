/*
 * Turns ledger entries into JSON text and back, refusing what does not match in form or content.
 * Reading goes from the open file to bounded bytes, then to a decoded record, then through the
 * field rules, which also tie the entry to the name of its file. Writer and reader share one size
 * limit.
 */
#include "lan_sync/files/ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/files/receive_spool.h"
#include "lan_sync/local/transfer_file.h"

namespace tova::lan_sync {

// Strict in every way a stray or foreign file could differ: no other key, no key twice, no array
// form; key order and white space are free for readers.
const json::Record<ReceiveLedgerEntry>& describe(json::Tag<ReceiveLedgerEntry>) {
  // Built once, on first use, and shared by encoding and decoding.
  static const auto& r = json::describe_record<ReceiveLedgerEntry>("ReceiveLedgerEntry", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.repeated_keys(json::RepeatedKeys::Refuse);
    r.positional(false);
    // Required matters most where the struct has a default: a missing version would otherwise stay
    // 1, a missing size 0, and both would pass the later checks.
    r.field("version", &ReceiveLedgerEntry::version).required();
    r.field("application", &ReceiveLedgerEntry::application).required();
    r.field("target", &ReceiveLedgerEntry::target).required();
    r.field("temporary", &ReceiveLedgerEntry::temporary).required();
    r.field("nonce", &ReceiveLedgerEntry::nonce).required();
    r.field("sha256", &ReceiveLedgerEntry::sha256).required();
    r.field("size", &ReceiveLedgerEntry::size).required();
  });
  return r;
}

namespace {

Err<std::string> ledger_invalid() { return err(std::string(kSyncFileInvalid)); }

}  // namespace

std::string receive_ledger_file_name(std::string_view normalized_target) {
  // The name has a fixed length of 69 characters, 64 hex digits and 5 for the suffix, however long
  // or nested the target is. Another spelling of the same target would give another name, hence
  // the normalized form.
  return sha256_hex_of(normalized_target) + ".json";
}

Result<std::string> write_receive_ledger_entry(const ReceiveLedgerEntry& entry) {
  std::string bytes = json::encode_text(entry);
  // Only the length is checked here; the field rules are applied on reading.
  if (bytes.size() > kMaxReceiveLedgerBytes) return ledger_invalid();
  return bytes;
}

Result<ReceiveLedgerEntry> parse_receive_ledger_entry(std::string_view bytes, std::string_view file_name) {
  if (bytes.size() > kMaxReceiveLedgerBytes) return ledger_invalid();
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::Refuse;
  auto decoded = json::decode_text<ReceiveLedgerEntry>(bytes, options);
  if (!decoded) return ledger_invalid();
  ReceiveLedgerEntry entry = std::move(decoded).value();
  TOVA_TRY(const std::string normalized, validate_lan_receive_target(entry.target));
  if (entry.version != kReceiveLedgerVersion) return ledger_invalid();
  if (entry.application != kReceiveLedgerApplication) return ledger_invalid();
  // Refused rather than corrected: the stored text must already be the form that the file name is
  // derived from.
  if (entry.target != normalized) return ledger_invalid();
  if (entry.size > kMaxTransferFileSize) return ledger_invalid();
  if (!is_lower_hex(entry.sha256, 64)) return ledger_invalid();
  if (!is_lower_hex(entry.nonce, 32)) return ledger_invalid();
  // With the nonce already known to be 32 hex digits, this leaves no room for a path separator in
  // the temporary name.
  if (entry.temporary != std::string(kReceiveTemporaryPrefix) + entry.nonce) return ledger_invalid();
  // Catches a valid entry that lies under the name of another target.
  if (file_name != receive_ledger_file_name(normalized)) return ledger_invalid();
  return entry;
}

Result<std::optional<ReceiveLedgerEntry>> read_receive_ledger_entry(int fd, std::string_view file_name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(std::string(kSyncFileUnavailable));
  if (st.st_size > static_cast<off_t>(kMaxReceiveLedgerBytes)) return ledger_invalid();
  // The descriptor may have been read or written before, and its offset would still stand there.
  if (::lseek(fd, 0, SEEK_SET) != 0) return err(std::string(kSyncFileUnavailable));
  // One byte past the bound shows a file that grew since it was examined.
  std::string bytes(kMaxReceiveLedgerBytes + 1, '\0');
  std::size_t filled = 0;
  // A read may return less than asked, so it repeats until end of file or a full buffer. A full
  // buffer holds 4097 bytes, which the parser refuses as too long.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string(kSyncFileUnavailable));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled == 0) return std::optional<ReceiveLedgerEntry>{};
  // Cuts the unused zero bytes, which would otherwise follow the object as extra text and fail the
  // parse.
  bytes.resize(filled);
  TOVA_TRY(ReceiveLedgerEntry entry, parse_receive_ledger_entry(bytes, file_name));
  return std::optional<ReceiveLedgerEntry>(std::move(entry));
}

}  // namespace tova::lan_sync
