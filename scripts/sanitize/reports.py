#!/usr/bin/env python3
"""Reads the report files of a scripts/sanitize.sh run and sums them up.

Each sanitized process writes PREFIX.PROGRAM.PID (asan.* for AddressSanitizer, LeakSanitizer and
UndefinedBehaviorSanitizer, tsan.* for ThreadSanitizer). A report is "ours" when a frame of one of
its stacks lies in this tree's sources (src/, tests/, tools/, bench/, fuzz/ or a build's generated/
folder); the others come from third-party code alone and were not suppressed either. Reports that a
suppression matched are not written by the runtimes; their counts come from the runtimes' lists of
the suppressions used.

A leak whose stack ends in GLib's allocator, with no caller past it, is "unattributed": GLib and the
libraries above it are built without frame pointers, so the unwinder lost the caller; this program's
code is built with them, and GLib's allocation functions leave the frame register alone, so a call
from our code would have kept our frames in the stack. (WebKit's web-context code leaves one such
block, holding blocks of its own, in a rare process at exit.) An indirect leak of third-party code in
a process whose direct leaks are all unattributed is only reachable from them and is counted with
them. Unattributed leaks are listed but do not fail the run.

Prints every distinct report (same kind, same first frames of ours) once with how often and where
it occurred, writes the same to summary.txt in the folder, and exits 1 when any other report is left.
"""

import argparse
import collections
import os
import re
import sys

FRAME = re.compile(r"^\s*#\d+\s")
UBSAN_HEAD = re.compile(r"^\S.*:\d+(:\d+)?: runtime error: ")
# "==PID==ERROR", or "==PROGRAM==PID==ERROR" when log_exe_name is set (as scripts/sanitize.sh does).
SAN_ERROR = re.compile(r"^==(?:[^=\s]+==)?\d+==ERROR: (\w+Sanitizer)")
LEAK_HEAD = re.compile(r"^(Direct|Indirect) leak of \d+ byte")
TSAN_HEAD = re.compile(r"^WARNING: ThreadSanitizer: ")
TSAN_SEPARATOR = "=================="
TSAN_MATCHED = re.compile(r"^ThreadSanitizer: Matched \d+ suppressions")
SUPPRESSION_COUNT_TSAN = re.compile(r"^\s*(\d+)\s+(\w+:.*)$")
SUPPRESSION_COUNT_LSAN = re.compile(r"^\s*(\d+)\s+\d+\s+(.*)$")
OTHER_FAILURE = re.compile(r"(Sanitizer|ThreadSanitizer).*(CHECK failed|FATAL|[Ff]atal error|ERROR|DEADLYSIGNAL)|^Tracer caught signal")
ADDRESS = re.compile(r"0x[0-9a-f]+")
# Frames of the sanitizer runtime and of GLib: a stack of these alone ended in GLib's allocator.
ALLOCATOR_FRAME = re.compile(r"libclang_rt\.asan|/libglib-2\.0\.so")


class Report:
    def __init__(self, path, lines):
        self.path = path
        self.lines = lines

    @property
    def frames(self):
        return [l for l in self.lines if FRAME.match(l)]

    def headline(self):
        for l in self.lines:
            s = l.strip()
            if not s or s.startswith("=") and not s.startswith("==") or s == TSAN_SEPARATOR:
                continue
            return s
        return ""


