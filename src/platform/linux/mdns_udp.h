// The real multicast DNS facility: one thread ("tovaline-mdns") with one UDP socket bound to
// 0.0.0.0:5353 (SO_REUSEADDR and SO_REUSEPORT, so other responders of the host may share the
// port), IPv4 only. It joins 224.0.0.251 on every up, multicast-capable, non-loopback interface
// address, and checks the interfaces again every `interface_check_interval`. Multicast TTL 255;
// loop as the options say. The protocol itself is MdnsEngine's (mdns_engine.h).
#pragma once

#include <memory>

#include "platform/mdns.h"

namespace tova::mdns {

// Opens the socket and starts the thread. Fails with kMdnsIoFailedPrefix and the system's reason.
Result<std::unique_ptr<MdnsFacility>> create_mdns_facility(MdnsOptions options);

}  // namespace tova::mdns
