#!/usr/bin/python3
"""An independent multicast DNS peer for the LAN rig, built on python3-zeroconf.

  zeroconf_peer.py --type TYPE [--browse] [--register INSTANCE --port PORT --host HOST
                   [--address IPV4]... [--txt KEY=VALUE | --txt KEY]...] [--ready FILE]

With --register it advertises INSTANCE.TYPE on HOST:PORT with the given addresses and the TXT
properties in their order (a --txt without "=" is a key without value). With --browse it prints
one JSON line per service of TYPE it resolves (again on every update) and per service removed:
  {"event": "resolved", "name": ..., "host": ..., "port": ..., "addresses": [...],
   "txt": [[key, value or null], ...]}
  {"event": "removed", "name": ...}
Once everything has started it prints {"event": "ready"} and creates FILE (when given).

SIGTERM or SIGINT: unregisters (the network hears the goodbye), then exits 0.
SIGUSR1: exits 0 at once, without a goodbye, as a device that drops off the network would.

Run it with /usr/bin/python3 (the system's Python, where python3-zeroconf is installed).
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

print_lock = threading.Lock()


def emit(record):
    with print_lock:
        sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def txt_entries(raw):
    """The TXT strings in their order, as [key, value] with None for a key without "=".

    Read from the record's own bytes rather than zeroconf's dictionary, which would fold
    repeated keys and hide the order."""
    entries = []
    i = 0
    while i < len(raw):
        length = raw[i]
        item = raw[i + 1 : i + 1 + length]
        i += 1 + length
        if not item:
            continue
        key, sep, value = item.partition(b"=")
        entries.append(
            [key.decode("utf-8", "replace"), value.decode("utf-8", "replace") if sep else None]
        )
    return entries


def parse_txt_argument(text):
    key, sep, value = text.partition("=")
    return key.encode("utf-8"), (value.encode("utf-8") if sep else None)


def main():
    parser = argparse.ArgumentParser(description="zeroconf peer of the LAN rig")
    parser.add_argument("--type", required=True)
    parser.add_argument("--browse", action="store_true")
    parser.add_argument("--register")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host")
    parser.add_argument("--address", action="append", default=[])
    parser.add_argument("--txt", action="append", default=[])
    parser.add_argument("--ready")
    args = parser.parse_args()
    if args.register and not args.host:
        parser.error("--register needs --host")
    if not args.register and not args.browse:
        parser.error("nothing to do: give --register, --browse or both")

    stop = threading.Event()

    def on_stop(signum, frame):
        stop.set()

    def on_vanish(signum, frame):
        # No unregistration, no closing of the sockets: the peer simply disappears.
        os._exit(0)

    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)
    signal.signal(signal.SIGUSR1, on_vanish)

    zc = Zeroconf(ip_version=IPVersion.V4Only)
    info = None
    if args.register:
        properties = dict(parse_txt_argument(t) for t in args.txt)
        if len(properties) != len(args.txt):
            parser.error("a TXT key given twice")
        info = ServiceInfo(
            args.type,
            args.register + "." + args.type,
            port=args.port,
            properties=properties,
            server=args.host,
            addresses=[socket.inet_aton(a) for a in args.address],
        )
        zc.register_service(info)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            emit({"event": "removed", "name": name})
            return
        resolved = zeroconf.get_service_info(service_type, name, timeout=3000)
        if resolved is None:
            return
        emit(
            {
                "event": "resolved",
                "name": name,
                "host": resolved.server,
                "port": resolved.port,
                "addresses": resolved.parsed_addresses(IPVersion.V4Only),
                "txt": txt_entries(resolved.text or b""),
            }
        )

    browser = ServiceBrowser(zc, args.type, handlers=[on_change]) if args.browse else None
    emit({"event": "ready"})
    if args.ready:
        with open(args.ready, "w") as f:
            f.write("ready\n")
    while not stop.wait(0.2):
        pass
    if browser is not None:
        browser.cancel()
    if info is not None:
        zc.unregister_service(info)
    zc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
