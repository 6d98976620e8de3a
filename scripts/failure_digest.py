#!/usr/bin/env python3
"""Prints, for each test of the last CTest run that failed, the lines of its output that say why
(GoogleTest's failure lines and the rig's FAIL lines), with the last lines of its output."""
import pathlib
import re
import sys

WHY = re.compile(r"Failure|Expected|Which is|Value of|  Actual|FAIL|\[  FAILED  \]|error|Error|Timeout")


def sections(log_text):
    """(name, output) of each test in LastTest.log."""
    for m in re.finditer(r'^\d+/\d+ Testing: (.+?)\n.*?^Output:\n-+\n(.*?)<end of output>', log_text,
                         re.S | re.M):
        yield m.group(1).strip(), m.group(2)


def main():
    folder = pathlib.Path(sys.argv[1])
    failed_file = folder / "LastTestsFailed.log"
    if not failed_file.exists():
        return
    failed = {line.split(":", 1)[1].strip() for line in failed_file.read_text().splitlines() if ":" in line}
    log = (folder / "LastTest.log").read_text(errors="replace")
    print("\n==== why each failed test failed ====")
    for name, output in sections(log):
        if name not in failed:
            continue
        lines = output.splitlines()
        why = [line for line in lines if WHY.search(line)]
        print(f"---- {name}: {len(lines)} lines of output")
        for line in why[:60]:
            print("  " + line[:400])
        print("  ... its last lines:")
        for line in lines[-15:]:
            print("  " + line[:400])


if __name__ == "__main__":
    main()
