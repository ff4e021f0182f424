#!/usr/bin/env python3
"""Configures a scratch build folder with the README quick start's cmake
command (a program-only build), then with the configure step of
tests/run_all.sh, and checks that ctest then lists the plain build's tests:
the two commands of the README, in order, must run tests rather than pass
with none. Nothing is built. Usage: check_quick_start.py. Exit 1 on a fault."""
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def quick_start_configure():
    """The arguments of the quick start's `cmake -S . -B build ...` step."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## Quick start")
    block = re.search(r"```sh\n(.*?)```", text[start:], re.S).group(1)
    for step in block.replace("\\\n", " ").split("&&"):
        words = shlex.split(step)
        if words[:2] == ["cmake", "-S"]:
            return words
    sys.exit("check_quick_start: the quick start has no cmake configure step")


def run(argv):
    done = subprocess.run(argv, cwd=SOURCE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    if done.returncode != 0:
        sys.exit("check_quick_start: %s failed:\n%s" % (" ".join(argv), done.stdout.decode(errors="replace")))
    return done.stdout


def main():
    scratch = tempfile.mkdtemp(prefix="qv-quick-start-")
    try:
        words = quick_start_configure()
        words[words.index("-B") + 1] = scratch
        run(words)
        run(["bash", "-c", 'source tests/run_all.sh && configure_suite "$1" ""', "configure", scratch])
        listed = json.loads(run(["ctest", "--test-dir", scratch, "--show-only=json-v1"]))
        names = [t["name"] for t in listed.get("tests", [])]
        if not any(n.startswith("integration.") for n in names):
            print("check_quick_start: after the quick start and run_all.sh's configure step ctest lists "
                  "no integration test (%d tests)" % len(names))
            return 1
    finally:
        shutil.rmtree(scratch, True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
