#!/usr/bin/env python3
"""The raw-call check refuses what it is there for, on small planted trees, and nothing else."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_raw_calls.py")
WHERE = "outside launcher/core/platform (use its file_io, fan_out or BackgroundThread)"


def run(tree, allowed=""):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        listed = os.path.join(root, "allowed.txt")
        with open(listed, "w") as f:
            f.write(allowed)
        done = subprocess.run([sys.executable, CHECKER, root, listed], capture_output=True, text=True)
        return done.returncode, done.stdout.replace(listed, "allowed.txt")


class CheckRawCalls(unittest.TestCase):
    def test_each_raw_call_is_refused_with_its_line(self):
        cases = [
            ("read", "n = ::read(fd, b, 4);", "::read"),
            ("read at", "  (void)::pread(fd, b, 4, 0);", "::pread"),
            ("write", "if (!::write(fd, b, 1)) {}", "::write"),
            ("write at", "::pwrite (fd, b, 1, 0);", "::pwrite"),
            ("open in a folder", "int fd = ::openat(d, n, O_RDONLY);", "::openat"),
            ("remove in a folder", "::unlinkat(d, n, 0);", "::unlinkat"),
            ("flush", "return ::fsync(fd) == 0;", "::fsync"),
            ("a joining thread", "std::vector<std::jthread> pool;", "std::jthread"),
            ("a thread", "std::thread t([] {});", "std::thread"),
            ("the count of threads", "auto n = std::thread::hardware_concurrency();", "hardware_concurrency", "std::thread"),
            ("two on a line", "::read(a, b, 1); ::write(c, b, 1);", "::read", "::write"),
        ]
        for name, line, *calls in cases:
            with self.subTest(name):
                self.assertEqual(run({"launcher/core/store/a.cpp": "#include <x>\n\n" + line + "\n"}),
                                 (1, "".join(f"launcher/core/store/a.cpp:3: {call} {WHERE}\n" for call in calls)))

    def test_platform_and_test_like_code_may_call_the_system(self):
        call = "void f() { ::write(1, \"x\", 1); std::jthread t; }\n"
        tree = {path: call for path in (
            "launcher/core/platform/file_io.cpp", "launcher/core/platform/deep/x.h", "launcher/core/store/plan_test.cpp",
            "tests/support/http_server.cpp", "tests/e2e/run.cpp", "launcher/core/release/fuzz/envelope_fuzz.cpp",
            "fuzz/x.cpp", "bench/delta/chunking_bench.cpp")}
        self.assertEqual(run(tree), (0, ""))
        self.assertEqual(run({"launcher/core/platformer/x.cpp": call})[0], 1, "a folder merely named alike")
        self.assertEqual(run({"tools/release-sign/testing.cpp": call})[0], 1, "a name merely starting with test")

    def test_members_comments_and_strings_are_not_calls(self):
        text = """// ::read( in a comment, std::thread too
/* ::unlinkat(
   std::jthread */
void consoleOutput::write(std::FILE* f, std::string_view t);
auto w = resumeWriter::write(piece);
obj.::read(x);
const char* s = "::fsync( std::jthread";
const char* e = "quote \\" ::write( still a string";
char c = ':';
auto r = R"x(::openat( "quoted" )x";
std::this_thread::sleep_for(d);
"""
        self.assertEqual(run({"launcher/core/store/a.cpp": text}), (0, ""))
        after = text + "int n = ::read(fd, b, 1);\n"
        self.assertEqual(run({"launcher/core/store/a.cpp": after}), (1, f"launcher/core/store/a.cpp:12: ::read {WHERE}\n"))

    def test_the_allow_list_takes_files_with_a_reason_and_only_while_they_need_it(self):
        tree = {"tools/x/a.cpp": "::write(1, b, 1);\n", "tools/x/b.cpp": "int x;\n"}
        self.assertEqual(run(tree, "# why\n\ntools/x/a.cpp: writes to a pipe it was handed\n"), (0, ""))
        self.assertEqual(run(tree, "tools/x/a.cpp\n"),
                         (1, f"allowed.txt:1: expected 'path: reason'\ntools/x/a.cpp:1: ::write {WHERE}\n"))
        self.assertEqual(run(tree, "tools/x/a.cpp:  \n"),
                         (1, f"allowed.txt:1: expected 'path: reason'\ntools/x/a.cpp:1: ::write {WHERE}\n"))
        self.assertEqual(run(tree, "tools/x/a.cpp: ok\ntools/x/b.cpp: not yet\ntools/x/gone.cpp: was here\n"),
                         (1, "allowed.txt:2: tools/x/b.cpp makes no raw call here: the entry goes\n"
                             "allowed.txt:3: tools/x/gone.cpp makes no raw call here: the entry goes\n"))


if __name__ == "__main__":
    unittest.main()
