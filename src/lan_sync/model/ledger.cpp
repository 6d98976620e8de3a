#include "lan_sync/model/ledger.h"

#include "core/json_record.h"
#include "lan_sync/model/message_budget.h"

namespace tova::lan_sync {

const json::Record<LedgerEntry>& describe(json::Tag<LedgerEntry>) {
  static const auto& r = json::describe_record<LedgerEntry>("LedgerEntry", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("key", &LedgerEntry::key).required();
    r.field("kind", &LedgerEntry::kind).required();
    r.field("version", &LedgerEntry::version).required();
    r.field("deleted", &LedgerEntry::deleted).omit_empty();
  });
  return r;
}

const json::Record<LedgerReadMark>& describe(json::Tag<LedgerReadMark>) {
  static const auto& r = json::describe_record<LedgerReadMark>("LedgerReadMark", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse).whole_array();
    r.field("epoch", &LedgerReadMark::epoch).required();
    r.field("after", &LedgerReadMark::after).required();
  });
  return r;
}

const json::Record<LedgerPage>& describe(json::Tag<LedgerPage>) {
  static const auto& r = json::describe_record<LedgerPage>("LedgerPage", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("device", &LedgerPage::device).required();
    r.field("epoch", &LedgerPage::epoch).required();
    r.field("seq", &LedgerPage::seq).required();
    r.field("next", &LedgerPage::next).required();
    r.field("entries", &LedgerPage::entries).required().template codec<message_budget::BudgetedList<LedgerEntry>>();
  });
  return r;
}

const json::Record<LedgerOfferAnswer>& describe(json::Tag<LedgerOfferAnswer>) {
  static const auto& r = json::describe_record<LedgerOfferAnswer>("LedgerOfferAnswer", [](auto& r) {
    r.unknown_keys(json::UnknownKeys::Refuse);
    r.field("wants", &LedgerOfferAnswer::wants).required().template codec<message_budget::BudgetedList<std::string>>();
    r.field("queued", &LedgerOfferAnswer::queued).required();
    r.field("unavailable", &LedgerOfferAnswer::unavailable)
        .required()
        .template codec<message_budget::BudgetedList<std::string>>();
    r.field("relay", &LedgerOfferAnswer::relay).omit_empty().template codec<message_budget::BudgetedList<std::string>>();
  });
  return r;
}

}  // namespace tova::lan_sync
