#!/usr/bin/env python3
"""Holds every source file to the layers of launcher/layers.txt.

Usage: check_layers.py ROOT. Prints one line per wrong include, and one per way by which a module
of the table may reach back to itself, and exits 1 when there is any. Project headers are spelled
from the repository root; a quoted include that names no file of the tree is wrong too, because it
would only build through an extra include root.
"""
import os
import re
import sys

SOURCE_EXTS = (".h", ".hpp", ".cpp", ".cc", ".in")
SKIP_DIRS = {".git", ".cache", "node_modules"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^">]+)[">]', re.M)
LIBRARIES = {"<curl>": re.compile(r"^curl/"), "<qt>": re.compile(r"^(Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*$)")}


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            module, sep, allowed = line.partition(":")
            if not sep:
                sys.exit(f"{path}:{number}: expected 'module: allowed ...'")
            table[module.strip()] = allowed.split()
    return table


def module_of(path, table):
    best = None
    for module in table:
        if (path == module or path.startswith(module + "/")) and (best is None or len(module) > len(best)):
            best = module
    return best


def allows(table, allowed, module):
    """A module named in the table allows itself alone; a folder that is none allows what is below it."""
    return any(module == a if a in table else under(module, a) for a in allowed)


def reach_back(table):
    """One line for each module that may reach itself again through what it may include."""
    modules = sorted(table)
    edges = {m: [t for t in modules if t != m and allows(table, table[m], t)] for m in modules}
    problems = []
    for start in modules:
        # Breadth first, so that the shortest way back is the one named.
        way = {start: None}
        queue = [start]
        found = None
        while queue and found is None:
            here = queue.pop(0)
            for there in edges[here]:
                if there == start:
                    found = here
                    break
                if there not in way:
                    way[there] = here
                    queue.append(there)
        if found is not None:
            chain = [start]
            at = found
            while at != start:
                chain.insert(1, at)
                at = way[at]
            chain.append(start)
            problems.append(f"launcher/layers.txt: {' -> '.join(chain)} goes both ways")
    return problems


def is_test(path):
    parts = path.split("/")
    return path.endswith("_test.cpp") or parts[0] == "tests" or "fuzz" in parts[:-1]


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(SOURCE_EXTS):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def check(root):
    table = read_table(os.path.join(root, "launcher", "layers.txt"))
    problems = reach_back(table)
    for path in source_files(root):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        own = module_of(path, table)
        allowed = table.get(own, [])
        test = is_test(path)
        for match in INCLUDE.finditer(text):
            bracket, target = match.groups()
            line = text.count("\n", 0, match.start()) + 1
            where = f"{path}:{line}: "
            if bracket == "<":
                for library, pattern in LIBRARIES.items():
                    if pattern.search(target) and library not in allowed:
                        problems.append(f"{where}{target} is {library}, which {own or 'this file'} may not include")
                continue
            if not os.path.isfile(os.path.join(root, target)):
                problems.append(f"{where}\"{target}\" is not spelled from the repository root")
                continue
            if under(target, "tests/support"):
                if not test:
                    problems.append(f"{where}\"{target}\" is test-only, and this is not a test")
                continue
            theirs = module_of(target, table)
            if theirs == own or test:
                continue
            if theirs is None or not allows(table, allowed, theirs):
                problems.append(f"{where}\"{target}\" ({theirs or 'no module'}) is outside what {own or 'this file'} may include")
    return problems


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_layers.py ROOT")
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
