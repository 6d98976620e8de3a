// Which connections the endpoint keeps. A connection is a stranger until a request of it has shown
// the bearer token: a new one, and one whose last request was refused. Strangers have a small share
// of their own so that local processes without the token cannot hold the places of the AI clients'
// connections; a new stranger that finds the share full takes the place of the one that has waited
// longest without sending anything (else of the one that has waited longest), whose connection is
// then answered 503 and closed: a client whose request is on its way is the last to go. A stranger
// whose request header part has come leaves the share while its request is handled, so that it is
// never put out unanswered. A connection whose request showed the token is a client's: a limited
// number at once, and one more is answered 503.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace tova::automation::endpoint {

using EndpointConnectionId = std::uint64_t;

// Not thread-safe: used on the endpoint's event loop only.
class EndpointAdmission {
 public:
  // At least one place of each kind.
  EndpointAdmission(std::size_t max_strangers, std::size_t max_clients);

  // A new connection, in neither kind yet.
  EndpointConnectionId open() { return next_id_++; }
  // `id` waits for a request as a stranger (a client's connection stops being one); the stranger
  // whose place it takes when the share is full. `has_sent` tells whether a stranger has sent bytes
  // of a request (none: every one counts as silent).
  using HasSent = std::function<bool(EndpointConnectionId)>;
  std::optional<EndpointConnectionId> wait_as_stranger(EndpointConnectionId id, const HasSent& has_sent = {});
  // The stranger's header part came (or its connection failed): it leaves the share.
  void stop_waiting(EndpointConnectionId id);
  // Its request showed the token: true when `id` is a client's connection now or was already; false
  // when every client's place is taken.
  bool admit(EndpointConnectionId id);
  // The connection ended (an unknown id is ignored).
  void close(EndpointConnectionId id);

  std::size_t strangers() const { return strangers_.size(); }
  std::size_t clients() const { return clients_.size(); }

 private:
  std::size_t max_strangers_;
  std::size_t max_clients_;
  EndpointConnectionId next_id_ = 1;
  // Strangers by the order in which they began to wait: the first has waited longest.
  std::uint64_t next_turn_ = 0;
  std::map<std::uint64_t, EndpointConnectionId> waiting_;
  std::map<EndpointConnectionId, std::uint64_t> strangers_;  // id → its turn
  std::set<EndpointConnectionId> clients_;
};

}  // namespace tova::automation::endpoint
