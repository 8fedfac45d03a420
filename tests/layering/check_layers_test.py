#!/usr/bin/env python3
"""The layering check catches what it is there for, on small planted trees."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")
TABLE = """
launcher/core/errors:
launcher/core/net:     launcher/core/errors <curl>
launcher/core/store:   launcher/core/errors
launcher/cmd/vylauncher/desktop/view: launcher/core/errors <qt>
"""
BASE = {
    "launcher/layers.txt": TABLE,
    "launcher/core/errors/error.h": "#pragma once\n",
    "launcher/core/net/client.h": '#pragma once\n#include "launcher/core/errors/error.h"\n#include <curl/curl.h>\n',
    "launcher/core/store/plan.h": '#pragma once\n#include "launcher/core/errors/error.h"\n#include <string>\n',
    "launcher/cmd/vylauncher/desktop/view/window.cpp": "#include <QWidget>\n#include <QtGui/QImage>\n",
    "tests/support/temp_dir.h": "#pragma once\n",
    "launcher/core/store/plan_test.cpp": '#include "tests/support/temp_dir.h"\n#include "launcher/core/net/client.h"\n',
}


def run(extra):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**BASE, **extra}.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_allowed_tree_passes(self):
        self.assertEqual(run({}), (0, ""))

    def test_planted_includes_are_caught(self):
        cases = [
            ("upward include", "launcher/core/errors/quote.cpp", '#include "launcher/core/store/plan.h"\n',
             'launcher/core/errors/quote.cpp:1: "launcher/core/store/plan.h" (launcher/core/store) is outside what launcher/core/errors may include'),
            ("sideways include", "launcher/core/store/plan.cpp", '\n#include "launcher/core/net/client.h"\n',
             'launcher/core/store/plan.cpp:2: "launcher/core/net/client.h" (launcher/core/net) is outside what launcher/core/store may include'),
            ("curl outside net", "launcher/core/store/get.cpp", "#include <curl/curl.h>\n",
             "launcher/core/store/get.cpp:1: curl/curl.h is <curl>, which launcher/core/store may not include"),
            ("Qt outside the view", "launcher/core/store/show.cpp", "#include <QWidget>\n",
             "launcher/core/store/show.cpp:1: QWidget is <qt>, which launcher/core/store may not include"),
            ("test support outside tests", "launcher/core/store/plan.cpp", '#include "tests/support/temp_dir.h"\n',
             'launcher/core/store/plan.cpp:1: "tests/support/temp_dir.h" is test-only, and this is not a test'),
            ("include by a second root", "launcher/core/store/plan.cpp", '#include "errors/error.h"\n',
             'launcher/core/store/plan.cpp:1: "errors/error.h" is not spelled from the repository root'),
            ("file in no module", "tools/x/main.cpp", '#include "launcher/core/errors/error.h"\n',
             'tools/x/main.cpp:1: "launcher/core/errors/error.h" (launcher/core/errors) is outside what this file may include'),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(run({path: text}), (1, expected + "\n"))

    def test_a_module_allows_itself_and_not_its_subfolders(self):
        # The executable's folder is a module of its own, and so are the front ends below it.
        table = TABLE + """
launcher/cmd/vylauncher: launcher/core/errors
launcher/cmd/vylauncher/cli: launcher/cmd/vylauncher
launcher/cmd/vylauncher/desktop: launcher/cmd/vylauncher
"""
        tree = {
            "launcher/layers.txt": table,
            "launcher/cmd/vylauncher/config.h": "#pragma once\n",
            "launcher/cmd/vylauncher/cli/console.h": '#pragma once\n#include "launcher/cmd/vylauncher/config.h"\n',
        }
        self.assertEqual(run(tree), (0, ""))
        sideways = {**tree, "launcher/cmd/vylauncher/desktop/progress.cpp": '#include "launcher/cmd/vylauncher/cli/console.h"\n'}
        self.assertEqual(
            run(sideways),
            (1, 'launcher/cmd/vylauncher/desktop/progress.cpp:1: "launcher/cmd/vylauncher/cli/console.h" '
                "(launcher/cmd/vylauncher/cli) is outside what launcher/cmd/vylauncher/desktop may include\n"))

    def test_a_table_that_goes_both_ways_is_refused(self):
        cases = [
            ("two modules", """
launcher/core/errors:
launcher/app: launcher/app/cli
launcher/app/cli: launcher/app
""", ["launcher/app -> launcher/app/cli -> launcher/app", "launcher/app/cli -> launcher/app -> launcher/app/cli"]),
            ("round three", """
launcher/core/errors:
launcher/a: launcher/b
launcher/b: launcher/c
launcher/c: launcher/a launcher/core/errors
""", ["launcher/a -> launcher/b -> launcher/c -> launcher/a", "launcher/b -> launcher/c -> launcher/a -> launcher/b",
      "launcher/c -> launcher/a -> launcher/b -> launcher/c"]),
            ("through a folder that is no module", """
launcher/core/errors: launcher/x
launcher/x/y: launcher/core
""", ["launcher/core/errors -> launcher/x/y -> launcher/core/errors",
      "launcher/x/y -> launcher/core/errors -> launcher/x/y"]),
        ]
        for name, table, ways in cases:
            with self.subTest(name):
                tree = {"launcher/layers.txt": table, "launcher/core/net/client.h": "#pragma once\n",
                        "launcher/core/store/plan.h": "#pragma once\n", "launcher/core/store/plan_test.cpp": "\n",
                        "launcher/cmd/vylauncher/desktop/view/window.cpp": "\n"}
                code, out = run(tree)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [f"launcher/layers.txt: {w} goes both ways" for w in ways])


if __name__ == "__main__":
    unittest.main()
