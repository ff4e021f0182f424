#!/usr/bin/env python3
"""Holds the README's option tables against what the program knows: the
engine's option rows (engine/core/option_table.h) and the launcher's -help.
Usage: check_docs.py LAUNCHER_BINARY. Prints each disagreement; exit 1 on any."""
import os
import re
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def option_rows():
    """{name: default or None} of the engine's option rows."""
    with open(os.path.join(SOURCE, "engine", "core", "option_table.h"), encoding="utf-8") as f:
        text = f.read()
    rows = re.findall(r'X\([A-Z0-9_]+,\s*"([a-z0-9_]+)",\s*(nullptr|"(?:[^"\\]|\\.)*")', text)
    return {name: None if default == "nullptr" else default[1:-1] for name, default in rows}


def readme_section(title):
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## %s\n" % title)
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def table_cells(section):
    """The cells of every table row in the section, as lists of texts."""
    rows = []
    for line in section.splitlines():
        if line.startswith("| `"):
            cells = re.split(r"(?<!\\)\|", line.strip())[1:-1]
            rows.append([c.strip().replace("\\|", "|") for c in cells])
    return rows


def readme_engine_options():
    """{name: default text of the README ('unset' for none)}."""
    documented = {}
    for cells in table_cells(readme_section("Engine options")):
        if len(cells) < 3:
            continue
        default = cells[1].strip("`")
        for name in re.findall(r"`([a-z0-9_]+)`", cells[0]):
            documented[name] = default
    return documented


def help_arguments(launcher):
    """The argument names (`root`, `q`, `?`) that the launcher's help lists."""
    proc = subprocess.run([launcher, "-help"], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=30)
    names = set()
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        m = re.match(r"  -([a-z?]+)", line)
        if m:
            names.add(m.group(1))
            names.update(re.findall(r" or -([a-z]+)", line))
    return names


def readme_arguments():
    names = set()
    for cells in table_cells(readme_section("Command line")):
        names.update(re.findall(r"`-([a-z?]+)", cells[0]))
    return names


def disagreements(launcher):
    found = []
    rows = option_rows()
    documented = readme_engine_options()
    for name in sorted(set(rows) - set(documented)):
        found.append("option %s is not in the README's engine option table" % name)
    for name in sorted(set(documented) - set(rows)):
        found.append("the README's engine option table has %s, which no option row has" % name)
    for name in sorted(set(rows) & set(documented)):
        wanted = rows[name] if rows[name] is not None else "unset"
        if documented[name] != wanted:
            found.append("option %s: the README says default %r, the row %r"
                         % (name, documented[name], wanted))
    listed = help_arguments(launcher)
    if not listed:
        found.append("the launcher's -help listed no argument")
    for name in sorted(listed - readme_arguments()):
        found.append("-%s is in the launcher's help but not in the README's command-line table" % name)
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    found = disagreements(sys.argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
