#!/usr/bin/env python3
"""Seeded random faults against LAN sync between three or four trusted devices.

Runs inside the namespace rig of tests/support/lan_netns.sh (fault_rig.sh starts it there). Each
device (A, B, C and with --devices 4 also D) is a `tovaline bridge` in namespace a, b, c (d) with
a fixed device id that trusts the others, so its LAN and group recovery start at launch; A hosts,
the others join. While faults run, every device saves a text snippet about every 200 ms and now
and then an image record, and edits and deletes shared records: the text of image records, their
notes, tags and favourite, and deletes image records and snippets. The faults hit any device, the
host included: cuts of 5-90 s, either with the device's link down ("unplug": it has no LAN address
then) or with the far end of its link detached from the rig's bridge ("isolate": it keeps its
address, so past the member expiry, 3 x interval + 15 s, it hosts a room of its own and switches
back to the group's host at the heal); kill -9 and a restart on the same store; a kill in the
middle of a cut; a new address given while the link is down. The faults come from the seed
alone (--plan-only prints them), at most two at once and never two on one device; the writers'
and editors' choices come from it too, though thread timing makes no two runs alike. At the end
everything is healed (links up and attached, nothing restarted), the writers and editors stop,
and the stores must reach the state below within 30 s plus two of the room's intervals (a record
saved last needs an exchange of its own device and then one of each receiver):

  1. every record any device made is on every device exactly once, except where a device
     deleted it (3); records are matched by their unique text (snippets) or image digest;
  2. every record is in one state on every device holding it: text, note, tag names, favourite,
     and for image records the set of text versions, which holds every text any device gave it
     (but one its device then deleted the record after: that edit may never have left it);
  3. a record deleted on X stays on the others; on X it is absent, or back in the same state as
     everywhere else, and back only when another device edited it at or after the deletion
     (counting from when X was last in touch with the room); an edit made after the deletion
     brings it back;
  4. a device that cannot reach that state says so: `error` or `fileWarnings` in its status (its
     records are reported on their own);
  5. every device ends in the group's one room: none stopped, none alone while the others form a
     room, unless its status carries an error.

Usage (inside the rig): fault_rig.py --tovaline PATH [--seed N] [--duration S] [--devices 3|4]
    [--interval 3|5] [--show N] [--plan-only]. The seed is printed first; without one a random
    seed is drawn. At the end it prints the faults, and per device the records it made, holds,
    misses, holds twice and holds in another state, its deletions and edits; on a failure the
    first differences of each kind, every device's last statuses and the bridges' stderr. Exit
    status: 0 when the property holds, 1 when it does not, 2 for a rig that could not be set up.

The module is also the library of the single-situation cases in fault_cases.py.
"""

import argparse
import hashlib
import json
import os
import random
import signal
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import zlib

RIG_ROOT = os.environ.get("LAN_RIG_ROOT", "")
RIG_SCRIPT = os.environ.get("LAN_RIG_SCRIPT", "")
RIG_BRIDGE = "192.168.77.254"
RIG_IF = os.environ.get("LAN_RIG_INTERFACE", "lan0")

T0 = time.monotonic()


def now():
    """Seconds since the driver started."""
    return time.monotonic() - T0


_print_lock = threading.Lock()


def log(msg):
    with _print_lock:
        print(f"[{now():7.1f}] {msg}", flush=True)


class RigError(Exception):
    """A step the rest of a run needs failed: the rig's own trouble, not the product's."""


def wait_until(pred, limit, step=0.2):
    """Polls pred until it returns a true value or `limit` seconds pass; the last value."""
    end = time.monotonic() + limit
    while True:
        value = pred()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


# ---------------------------------------------------------------------------------------------
# Bridges


class Reply:
    def __init__(self, obj):
        self.obj = obj
        self.ok = obj.get("ok") if obj else None
        err = obj.get("error") if obj else "no reply"
        self.error = None if err is None else (err if isinstance(err, str) else json.dumps(err))

    def __bool__(self):
        return self.obj is not None and self.error is None

    def __repr__(self):
        return json.dumps(self.obj)[:400] if self.obj else "<no reply>"


