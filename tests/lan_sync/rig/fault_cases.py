#!/usr/bin/env python3
"""Single situations of LAN sync under faults, played with fault_rig.py's steps, one per
sync_*_test.sh script of this folder: fault_cases.py --tovaline PATH CASE (inside the namespace
rig). Each prints what it checked and ends 0 when the required behaviour holds, 1 when it does
not, 2 when the rig itself could not be set up.

Two ways to cut a device off: "unplug" takes its link down (it has no LAN address then, so it
cannot host), "isolate" detaches the far end of its link from the rig's bridge (it keeps its
address, and past the member expiry it hosts a room of its own until the link is back).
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


# ---------------------------------------------------------------------------------------------
# Steps


def held(device, texts):
    """Which of the snippet texts the device holds."""
    have = {t for (t,) in device.query(
        "SELECT text_content FROM paste_items WHERE kind = 'text' AND text_content LIKE 'rig %'")}
    return [t for t in texts if t in have]


def wait_held(devices, texts, limit):
    """Waits until every device holds every text; the texts each still lacks, by device name."""
    def missing():
        return {d.name: sorted(set(texts) - set(held(d, texts))) for d in devices}
    wait_until(lambda: not any(missing().values()), limit, 0.5)
    return missing()


def expect_saved_during_cut(checks, rig, devices, texts):
    """Every snippet B saved during its cut reaches each of `devices` within 30 s and two rounds."""
    missing = wait_held(devices, texts, 30 + 2 * rig.interval)
    for d in devices:
        lost = missing[d.name]
        checks.expect(f"{d.name} holds every snippet B saved during the cut", not lost,
                      f"{len(texts) - len(lost)} of {len(texts)}" + (f", first missing {lost[:3]}" if lost else ""))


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
    return lambda s: bool(s) and (s.get("state") == "connected" and host.peer_id is not None
                                  and s.get("coordinatorPeerId") == host.peer_id)


def made_texts(rig, device, since=None, until=None):
    """Texts of the snippets `device` saved (and its store took) between the two times."""
    return [r.marker for r in rig.ledger.made("snippet", device)
            if (since is None or r.sent_at >= since) and (until is None or r.sent_at <= until)]


def summary(s):
    if not s:
        return "no status"
    return (f"state {s.get('state')}, {len(s.get('peers') or [])} peers, error {s.get('error')}, "
            f"fileWarnings {len(s.get('fileWarnings') or [])}")


def group(args, interval):
    """The trusted group of A, B and C, A hosting, everyone in its room."""
    rig = fr.Rig(args.tovaline, 3, interval)
    rig.form_group()
    return rig


def wait_hosting_alone(rig, device, checks):
    s = wait_status(device, hosting_alone, rig.expiry + 20, 0.2)
    ok = checks.expect(f"{device.name} hosts alone after the expiry", s is not None and hosting_alone(s), summary(s))
    if ok:
        log(f"{device.name} hosts alone")
    return ok


def make_image(rig, device, text, number):
    """An image record made on `device`, once every device holds it: its digest."""
    rec = fr.save_image(rig, device, text, number)
    if not wait_until(lambda: rec.state != "pending", 20, 0.1) or rec.state != "made":
        raise fr.RigError(f"{device.name} could not make image record '{text}' ({rec.state})")
    if not wait_until(lambda: all(fr.image_id(d, rec.marker) for d in rig.devices), 30, 0.3):
        raise fr.RigError(f"image record '{text}' did not reach every device within 30 s: "
                          + ", ".join(d.name for d in rig.devices if not fr.image_id(d, rec.marker)))
    return rec.marker


def images_of(device):
    """The device's image records by digest: text, note, tags, favourite, versions and how many
    copies it holds (not its local id, which is the device's own)."""
    snap = fr.Snapshot(device)
    return {sha: dict({k: v for k, v in cs[0].items() if k != "id"}, copies=len(cs))
            for sha, cs in snap.copies.items() if "versions" in cs[0]}


def wait_images(rig, pred, limit):
    """Polls every device's image records until pred(records by device name) holds; the last."""
    last = {}

    def done():
        last.clear()
        last.update({d.name: images_of(d) for d in rig.devices})
        return pred(last)
    wait_until(done, limit, 0.5)
    return last


def show(state):
    if state is None:
        return "absent"
    return (f"text '{state['text']}', note '{state['note']}', tags '{state['tags']}', "
            f"versions {state['versions']}" + (f", {state['copies']} copies" if state.get("copies", 1) > 1 else ""))


def bulk_snippets(rig, device, count, tag):
    """`count` snippets saved on `device` as fast as it takes them: every request is written at
    once and the replies are awaited afterwards (the bridge runs many calls at a time, so this is
    some 700 saves a second where one call after another makes a few dozen). The texts."""
    texts = [f"rig {device.name} {tag} {i:05d}" for i in range(count)]

    def lines(first):
        return count, "".join(json.dumps({"id": first + i, "cmd": "save_text_snippet", "args": {"content": t}},
                                         separators=(",", ":")) + "\n" for i, t in enumerate(texts))
    first = device.bridge.send_many(lines)
    if first is None:
        raise fr.RigError(f"{device.name} took no requests")
    for i, t in enumerate(texts):
        reply = device.bridge.wait(first + i, 120)
        if not reply:
            raise fr.RigError(f"{device.name}: save {i} of {count} failed: {reply.error}")
        rec = fr.Record(t, "snippet", device, t, device.generation, t)
        rec.state, rec.made_at = "made", now()
        rig.ledger.add_record(rec)
    return texts


def bulk_everywhere(rig, share, tag="bulk"):
    """Every device saves `share` snippets in bulk, all at the same time; the seconds it took."""
    return bulk_everywhere_of(rig.devices, rig, share, tag)


def bulk_everywhere_of(devices, rig, share, tag="bulk"):
    """Each of `devices` saves `share` snippets in bulk, all at the same time; the seconds it took."""
    started = time.monotonic()
    failed = []

    def run(d):
        try:
            bulk_snippets(rig, d, share, tag)
        except fr.RigError as e:
            failed.append(str(e))
    threads = [threading.Thread(target=run, args=(d,)) for d in devices]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        raise fr.RigError(failed[0])
    return time.monotonic() - started


def counts_held(rig, pattern):
    return {d.name: d.query("SELECT count(DISTINCT text_content) FROM paste_items WHERE text_content LIKE ?",
                            (pattern,))[0][0] for d in rig.devices}


def switch_moments(device, since):
    """(when it stopped hosting alone, when it was first in another room) from the device's
    statuses after `since`; either is None when the statuses did not show it."""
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


# ---------------------------------------------------------------------------------------------
# The cases


def host_first_records(args, checks):
    """A hosts (interval 5), B and C join; as soon as A lists all three, A saves 5 snippets. B and
    C hold all 5 within 25 s."""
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


def records_across_switch(args, checks):
    """Interval 3. B is isolated past the expiry and hosts a room of its own; 5 s later it is
    back, stops that room and joins A's again. A and B save a snippet every 20 ms from 3 s before
    the heal to 2 s after B is in A's room. Every snippet B saved reaches A and C, every one A
    saved reaches B; the lost ones are counted by when they were saved: in B's room before the
    heal, between the heal and B leaving its room, in the switch, after it."""
    rig = group(args, 3)
    writers = []
    try:
        a, b, c = rig["A"], rig["B"], rig["C"]
        rig.cut(b, "isolate")
        if not wait_hosting_alone(rig, b, checks):
            return
        time.sleep(2)
        dense_from = now()
        writers = [fr.Writer(rig, d, random.Random(i), period=0.02, image_chance=0).start()
                   for i, d in enumerate((a, b))]
        time.sleep(3)
        healed_at = now()
        rig.heal(b)
        s = wait_status(b, in_room_of(a), 30, 0.05)
        checks.expect("B is back in A's room", in_room_of(a)(s), summary(s))
        time.sleep(2)
        for w in writers:
            w.stop()
        dense_to = now()
        fr.settle_saves(rig)
        left, joined = switch_moments(b, healed_at)
        log(f"B's switch: healed at {healed_at:.2f} s, left its room at {left or 0:.2f} s, "
            f"in A's room at {joined or 0:.2f} s")
        from_b = made_texts(rig, b, dense_from, dense_to)
        from_a = made_texts(rig, a, dense_from, dense_to)
        missing = wait_held([a, c], from_b, 30 + 2 * rig.interval)
        missing_b = wait_held([b], from_a, 10)
        sent_at = {r.marker: r.sent_at for r in rig.ledger.made("snippet")}

        def where(texts):
            spans = {}
            for t in texts:
                at = sent_at[t]
                if at < healed_at:
                    key = "alone before the heal"
                elif left is None or at < left:
                    key = "between the heal and the switch"
                elif joined is None or at <= joined:
                    key = "in the switch"
                else:
                    key = "after the switch"
                lo, hi, n = spans.get(key, (at, at, 0))
                spans[key] = (min(lo, at), max(hi, at), n + 1)
            return "; ".join(f"{n} saved {key} ({lo:.2f}-{hi:.2f} s)" for key, (lo, hi, n) in spans.items())
        for d in (a, c):
            lost = missing[d.name]
            checks.expect(f"{d.name} holds every snippet B saved across the heal", not lost,
                          f"{len(from_b) - len(lost)} of {len(from_b)}" + (f", lost: {where(lost)}" if lost else ""))
        lost = missing_b["B"]
        checks.expect("B holds every snippet A saved across the heal", not lost,
                      f"{len(from_a) - len(lost)} of {len(from_a)}" + (f", lost: {where(lost)}" if lost else ""))
    finally:
        for w in writers:
            w.stop()
        rig.close()


def quick_heal_after_hosting(args, checks):
    """Interval 5 (expiry 30 s). Member B is isolated while it saves a snippet every 200 ms: it
    goes "disconnected" at the expiry and some seconds later starts hosting alone, and its link
    comes back as soon as its status shows that. B rejoins A's room, and every snippet it saved
    during the cut reaches A and C."""
    rig = group(args, 5)
    writer = None
    try:
        a, b = rig["A"], rig["B"]
        writer = fr.Writer(rig, b, random.Random(3), period=0.2, image_chance=0).start()
        time.sleep(2)
        cut_at = now()
        rig.cut(b, "isolate")
        hosting = threading.Event()
        # The bridge's own status events say it first; polls 10 times a second cover a lost one.
        b.status.listeners.append(lambda s: hosting.set() if hosting_alone(s) else None)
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
        writer.stop()
        fr.settle_saves(rig)
        texts = made_texts(rig, b, cut_at, hosted_at)
        expect_saved_during_cut(checks, rig, [a, rig["C"]], texts)
    finally:
        if writer:
            writer.stop()
        rig.close()


def cut_records_after_kill(args, checks):
    """Interval 5. Member B is unplugged for 60 s while it saves a snippet every 200 ms, killed
    (-9) 30 s into the cut, and started again (same store) 2 s after its link is back. Every
    snippet B saved during the cut reaches A and C."""
    rig = group(args, 5)
    writer = None
    try:
        a, b, c = rig["A"], rig["B"], rig["C"]
        writer = fr.Writer(rig, b, random.Random(4), period=0.2, image_chance=0).start()
        time.sleep(2)
        cut_at = now()
        rig.cut(b, "unplug")
        time.sleep(30)
        writer.stop()
        rig.kill(b)
        killed_at = now()
        time.sleep(30)
        rig.heal(b)
        time.sleep(2)
        rig.restart(b)
        s = wait_status(b, in_room_of(a), 40, 0.2)
        checks.expect("B is back in A's room", in_room_of(a)(s), summary(s))
        texts = made_texts(rig, b, cut_at, killed_at)
        expect_saved_during_cut(checks, rig, [a, c], texts)
    finally:
        if writer:
            writer.stop()
        rig.close()


def edit_in_cut(args, checks):
    """Interval 3 (expiry 24 s). A makes image records E1 and E2, and every device holds them.
    Member B is isolated for 40 s (it hosts alone from about 34 s on) and gives E1 a new text
    3 s into the cut; then host A is isolated for 40 s (C hosts the next round, B joins it) and
    B gives E2 a new text. Each edit reaches every device: its text current and among the
    versions everywhere."""
    rig = group(args, 3)
    try:
        a, b = rig["A"], rig["B"]
        e1 = make_image(rig, a, "rig A img E1", 1)
        e2 = make_image(rig, a, "rig A img E2", 2)
        for label, cut, sha in (("member B isolated", b, e1), ("host A isolated", a, e2)):
            want = f"edit B while {label}"
            rig.cut(cut, "isolate")
            time.sleep(3)
            checks.expect(f"{label}: B saves its text", fr.Edits(rig, b).text(sha, want))
            time.sleep(37)
            log("before the heal: " + "; ".join(f"{d.name} {summary(d.status.last)}" for d in rig.devices))
            rig.heal(cut, was_long=True)
            states = wait_images(rig, lambda st: all(st[n].get(sha, {}).get("text") == want for n in st),
                                 30 + 2 * rig.interval)
            for d in rig.devices:
                st = states[d.name].get(sha)
                checks.expect(f"{label}: {d.name} has B's text", st is not None and st["text"] == want
                              and want in st["versions"], show(st))
    finally:
        rig.close()


def deletion_against_edit(args, checks):
    """Interval 3; A makes image records E1 and E2 and every device holds them. During a 20 s
    unplug of B (within the expiry): B deletes E1 while A gives E1 a new text, and B gives E2 a
    new text while A deletes E2. A deletion against an edit made at the same time keeps the
    record with the edit: E1 comes back on B with A's text and versions, E2 on A with B's, and
    each is in one state on all three."""
    rig = group(args, 3)
    try:
        a, b = rig["A"], rig["B"]
        e1 = make_image(rig, a, "rig A img E1", 1)
        e2 = make_image(rig, a, "rig A img E2", 2)
        rig.cut(b, "unplug")
        time.sleep(2)
        ea, eb = fr.Edits(rig, a), fr.Edits(rig, b)
        checks.expect("B deletes E1", eb.delete_image(e1))
        checks.expect("A gives E1 a new text", ea.text(e1, "edit A of E1"))
        checks.expect("B gives E2 a new text", eb.text(e2, "edit B of E2"))
        checks.expect("A deletes E2", ea.delete_image(e2))
        time.sleep(18)
        rig.heal(b)

        def settled(st):
            return all(st[n].get(e1, {}).get("text") == "edit A of E1"
                       and st[n].get(e2, {}).get("text") == "edit B of E2" for n in st)
        states = wait_images(rig, settled, 30 + 2 * rig.interval)
        for sha, label, want in ((e1, "E1", "edit A of E1"), (e2, "E2", "edit B of E2")):
            for d in rig.devices:
                st = states[d.name].get(sha)
                checks.expect(f"{d.name} holds {label} with the edit", st is not None and st["text"] == want
                              and want in st["versions"], show(st))
            seen = {json.dumps(states[n].get(sha), sort_keys=True) for n in states}
            checks.expect(f"{label} is in one state on all three", len(seen) == 1,
                          "; ".join(f"{n}: {show(states[n].get(sha))}" for n in states))
    finally:
        rig.close()


def concurrent_fields(args, checks):
    """Interval 3. The text, note and tags of one image record are changed on two devices that
    cannot reach each other (a 9 s unplug, within the expiry): host A against member B on R1 (B
    unplugged), then members B and C on R2 (both unplugged). Afterwards each record has one text,
    one note and one set of tags (either device's, the same on all three), and both texts are
    among its versions everywhere."""
    rig = group(args, 3)
    try:
        a, b, c = rig["A"], rig["B"], rig["C"]
        r1 = make_image(rig, a, "rig A img R1", 1)
        r2 = make_image(rig, a, "rig A img R2", 2)
        for label, sha, editors, cuts in (("host A against member B", r1, (a, b), (b,)),
                                          ("members B and C", r2, (b, c), (b, c))):
            for d in cuts:
                rig.cut(d, "unplug")
            time.sleep(1)
            texts = []
            for d in editors:
                e = fr.Edits(rig, d)
                texts.append(f"text {d.name} of {label}")
                checks.expect(f"{label}: {d.name} edits text, note and tags",
                              e.text(sha, texts[-1]) and e.note(sha, f"note {d.name}")
                              and e.tags(sha, [f"tag-{d.name.lower()}"]))
            time.sleep(8)
            for d in cuts:
                rig.heal(d)

            def agreed(st):
                have = [st[n].get(sha) for n in st]
                return all(have) and len({json.dumps(h, sort_keys=True) for h in have}) == 1
            states = wait_images(rig, agreed, 30 + 2 * rig.interval)
            have = {n: states[n].get(sha) for n in states}
            for field in ("text", "note", "tags"):
                values = {n: (h or {}).get(field) for n, h in have.items()}
                checks.expect(f"{label}: one {field} on all three", len(set(values.values())) == 1,
                              json.dumps(values))
            for n, h in have.items():
                lost = [t for t in texts if h is None or t not in h["versions"]]
                checks.expect(f"{label}: both texts among {n}'s versions", not lost, show(h))
    finally:
        rig.close()


def session_limit(args, checks):
    """One hosted session (interval 3) takes 9,960 snippets from its three devices, saved in bulk
    (3,320 a device, all requests at once), until every device holds all of them; then each
    device saves 40 more, 10,080 in the session. None is refused: every one reaches every device
    and no status warns of one."""
    rig = group(args, 3)
    try:
        took = bulk_everywhere(rig, 3320)
        started = time.monotonic()
        if not wait_until(lambda: all(c == 9960 for c in counts_held(rig, "rig % bulk %").values()), 120, 1.0):
            raise fr.RigError(f"the 9,960 snippets did not reach every device within 120 s: "
                              f"{counts_held(rig, 'rig % bulk %')}")
        log(f"9,960 snippets saved in {took:.1f} s, on every device {time.monotonic() - started:.1f} s later")
        late = []
        for i in range(40):
            for d in rig.devices:
                late.append(fr.save_snippet(rig, d, f"rig {d.name} late {i:02d}").marker)
            time.sleep(0.05)
        fr.settle_saves(rig)
        missing = wait_held(rig.devices, late, 30 + 2 * rig.interval)
        for d in rig.devices:
            checks.expect(f"{d.name} holds all 120 snippets saved past the first 9,960", not missing[d.name],
                          f"{120 - len(missing[d.name])} of 120")
            s = d.sync_status() or {}
            warnings = s.get("fileWarnings") or []
            limit = [w for w in warnings if "SYNC_SESSION_LIMIT" in json.dumps(w)]
            checks.expect(f"{d.name}'s status refuses nothing", not warnings,
                          f"{len(warnings)} fileWarnings ({len(limit)} SYNC_SESSION_LIMIT), state {s.get('state')}"
                          + (f", e.g. {json.dumps(warnings[0])[:160]}" if warnings else ""))
    finally:
        rig.close()


def rejoin_after_full_session(args, checks):
    """A session (interval 3) in which member B came to know more than 10,000 records, as a long
    day of snippets gets there: B saves 10,100 in bulk here (a session knows every record it sent
    or took in), and the room takes them until their number settles. Then B is unplugged past
    the expiry, for 35 s, and its link comes back: B is back in A's room within 30 s."""
    rig = group(args, 3)
    try:
        a, b = rig["A"], rig["B"]
        took = bulk_everywhere_of([b], rig, 10100)
        # Until A's count of them has settled: every one B's session collects is one it knows.
        history = []

        def settled():
            history.append(counts_held(rig, "rig B bulk %")["A"])
            return len(history) > 2 * rig.interval and len(set(history[-2 * rig.interval:])) == 1
        wait_until(settled, 120, 1.0)
        log(f"B saved 10,100 snippets in {took:.1f} s; A holds {history[-1]} of them")
        rig.cut(b, "unplug")
        time.sleep(35)
        rig.heal(b, was_long=True)
        s = wait_status(b, in_room_of(a), 30, 0.5)
        if not checks.expect("B is back in A's room within 30 s of the heal", in_room_of(a)(s), summary(s)):
            d = b.call("get_lan_discovery_status").ok or {}
            print(f"  B's recovery: {d.get('repairState')} {d.get('repairError')}, its file names "
                  f"{b.recovery_term()} (round, leader); A: {summary(a.sync_status())}, {a.recovery_term()}")
    finally:
        rig.close()


def alone_says_so(args, checks):
    """Interval 3. B is isolated past the expiry and starts hosting a room of its own while A and
    C go on in A's room. While the rest of its group is out of reach, B's status says so: an
    error or a fileWarnings entry in every status over 6 s."""
    rig = group(args, 3)
    try:
        b = rig["B"]
        rig.cut(b, "isolate")
        if not wait_hosting_alone(rig, b, checks):
            return
        end = time.monotonic() + 6
        silent = 0
        s = None
        while time.monotonic() < end:
            s = b.sync_status()
            if s and not s.get("error") and not s.get("fileWarnings"):
                silent += 1
            time.sleep(0.5)
        checks.expect("B's status says its group is out of reach while it hosts alone", not silent,
                      f"{silent} statuses with no error and no warning, the last: {summary(s)}")
        rig.heal(b)
    finally:
        rig.close()


def repeated_cuts(args, checks):
    """Interval 3 (expiry 24 s). Member B, saving a snippet every 0.5 s, is unplugged three times
    for 32 s with 20 s back in between: each cut outlasts the expiry, so B's group recovery tries
    to take over a room while it has no address. After every heal B is back in A's room within
    30 s, while it is out of every room its status says why (an error or a fileWarnings entry in
    every status past the expiry), and every snippet it saved reaches A and C."""
    rig = group(args, 3)
    writer = None
    try:
        a, b, c = rig["A"], rig["B"], rig["C"]
        writer = fr.Writer(rig, b, random.Random(9), period=0.5, image_chance=0).start()
        started = now()
        silent = []
        for cut in range(1, 4):
            rig.cut(b, "unplug")
            cut_end = time.monotonic() + 32
            past_expiry = time.monotonic() + 27
            while time.monotonic() < cut_end:
                s = b.sync_status()
                if time.monotonic() > past_expiry and s and s.get("state") not in ("connected", "hosting") \
                        and not s.get("error") and not s.get("fileWarnings"):
                    silent.append(f"cut {cut}: {summary(s)}")
                time.sleep(0.5)
            rig.heal(b)
            s = wait_status(b, in_room_of(a), 30, 0.3)
            checks.expect(f"B is back in A's room within 30 s of heal {cut}", in_room_of(a)(s), summary(s))
            time.sleep(20)
        checks.expect("B's status says why while it is out of every room", not silent,
                      f"{len(silent)} silent statuses" + (f", the first: {silent[0]}" if silent else ""))
        writer.stop()
        fr.settle_saves(rig)
        texts = made_texts(rig, b, started)
        missing = wait_held([a, c], texts, 30 + 2 * rig.interval)
        for d in (a, c):
            lost = missing[d.name]
            checks.expect(f"{d.name} holds every snippet B saved", not lost,
                          f"{len(texts) - len(lost)} of {len(texts)}" + (f", first missing {lost[:3]}" if lost else ""))
    finally:
        if writer:
            writer.stop()
        rig.close()


def deleted_where_it_would_come_from(args, checks):
    """Interval 3. Member C is killed; B saves a snippet and makes an image record, host A takes
    and deletes both, and A is killed and started again (its room ends; it hosts a new one, B
    joins). Then C starts again and joins A's new room: it never had the two records, and the host
    it reconciles with deleted them, so they come from B's copies. A keeps its deletions."""
    rig = group(args, 3)
    try:
        a, b, c = rig["A"], rig["B"], rig["C"]
        rig.kill(c)
        text = "rig B deleted on the host"
        rec = fr.save_snippet(rig, b, text)
        sha = fr.save_image(rig, b, "rig B img deleted on the host", 1).marker
        on_a = wait_until(lambda: held(a, [text]) and fr.image_id(a, sha), 20, 0.3)
        checks.expect("A holds B's snippet and image record", bool(on_a) and rec.state == "made")
        ea = fr.Edits(rig, a)
        checks.expect("A deletes the snippet", ea.delete_snippet(text))
        checks.expect("A deletes the image record", ea.delete_image(sha))
        rig.kill(a)
        time.sleep(2)
        rig.restart(a)
        s = wait_status(a, lambda s: s.get("state") == "hosting" and len(s.get("peers") or []) == 2, 40, 0.3)
        checks.expect("A hosts a new room that B joins", bool(s) and s.get("state") == "hosting"
                      and len(s.get("peers") or []) == 2, summary(s))
        rig.restart(c)
        s = wait_status(c, in_room_of(a), 40, 0.3)
        checks.expect("C joins A's new room", in_room_of(a)(s), summary(s))
        got = wait_until(lambda: held(c, [text]) and fr.image_id(c, sha), 30 + 2 * rig.interval, 0.5)
        checks.expect("C gets B's snippet", bool(held(c, [text])))
        checks.expect("C gets B's image record", bool(fr.image_id(c, sha)), "" if got else "absent after 36 s")
        checks.expect("B keeps both", bool(held(b, [text])) and bool(fr.image_id(b, sha)))
        checks.expect("A keeps its deletions", not held(a, [text]) and not fr.image_id(a, sha))
    finally:
        rig.close()


def deletion_in_cut_after_kill(args, checks):
    """Interval 3 (expiry 24 s). C makes image record E and B marks it a favourite; every device
    holds E with it. C is isolated for 50 s and deletes E 5 s into the cut (it hosts alone from
    about 30 s on), is killed (-9) 40 s into the cut and started again 2 s after the heal. A
    deletion stays its device's own, and nobody changed E after the favourite C held: E stays
    off C, and A and B keep it with B's favourite."""
    rig = group(args, 3)
    try:
        a, b, c = rig["A"], rig["B"], rig["C"]
        sha = make_image(rig, c, "rig C img deleted in the cut", 1)
        checks.expect("B marks E a favourite", fr.Edits(rig, b).favourite(sha, True))
        everywhere = wait_until(lambda: all((fr.record_fields(d, sha) or {}).get("favourite") for d in rig.devices),
                                30, 0.3)
        checks.expect("every device holds B's favourite", bool(everywhere))
        rig.cut(c, "isolate")
        time.sleep(5)
        checks.expect("C deletes E", fr.Edits(rig, c).delete_image(sha))
        time.sleep(35)
        rig.kill(c)
        time.sleep(10)
        rig.heal(c, was_long=True)
        time.sleep(2)
        rig.restart(c)
        s = wait_status(c, lambda s: s.get("state") in ("connected", "hosting") and len(s.get("peers") or []) >= 3,
                        40, 0.3)
        checks.expect("C is back in the group's room", bool(s) and len(s.get("peers") or []) >= 3, summary(s))
        # Rounds every 3 s and the reconciliation's: long enough for a copy to have come back.
        time.sleep(30 + 2 * rig.interval)
        checks.expect("E stays off C", not fr.image_id(c, sha), show(fr.record_fields(c, sha)))
        for d in (a, b):
            st = fr.record_fields(d, sha)
            checks.expect(f"{d.name} keeps E with B's favourite", bool(st and st["favourite"]), show(st))
    finally:
        rig.close()


def deletion_after_relayed_note(args, checks):
    """Interval 3 (expiry 24 s). C makes image record E. B is unplugged for 15 s, and host A
    gives E a note meanwhile; then A is isolated, and B, back, shares a room with C (either
    hosting) and gets A's note from C. Then B is unplugged for 10 s and deletes E 8 s in,
    holding A's note. Nobody changed E after that note: E stays off B, A and C keep it."""
    rig = group(args, 3)
    try:
        a, b, c = rig["A"], rig["B"], rig["C"]
        sha = make_image(rig, c, "rig C img noted while B was away", 1)
        rig.cut(b, "unplug")
        time.sleep(2)
        note = "note A while B was away"
        checks.expect("A gives E a note", fr.Edits(rig, a).note(sha, note))
        time.sleep(13)
        rig.cut(a, "isolate")
        rig.heal(b)
        # The recovery picks the room's host: B or C.
        def with_c(s):
            return s.get("state") in ("connected", "hosting") and len(s.get("peers") or []) == 2 and \
                s.get("coordinatorPeerId") in (b.peer_id, c.peer_id)
        s = wait_status(b, with_c, rig.expiry + 30, 0.3)
        checks.expect("B and C share a room without A", bool(s) and with_c(s), summary(s))
        got = wait_until(lambda: (fr.record_fields(b, sha) or {}).get("note") == note, 30, 0.3)
        checks.expect("B holds A's note", bool(got), show(fr.record_fields(b, sha)))
        rig.cut(b, "unplug")
        time.sleep(8)
        checks.expect("B deletes E", fr.Edits(rig, b).delete_image(sha))
        time.sleep(2)
        rig.heal(b)
        rig.heal(a, was_long=True)
        time.sleep(30 + 2 * rig.interval)
        checks.expect("E stays off B", not fr.image_id(b, sha), show(fr.record_fields(b, sha)))
        for d in (a, c):
            st = fr.record_fields(d, sha)
            checks.expect(f"{d.name} keeps E with A's note", bool(st and st["note"] == note), show(st))
    finally:
        rig.close()


def snippet_favourite(device, text):
    """Marks the snippet a favourite on the device; whether it answered."""
    rows = device.query("SELECT id FROM paste_items WHERE kind = 'text' AND text_content = ?", (text,))
    return bool(rows) and bool(device.call("set_paste_favorite", {"recordId": rows[0][0], "favorite": True}))


def deletion_after_own_note_in_cut(args, checks):
    """Interval 3. C makes image record E and snippet S. B is unplugged for 8 s; host A gives E a
    note and marks S a favourite 2 s in, and 4 s in B, which never got either, writes a note of its
    own over E's and marks S a favourite too, and deletes both at once, before any pass of B's
    could stamp its writes. B's writes came after A's, so B deleted holding the latest of each:
    E and S stay off B, and A and C keep them with A's note and favourite."""
    rig = group(args, 3)
    try:
        a, b, c = rig["A"], rig["B"], rig["C"]
        sha = make_image(rig, c, "rig C img noted on both sides of a cut", 1)
        snippet = "rig C snippet marked on both sides of a cut"
        checks.expect("C saves S", bool(c.call("save_text_snippet", {"content": snippet})))
        checks.expect("every device holds S", not any(wait_held(rig.devices, [snippet], 30).values()))
        rig.cut(b, "unplug")
        time.sleep(2)
        note = "note A while B was cut off"
        checks.expect("A gives E a note", fr.Edits(rig, a).note(sha, note))
        checks.expect("A marks S a favourite", snippet_favourite(a, snippet))
        time.sleep(2)
        edits = fr.Edits(rig, b)
        checks.expect("B writes its own note", edits.note(sha, "note B over a note it never got"))
        checks.expect("B deletes E", edits.delete_image(sha))
        checks.expect("B marks S a favourite", snippet_favourite(b, snippet))
        checks.expect("B deletes S", edits.delete_snippet(snippet))
        time.sleep(4)
        rig.heal(b)
        time.sleep(30 + 2 * rig.interval)
        checks.expect("E stays off B", not fr.image_id(b, sha), show(fr.record_fields(b, sha)))
        checks.expect("S stays off B", not held(b, [snippet]), show(fr.record_fields(b, snippet)))
        for d in (a, c):
            st = fr.record_fields(d, sha)
            checks.expect(f"{d.name} keeps E with A's note", bool(st and st["note"] == note), show(st))
            st = fr.record_fields(d, snippet)
            checks.expect(f"{d.name} keeps S a favourite", bool(st and st["favourite"]), show(st))
    finally:
        rig.close()


CASES = {f.__name__: f for f in (
    host_first_records, records_across_switch, quick_heal_after_hosting, cut_records_after_kill,
    edit_in_cut, deletion_against_edit, concurrent_fields, session_limit, rejoin_after_full_session,
    alone_says_so, repeated_cuts, deleted_where_it_would_come_from, deletion_in_cut_after_kill,
    deletion_after_relayed_note, deletion_after_own_note_in_cut)}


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
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
