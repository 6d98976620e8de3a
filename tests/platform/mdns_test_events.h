// Browse and facility events as one line each, so a whole sequence compares at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/mdns.h"

namespace tova::testing {

inline std::string mdns_event_text(const mdns::BrowseEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, mdns::SearchStarted>) return "started " + v.service_type;
        if constexpr (std::is_same_v<T, mdns::ServiceFound>) return "found " + v.full_name;
        if constexpr (std::is_same_v<T, mdns::ServiceResolved>) {
          std::string s = "resolved " + v.full_name + " " + v.host_name + ":" + std::to_string(v.port);
          for (const auto& a : v.addresses) s += " " + mdns::format_ipv4(a);
          s += " id=" + v.txt.get("id").value_or("?");
          return s;
        }
        if constexpr (std::is_same_v<T, mdns::ServiceRemoved>) return "removed " + v.full_name;
        if constexpr (std::is_same_v<T, mdns::SearchStopped>) return "stopped " + v.service_type;
      },
      e);
}
inline std::string mdns_event_text(const mdns::FacilityEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, mdns::ServiceAnnounced>) return "announced " + v.full_name;
        if constexpr (std::is_same_v<T, mdns::FacilityError>) return "error " + v.message;
        if constexpr (std::is_same_v<T, mdns::LocalAddressAdded>) return "added " + mdns::format_ipv4(v.address);
        if constexpr (std::is_same_v<T, mdns::LocalAddressRemoved>) return "removed " + mdns::format_ipv4(v.address);
        if constexpr (std::is_same_v<T, mdns::NameChanged>) return "renamed " + v.old_name + " " + v.new_name;
      },
      e);
}

// Everything the receiver holds now.
template <typename T>
inline std::vector<std::string> drain(mdns::EventReceiver<T>& r) {
  std::vector<std::string> out;
  while (auto e = r.try_receive()) out.push_back(mdns_event_text(*e));
  return out;
}

// The first browse event of kind T for `full_name` within `limit` of the real clock.
template <typename T>
inline std::optional<T> wait_for_browse_event(mdns::EventReceiver<mdns::BrowseEvent>& r, const std::string& full_name,
                                              std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto e = r.receive_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!e) continue;
    if (const auto* v = std::get_if<T>(&*e); v && v->full_name == full_name) return *v;
  }
  return std::nullopt;
}

}  // namespace tova::testing
