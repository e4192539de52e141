#!/usr/bin/env python3
"""Checks of the REST client generator (tools/gen_client.py) that need no C++ build."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools"))
import gen_client  # noqa: E402


def decode_c_literal(literal):
    """The characters a C++ narrow string literal stands for, by the language's escape rules:
    a hexadecimal escape takes every hex digit that follows it, an octal one up to three."""
    assert literal[0] == '"' and literal[-1] == '"'
    s, out, i = literal[1:-1], [], 0
    simple = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "'": "'", "?": "?",
              "a": "\a", "b": "\b", "f": "\f", "v": "\v"}
    while i < len(s):
        if s[i] != "\\":
            out.append(s[i])
            i += 1
            continue
        i += 1
        if s[i] == "x":
            j = i + 1
            while j < len(s) and s[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(chr(int(s[i + 1:j], 16)))
            i = j
        elif s[i] in "01234567":
            j = i
            while j < len(s) and j < i + 3 and s[j] in "01234567":
                j += 1
            out.append(chr(int(s[i:j], 8)))
            i = j
        else:
            out.append(simple[s[i]])
            i += 1
    return "".join(out)


class CppString(unittest.TestCase):
    def test_every_control_character_before_any_digit_keeps_its_text(self):
        for code in range(0x20):
            for after in "0789afAF_z":
                text = f"[{chr(code)}{after}]"
                with self.subTest(code=code, after=after):
                    self.assertEqual(decode_c_literal(gen_client.cpp_string(text)), text)

    def test_quotes_backslashes_and_non_ascii_pass_through(self):
        for text in ['a"b', "a\\d+", "^[a-z0-9.-_]{1,50}$", "naïve", ""]:
            with self.subTest(text=text):
                self.assertEqual(decode_c_literal(gen_client.cpp_string(text)), text)


if __name__ == "__main__":
    unittest.main()
