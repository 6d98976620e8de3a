// A small valid remembered group for the recovery tests: this device hosting with one other
// member, in a scratch configuration folder.
#pragma once

#include <string>

#include "lan_sync/trust/recovery_file.h"
#include "lan_sync/trust/invitation.h"

namespace tova::lan_sync::recovery_testing {

inline const std::string kLocalDevice = "00112233445566778899aabbccddeeff";
inline const std::string kLocalPeer = "10112233445566778899aabbccddeeff";
inline const std::string kOtherDevice = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
inline const std::string kOtherPeer = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

inline GroupKey recovery_test_key(std::uint8_t seed) {
  GroupKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return key;
}

inline Member recovery_test_member(const std::string& device, const std::string& peer, const std::string& name) {
  return Member{device, peer, name, {SyncPeerAddress::v4({192, 168, 5, 9}, 41000)}};
}

inline recovery::Document recovery_test_document() {
  recovery::Document document = recovery::default_recovery_document(kLocalDevice);
  document.blocked = {"c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"};
  recovery::Room room;
  room.secret = hex_encode_bytes(recovery_test_key(1));
  room.local_peer = kLocalPeer;
  room.term = recovery::Term{3, kLocalDevice};
  room.interval = 5;
  // Inserted out of key order: the file holds them sorted.
  room.members.emplace(kOtherDevice, recovery_test_member(kOtherDevice, kOtherPeer, "Other"));
  room.members.emplace(kLocalDevice, Member{kLocalDevice, kLocalPeer, "This one", {}});
  document.room = std::move(room);
  return document;
}

}  // namespace tova::lan_sync::recovery_testing
