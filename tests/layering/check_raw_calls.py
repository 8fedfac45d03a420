#!/usr/bin/env python3
"""Holds the calls to the system for files and threads to launcher/core/platform.

Usage: check_raw_calls.py ROOT [ALLOWED]. Prints one line per raw call outside the platform
folder and the test-like code (files *_test.cpp, tests/, fuzz/, bench/), unless the file is in
the allow-list (ALLOWED, by default raw_calls_allowed.txt beside this script: one "path: reason"
a line), and one line per entry of the list that names no such file; exits 1 when there is any.
Comments and string literals are not code and are passed over.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layers import is_test, source_files  # noqa: E402

PLATFORM = "launcher/core/platform"
# A call through the global scope (not a member such as console::write), and the thread types.
CALLS = re.compile(r"(?<![\w:>.])::(read|pread|write|pwrite|openat|unlinkat|fsync)\s*\(")
THREADS = re.compile(r"\bstd::(jthread|thread)\b|\bhardware_concurrency\b")
# What a C++ lexer would skip: comments, string and character literals (raw strings too).
SKIPPED = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def exempt(path):
    """The platform itself, and code that only tests or measures it (benchmarks build their
    fixtures with the system's own calls, and some measure against them)."""
    return path.startswith(PLATFORM + "/") or is_test(path) or path.split("/")[0] == "bench"


def blank(match):
    """The match with everything but its line breaks turned into spaces, so lines still count."""
    return re.sub(r"[^\n]", " ", match.group(0))


def code_of(text):
    return SKIPPED.sub(blank, text)


def raw_calls(text):
    """(line, call) for each raw call in the code of text."""
    code = code_of(text)
    found = []
    for pattern in (CALLS, THREADS):
        for m in pattern.finditer(code):
            found.append((code.count("\n", 0, m.start()) + 1, m.group(0).rstrip("( \t")))
    return sorted(found)


def read_allowed(path):
    allowed, problems = {}, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, sep, reason = line.partition(":")
            if not sep or not reason.strip():
                problems.append(f"{path}:{number}: expected 'path: reason'")
                continue
            allowed[name.strip()] = number
    return allowed, problems


def check(root, allowed_path):
    allowed, problems = read_allowed(allowed_path)
    used = set()
    for path in source_files(root):
        if exempt(path):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            calls = raw_calls(f.read())
        if not calls:
            continue
        if path in allowed:
            used.add(path)
            continue
        for line, call in calls:
            problems.append(f"{path}:{line}: {call} outside {PLATFORM} (use its file_io, fan_out or BackgroundThread)")
    for name, number in sorted(allowed.items(), key=lambda e: e[1]):
        if name not in used:
            problems.append(f"{allowed_path}:{number}: {name} makes no raw call here: the entry goes")
    return problems


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: check_raw_calls.py ROOT [ALLOWED]")
    here = os.path.dirname(os.path.abspath(__file__))
    allowed = sys.argv[2] if len(sys.argv) == 3 else os.path.join(here, "raw_calls_allowed.txt")
    problems = check(sys.argv[1], allowed)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
