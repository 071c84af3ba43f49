#!/usr/bin/python3
"""Prints the GoogleTest cases that did not run, after a CTest run.

Usage: skipped_cases.py REPORT_DIR

CTest sees one test per GoogleTest binary, so a binary whose cases skip still
shows "Passed". Each binary writes an XML report into REPORT_DIR (orvan_test
sets GTEST_OUTPUT); this reads them all and names every skipped or disabled
case with its reason, then closes with one line that counts them. It only
reports: whether the run failed is CTest's answer alone.
"""
import os
import sys
import xml.etree.ElementTree as ET


def reason(case):
    skipped = case.find("skipped")
    if skipped is None:
        return ""
    # The message starts with "file:line"; the reason follows on the next line.
    text = (skipped.get("message") or "").split("\n", 1)
    return text[1].strip() if len(text) == 2 else text[0].strip()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    names = sorted(n for n in os.listdir(folder) if n.endswith(".xml")) if os.path.isdir(folder) else []
    skipped, disabled, unreadable = [], [], []
    for name in names:
        binary = name[: -len(".xml")]
        try:
            root = ET.parse(os.path.join(folder, name)).getroot()
        except ET.ParseError:
            unreadable.append(binary)
            continue
        for case in root.iter("testcase"):
            full = "%s: %s.%s" % (binary, case.get("classname"), case.get("name"))
            if case.get("result") == "skipped":
                skipped.append((full, reason(case)))
            elif case.get("status") == "notrun":
                disabled.append(full)

    print()
    print("GoogleTest reports of %d test programs in %s" % (len(names), folder))
    for full, why in skipped:
        print("  SKIPPED   %s%s" % (full, " (" + why + ")" if why else ""))
    for full in disabled:
        print("  DISABLED  %s" % full)
    for binary in unreadable:
        print("  UNREADABLE report of %s (the program ended before writing it)" % binary)
    print("%d skipped, %d disabled" % (len(skipped), len(disabled)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