def split_file(path):
    """Splits one report file into reports and the suppressions used."""
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    reports, suppressed = [], collections.Counter()
    current = None
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.strip() == "Suppressions used:":
            current = None
            i += 2  # the column titles
            while i < len(lines) and not lines[i].startswith("---"):
                m = SUPPRESSION_COUNT_LSAN.match(lines[i])
                if m:
                    suppressed["leak:" + m.group(2).strip()] += int(m.group(1))
                i += 1
        elif TSAN_MATCHED.match(line):
            current = None
            i += 1
            while i < len(lines) and SUPPRESSION_COUNT_TSAN.match(lines[i]):
                m = SUPPRESSION_COUNT_TSAN.match(lines[i])
                suppressed[m.group(2).strip()] += int(m.group(1))
                i += 1
            continue
        elif TSAN_HEAD.match(line) or LEAK_HEAD.match(line) or UBSAN_HEAD.match(line):
            current = Report(path, [line])
            reports.append(current)
        elif SAN_ERROR.match(line) and "LeakSanitizer: detected memory leaks" not in line:
            current = Report(path, [line])
            reports.append(current)
        elif line.startswith("SUMMARY: ") or line.strip() == TSAN_SEPARATOR or line.startswith("-----"):
            if current is not None:
                current.lines.append(line)
            current = None
        elif current is not None:
            current.lines.append(line)
        elif OTHER_FAILURE.search(line) and "LeakSanitizer: detected memory leaks" not in line:
            current = Report(path, [line])
            reports.append(current)
        i += 1
    return reports, suppressed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("folder")
    args = ap.parse_args()
    root = re.escape(os.path.realpath(args.root))
    ours = re.compile(root + r"/(src|tests|tools|bench|fuzz|build[^/]*/generated)/")
    prefix = "asan." if args.mode == "address" else "tsan."

    reports, suppressed, unattributed = [], collections.Counter(), []
    files = sorted(n for n in os.listdir(args.folder) if n.startswith(prefix))
    for name in files:
        r, s = split_file(os.path.join(args.folder, name))
        suppressed += s
        leaks = [x for x in r if LEAK_HEAD.match(x.lines[0]) and not any(ours.search(f) for f in x.frames)]
        direct = [x for x in r if x.lines[0].startswith("Direct leak")]
        lost = [x for x in leaks if x in direct and x.frames and all(ALLOCATOR_FRAME.search(f) for f in x.frames)]
        if lost and len(lost) == len(direct):
            lost += [x for x in leaks if x not in direct]
        unattributed += lost
        reports += [x for x in r if x not in lost]

    groups = collections.OrderedDict()
    for r in reports:
        our_frames = [f for f in r.frames if ours.search(f)]
        kind = ADDRESS.sub("0x…", r.headline())
        kind = re.sub(r"\(pid=\d+\)|==\d+==|\bT\d+\b|tid=\d+|\d+ byte\(s\) in \d+ object\(s\)", "", kind)
        kind = re.sub(r"of size \d+ at\s*", "", kind).strip()
        # A frame by its function and place, without the address and the column.
        top = tuple(re.sub(r"#\d+\s+(0x[0-9a-f]+ in )?", "", ADDRESS.sub("", f)).strip() for f in our_frames[:3])
        # A third-party frame by its module and offset: addresses differ from process to process.
        theirs = " ; ".join(re.sub(r"^\s*#\d+\s+0x[0-9a-f]+\s+", "", re.sub(r"\s*\(BuildId: [0-9a-f]+\)", "", f))
                            for f in r.frames[:3])
        key = (bool(our_frames), kind if our_frames else kind + " | " + theirs, top)
        groups.setdefault(key, []).append(r)

    out = []
    ours_count = sum(len(v) for k, v in groups.items() if k[0])
    theirs_count = sum(len(v) for k, v in groups.items() if not k[0])
    for (is_ours, kind, top), rs in sorted(groups.items(), key=lambda kv: (not kv[0][0], -len(kv[1]))):
        where = sorted({os.path.basename(r.path).rsplit(".", 1)[0] for r in rs})
        out.append("=" * 100)
        out.append(f"{'OUR CODE' if is_ours else 'THIRD-PARTY, NOT SUPPRESSED'}: {len(rs)} report(s) in "
                   f"{', '.join(where)}; first in {os.path.basename(rs[0].path)}")
        out.extend(rs[0].lines[:80])
        if len(rs[0].lines) > 80:
            out.append(f"    ... {len(rs[0].lines) - 80} more lines in {rs[0].path}")
    if unattributed:
        out.append("=" * 100)
        where = sorted({os.path.basename(r.path) for r in unattributed})
        out.append(f"UNATTRIBUTED LEAKS (the stack ends in GLib's allocator; not failing): {len(unattributed)} "
                   f"in {', '.join(where)}")
        for r in unattributed:
            out.extend(r.lines[:6])
    out.append("=" * 100)
    out.append(f"{len(files)} report file(s); reports of our code: {ours_count} ({sum(1 for k in groups if k[0])} "
               f"distinct); third-party reports not suppressed: {theirs_count}; third-party reports "
               f"suppressed: {sum(suppressed.values())}; unattributed leaks: {len(unattributed)}")
    for template, n in suppressed.most_common():
        out.append(f"  suppressed {n:6d}  {template}")
    text = "\n".join(out) + "\n"
    with open(os.path.join(args.folder, "summary.txt"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main())
