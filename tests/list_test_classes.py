#!/usr/bin/env python3
"""Lists the unittest.TestCase classes of integration test files, one line
each: FILE|CLASS|LABEL|LOAD, where LABEL is "slow" for a class that says
`slow = True` and "quick" otherwise, and LOAD "heavy" for one that says
`heavy = True` (it holds thousands of connections) and "light" otherwise.
Classes without a test (bases that
others build on) are left out. Read without importing the files, so that
listing them starts nothing; the build registers one test per line.
Usage: list_test_classes.py FILE..."""
import ast
import os
import sys

HELPERS = ("qvtest.py",)


def class_table(path):
    """{name: ClassDef} of a file's top-level classes."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def base_names(node):
    names = []
    for base in node.bases:
        if isinstance(base, ast.Name):
            names.append(base.id)
        elif isinstance(base, ast.Attribute):
            names.append(base.attr if isinstance(base.value, ast.Name) and
                         base.value.id != "unittest" else "unittest." + base.attr)
    return names


def own_attribute(node, name):
    for statement in node.body:
        if isinstance(statement, ast.Assign) and isinstance(statement.value, ast.Constant):
            if any(isinstance(t, ast.Name) and t.id == name for t in statement.targets):
                return statement.value.value
    return None


class Resolver:
    def __init__(self, classes):
        self.classes = classes

    def lineage(self, name, seen=()):
        """The class and its known bases, nearest first."""
        node = self.classes.get(name)
        if node is None or name in seen:
            return []
        found = [node]
        for base in base_names(node):
            found += self.lineage(base, seen + (name,))
        return found

    def is_test_case(self, name, seen=()):
        node = self.classes.get(name)
        if node is None or name in seen:
            return False
        return any(b == "unittest.TestCase" or self.is_test_case(b, seen + (name,))
                   for b in base_names(node))

    def has_tests(self, name):
        return any(isinstance(s, ast.FunctionDef) and s.name.startswith("test")
                   for node in self.lineage(name) for s in node.body)

    def says(self, name, attribute):
        for node in self.lineage(name):
            value = own_attribute(node, attribute)
            if value is not None:
                return bool(value)
        return False


def imported_files(path, seen=()):
    """The sibling files that a file takes names from (`from test_x import
    Base`), and those that they take names from, whose classes its own may
    build on."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    folder = os.path.dirname(os.path.abspath(path))
    found = []
    for node in tree.body:
        sibling = os.path.join(folder, "%s.py" % node.module) if isinstance(node, ast.ImportFrom) else ""
        if is_new_file(sibling, seen + tuple(found) + (path,)):
            found += [sibling] + imported_files(sibling, seen + tuple(found) + (path, sibling))
    return found


def is_new_file(path, seen):
    return path and os.path.exists(path) and path not in seen


def test_classes(path):
    classes = {}
    folder = os.path.dirname(os.path.abspath(path))
    for helper in [os.path.join(folder, h) for h in HELPERS] + imported_files(path):
        if os.path.exists(helper):
            classes.update(class_table(helper))
    own = class_table(path)
    classes.update(own)
    resolver = Resolver(classes)
    return [(name, "slow" if resolver.says(name, "slow") else "quick",
             "heavy" if resolver.says(name, "heavy") else "light") for name in own
            if resolver.is_test_case(name) and resolver.has_tests(name)]


def main():
    for path in sys.argv[1:]:
        for name, label, load in test_classes(path):
            print("%s|%s|%s|%s" % (path, name, label, load))
    return 0


if __name__ == "__main__":
    sys.exit(main())
