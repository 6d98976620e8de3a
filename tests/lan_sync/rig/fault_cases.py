#!/usr/bin/env python3
"""Single situations of LAN sync under faults, each played by a *_test.sh script of this folder
with fault_rig.py's steps: fault_cases.py --tovaline PATH CASE. Each prints what it saw and ends
0 when the required behaviour holds, 1 when it does not, 2 for a rig that could not be set up.
"""

import argparse
import json
import random
import sys
import threading
import time

import fault_rig as fr
from fault_rig import log, now, wait_until


class Checks:
    """Checks that report every mismatch before the verdict."""

    def __init__(self):
        self.failed = 0

    def expect(self, what, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {what}" + (f": {detail}" if detail else ""), flush=True)
        if not ok:
            self.failed += 1
        return ok

    def status(self):
        return 1 if self.failed else 0


# ---------------------------------------------------------------------------------------------
# Steps


def held(device, texts):
    """Which of the snippet texts the device holds (each at least once)."""
    have = {t for (t,) in device.query(
        "SELECT text_content FROM paste_items WHERE kind = 'text' AND text_content LIKE 'rig %'")}
    return [t for t in texts if t in have]


def copies(device, texts):
    rows = device.query("SELECT text_content, count(*) FROM paste_items WHERE kind = 'text' "
                        "AND text_content LIKE 'rig %' GROUP BY text_content")
    counts = dict(rows)
    return {t: counts.get(t, 0) for t in texts}


def wait_held(devices, texts, limit):
    """Waits until every device holds every text; the texts each still lacks."""
    def missing():
        return {d.name: [t for t in texts if t not in set(held(d, texts))] for d in devices}
    wait_until(lambda: not any(missing().values()), limit, 0.5)
    return missing()


def wait_status(device, pred, limit, step=0.1):
    """Polls the device's sync status until pred holds; the last status (None when none came)."""
    end = time.monotonic() + limit
    last = None
    while True:
        s = device.sync_status()
        if s is not None:
            last = s
            if pred(s):
                return s
        if time.monotonic() >= end:
            return last
        time.sleep(step)


def hosting_alone(s):
    return s.get("state") == "hosting" and len(s.get("peers") or []) <= 1


def in_room_of(host):
    return lambda s: (s.get("state") == "connected" and host.peer_id is not None
                      and s.get("coordinatorPeerId") == host.peer_id)


def made_texts(rig, device, since=None, until=None):
    """Texts of the snippets `device` made (answered) between the two times."""
    return [r.marker for r in rig.ledger.made("snippet", device)
            if (since is None or r.sent_at >= since) and (until is None or r.sent_at <= until)]


def summary(s):
    if not s:
        return "no status"
    return (f"state {s.get('state')}, {len(s.get('peers') or [])} peers, error {s.get('error')}, "
            f"fileWarnings {len(s.get('fileWarnings') or [])}")


def group(args, interval, count=3, settle=True):
    rig = fr.Rig(args.tovaline, count, interval)
    rig.form_group(settle=settle)
    return rig


# ---------------------------------------------------------------------------------------------
# The cases


def host_first_records(args, checks):
    """A hosts (interval 5), B and C join; as soon as A lists all three, A saves 5 snippets. B and
    C must hold all 5 within 25 s."""
    rig = fr.Rig(args.tovaline, 3, 5)
    try:
        rig.launch()
        rig.host_room()
        for d in rig.devices[1:]:
            rig.join(d)
        rig.wait_listed()
        a = rig["A"]
        texts = [f"rig A first {i}" for i in range(5)]
        for t in texts:
            fr.save_snippet(rig, a, t)
        log("A saved 5 snippets as soon as it listed B and C")
        missing = wait_held(rig.devices[1:], texts, 25)
        for d in rig.devices[1:]:
            checks.expect(f"{d.name} holds A's first 5 snippets within 25 s", not missing[d.name],
                          f"{5 - len(missing[d.name])} of 5")
        checks.expect("A holds its 5 snippets", len(held(a, texts)) == 5)
        if checks.failed:
            for d in rig.devices:
                print(f"  {d.name}: {summary(d.sync_status())}")
    finally:
        rig.close()


def alone_says_so(args, checks):
    """B is cut off past the expiry (interval 3: 24 s; its port detached, so that it keeps its
    address): B starts hosting a room of its own
    while A and C go on in A's room. For as long as the rest of its group is out of reach, B's
    status must say so: an error or a fileWarnings entry."""
    rig = group(args, 3)
    try:
        b = rig["B"]
        rig.cut(b, "isolate")
        s = wait_status(b, hosting_alone, rig.expiry + 20, 0.2)
        if not checks.expect("B hosts alone after the expiry", s is not None and hosting_alone(s), summary(s)):
            return
        log(f"B hosts alone: {summary(s)}")
        # Every status over the next 10 s, while the link is still down.
        end = time.monotonic() + 10
        silent = []
        while time.monotonic() < end:
            s = b.sync_status()
            if s and not s.get("error") and not s.get("fileWarnings"):
                silent.append(now())
            time.sleep(0.5)
        checks.expect("B's status names the unreachable group while it hosts alone", not silent,
                      f"{len(silent)} statuses over 10 s with no error and no warning, the last: {summary(s)}")
        rig.heal(b)
    finally:
        rig.close()


def quick_heal_after_hosting(args, checks):
    """Interval 5 (expiry 30 s): member B is cut off (its port detached) while it saves a snippet
    every 200 ms.
    B goes "disconnected" at the expiry and some seconds later starts hosting alone; the link
    comes back at once when B's status shows it hosting. B then rejoins A's room, and every
    snippet B saved during the cut must reach A and C."""
    rig = group(args, 5)
    writer = None
    try:
        a, b = rig["A"], rig["B"]
        writer = fr.Writer(rig, b, random.Random(3), period=0.2, image_chance=0).start()
        time.sleep(2)
        cut_at = now()
        rig.cut(b, "isolate")
        hosting = threading.Event()
        b.status.listeners.append(lambda s: hosting.set() if hosting_alone(s) else None)
        # Polled as well, 10 times a second, for the moment it starts hosting.
        end = time.monotonic() + rig.expiry + 30
        while not hosting.is_set() and time.monotonic() < end:
            s = b.sync_status(5)
            if s and hosting_alone(s):
                hosting.set()
                break
            time.sleep(0.1)
        if not checks.expect("B hosts alone after the expiry", hosting.is_set()):
            return
        hosted_at = now()
        rig.heal(b)
        log(f"B hosted alone {hosted_at - cut_at:.1f} s into the cut; link back {now() - hosted_at:.2f} s later")
        s = wait_status(b, in_room_of(a), 40, 0.2)
        checks.expect("B is back in A's room", in_room_of(a)(s), summary(s))
        time.sleep(3)
        writer.stop()
        fr.settle_saves(rig)
        texts = made_texts(rig, b, cut_at, now())
        cut_texts = made_texts(rig, b, cut_at, hosted_at)
        missing = wait_held([a, rig["C"]], texts, 30 + 2 * rig.interval)
        for d in (a, rig["C"]):
            lost = [t for t in missing[d.name] if t in set(cut_texts)]
            checks.expect(f"{d.name} holds every snippet B saved during the cut",
                          not lost, f"{len(cut_texts) - len(lost)} of {len(cut_texts)}"
                          + (f", first missing {lost[:3]}" if lost else ""))
            later = [t for t in missing[d.name] if t not in set(cut_texts)]
            checks.expect(f"{d.name} holds every snippet B saved after the heal", not later,
                          f"{len(texts) - len(cut_texts) - len(later)} of {len(texts) - len(cut_texts)}")
    finally:
        if writer:
            writer.stop()
        rig.close()


def switch_moments(device, since):
    """(when it stopped hosting alone, when it was first in another room) from the device's
    statuses after `since`; either None when the statuses did not show it."""
    left = joined = None
    for (t, s) in device.status.tail(400):
        if t < since:
            continue
        alone = s[0] == "hosting" and s[2] <= 1
        if left is None and not alone:
            left = t
        if left is not None and s[0] == "connected":
            joined = t
            break
    return left, joined


def records_across_switch(args, checks):
    """B is cut off past the expiry (interval 3, its port detached) and hosts a room of its own;
    5 s later it is back, stops that room and joins A's again. From the heal on, A and B save a
    snippet every 10 ms, across the switch and 2 s past it. Every snippet B saved must reach A and C, every one A saved must reach B."""
    rig = group(args, 3)
    writers = []
    try:
        a, b, c = rig["A"], rig["B"], rig["C"]
        rig.cut(b, "isolate")
        s = wait_status(b, hosting_alone, rig.expiry + 20, 0.2)
        if not checks.expect("B hosts alone after the expiry", s is not None and hosting_alone(s), summary(s)):
            return
        log("B hosts alone")
        time.sleep(5)
        # From the heal on: what B saved while alone before it is another situation (its cut).
        healed_at = dense_from = now()
        rig.heal(b)
        writers = [fr.Writer(rig, d, random.Random(i), period=0.01, image_chance=0, prefix="rig").start()
                   for i, d in enumerate((a, b))]
        s = wait_status(b, in_room_of(a), 30, 0.05)
        checks.expect("B is back in A's room", in_room_of(a)(s), summary(s))
        time.sleep(2)
        for w in writers:
            w.stop()
        dense_to = now()
        fr.settle_saves(rig)
        left, joined = switch_moments(b, healed_at)
        log(f"B's switch: healed at {healed_at:.2f} s, left its room at {left} s, in A's room at {joined} s")
        from_b = made_texts(rig, b, dense_from, dense_to)
        from_a = made_texts(rig, a, dense_from, dense_to)
        missing = wait_held([a, c], from_b, 30 + 2 * rig.interval)
        missing_b = wait_held([b], from_a, 10)
        sent_at = {r.marker: r.sent_at for r in rig.ledger.made("snippet")}

        def when(texts):
            times = sorted(sent_at[t] for t in texts)
            return f"saved {times[0]:.2f}-{times[-1]:.2f} s" if times else ""
        for d in (a, c):
            lost = missing[d.name]
            checks.expect(f"{d.name} holds every snippet B saved across the switch", not lost,
                          f"{len(from_b) - len(lost)} of {len(from_b)}" + (f", lost {lost[:4]} {when(lost)}" if lost else ""))
        lost = missing_b["B"]
        checks.expect("B holds every snippet A saved across the switch", not lost,
                      f"{len(from_a) - len(lost)} of {len(from_a)}" + (f", lost {lost[:4]} {when(lost)}" if lost else ""))
    finally:
        for w in writers:
            w.stop()
        rig.close()


CASES = {
    "records_across_switch": records_across_switch,
    "host_first_records": host_first_records,
    "alone_says_so": alone_says_so,
    "quick_heal_after_hosting": quick_heal_after_hosting,
}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--tovaline", required=True)
    p.add_argument("case", choices=sorted(CASES))
    args = p.parse_args(argv)
    checks = Checks()
    started = time.monotonic()
    try:
        CASES[args.case](args, checks)
    except fr.RigError as e:
        print(f"FAIL rig: {e}", flush=True)
        return 2
    print(f"{args.case}: {'FAILED' if checks.failed else 'passed'} after {time.monotonic() - started:.0f} s",
          flush=True)
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
