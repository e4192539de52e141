#!/usr/bin/env python3
"""Checks of the host-name check (tools/check_hosts): what it must catch, and the code, file
names and telemetry names it must leave alone."""

import os
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

HERE = os.path.dirname(os.path.abspath(__file__))
check_hosts = SourceFileLoader("check_hosts", os.path.join(HERE, "check_hosts")).load_module()

# Outside-looking names are made of pieces, so that this file itself names none.
OUT = "hostcheck-sample" + "-q7"
COM, NET = "com", "net"


def name(*labels):
    return ".".join(labels)


class CheckHostsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tlds = check_hosts.load_tlds()

    def found(self, path, text):
        return [n for _, n in check_hosts.check_text(path, text, self.tlds)]

    def test_finds_outside_names_wherever_they_can_stand(self):
        com, cn = name(OUT, "com"), name(OUT, "cn")
        cases = [
            ("a.cpp", f"// sends to collector.{com}\n", [f"collector.{com}"]),
            ("a.cpp", f'auto e = "logs.{cn}:10010";\n', [f"logs.{cn}"]),
            ("a.cpp", f'auto e = R"x(https://{com}/v1)x";\n', [com]),
            ("a.cpp", f'RE2 re("[a-z]+\\\\.{OUT}\\\\.com");\n', [com]),
            ("a.cpp", f'auto e = fmt::format("{{}}.{com}", region);\n', [com]),
            ("a.cpp", f'auto e = "{OUT.upper()}.COM";\n', [com]),
            ("a.cpp", f"/* a\n * b {com}\n */\n", [com]),
            # Look-alikes of a reserved name are nobody's reserved name.
            ("a.cpp", f'auto e = "{OUT}example.com";\n', [f"{OUT}example.com"]),
            ("a.cpp", f'auto e = "example.com.{com}";\n', [f"example.com.{com}"]),
            ("a.h", f'// user@{name(OUT, "net")}\n', [name(OUT, "net")]),
            ("a.py", f'URL = "https://{com}/x"  # also {cn}\n', [com, cn]),
            ("README.md", f"Point it at `{name(OUT, 'io')}`.\n", [name(OUT, "io")]),
            ("a.cmake", f"set(HOST {com})\n", [com]),
            # A top-level domain that is also a file extension counts where it is a host.
            ("a.cpp", f'auto u = "https://{name(OUT, "md")}/x";\n', [name(OUT, "md")]),
            ("a.cpp", f'auto u = "{name(OUT, "id")}:443";\n', [name(OUT, "id")]),
        ]
        for path, text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.found(path, text), sorted(want))

    def test_reports_the_line(self):
        text = f"// one\n// two\nauto x = 1;\n/* four\n   five {name(OUT, 'com')} */\n"
        self.assertEqual(check_hosts.check_text("a.cpp", text, self.tlds),
                         [(5, name(OUT, "com"))])

    def test_leaves_code_files_units_and_reserved_names_alone(self):
        cases = [
            # Member access and calls are code.
            ("a.cpp", f"return reply.{COM} + peer.{NET};\n"),
            ("a.cpp", "// q.top() and reqs.at(0)\n"),
            # A quote inside a character literal or a digit separator opens no string.
            ("a.cpp", f"char q = '\"'; int n = 1'000; auto v = reply.{COM};\n"),
            ("a.cpp", f"char q = '\\''; auto v = reply.{COM}; // \"x\"\n"),
            ("a.py", f"x = obj.{COM}  # a member\n"),
            # File names, units, versions and dotted names of code and telemetry.
            ("a.cpp", '// see README.md, idle.py, grpc.pb.cc and nginx.pid\n'),
            ("a.cpp", '// waits 1.5ms, then 2.5us; v1.2.3\n'),
            ("a.cpp", 'attrs = {"service.name", "host.name", "process.pid"};\n'),
            ("a.cpp", 'Span("FileParallelDownloader.Download"); id = "STS.id";\n'),
            ("a.cpp", 'code = "QuotaExhausted.Drive";\n'),
            # Reserved and allowed names.
            ("a.cpp", '"logs.example.com", "evillogs.example.com", "logs.example.com.evil.test"\n'),
            ("a.cpp", '"a.example.net", "b.example.org", "s.example", "x.invalid", "a.localhost"\n'),
            ("a.cpp", '"https://opentelemetry.io/schemas/1.7.0", "system.network.io"\n'),
        ]
        for path, text in cases:
            with self.subTest(text=text):
                self.assertEqual(self.found(path, text), [])

    def test_fails_on_a_file_that_names_an_outside_host(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.cpp")
            with open(bad, "w", encoding="utf-8") as f:
                f.write(f'auto e = "collector.{name(OUT, "com")}:10010";\n')
            good = os.path.join(d, "good.cpp")
            with open(good, "w", encoding="utf-8") as f:
                f.write('auto e = "collector.logs.example.com:10010";\n')
            self.assertEqual(check_hosts.main(["check_hosts", good]), 0)
            self.assertEqual(check_hosts.main(["check_hosts", good, bad]), 1)


if __name__ == "__main__":
    unittest.main()
