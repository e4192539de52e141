#!/usr/bin/env python3
"""Checks of tools/folder_table.py: the rules of the module map and the README's table."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import folder_table as ft  # noqa: E402


def module_map(lines):
    """A map file of "name kind dirs deps layer job" rows (fields split on '|')."""
    f = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
    with f:
        for line in lines:
            f.write("\t".join(line.split("|")) + "\n")
    try:
        return ft.read_modules(f.name)
    finally:
        os.unlink(f.name)


BASE = "base|library|base/error;base/json|fmt::fmt|base|the foundation"
ZEL = "zel|library|zel;zel/zelclient|base;zelsdk_missing|zel|drive-service access"


class MapRules(unittest.TestCase):
    def test_problems(self):
        cases = [
            ("in order", [BASE, ZEL, "zel_test|test|zel|zel;fake|x|"], []),
            ("test support and test binaries need no job",
             [BASE, "base_test_support|library|base|base;dt_test_support||", "base_test|test|base|base||"],
             []),
            ("no job", [BASE, "zel|library|zel|base|zel|"], ["zel: give it LAYER"]),
            ("unknown layer", [BASE, "zel|library|zel|base|drive|access"], ["zel: give it LAYER"]),
            ("a program too", [BASE, "datatransfer|program|engine|base||"],
             ["datatransfer: give it LAYER"]),
            ("linked before it is added",
             ["up|library|up|base;zel|transfer|uploads", BASE, ZEL],
             ["up: links zel, which the build adds after it",
              "up: links base, which the build adds after it",
              "base (layer base) is added after up (layer transfer)",
              "zel (layer zel) is added after up (layer transfer)"]),
            ("a lower layer after a higher one",
             [BASE, ZEL, "model|library|model|base|store|records"],
             ["model (layer store) is added after zel (layer zel)"]),
            ("a whole-archive link names its library",
             [BASE, "sdk|library|sdk|$<LINK_LIBRARY:WHOLE_ARCHIVE,proto>|shipping|client",
              "proto|library|proto||shipping|schema"],
             ["sdk: links proto, which the build adds after it"]),
        ]
        for label, lines, expected in cases:
            with self.subTest(label):
                found = ft.problems(module_map(lines))
                self.assertEqual(len(found), len(expected), found)
                for text in expected:
                    self.assertTrue(any(p.startswith(text) for p in found), (text, found))


class Table(unittest.TestCase):
    def test_folders(self):
        cases = [
            (["zel", "zel/zelclient", "zel/zelerror"], "`src/zel/`"),
            (["base/json", "base/error", "base/log", "base/log/logkey"],
             "`src/base/{error, json, log}`"),
            (["vik", "vik/utils", "debug"], "`src/debug/`, `src/vik/`"),
            (["support"], "`tests/support/`"),
            (["no-such-folder/proto"], "`<build>/generated/no-such-folder/proto/`"),
        ]
        for dirs, expected in cases:
            with self.subTest(dirs=dirs):
                self.assertEqual(ft.folders_cell(dirs), expected)

    def test_rows_top_layer_first_tests_last(self):
        modules = module_map([
            BASE, ZEL, "dt_test_support|library|support|base|tests|test machinery",
            "engine|library|engine|zel;base;GTest::gtest|engine|the process",
            "zel_test|test|zel|zel||",
        ])
        rows = [line for line in ft.table(modules).splitlines() if line.startswith("| `")]
        self.assertEqual([r.split(" | ")[1] for r in rows],
                         ["`engine`", "`zel`", "`base`", "`dt_test_support`"])
        self.assertTrue(rows[0].endswith("| `zel`, `base` |"), rows[0])  # only our modules
        self.assertTrue(rows[2].endswith("| no module |"), rows[2])

    def test_splice(self):
        text = f"intro\n{ft.BEGIN}\nold table\n{ft.END}\nafter\n"
        self.assertEqual(ft.splice(text, "new\n"), f"intro\n{ft.BEGIN}\nnew\n{ft.END}\nafter\n")
        self.assertIsNone(ft.splice("no markers\n", "new\n"))


if __name__ == "__main__":
    unittest.main()
