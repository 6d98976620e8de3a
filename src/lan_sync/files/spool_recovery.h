// The launch pass over what earlier runs' receives left behind: leftover ledgers of the receive
// spool (each abandoned under the same checks as at run time), and the temporary and
// content-addressed files that received images and paste items publish before their transaction
// commits, when no asset row ever came to name them. It runs before the LAN runtime accepts
// transfers and never fails: what it cannot prove its own stays for the next launch.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace tova {
class StorageState;
}

namespace tova::lan_sync {

// Abandons the spool's ledgers under the folder of `database_path` (empty: an in-memory store,
// nothing to do): empty ledgers are deleted, locked ones (a running receive) skipped, and one that
// fails its checks is left untouched (a newer build may own it) and named once per process on
// standard error. Then removes orphaned received asset files (see remove_orphaned_received_assets)
// and the received-file folders left empty (see remove_empty_received_file_folders).
void recover_lan_receive_spool(std::string_view database_path);

// Under `data_root`, in "assets/lan-*", "assets/annotations/lan-*" and "assets/paste/lan-*", each
// "<64 hex>/" folder's regular files named ".sync-<pid>-<n>.tmp" (not this process's) or
// "<64 hex>.<png|jpg|tiff|bmp|txt>" that no asset_files.managed_path names. References and
// identities are re-checked inside BEGIN IMMEDIATE (always rolled back); links are never followed
// and removal is by descriptor. Gives how many files it removed.
std::size_t remove_orphaned_received_assets(const std::filesystem::path& database_path);

// Under `data_root`, each "assets/files/lan-sync/<64 hex>/" and "assets/files/lan-transfer/<64
// hex>/" folder that holds nothing: a receive that ended before its file was published leaves it.
// Links are never followed; a folder holding anything stays. Gives how many folders it removed.
std::size_t remove_empty_received_file_folders(const std::filesystem::path& data_root);

// The launch task's spool phase: recover_lan_receive_spool on the store's database path; nothing
// while no store is open.
void recover_store_receive_spool(const std::shared_ptr<StorageState>& storage);

}  // namespace tova::lan_sync
