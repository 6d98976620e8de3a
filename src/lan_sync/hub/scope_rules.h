// The tests of one change against a sync scope and the rule that narrows one scope by another.
// Shared by the hub, the members and the receive side; pure functions of their arguments.
#pragma once

#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

// Whether the change may travel under the scope: its kind's switches must all be on; under a
// marked-only rule it must carry a selection mark (true or false) made under exactly this rule
// (fingerprint compared byte for byte) and the rule must be valid and able to select something;
// without marked-only a change carrying a selection mark never matches, and a collected change
// needs its kind's collected switch.
bool change_matches_scope(const SyncScope& scope, const SyncChange& change);

// Whether the scope takes the kind at all: images; paste with the kind's own paste switch; files.
bool kind_gate_open(const SyncScope& scope, SyncRecordKind kind);
// The kind's clipboard-collected switch.
bool collected_switch(const SyncScope& scope, SyncRecordKind kind);

// `left` narrowed by `right`: each kind switch is on only when on in both; the selection rule is
// left's when the two rules are equal in every option and list, else the marked-only rule with
// no criterion (which passes no change).
SyncScope combine_sending_rules(const SyncScope& left, SyncScope right);

}  // namespace tova::lan_sync
