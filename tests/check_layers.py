#!/usr/bin/env python3
"""Fails when the code climbs: a file of the engine that includes a header of
a higher layer, a platform file that includes the engine's private headers, a
launcher file that includes anything of the engine but engine/include, or a
loop of more than two source files that include each other.

usage: check_layers.py SOURCE_ROOT"""
import os
import re
import sys

# Lowest first: a layer may include its own headers and those of the layers
# before it. engine/include (the public headers) may be included by anyone.
LAYERS = ["core", "net", "http", "http2", "auth", "serve", "dav", "reload", "server"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(folder):
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                yield os.path.join(root, name)


def includes(path):
    with open(path, encoding="utf-8") as f:
        return INCLUDE.findall(f.read())


def check_engine(root, public):
    found = []
    for path in sources(os.path.join(root, "engine")):
        parts = os.path.relpath(path, os.path.join(root, "engine")).split(os.sep)
        layer = parts[0]
        for name in includes(path):
            if name in public:
                continue
            target = name.split("/")[0] if "/" in name else layer
            if layer == "include":
                found.append("%s: a public header includes the private %s" % (path, name))
            elif target not in LAYERS:
                found.append("%s: %s names no layer" % (path, name))
            elif LAYERS.index(target) > LAYERS.index(layer):
                found.append("%s (%s) includes %s of the higher layer %s" % (path, layer, name, target))
    return found


# The program's entry on Windows (wmain) lives beside the Windows layer
# but is the launcher's.
LAUNCHER_ENTRIES = {os.path.join("platform", "windows", "win_main.cpp")}


def check_outside(root, folder, public):
    """Files that may see only the public headers and their own folder's."""
    found = []
    for path in sources(os.path.join(root, folder)):
        if os.path.relpath(path, root) in LAUNCHER_ENTRIES:
            continue
        here = set(os.listdir(os.path.dirname(path)))
        for name in includes(path):
            if name not in public and name not in here:
                found.append("%s includes %s, which is not in engine/include" % (path, name))
    return found


def unit_graph(root):
    """Which source files of the engine call which: a .cpp that includes the
    header of another .cpp calls into it (a header that only includes
    another for its records calls nothing)."""
    edges = {}
    for path in sources(os.path.join(root, "engine")):
        if not path.endswith(".cpp"):
            continue
        stem = os.path.splitext(os.path.relpath(path, root))[0]
        edges.setdefault(stem, set())
        for name in includes(path):
            other = os.path.splitext(os.path.join("engine", name))[0]
            if other != stem and os.path.exists(os.path.join(root, other + ".cpp")):
                edges[stem].add(other)
    return edges


def groups(edges):
    """The strongly connected groups of files (Tarjan's walk)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.add(w)
                if w == v:
                    break
            found.append(group)

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def long_loop(edges, group):
    """A loop of more than two files inside the group, or None. Two files
    that call each other are a pair, not a loop (a head writer and what it
    writes)."""
    def walk(path, on_path):
        for w in sorted(edges.get(path[-1], ())):
            if w not in group:
                continue
            if w == path[0] and len(path) > 2:
                return path
            if w not in on_path and w > path[0]:
                loop = walk(path + [w], on_path | {w})
                if loop:
                    return loop
        return None

    for start in sorted(group):
        loop = walk([start], {start})
        if loop:
            return loop
    return None


def loops(edges):
    found = []
    for group in groups(edges):
        if len(group) > 2:
            loop = long_loop(edges, group)
            if loop:
                found.append(loop)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    public = set(os.listdir(os.path.join(root, "engine", "include")))
    found = check_engine(root, public)
    found += check_outside(root, "platform", public)
    found += check_outside(root, "launcher", public)
    for group in loops(unit_graph(root)):
        found.append("files that include each other in a loop: " + ", ".join(group))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
