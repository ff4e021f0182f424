#!/usr/bin/env python3
"""Sums up gcov's line counts of a coverage build (-DQV_COVERAGE=ON).

  coverage_summary.py --clear BUILD            removes the counts of earlier runs
  coverage_summary.py [--gcov GCOV] BUILD SRC  prints the lines executed per
                                               source file of engine/, launcher/
                                               and platform/, and in all

Each source file is counted once, from the object of the library it is built
into (the fuzz targets and tests compile none of them again)."""
import os
import re
import subprocess
import sys

FOLDERS = ("engine", "launcher", "platform")
LINE = re.compile(r"File '(.+)'\nLines executed:([0-9.]+)% of (\d+)")


def count_files(build, suffix):
    for folder, _, names in os.walk(build):
        for name in names:
            if name.endswith(suffix):
                yield os.path.join(folder, name)


def clear(build):
    for path in count_files(build, ".gcda"):
        os.remove(path)


def file_counts(gcov, note, source_root):
    """{source: (executed, lines)} for the sources of one object."""
    proc = subprocess.run([gcov, "-n", "-o", os.path.dirname(note), note], capture_output=True,
                          text=True, cwd=os.path.dirname(note))
    counts = {}
    for path, percent, lines in LINE.findall(proc.stdout):
        path = os.path.normpath(os.path.join(os.path.dirname(note), path))
        relative = os.path.relpath(path, source_root)
        if relative.split(os.sep)[0] in FOLDERS and relative.endswith(".cpp"):
            lines = int(lines)
            counts[relative] = (round(float(percent) * lines / 100), lines)
    return counts


def summary(gcov, build, source_root):
    counts = {}
    for note in count_files(build, ".gcno"):
        if "/qvengine.dir/" in note or "/qvlauncher.dir/" in note or "/qorvextestingserver.dir/" in note:
            for source, (executed, lines) in file_counts(gcov, note, source_root).items():
                if lines >= counts.get(source, (0, 0))[1]:
                    counts[source] = (executed, lines)
    if not counts:
        print("coverage_summary: no counts under %s (built with -DQV_COVERAGE=ON?)" % build)
        return 1
    for source in sorted(counts):
        executed, lines = counts[source]
        print("%6.1f%% %5d/%-5d %s" % (100.0 * executed / max(lines, 1), executed, lines, source))
    executed = sum(e for e, _ in counts.values())
    lines = sum(n for _, n in counts.values())
    print("%6.1f%% %5d/%-5d lines in all" % (100.0 * executed / max(lines, 1), executed, lines))
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "--clear":
        clear(argv[1])
        return 0
    gcov = "gcov"
    if len(argv) >= 2 and argv[0] == "--gcov":
        gcov, argv = argv[1], argv[2:]
    if len(argv) != 2:
        print(__doc__)
        return 2
    return summary(gcov, argv[0], argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