class Bridge:
    """One `tovaline bridge` process: requests as JSON lines on its input, replies matched by id
    as a reader thread takes them from its output, its lines kept in a log, its stderr in a file.
    Requests may be sent without waiting (send with a callback); the bridge takes many at once."""

    def __init__(self, device, exe, generation):
        self.device = device
        self.name = device.name
        base = f"{RIG_ROOT}/bridge-{device.name}.{generation}"
        self.out_path, self.err_path = base + ".out", base + ".err"
        self._out = open(self.out_path, "w", encoding="utf-8")
        self._err = open(self.err_path, "w", encoding="utf-8")
        # A session of its own: a signal meant for the driver's group never reaches a bridge, and
        # the pid stays the bridge's (exec all the way down: rig script, nsenter, env).
        self.proc = subprocess.Popen(
            [RIG_SCRIPT, "exec", device.who, "--", "env", "LANG=C.UTF-8", exe, "bridge"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._err, start_new_session=True)
        self.pid = self.proc.pid
        self._write_lock = threading.Lock()
        self._cv = threading.Condition()
        self._replies = {}
        self._callbacks = {}
        self._next_id = 1
        self._status_listeners = []
        self.status_events = 0
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace")
            self._out.write(line)
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            if not isinstance(obj, dict):
                continue
            if "id" in obj and ("ok" in obj or "error" in obj or len(obj) == 1):
                callback = None
                with self._cv:
                    callback = self._callbacks.pop(obj["id"], None)
                    if callback is None:
                        self._replies[obj["id"]] = obj
                    self._cv.notify_all()
                if callback:
                    try:
                        callback(Reply(obj))
                    except Exception as e:  # a broken callback must not stop the reader
                        log(f"{self.name}: reply callback failed: {e!r}")
            elif obj.get("event") == "lan-sync-status" and isinstance(obj.get("payload"), dict):
                self.status_events += 1
                for listener in list(self._status_listeners):
                    listener(obj["payload"])
        self._out.flush()
        with self._cv:
            self._cv.notify_all()
        # Whatever waits for a reply from a bridge that ended learns it now.
        with self._cv:
            pending, self._callbacks = self._callbacks, {}
        for callback in pending.values():
            try:
                callback(Reply(None))
            except Exception:
                pass

    def on_status(self, listener):
        self._status_listeners.append(listener)

    def alive(self):
        return self.proc.poll() is None

    def send(self, cmd, args=None, callback=None):
        """Sends one request; its id, or None when the bridge no longer reads."""
        with self._write_lock:
            rid = self._next_id
            self._next_id += 1
            if callback:
                with self._cv:
                    self._callbacks[rid] = callback
            line = json.dumps({"id": rid, "cmd": cmd, "args": args or {}}, separators=(",", ":")) + "\n"
            try:
                self.proc.stdin.write(line.encode())
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                if callback:
                    with self._cv:
                        self._callbacks.pop(rid, None)
                return None
        return rid

    def send_many(self, lines_of):
        """Writes many requests in one go: lines_of(first_id) gives (count, text) for ids from
        first_id on. Replies are kept by id for wait()."""
        with self._write_lock:
            first = self._next_id
            count, text = lines_of(first)
            self._next_id += count
            try:
                self.proc.stdin.write(text.encode())
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                return None
        return first

    def wait(self, rid, limit=20):
        end = time.monotonic() + limit
        with self._cv:
            while rid not in self._replies:
                left = end - time.monotonic()
                if left <= 0 or (not self.alive() and not self._reader.is_alive()):
                    return Reply(self._replies.pop(rid, None))
                self._cv.wait(min(left, 0.5))
            return Reply(self._replies.pop(rid))

    def take_replies(self):
        """Every reply kept so far (for callers that sent in bulk), by id."""
        with self._cv:
            out, self._replies = self._replies, {}
        return out

    def call(self, cmd, args=None, limit=20):
        rid = self.send(cmd, args)
        if rid is None:
            return Reply(None)
        return self.wait(rid, limit)

    def kill(self):
        """SIGKILL, and waits for the process to be gone."""
        try:
            self.proc.send_signal(signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self._reader.join(5)
        self._close_files()

    def close(self, limit=10):
        """Closes the input (the bridge says goodbye and ends), SIGKILL after `limit` s."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(5)
        self._close_files()

    def _close_files(self):
        for f in (self._out, self._err):
            try:
                f.flush()
            except (ValueError, OSError):
                pass

    def stderr_tail(self, lines=15):
        try:
            with open(self.err_path, encoding="utf-8", errors="replace") as f:
                return f.readlines()[-lines:]
        except OSError:
            return []


# ---------------------------------------------------------------------------------------------
# Devices and the network


SCOPE = {
    "selection": {"includeExisting": False, "markedOnly": False, "favorites": False, "pins": False,
                  "groups": False, "allGroups": True, "groupKeys": [], "wholeGroups": False,
                  "tagsEnabled": False, "notes": False, "allTags": True, "tagNames": []},
    "images": True, "ocr": True, "favorites": True, "annotations": True, "paste": True,
    "pasteText": True, "pasteImages": True, "pasteFavorites": True, "files": False,
    "fileFavorites": True, "tags": True, "notes": True,
}

DEVICE_IDS = {"A": "a0" * 16, "B": "b1" * 16, "C": "c2" * 16, "D": "d3" * 16}


class StatusTrack:
    """A device's sync statuses as its bridge announces them and as polls read them: the last one
    and the changes of what matters here (state, room, members, error, warnings)."""

    def __init__(self, name):
        self.name = name
        self.last = None
        self.last_at = None
        self.changes = []  # (time, summary)
        self.hosting_at = []  # times it went from another state to "hosting"
        self._lock = threading.Lock()
        self.listeners = []

    @staticmethod
    def summary(status):
        return (status.get("state"), status.get("coordinatorPeerId"), len(status.get("peers") or []),
                status.get("error"), len(status.get("fileWarnings") or []))

    def feed(self, status, source="event"):
        t = now()
        with self._lock:
            self.last, self.last_at = status, t
            s = self.summary(status)
            prev = self.changes[-1][1] if self.changes else None
            if s != prev:
                self.changes.append((t, s))
                if s[0] == "hosting" and (prev is None or prev[0] != "hosting"):
                    self.hosting_at.append(t)
        for listener in list(self.listeners):
            listener(status)

    def tail(self, n=12):
        with self._lock:
            return list(self.changes[-n:])


class Device:
    def __init__(self, rig, name, index):
        self.rig = rig
        self.name = name
        self.index = index
        self.ns = name.lower()
        self.who = f"{self.ns}/{name}"
        self.device_id = DEVICE_IDS[name]
        self.ip = f"192.168.77.{index}"
        self.home = f"{RIG_ROOT}/homes/{self.ns}/{name}/home"
        self.data = f"{self.home}/.pelkaro"
        self.db = f"{self.data}/pelkaro.sqlite3"
        self.recovery_file = f"{self.data}/lan-group-recovery.json"
        self.bridge = None
        self.bridges = []  # every bridge this device ran, for the logs
        self.generation = 0
        self.status = StatusTrack(name)
        self.link_up = True
        self.attached = True
        self.peer_id = None

    def __repr__(self):
        return self.name

    def write_identity(self, others):
        os.makedirs(self.data, exist_ok=True)
        peers = [{"id": o.device_id, "name": f"Desk {o.name}"} for o in others if o is not self]
        with open(f"{self.data}/lan-device-identity.json", "w") as f:
            json.dump({"version": 1, "id": self.device_id, "peers": peers}, f)

    def start(self):
        self.generation += 1
        self.bridge = Bridge(self, self.rig.exe, self.generation)
        self.bridges.append(self.bridge)
        self.bridge.on_status(lambda s: self.status.feed(s, "event"))
        log(f"{self.name}: bridge started (pid {self.bridge.pid})")
        return self.bridge

    def wait_lan_ready(self, limit=15):
        def ready():
            r = self.bridge.call("get_lan_discovery_status", {}, 10)
            return bool(r) and r.ok.get("state") == "ready"
        if not wait_until(ready, limit, 0.2):
            raise RigError(f"{self.name}'s LAN did not start within {limit} s")

    def alive(self):
        return self.bridge is not None and self.bridge.alive()

    def call(self, cmd, args=None, limit=20):
        if not self.bridge:
            return Reply(None)
        return self.bridge.call(cmd, args, limit)

    def sync_status(self, limit=10):
        r = self.call("get_lan_sync_status", {}, limit)
        if r:
            self.status.feed(r.ok, "poll")
            if r.ok.get("localPeerId"):
                self.peer_id = r.ok["localPeerId"]
            return r.ok
        return None

    def remembered_members(self):
        try:
            with open(self.recovery_file) as f:
                return sorted(json.load(f).get("room", {}).get("members", {}).keys())
        except (OSError, ValueError, AttributeError):
            return []

    def recovery_term(self):
        try:
            with open(self.recovery_file) as f:
                term = json.load(f).get("room", {}).get("term", {})
                return term.get("round"), term.get("leader")
        except (OSError, ValueError, AttributeError):
            return None, None

    # -- the store, read-only

    def query(self, sql, params=(), tries=5):
        return self.query_together([(sql, params)], tries)[0]

    def query_together(self, statements, tries=5):
        """Runs the statements in one read transaction, so that they see one state of the store
        (a merge committed between two separate reads would pair a record with old versions)."""
        last = None
        for _ in range(tries):
            try:
                conn = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=5,
                                       isolation_level=None)
                try:
                    conn.execute("BEGIN")
                    rows = [conn.execute(sql, params).fetchall() for sql, params in statements]
                    conn.execute("COMMIT")
                    return rows
                finally:
                    conn.close()
            except sqlite3.Error as e:
                last = e
                time.sleep(0.1)
        raise RigError(f"{self.name}'s store could not be read: {last}")


class Net:
    """Links and addresses of the rig's namespaces."""

    def __init__(self):
        self.used = set()
        self._lock = threading.Lock()

    @staticmethod
    def ip(*args):
        subprocess.run(["ip", *args], check=True, stdout=subprocess.DEVNULL)

    def link(self, device, up):
        """The device's own link: down, it has no LAN address at all."""
        self.ip("-n", device.ns, "link", "set", RIG_IF, "up" if up else "down")
        if up:
            # Down took the routes with it; the one into the LAN comes back with the address.
            self.ip("-n", device.ns, "route", "replace", "default", "via", RIG_BRIDGE)
        device.link_up = up

    def attach(self, device, attached):
        """The far end of the device's link on the rig's bridge: detached, the device keeps its
        link and address (as behind a switch port or an access point that went away) and reaches
        no one."""
        if attached:
            self.ip("link", "set", f"veth-{device.ns}", "master", "lan-br0")
        else:
            self.ip("link", "set", f"veth-{device.ns}", "nomaster")
        device.attached = attached

    def free_address(self, rng):
        with self._lock:
            while True:
                ip = f"192.168.77.{rng.randint(10, 250)}"
                if ip not in self.used:
                    self.used.add(ip)
                    return ip

    def readdress(self, device, new_ip):
        """Gives a device whose link is down another address."""
        self.ip("-n", device.ns, "addr", "del", f"{device.ip}/24", "dev", RIG_IF)
        self.ip("-n", device.ns, "addr", "add", f"{new_ip}/24", "dev", RIG_IF)
        with self._lock:
            self.used.discard(device.ip)
            self.used.add(new_ip)
        device.ip = new_ip


# ---------------------------------------------------------------------------------------------
# The ledger: what the rig did, for the check


def unique_png(path, device_index, number):
    """A small PNG whose pixels spell the device and the number, so each file has a digest of its
    own (images are stored by content). Its SHA-256."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    seed = struct.pack(">HI", device_index, number) + b"rig!!!"
    rows = b"".join(b"\x00" + bytes(seed[(y * 6) % 12:(y * 6) % 12 + 6]) for y in range(2))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)
    return hashlib.sha256(png).hexdigest()


class Record:
    __slots__ = ("marker", "kind", "origin", "text", "sent_at", "made_at", "state", "generation", "label")

    def __init__(self, marker, kind, origin, text, generation, label):
        self.marker = marker  # snippet text, or the image's digest
        self.kind = kind  # "snippet" or "image"
        self.origin = origin
        self.text = text
        self.sent_at = now()
        self.made_at = None
        self.state = "pending"  # pending, made, failed, lost (sent to a bridge killed before it answered)
        self.generation = generation
        self.label = label  # how the report names it


class Ledger:
    """Records made, edits, deletions and every device's time out of touch with the room."""

    def __init__(self):
        self.lock = threading.Lock()
        self.records = {}
        self.edits = []  # (start, end, device, marker, field, value)
        self.refused_edits = []  # (time, device, marker, field, error)
        self.unanswered_edits = []  # edits whose bridge ended before it answered, as in edits
        self.deletions = []  # (start, end, device, marker, the record's fields just before)
        self.refused_deletions = []
        self.isolation = {}  # device -> [[start, end or None, why]]
        self.failed_saves = []

    def add_record(self, rec):
        with self.lock:
            self.records[rec.marker] = rec

    def made(self, kind=None, origin=None):
        with self.lock:
            return [r for r in self.records.values() if r.state == "made"
                    and (kind is None or r.kind == kind) and (origin is None or r.origin == origin)]

    def isolate(self, device, why):
        with self.lock:
            self.isolation.setdefault(device, []).append([now(), None, why])

    def rejoin(self, device, extra=0.0):
        with self.lock:
            for span in reversed(self.isolation.get(device, [])):
                if span[1] is None:
                    span[1] = now() + extra
                    break

    def isolation_at(self, device, t):
        """The span of `device`'s isolation that holds time t, or None."""
        with self.lock:
            for span in self.isolation.get(device, []):
                end = span[1] if span[1] is not None else float("inf")
                if span[0] <= t <= end:
                    return (span[0], end)
        return None


# ---------------------------------------------------------------------------------------------
# The rig


class Rig:
    def __init__(self, exe, count=3, interval=3, seed=0):
        if not RIG_ROOT or not RIG_SCRIPT:
            raise RigError("fault_rig.py runs inside the namespace rig (started by fault_rig.sh)")
        self.exe = exe
        self.interval = interval
        self.expiry = 3 * interval + 15
        self.devices = [Device(self, n, i + 1) for i, n in enumerate("ABCD"[:count])]
        self.by_name = {d.name: d for d in self.devices}
        self.net = Net()
        for d in self.devices:
            self.net.used.add(d.ip)
        self.ledger = Ledger()
        self.seed = seed
        self.invitation = None
        self.host = None
        self._stop_watch = threading.Event()
        self._watch_thread = None

    def __getitem__(self, name):
        return self.by_name[name]

    def others(self, device):
        return [d for d in self.devices if d is not device]

    # -- forming the group

    def launch(self, image_limit_off=True):
        for d in self.devices:
            d.write_identity(self.devices)
        for d in self.devices:
            d.start()
        for d in self.devices:
            d.wait_lan_ready()
        if image_limit_off:
            for d in self.devices:
                self.keep_every_image_record(d)

    def keep_every_image_record(self, device):
        """Turns the image records' count limit off: retention would archive the oldest past 50,
        which the check would then read as lost."""
        r = device.call("load_settings")
        if not r:
            raise RigError(f"{device.name}: load_settings failed: {r.error}")
        settings = dict(r.ok)
        settings["enable_max_history_count"] = False
        r = device.call("save_settings", {"settingsData": settings})
        if not r:
            raise RigError(f"{device.name}: save_settings failed: {r.error}")

    def host_room(self, host=None):
        host = host or self.devices[0]
        r = host.call("start_lan_sync", {"deviceName": f"Desk {host.name}",
                                         "intervalSeconds": self.interval, "scope": SCOPE})
        if not r:
            raise RigError(f"{host.name} could not host: {r.error}")
        self.invitation = r.ok["invitation"]
        self.host = host
        host.peer_id = r.ok.get("localPeerId")
        log(f"{host.name} hosts (interval {self.interval} s)")

    def join(self, device):
        r = device.call("join_lan_sync", {"deviceName": f"Desk {device.name}", "invitation": self.invitation})
        if not r:
            raise RigError(f"{device.name} could not join: {r.error}")
        device.peer_id = r.ok.get("localPeerId")
        log(f"{device.name} joins")

    def wait_listed(self, limit=20):
        host = self.host
        count = len(self.devices)

        def listed():
            s = host.sync_status()
            return s is not None and len(s.get("peers") or []) == count
        if not wait_until(listed, limit, 0.1):
            raise RigError(f"{host.name} did not list all {count} devices within {limit} s")

    def wait_remembered(self, limit=25):
        ids = sorted(d.device_id for d in self.devices)
        if not wait_until(lambda: all(d.remembered_members() == ids for d in self.devices), limit, 0.2):
            raise RigError("the recovery files did not come to remember the whole group within "
                           f"{limit} s: " + ", ".join(f"{d.name}={len(d.remembered_members())}" for d in self.devices))

    def auto_connect(self):
        for d in self.devices:
            r = d.call("set_lan_auto_connect", {"enabled": True})
            if not r:
                raise RigError(f"{d.name}: set_lan_auto_connect failed: {r.error}")

    def form_group(self, settle=True):
        """The group as trusted_trio.sh makes it, with every member joined to A's room and each
        recovery file remembering everyone; then the host's next two rounds (a record reaches the
        members that joined before its previous exchange)."""
        self.launch()
        self.host_room()
        for d in self.devices[1:]:
            self.join(d)
        self.wait_listed()
        self.wait_remembered()
        log("every recovery file remembers the whole group")
        self.auto_connect()
        self.start_watch()
        if settle:
            time.sleep(2 * self.interval + 1)

    # -- statuses

    def start_watch(self, period=1.0):
        """Polls every live device's status once a period (the bridges' events fill in between)."""
        def run():
            while not self._stop_watch.wait(period):
                for d in self.devices:
                    if d.alive():
                        rid = d.bridge.send("get_lan_sync_status", {}, callback=self._status_reply(d))
        self._watch_thread = threading.Thread(target=run, daemon=True)
        self._watch_thread.start()

    def _status_reply(self, device):
        def take(reply):
            if reply:
                device.status.feed(reply.ok, "poll")
                if reply.ok.get("localPeerId"):
                    device.peer_id = reply.ok["localPeerId"]
        return take

    def stop_watch(self):
        self._stop_watch.set()

    # -- faults

    def cut(self, device, how="unplug"):
        """Cuts the device off: "unplug" takes its link down, "isolate" detaches its far end."""
        if how == "unplug":
            self.net.link(device, False)
        else:
            self.net.attach(device, False)
        self.ledger.isolate(device, how)
        log(f"{device.name}: {'link down' if how == 'unplug' else 'port detached'}")

    def heal(self, device, was_long=False):
        """Undoes either cut."""
        what = []
        if not device.link_up:
            self.net.link(device, True)
            what.append("link up")
        if not device.attached:
            self.net.attach(device, True)
            what.append("port attached")
        # Past the expiry the device hosts alone until recovery takes it back into the group's room.
        self.ledger.rejoin(device, extra=20.0 if was_long else 0.0)
        log(f"{device.name}: {', '.join(what) or 'already connected'}")

    def kill(self, device):
        device.bridge.kill()
        self.ledger.isolate(device, "killed")
        lost = self.resolve_unanswered(device)
        log(f"{device.name}: killed -9" + (f" ({lost} saves unanswered and not in its store)" if lost else ""))

    def restart(self, device):
        device.start()
        self.ledger.rejoin(device, extra=20.0)

    def resolve_unanswered(self, device):
        """Saves a killed bridge never answered count as made when its store holds them."""
        with self.ledger.lock:
            pending = [r for r in self.ledger.records.values() if r.origin is device and r.state == "pending"]
        if not pending:
            return 0
        held = self.held_markers(device)
        lost = 0
        for r in pending:
            if r.marker in held:
                r.state, r.made_at = "made", now()
            else:
                r.state = "lost"
                lost += 1
        return lost

    def present(self, device, kind, markers):
        """Which of the markers (snippet texts or image digests) the device holds."""
        if not markers:
            return set()
        marks = ",".join("?" * len(markers))
        if kind == "snippet":
            sql = f"SELECT text_content FROM paste_items WHERE kind = 'text' AND text_content IN ({marks})"
        else:
            sql = ("SELECT f.sha256 FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
                   f"WHERE r.deleted_at_ms IS NULL AND f.sha256 IN ({marks})")
        return {m for (m,) in device.query(sql, tuple(markers))}

    def held_markers(self, device):
        snippets = {t for (t,) in device.query(
            "SELECT text_content FROM paste_items WHERE kind = 'text' AND text_content LIKE 'rig %'")}
        images = {sha for (sha,) in device.query(
            "SELECT f.sha256 FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
            "WHERE r.deleted_at_ms IS NULL")}
        return snippets | images

    def close(self):
        self.stop_watch()
        threads = []
        for d in self.devices:
            if d.bridge and d.alive():
                t = threading.Thread(target=d.bridge.close, args=(10,), daemon=True)
                t.start()
                threads.append(t)
        for t in threads:
            t.join(15)
        for d in self.devices:
            for b in d.bridges:
                if b.alive():
                    b.kill()


# ---------------------------------------------------------------------------------------------
# Making records


class Background:
    """A loop (`_run`) in a thread of its own until `stop`, which waits up to `join_limit` s."""

    join_limit = 10

    def _start_thread(self):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(self.join_limit)


class Writer(Background):
    """Saves a snippet about every `period` s on one device without waiting for the replies, and
    with probability `image_chance` an image record instead."""

    def __init__(self, rig, device, rng, period=0.2, image_chance=0.04, prefix="rig"):
        self.rig, self.device, self.rng = rig, device, rng
        self.period, self.image_chance, self.prefix = period, image_chance, prefix
        self.count = 0
        self.images = 0
        self._start_thread()

    def _run(self):
        while not self._stop.is_set():
            if self.device.alive():
                if self.rng.random() < self.image_chance:
                    self.save_image()
                else:
                    self.save_snippet()
            self._stop.wait(self.period * self.rng.uniform(0.8, 1.2))

    def save_snippet(self, text=None):
        self.count += 1
        text = text or f"{self.prefix} {self.device.name} {self.count:04d}"
        return save_snippet(self.rig, self.device, text)

    def save_image(self):
        self.images += 1
        return save_image(self.rig, self.device, f"{self.prefix} {self.device.name} img {self.images:04d}",
                          self.images)


def save_snippet(rig, device, text):
    rec = Record(text, "snippet", device, text, device.generation, text)
    rig.ledger.add_record(rec)

    def answered(reply):
        if reply:
            rec.state, rec.made_at = "made", now()
        elif reply.obj is None:
            pass  # the bridge ended first: settled from its store once it is gone
        else:
            rec.state = "failed"
            rig.ledger.failed_saves.append((now(), device.name, text, reply.error))
    if device.bridge.send("save_text_snippet", {"content": text}, callback=answered) is None:
        rec.state = "lost"
    return rec


def save_image(rig, device, text, number):
    path = f"{device.data}/assets/images/rig-{device.name}-{device.generation}-{number}.png"
    sha = unique_png(path, device.index * 100 + device.generation, number)
    rec = Record(sha, "image", device, text, device.generation, text)
    rig.ledger.add_record(rec)
    record = {"id": f"rig-{device.name}-{device.generation}-{number}", "timestamp": int(time.time() * 1000),
              "result": text, "imagePath": path}

    def answered(reply):
        if reply:
            rec.state, rec.made_at = "made", now()
        elif reply.obj is not None:
            rec.state = "failed"
            rig.ledger.failed_saves.append((now(), device.name, text, reply.error))
    if device.bridge.send("create_history_record", {"record": record}, callback=answered) is None:
        rec.state = "lost"
    return rec


# ---------------------------------------------------------------------------------------------
# Edits and deletions


TAG_POOL = ["amber", "birch", "cobalt", "dune"]


def image_rows(device, sha=None):
    """(local id, digest) of the live image records in the device's store."""
    sql = ("SELECT r.id, f.sha256 FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
           "WHERE r.deleted_at_ms IS NULL")
    if sha:
        return device.query(sql + " AND f.sha256 = ?", (sha,))
    return device.query(sql)


def image_id(device, sha):
    rows = image_rows(device, sha)
    return rows[0][0] if rows else None


def snippet_path(device, text):
    rows = device.query("SELECT f.managed_path, f.external_path FROM paste_items p JOIN asset_files f "
                        "ON f.asset_file_pk = p.asset_file_pk WHERE p.text_content = ?", (text,))
    if not rows:
        return None
    return rows[0][0] or rows[0][1]


# The edited fields of a record (text, note, tag names in order, favourite) after "SELECT ":
# snippets as `p`, image records (live ones, with their file as `f`) as `r`.
SNIPPET_FIELDS = (
    "p.text_content, "
    "  (SELECT content FROM record_notes n WHERE n.kind = 'paste' AND n.record_id = p.id), "
    "  (SELECT group_concat(name) FROM (SELECT t.name FROM paste_item_tags pt JOIN tags t "
    "     ON t.tag_pk = pt.tag_pk WHERE pt.item_pk = p.item_pk ORDER BY t.name)), "
    "  COALESCE(json_extract(p.unknown_json, '$.favoriteAtMs') > 0, 0) "
    "FROM paste_items p")
IMAGE_FIELDS = (
    "r.result, "
    "  (SELECT content FROM record_notes n WHERE n.kind = 'ocr' AND n.record_id = r.id), "
    "  (SELECT group_concat(name) FROM (SELECT t.name FROM ocr_record_tags rt JOIN tags t "
    "     ON t.tag_pk = rt.tag_pk WHERE rt.record_pk = r.record_pk ORDER BY t.name)), "
    "  COALESCE(json_extract(r.unknown_json, '$.favoriteAtMs') > 0, 0) "
    "FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
    "WHERE r.deleted_at_ms IS NULL")


def record_fields(device, marker):
    """The edited fields of one record as the device holds it (as in Snapshot), or None."""
    snippet = marker.startswith("rig ")
    statements = [("SELECT " + (SNIPPET_FIELDS + " WHERE p.kind = 'text' AND p.text_content = ?" if snippet
                                else IMAGE_FIELDS + " AND f.sha256 = ?"), (marker,))]
    if not snippet:
        statements.append((
            "SELECT v.result FROM ocr_versions v JOIN ocr_records r ON r.record_pk = v.record_pk "
            "JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
            "WHERE r.deleted_at_ms IS NULL AND f.sha256 = ?", (marker,)))
    results = device.query_together(statements)
    rows = results[0]
    if not rows:
        return None
    text, note, tags, fav = rows[0]
    versions = [] if snippet else [v for (v,) in results[1]]
    return {"text": text, "note": note or "", "tags": tags or "", "favourite": bool(fav), "versions": versions}


class Edits:
    """The edit and deletion steps on one device, each noted in the ledger with its time."""

    def __init__(self, rig, device, rng=None):
        self.rig, self.device = rig, device
        self.rng = rng or random.Random(0)
        self.serial = 0

    def _note(self, start, marker, field, value, reply):
        if reply:
            with self.rig.ledger.lock:
                self.rig.ledger.edits.append((start, now(), self.device, marker, field, value))
            return True
        if reply.obj is None and field == "text" and self._current_text(marker) == value:
            # Killed before it answered, after it committed: an edit all the same.
            with self.rig.ledger.lock:
                self.rig.ledger.edits.append((start, now(), self.device, marker, field, value))
            return True
        with self.rig.ledger.lock:
            # One that may have committed (no answer) still counts as a change nearby for the
            # deletions' check; a refused one does not.
            if reply.obj is None:
                self.rig.ledger.unanswered_edits.append((start, now(), self.device, marker, field, value))
            self.rig.ledger.refused_edits.append((now(), self.device.name, marker, field, reply.error))
        return False

    def _current_text(self, sha):
        rows = self.device.query(
            "SELECT r.result FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = r.image_asset_file_pk "
            "WHERE f.sha256 = ? AND r.deleted_at_ms IS NULL", (sha,))
        return rows[0][0] if rows else None

    def text(self, sha, text=None):
        rid = image_id(self.device, sha)
        if not rid:
            return False
        self.serial += 1
        text = text or f"edit {self.device.name} {self.serial:04d}"
        start = now()
        snap = self.device.call("get_ocr_text_edit_snapshot", {"recordId": rid})
        if not snap:
            return self._note(start, sha, "text", text, snap)
        r = self.device.call("save_ocr_text_revision", {
            "recordId": rid, "expectedRowVersion": snap.ok["record"]["rowVersion"],
            "storageRevision": snap.ok["storageRevision"], "requestId": f"rig-{self.device.name}-{self.serial}-{rid}",
            "text": text})
        return self._note(start, sha, "text", text, r)

    def note(self, sha, content=None):
        rid = image_id(self.device, sha)
        if not rid:
            return False
        self.serial += 1
        content = content or f"note {self.device.name} {self.serial:04d}"
        start = now()
        got = self.device.call("get_record_note", {"kind": "ocr", "recordId": rid})
        if not got:
            return self._note(start, sha, "note", content, got)
        r = self.device.call("save_record_note", {
            "kind": "ocr", "recordId": rid, "expectedRowVersion": got.ok.get("rowVersion"),
            "storageRevision": got.ok.get("storageRevision"), "content": content})
        return self._note(start, sha, "note", content, r)

    def tag_id(self, name):
        rows = self.device.query("SELECT id FROM tags WHERE name = ?", (name,))
        if rows:
            return rows[0][0]
        r = self.device.call("create_tag", {"name": name})
        rows = self.device.query("SELECT id FROM tags WHERE name = ?", (name,))
        return rows[0][0] if rows else None

    def tags(self, sha, names=None):
        rid = image_id(self.device, sha)
        if not rid:
            return False
        names = sorted(names if names is not None else self.rng.sample(TAG_POOL, self.rng.randint(1, 2)))
        ids = [self.tag_id(n) for n in names]
        if None in ids:
            return False
        held = record_fields(self.device, sha)
        if held is not None and held["tags"] == ",".join(names):
            return False  # the tags it has already: no edit
        start = now()
        r = self.device.call("set_record_tags", {"kind": "ocr", "recordId": rid, "tagIds": ids})
        return self._note(start, sha, "tags", ",".join(names), r)

    def favourite(self, sha, on=None):
        rid = image_id(self.device, sha)
        if not rid:
            return False
        if on is None:
            rows = self.device.query("SELECT COALESCE(json_extract(unknown_json, '$.favoriteAtMs') > 0, 0) "
                                     "FROM ocr_records WHERE id = ?", (rid,))
            on = not (rows and rows[0][0])
        start = now()
        r = self.device.call("set_history_favorite", {"recordId": rid, "favorite": bool(on)})
        return self._note(start, sha, "favourite", bool(on), r)

    def delete_image(self, sha):
        rid = image_id(self.device, sha)
        if not rid:
            return False
        before = record_fields(self.device, sha)
        start = now()
        r = self.device.call("delete_history_records", {"ids": [rid]})
        return self._deleted(start, sha, r, before)

    def delete_snippet(self, text):
        path = snippet_path(self.device, text)
        if not path:
            return False
        before = record_fields(self.device, text)
        start = now()
        r = self.device.call("delete_paste_snippet", {"path": path})
        return self._deleted(start, text, r, before)

    def _deleted(self, start, marker, reply, before):
        # Killed before it answered: the store tells whether the deletion committed.
        kind = "snippet" if marker.startswith("rig ") else "image"
        done = bool(reply) or (reply.obj is None and not self.rig.present(self.device, kind, [marker]))
        with self.rig.ledger.lock:
            if done:
                self.rig.ledger.deletions.append((start, now(), self.device, marker, before))
            else:
                self.rig.ledger.refused_deletions.append((now(), self.device.name, marker, reply.error))
        return done


class Editor(Background):
    """Random edits and deletions of shared records on one device, one every ~`period` s."""

    WEIGHTS = [("text", 30), ("note", 18), ("tags", 18), ("favourite", 14), ("delete_image", 8),
               ("delete_snippet", 12)]

    join_limit = 30

    def __init__(self, rig, device, rng, period=1.5):
        self.rig, self.device, self.rng, self.period = rig, device, rng, period
        self.edits = Edits(rig, device, rng)
        self._start_thread()

    def _run(self):
        while not self._stop.wait(self.period * self.rng.uniform(0.5, 1.5)):
            if not self.device.alive():
                continue
            try:
                self.step()
            except RigError as e:
                log(f"{self.device.name}: editor step skipped: {e}")

    def _shared(self, kind):
        """Records of `kind` this device holds that some other device holds too, made long enough
        ago to have travelled (a deletion of a record nobody else has would delete it before it
        was ever shared)."""
        age = 2 * self.rig.interval + 5
        made = [r for r in self.rig.ledger.made(kind) if r.made_at is not None and now() - r.made_at > age]
        # A sample is enough (and keeps the reads short when the stores hold tens of thousands).
        if len(made) > 40:
            made = self.rng.sample(made, 40)
        if not made:
            return []
        markers = [r.marker for r in made]
        mine = self.rig.present(self.device, kind, markers)
        elsewhere = set()
        for d in self.rig.others(self.device):
            elsewhere |= self.rig.present(d, kind, markers)
        return [r for r in made if r.marker in mine and r.marker in elsewhere]

    def step(self):
        total = sum(w for _, w in self.WEIGHTS)
        pick = self.rng.uniform(0, total)
        for op, w in self.WEIGHTS:
            pick -= w
            if pick <= 0:
                break
        if op == "delete_snippet":
            shared = self._shared("snippet")
            if shared:
                self.edits.delete_snippet(self.rng.choice(shared).marker)
            return
        shared = self._shared("image")
        if not shared:
            return
        # Half the edits go to the newest few shared image records, so that devices often change
        # one record at the same time.
        shared.sort(key=lambda r: r.made_at)
        target = self.rng.choice(shared[-3:] if self.rng.random() < 0.5 else shared)
        getattr(self.edits, op)(target.marker)


# ---------------------------------------------------------------------------------------------
# The check


class Snapshot:
    """A device's records of the ledger: marker -> list of states (one per copy)."""

    def __init__(self, device):
        self.device = device
        self.copies = {}
        snippets, version_rows, images = device.query_together([
            ("SELECT p.id, " + SNIPPET_FIELDS + " WHERE p.kind = 'text' AND p.text_content LIKE 'rig %'", ()),
            ("SELECT record_pk, result FROM ocr_versions", ()),
            ("SELECT r.record_pk, r.id, f.sha256, " + IMAGE_FIELDS, ())])
        for (lid, text, note, tags, fav) in snippets:
            self.copies.setdefault(text, []).append(
                {"id": lid, "text": text, "note": note or "", "tags": tags or "", "favourite": bool(fav)})
        versions = {}
        for (pk, result) in version_rows:
            versions.setdefault(pk, set()).add(result)
        for (pk, lid, sha, text, note, tags, fav) in images:
            self.copies.setdefault(sha, []).append(
                {"id": lid, "text": text, "note": note or "", "tags": tags or "", "favourite": bool(fav),
                 "versions": sorted(versions.get(pk, set()))})


def state_key(copy):
    return json.dumps({k: v for k, v in copy.items() if k != "id"}, sort_keys=True)


class Verdict:
    def __init__(self):
        self.problems = []  # (kind, device name, record label, detail)
        self.reported = []  # problems on a device whose status names trouble (rule 4)
        self.counts = {}

    @property
    def ok(self):
        return not self.problems

    def add(self, kind, device, label, detail, excused_by=None):
        if excused_by:
            self.reported.append((kind, device, label, f"{detail} [status: {excused_by}]"))
        else:
            self.problems.append((kind, device, label, detail))


def record_wire_keys(rig, rec):
    """The wire keys the devices' ledgers hold for a record, through every copy, deleted ones too."""
    keys = set()
    for d in rig.devices:
        ids = d.query("SELECT r.id FROM ocr_records r JOIN asset_files f ON f.asset_file_pk = "
                      "r.image_asset_file_pk WHERE f.sha256 = ?" if rec.kind == "image" else
                      "SELECT id FROM paste_items WHERE kind = 'text' AND text_content = ?", (rec.marker,))
        for (lid,) in ids:
            keys.update(k for (k,) in d.query("SELECT wire_key FROM lan_sync_ledger WHERE local_id = ?", (lid,)))
    return keys


class WireKeys:
    """The wire keys of every record of the ledger, by marker, read from all the stores at the first
    question (one pass over each store, not one per record: a check may ask for hundreds)."""

    def __init__(self, rig):
        self.rig, self.by_marker = rig, None

    def of(self, rec):
        if self.by_marker is None:
            self.by_marker = {}
            for d in self.rig.devices:
                markers = dict(d.query("SELECT id, text_content FROM paste_items WHERE kind = 'text'"))
                markers.update(d.query("SELECT r.id, f.sha256 FROM ocr_records r JOIN asset_files f "
                                       "ON f.asset_file_pk = r.image_asset_file_pk"))
                for (key, lid) in d.query("SELECT wire_key, local_id FROM lan_sync_ledger"):
                    if lid in markers:
                        self.by_marker.setdefault(markers[lid], set()).add(key)
        return self.by_marker.get(rec.marker, set())


def status_trouble(device, keys_of=None):
    """What the device's status says is wrong: its error, or file warnings. Given a way to the
    record's wire keys, a warning that names another record says nothing of this one."""
    s = device.status.last
    if not s:
        return None
    if s.get("error"):
        return f"error {s['error']}"
    warnings = s.get("fileWarnings") or []
    # "<wire key>: <code>" names a record; a bare code is about the device as a whole.
    if keys_of is not None and any(": " in w for w in warnings):
        keys = keys_of()
        warnings = [w for w in warnings if ": " not in w or w.rsplit(": ", 1)[0] in keys]
    if warnings:
        return f"fileWarnings {json.dumps(warnings)[:200]}"
    return None


def check_property(rig, margin=None, snapshots=None):
    """The property over the devices' stores now (see the module's help)."""
    ledger = rig.ledger
    margin = margin if margin is not None else 2 * rig.interval + 5
    v = Verdict()
    snaps = snapshots or {d.name: Snapshot(d) for d in rig.devices}
    with ledger.lock:
        records = [r for r in ledger.records.values() if r.state == "made"]
        edits = list(ledger.edits)
        maybe_edits = edits + list(ledger.unanswered_edits)
        deletions = list(ledger.deletions)
    last_deletion = {}
    deletions_of = {}
    for (start, end, dev, marker, before) in deletions:
        last_deletion[(dev.name, marker)] = (start, end, before)
        deletions_of.setdefault(marker, []).append((dev, end))

    # A deletion stays its device's own, so a record reaches a device only from a copy still live.
    # When its maker and every other holder deleted it before a device could have had it (made
    # while that device was away, and gone within the sync margin after it was back), no copy
    # is left to send: that device lacking it is no loss.
    def gone_before_arriving(rec, d, held_anywhere):
        dels = deletions_of.get(rec.marker, [])
        if held_anywhere or d is rec.origin or not any(dev is rec.origin for dev, _ in dels):
            return False
        span = ledger.isolation_at(d, rec.sent_at)
        could_arrive = span[1] if span else rec.sent_at
        return max(end for _, end in dels) < could_arrive + margin
    # An edit its own device followed with a deletion of the record may never have left it (the
    # deletion stays on that device, and the edit with it): it is not required anywhere.
    def deleted_after_by_editor(e):
        deletion = last_deletion.get((e[2].name, e[3]))
        return deletion is not None and deletion[0] >= e[0]
    edits_of, maybe_edits_of = {}, {}
    for e in edits:
        if deleted_after_by_editor(e):
            continue
        edits_of.setdefault(e[3], []).append(e)
    for e in maybe_edits:
        maybe_edits_of.setdefault(e[3], []).append(e)
    counts = {d.name: {"made": 0, "held": 0, "missing": 0, "duplicated": 0, "differing": 0,
                       "deleted_here": 0, "back_after_deletion": 0, "gone_before_arriving": 0} for d in rig.devices}
    wire_keys = WireKeys(rig)

    def trouble(device, rec):
        return status_trouble(device, lambda: wire_keys.of(rec))

    for rec in records:
        counts[rec.origin.name]["made"] += 1
        copies = {name: snaps[name].copies.get(rec.marker, []) for name in snaps}
        states = {}
        for name, cs in copies.items():
            if cs:
                counts[name]["held"] += 1
            if len(cs) > 1:
                counts[name]["duplicated"] += 1
                v.add("duplicated", name, rec.label, f"{len(cs)} copies", trouble(rig[name], rec))
            if cs:
                states[name] = state_key(cs[0])
        # One state everywhere: the most common one is taken as the room's, the others differ.
        if len(set(states.values())) > 1:
            tally = {}
            for s in states.values():
                tally[s] = tally.get(s, 0) + 1
            common = max(tally, key=lambda s: (tally[s], s))
            for name, s in states.items():
                if s != common:
                    counts[name]["differing"] += 1
                    v.add("differing", name, rec.label, f"{s} vs {common}", trouble(rig[name], rec))
        # Every text given to an image record is among its versions wherever it is held.
        if rec.kind == "image":
            texts = {e[5] for e in edits_of.get(rec.marker, []) if e[4] == "text"}
            for name, cs in copies.items():
                if cs:
                    missing_texts = texts - set(cs[0]["versions"]) - {cs[0]["text"]}
                    if missing_texts:
                        v.add("versions", name, rec.label, f"texts not among its versions: {sorted(missing_texts)}",
                              trouble(rig[name], rec))
        for d in rig.devices:
            held = bool(copies[d.name])
            deletion = last_deletion.get((d.name, rec.marker))
            if deletion is None:
                if not held and gone_before_arriving(rec, d, any(copies.values())):
                    counts[d.name]["gone_before_arriving"] += 1
                elif not held:
                    counts[d.name]["missing"] += 1
                    v.add("missing", d.name, rec.label, f"made by {rec.origin.name} at {rec.sent_at:.1f} s",
                          trouble(d, rec))
                continue
            counts[d.name]["deleted_here"] += 1
            del_start, del_end, before = deletion
            # When the deleting device was last in touch: the start of the isolation it deleted in.
            span = ledger.isolation_at(d, del_start)
            in_touch = span[0] if span else del_start
            unseen_possible = unseen_sure = False
            for (e_start, e_end, e_dev, _, _field, _value) in maybe_edits_of.get(rec.marker, []):
                if e_dev is d:
                    continue
                # An edit made while its device was cut off travels only when that device is back.
                e_span = ledger.isolation_at(e_dev, e_start)
                travels = max(e_start, e_span[1]) if e_span else e_start
                if travels >= in_touch - margin:
                    unseen_possible = True
            for (e_start, e_end, e_dev, _, _field, _value) in edits_of.get(rec.marker, []):
                if e_dev is not d and e_start > del_end + 1.0:
                    unseen_sure = True
            # Edits that left the record as the deleting device held it (a favourite set and taken
            # back before it was sent) change nothing it had not seen: they may or may not travel.
            if unseen_sure and before is not None:
                fields = ("text", "note", "tags", "favourite")
                unseen_sure = any(cs and any(cs[0][f] != before[f] for f in fields)
                                  for name, cs in copies.items() if name != d.name)
            # The device's copy just before it deleted lacked an edit another device made before:
            # it deleted without that edit, which keeps the record. A text it had is among its
            # versions; of the other fields only the last value given before shows.
            latest = {}
            for e in maybe_edits_of.get(rec.marker, []):
                if e[1] >= del_start or before is None:
                    continue
                if e[4] == "text" and rec.kind == "image":
                    if e[2] is not d and e[5] != before["text"] and e[5] not in before["versions"]:
                        unseen_possible = True
                elif e[4] not in latest or e[0] > latest[e[4]][0]:
                    latest[e[4]] = e
            for (e_start, e_end, e_dev, _, field, value) in latest.values():
                if e_dev is d:
                    continue
                # The copy lacked it, or held the same value from elsewhere (the record's first
                # value, or an earlier edit of any device): then it shows nothing of whether this
                # edit had arrived. A favourite, one of two values, often coincides.
                same_elsewhere = value == {"favourite": False, "note": "", "tags": ""}.get(field) or any(
                    o[4] == field and o[5] == value and o[0] < e_start and o is not latest[field]
                    for o in maybe_edits_of.get(rec.marker, []))
                if before.get(field) != value or same_elsewhere:
                    unseen_possible = True
            if held:
                counts[d.name]["back_after_deletion"] += 1
                if not unseen_possible:
                    v.add("deletion undone", d.name, rec.label,
                          f"deleted at {del_start:.1f} s and back with no edit of another device near or after it",
                          trouble(d, rec))
            elif unseen_sure:
                v.add("deleted against a later edit", d.name, rec.label,
                      f"deleted at {del_start:.1f} s, edited elsewhere after it, still absent", trouble(d, rec))
    # Every device in the group's one room.
    rooms = {}
    for d in rig.devices:
        s = d.status.last or {}
        if s.get("state") in ("hosting", "connected"):
            rooms.setdefault(s.get("coordinatorPeerId"), []).append(d.name)
    main_room = max(rooms.values(), key=len) if rooms else []
    for d in rig.devices:
        s = d.status.last or {}
        if d.name in main_room and len(main_room) > 1:
            continue
        what = f"state {s.get('state')}, {len(s.get('peers') or [])} peers, room of {main_room}"
        if s.get("state") == "stopped" or not s.get("peers"):
            v.add("out of the room", d.name, "-", what)  # no status explains a stopped device away
        elif len(main_room) > 1:
            # The network is whole and every device runs: nothing explains a device away from the
            # group's room, whatever its status says.
            v.add("out of the room", d.name, "-", what)
    v.counts = counts
    return v


# ---------------------------------------------------------------------------------------------
# The random run


class Fault:
    __slots__ = ("start", "device", "kind", "length", "kill_after", "restart_after", "address", "how")

    def __init__(self, start, device, kind, length, kill_after=0.0, restart_after=0.0, address=None, how="unplug"):
        self.start, self.device, self.kind, self.length = start, device, kind, length
        self.kill_after, self.restart_after, self.address = kill_after, restart_after, address
        self.how = how

    def end(self):
        return self.start + self.length + self.restart_after

    def __repr__(self):
        extra = ""
        if self.kind == "kill_in_cut":
            extra = f", killed at {self.kill_after:.1f} s, restarted {self.restart_after:.1f} s after the link"
        elif self.kind == "readdress":
            extra = f", new address {self.address}"
        if self.kind in ("short_cut", "long_cut", "kill_in_cut"):
            extra = f" ({self.how})" + extra
        return f"{self.kind} of {self.device} at {self.start:.1f} s for {self.length:.1f} s{extra}"


KINDS = [("short_cut", 22), ("long_cut", 24), ("kill", 20), ("kill_in_cut", 14), ("readdress", 20)]


def plan_faults(rng, names, duration, expiry, max_at_once=2):
    """The seed's faults over `duration` s (times from the start of the faults): each device has at
    most one at a time, at most `max_at_once` run together, and every one is over by the end."""
    total = sum(w for _, w in KINDS)
    faults = []
    used = {f"192.168.77.{i + 1}" for i in range(len(names))}
    t = rng.uniform(1, 4)
    while t < duration - 6:
        x = rng.uniform(0, total)
        for kind, w in KINDS:
            x -= w
            if x <= 0:
                break
        name = rng.choice(names)
        # A cut either unplugs the device (it has no LAN address then) or detaches the far end of
        # its link (it keeps its address and may host a room of its own). A new address needs the
        # link down.
        how = "isolate" if kind != "readdress" and rng.random() < 0.5 else "unplug"
        fault = Fault(t, name, kind, 0.0, how=how)
        if kind == "short_cut":
            fault.length = rng.uniform(5, expiry - 6)
        elif kind == "long_cut":
            fault.length = rng.uniform(expiry + 5, 90)
        elif kind == "kill":
            fault.length = rng.uniform(1, 20)
        elif kind == "kill_in_cut":
            fault.length = rng.uniform(20, 70)
            fault.kill_after = rng.uniform(0.3, 0.7) * fault.length
            fault.restart_after = rng.uniform(0.5, 3)
        else:
            fault.length = rng.uniform(5, 60)
            while True:
                fault.address = f"192.168.77.{rng.randint(10, 250)}"
                if fault.address not in used:
                    used.add(fault.address)
                    break
        running = [f for f in faults if f.start <= t < f.end() + 1]
        if (fault.end() + 1 < duration and len(running) < max_at_once
                and all(f.device != name for f in running)):
            faults.append(fault)
        t += rng.uniform(2, 10)
    return faults


def plan_covers(faults, expiry, host="A"):
    """Whether a plan cuts a member and the host, kills and restarts a bridge and cuts a device
    past the expiry (a room switch)."""
    cuts = {"short_cut", "long_cut", "kill_in_cut", "readdress"}
    host_cut = member_cut = killed = switch = False
    host_moved = False
    for f in sorted(faults, key=lambda f: f.start):
        if f.kind in cuts:
            if f.device == host and not host_moved:
                host_cut = True
            elif f.device != host:
                member_cut = True
            if f.length > expiry:
                switch = True
                # Past the expiry the room may move: later faults on A need not hit the host.
                host_moved = True
        if f.kind in ("kill", "kill_in_cut"):
            killed = True
    return host_cut and member_cut and killed and switch


class Chaos:
    """Runs a plan of faults in real time, each fault in a thread of its own."""

    def __init__(self, rig, faults):
        self.rig, self.faults = rig, faults
        self.done = []  # (time, device, kind, length, role)
        self.threads = []
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.t0 = now()
        self._thread.start()
        return self

    def join(self):
        self._thread.join()
        for t in self.threads:
            t.join()

    def _run(self):
        for fault in self.faults:
            delay = self.t0 + fault.start - now()
            if delay > 0:
                time.sleep(delay)
            device = self.rig[fault.device]
            role = "host" if (device.status.last or {}).get("state") == "hosting" else "member"
            self.done.append((now(), fault.device, fault.kind, fault.length, role))
            log(f"fault: {fault.kind} of {fault.device} ({role}) for {fault.length:.1f} s")
            t = threading.Thread(target=self._fault, args=(fault, device), daemon=True)
            t.start()
            self.threads.append(t)

    def _fault(self, fault, device):
        rig = self.rig
        kind, length = fault.kind, fault.length
        if kind in ("short_cut", "long_cut"):
            rig.cut(device, fault.how)
            time.sleep(length)
            rig.heal(device, was_long=length > rig.expiry)
        elif kind == "kill":
            rig.kill(device)
            time.sleep(length)
            rig.restart(device)
        elif kind == "kill_in_cut":
            rig.cut(device, fault.how)
            time.sleep(fault.kill_after)
            rig.kill(device)
            time.sleep(length - fault.kill_after)
            rig.heal(device)
            time.sleep(fault.restart_after)
            rig.restart(device)
        elif kind == "readdress":
            rig.cut(device)
            old = device.ip
            rig.net.readdress(device, fault.address)
            log(f"{device.name}: address {old} -> {fault.address}")
            time.sleep(length)
            rig.heal(device, was_long=length > rig.expiry)

    def summary(self):
        out = {}
        for (_, name, kind, _, role) in self.done:
            key = f"{kind}/{role}"
            out[key] = out.get(key, 0) + 1
        return out


def room_switches(rig):
    """How often each device changed rooms (its coordinator), as its statuses showed."""
    out = {}
    for d in rig.devices:
        coords = [s[1] for (_, s) in d.status.changes if s[0] in ("hosting", "connected") and s[1]]
        out[d.name] = sum(1 for a, b in zip(coords, coords[1:]) if a != b)
    return out


def report(rig, verdict, chaos=None, elapsed=None, show=4):
    led = rig.ledger
    print("=" * 78)
    print(f"seed {rig.seed}, {len(rig.devices)} devices, interval {rig.interval} s")
    if chaos:
        print(f"faults: {json.dumps(chaos.summary(), sort_keys=True)}")
        print(f"room switches seen: {json.dumps(room_switches(rig), sort_keys=True)}")
    with led.lock:
        recs = list(led.records.values())
        edits = list(led.edits)
        deletions = list(led.deletions)
    print(f"{'device':6} {'made':>6} {'img':>4} {'failed':>6} {'lost':>5} {'held':>6} {'missing':>7} {'dup':>4} "
          f"{'differ':>6} {'deleted':>7} {'back':>4} {'edits':>5}")
    for d in rig.devices:
        c = verdict.counts.get(d.name, {})
        mine = [r for r in recs if r.origin is d]
        print(f"{d.name:6} {c.get('made', 0):6} {sum(1 for r in mine if r.kind == 'image' and r.state == 'made'):4} "
              f"{sum(1 for r in mine if r.state == 'failed'):6} {sum(1 for r in mine if r.state == 'lost'):5} "
              f"{c.get('held', 0):6} {c.get('missing', 0):7} {c.get('duplicated', 0):4} {c.get('differing', 0):6} "
              f"{sum(1 for x in deletions if x[2] is d):7} {c.get('back_after_deletion', 0):4} "
              f"{sum(1 for e in edits if e[2] is d):5}")
    fields = {}
    for e in edits:
        fields[e[4]] = fields.get(e[4], 0) + 1
    print(f"edits by field: {json.dumps(fields, sort_keys=True)}; refused edits {len(led.refused_edits)}, "
          f"refused deletions {len(led.refused_deletions)}, failed saves {len(led.failed_saves)}")
    gone = sum(c.get("gone_before_arriving", 0) for c in verdict.counts.values())
    if gone:
        print(f"absent because every copy was deleted before it could arrive: {gone}")
    for (t, name, text, err) in led.failed_saves[:5]:
        print(f"  failed save on {name} at {t:.1f} s: {text}: {err}")
    kinds = {}
    for p in verdict.problems:
        kinds[p[0]] = kinds.get(p[0], 0) + 1
    print(f"problems: {json.dumps(kinds, sort_keys=True)}; reported by a status: {len(verdict.reported)}")
    if elapsed is not None:
        print(f"the property {'held' if verdict.ok else 'did not hold'} after {elapsed:.1f} s")
    if not verdict.ok or verdict.reported:
        print("first differences of each kind:")
        for title, items in (("", verdict.problems), ("(reported) ", verdict.reported)):
            shown = {}
            for p in items:
                shown[p[0]] = shown.get(p[0], 0) + 1
                if shown[p[0]] <= show:
                    print(f"  {title}{p[0]} on {p[1]}: {p[2]}: {p[3]}"[:500])
    if not verdict.ok:
        print_statuses(rig)
        print_ledger_rows(rig, verdict, recs, show)
        print_stderr(rig)
        keep_rig_files(rig)


def keep_rig_files(rig):
    """With FAULT_RIG_KEEP naming a folder, a failed run leaves there each device's store and
    every bridge's logs, for a look afterwards."""
    keep = os.environ.get("FAULT_RIG_KEEP")
    if not keep:
        return
    import shutil
    for d in rig.devices:
        target = os.path.join(keep, d.name)
        os.makedirs(target, exist_ok=True)
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(d.db + suffix):
                shutil.copy2(d.db + suffix, target)
    for name in os.listdir(RIG_ROOT):
        if name.startswith("bridge-") and os.path.isfile(os.path.join(RIG_ROOT, name)):
            shutil.copy2(os.path.join(RIG_ROOT, name), keep)
    print(f"stores and logs kept in {keep}")


def print_statuses(rig):
    print("last statuses [time, (state, coordinator, peers, error, warnings)]:")
    for d in rig.devices:
        print(f"  {d.name} (peer {d.peer_id}):")
        for (t, s) in d.status.tail(8):
            print(f"    {t:7.1f} {s}")
        last = d.status.last or {}
        if last.get("fileWarnings"):
            print(f"    warnings: {json.dumps(last['fileWarnings'])[:300]}")
        print(f"    recovery term {d.recovery_term()}")
        try:
            found = d.call("get_lan_discovery_status", {})
            print(f"    discovery: {json.dumps(found.ok if found else found.error, sort_keys=True)[:900]}")
        except Exception as e:  # a device that ended has no discovery to show
            print(f"    discovery: {e}")


def print_ledger_rows(rig, verdict, recs, show):
    """Each device's ledger row of the first records a problem names: what the reconciliation
    believed each side held."""
    by_label = {r.label: r for r in recs}
    labels = []
    for p in verdict.problems:
        if p[2] in by_label and p[2] not in labels:
            labels.append(p[2])
    if not labels:
        return
    print("ledger rows of the first records with a problem [device: wire key, seq, state, parts]:")
    for label in labels[:show]:
        rec = by_label[label]
        print(f"  {label}:")
        try:
            keys = record_wire_keys(rig, rec)
            for d in rig.devices:
                rows = [row for k in sorted(keys) for row in d.query(
                    "SELECT wire_key, seq, state, parts FROM lan_sync_ledger WHERE wire_key = ?", (k,))]
                print(f"    {d.name}: {rows if rows else 'no row'}"[:600])
        except Exception as e:  # a store that cannot be read shows why
            print(f"    {e}")
    for d in rig.devices:
        try:
            print(f"  {d.name} state {d.query('SELECT * FROM lan_sync_state')}, "
                  f"marks {d.query('SELECT * FROM lan_sync_marks')}"[:600])
        except Exception as e:
            print(f"  {d.name}: {e}")


def print_stderr(rig, lines=10):
    print("bridges' stderr (last lines):")
    for d in rig.devices:
        for b in d.bridges:
            tail = b.stderr_tail(lines)
            if tail:
                print(f"  == {os.path.basename(b.err_path)}")
                for line in tail:
                    print(f"    {line.rstrip()[:300]}")


def wait_for_property(rig, limit):
    """Checks once a second until the property holds or `limit` s pass; the last verdict and the
    seconds it took. A difference a status reports passes only at the limit: until then the devices
    may still agree (a room re-forming after a late fault)."""
    start = now()
    while True:
        verdict = check_property(rig)
        if (verdict.ok and not verdict.reported) or now() - start >= limit:
            return verdict, now() - start
        time.sleep(1.0)


def seed_plan(seed, count, duration, interval):
    """The seed's generators: the fault plan, then one for each writer and editor."""
    master = random.Random(seed)
    expiry = 3 * interval + 15
    faults = plan_faults(random.Random(master.random()), list("ABCD"[:count]), duration, expiry)
    return master, faults


def settle_saves(rig, limit=10):
    """Waits up to `limit` s for the answers of the saves sent last; the ones still unanswered
    are settled from their device's store."""
    def answered():
        with rig.ledger.lock:
            return not any(r.state == "pending" for r in rig.ledger.records.values() if r.origin.alive())
    wait_until(answered, limit, 0.1)
    for d in rig.devices:
        rig.resolve_unanswered(d)


def random_run(args):
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 10 ** 6)
    print(f"fault rig: seed {seed}, {args.devices} devices, {args.duration:.0f} s of faults, "
          f"interval {args.interval} s", flush=True)
    master, faults = seed_plan(seed, args.devices, args.duration, args.interval)
    print(f"{len(faults)} faults planned:" + "".join(f"\n  {f}" for f in faults), flush=True)
    if args.plan_only:
        return 0
    rig = Rig(args.tovaline, args.devices, args.interval, seed)
    writers, editors = [], []
    try:
        rig.form_group(settle=False)
        for d in rig.devices:
            writers.append(Writer(rig, d, random.Random(master.random())).start())
        for d in rig.devices:
            editors.append(Editor(rig, d, random.Random(master.random())).start())
        chaos = Chaos(rig, faults).start()
        chaos.join()
        # Healing: every link up (a fault that ended on time left it up); nothing is restarted.
        for d in rig.devices:
            if not d.link_up or not d.attached:
                rig.heal(d)
            if not d.alive():
                log(f"{d.name}: its bridge is not running at the heal")
        for w in writers:
            w.stop()
        for e in editors:
            e.stop()
        # The saves sent last answer within a moment; a bridge that never answers is settled
        # from its store.
        settle_saves(rig)
        log("healed; writers and editors stopped")
        limit = 30 + 2 * rig.interval
        verdict, took = wait_for_property(rig, limit)
        report(rig, verdict, chaos, took, args.show)
        return 0 if verdict.ok else 1
    except RigError as e:
        print(f"FAIL rig: {e}", flush=True)
        print_statuses(rig)
        print_stderr(rig)
        return 2
    finally:
        for w in writers:
            w.stop()
        rig.close()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tovaline", default="")
    p.add_argument("--plan-only", action="store_true", help="print the seed's faults and stop")
    p.add_argument("--seed", type=int)
    p.add_argument("--duration", type=float, default=110)
    p.add_argument("--devices", type=int, choices=(3, 4), default=3)
    p.add_argument("--interval", type=int, choices=(3, 5), default=3)
    p.add_argument("--show", type=int, default=4, help="differences shown of each kind on failure")
    args = p.parse_args(argv)
    return random_run(args)


if __name__ == "__main__":
    sys.exit(main())
