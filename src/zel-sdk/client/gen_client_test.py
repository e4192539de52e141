#!/usr/bin/env python3
"""Checks of the REST client generator (tools/gen_client.py) that need no C++ build."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools"))
import check_api_tables  # noqa: E402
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


REFERENCE = """# Section 1.1: Things

`ThingRequest`: asks for a thing.

| Field | JSON key | Type | Constraints | Meaning |
|---|---|---|---|---|
| `Httpheaders` | `httpheaders` | map text→text |  | headers |
| `DriveId` | `drive_id` | text | required, pattern "[0-9]+" | drive |
| `Limit` | `limit` | int32 | range 1..100 | page size |
| `Items` | `items` | list of `Thing` |  | things |

`Thing` (element of the `items` list):

| Field | Key | Type | Rules |
|---|---|---|---|
| `FileId` | `file_id` | string | required; min length 40; max length 50 |
| `Size` | `size` | int64 | min 0; max 1,000 |

| Path | Request | Response wrapper | Response body |
|---|---|---|---|
| "/v2/thing/get" | `ThingRequest` | `GetThingModel` | `Thing` |
| "/v2/thing/delete" | `ThingRequest` | `DeleteThingModel` | — (headers only) |

# Section 2.1: Elsewhere

`Unread` (not in the sections asked for):

| Field | Key | Type | Rules |
|---|---|---|---|
| `A` | `a` | string | — |
"""

CLIENT = {"namespace": "t", "folder": "t", "headerField": "Httpheaders",
          "headerKey": "httpheaders", "hosts": [{"word": "api", "name": "localhost"}]}


def description():
    return {
        "client": CLIENT,
        "records": [
            {"name": "RuntimeOptions", "fields": []},
            {"name": "ThingRequest", "fields": [
                ["Httpheaders", "httpheaders", "map[string]string"],
                ["DriveId", "drive_id", "string", {"require": True, "pattern": "[0-9]+"}],
                ["Limit", "limit", "int32", {"minimum": 1, "maximum": 100}],
                ["Items", "items", "[]Thing", {"repeated": True}]]},
            {"name": "Thing", "fields": [
                ["FileId", "file_id", "string",
                 {"require": True, "minLength": 40, "maxLength": 50, "secret": True}],
                ["Size", "size", "int64", {"minimum": 0, "maximum": 1000}]]},
        ],
        "wrappers": [{"name": "GetThingModel", "body": "Thing"}, {"name": "DeleteThingModel"}],
    }


# Operation tables in the dialects of the reference: success and form in one cell, a host
# column, a form column naming the statistics host, and headers-only replies of both kinds.
OPERATIONS = """# Section 3.1: Thing operations

| Operation | Path | Request | Result | Reply body | Success |
|---|---|---|---|---|---|
| `GetThing` / `GetThingEx` | "/v2/thing/get" | `ThingRequest` | `GetThingModel` | `Thing` | 200: JSON object |
| `CopyThing` / `CopyThingEx` | "/v2/thing/copy" | `ThingRequest` | `CopyThingModel` | `Thing` | 201 or 202: JSON object |
| `RestoreThing` / `RestoreThingEx` | "/v2/thing/restore" | `ThingRequest` | `RestoreThingModel` | `Thing` | 202: JSON object; 204: headers only |
| `ListThings` / `ListThingsEx` | "/v2/thing/list" | `ThingRequest` | `ListThingsModel` | list of `Thing` | 200: JSON array |

# Section 3.2: Account things

| Operation | Path | Host | Success | Request | Result | Body |
|---|---|---|---|---|---|---|
| `DeleteThing` | "/v2/account/delete_thing" | auth | 204 | `ThingRequest` | `DeleteThingModel` | none |

# Section 3.3: Counting things

| Plain form | Ex form | Path | Form | Success statuses | Reply taken into the result | Request record | Result record (its `Body`) | What it does |
|---|---|---|---|---|---|---|---|---|
| `MarkThing` | `MarkThingEx` | "/v2/thing/mark" | headers-only | 200 | headers only | `ThingRequest` | `MarkThingModel` (no `Body`) | marks |
| `CountThings` | `CountThingsEx` | "/v2/thing/count" | summary | 200 or 202 | JSON body and headers | `ThingRequest` | `CountThingsModel` (`Thing`) | counts |

| Operation | Path | Success | Answer | Request record | Result record | Body record |
|---|---|---|---|---|---|---|
| `GetThingEx` / `GetThing` | "/v2/thing/get" | 200 | JSON body and headers | `ThingRequest` | `GetThingModel` | `Thing` |
"""


def operations_description():
    d = description()
    d["client"] = dict(CLIENT, hosts=[{"word": "api", "name": "api.example"},
                                      {"word": "auth", "name": "auth.example"},
                                      {"word": "localhost", "endpointOnly": True}])
    d["wrappers"] += [{"name": n, "body": b} for n, b in (
        ("CopyThingModel", "Thing"), ("RestoreThingModel", "Thing"),
        ("ListThingsModel", "[]Thing"), ("CountThingsModel", "Thing"))]
    d["wrappers"].append({"name": "MarkThingModel"})

    def op(name, path, host, success, wrapper=None):
        return {"name": name, "path": path, "host": host, "success": success,
                "request": "ThingRequest", "wrapper": wrapper or name + "Model"}
    d["operations"] = [
        op("GetThing", "/v2/thing/get", "api", [[200, "json"]]),
        op("CopyThing", "/v2/thing/copy", "api", [[201, "json"], [202, "json"]]),
        op("RestoreThing", "/v2/thing/restore", "api", [[202, "json"], [204, "drain"]]),
        op("ListThings", "/v2/thing/list", "api", [[200, "array"]]),
        op("DeleteThing", "/v2/account/delete_thing", "auth", [[204, "drain"]]),
        op("MarkThing", "/v2/thing/mark", "api", [[200, "unread"]]),
        op("CountThings", "/v2/thing/count", "localhost", [[200, "json"], [202, "json"]]),
    ]
    return d


class CheckApiTables(unittest.TestCase):
    def check_against(self, desc, reference, sections, operation_sections=()):
        with tempfile.TemporaryDirectory() as tmp:
            api, ref = os.path.join(tmp, "api"), os.path.join(tmp, "ref")
            os.mkdir(api)
            os.mkdir(ref)
            with open(os.path.join(api, "all.json"), "w", encoding="utf-8") as f:
                json.dump(desc, f)
            with open(os.path.join(ref, "reference.md"), "w", encoding="utf-8") as f:
                f.write(reference)
            return check_api_tables.check(api, ref, sections, operation_sections)

    def run_check(self, desc):
        problems, tables, wrappers, _ = self.check_against(
            desc, REFERENCE, check_api_tables.parse_section_ranges("1.1-1.9"))
        return problems, tables, wrappers

    def test_a_matching_description_passes_and_both_dialects_are_read(self):
        problems, tables, wrappers = self.run_check(description())
        self.assertEqual(problems, [])
        self.assertEqual(sorted(tables), ["Thing", "ThingRequest"])
        self.assertEqual(sorted(wrappers), ["DeleteThingModel", "GetThingModel"])

    def test_every_kind_of_difference_is_reported(self):
        def field(desc, record, index):
            return next(r for r in desc["records"] if r["name"] == record)["fields"][index]

        def rekey(d):
            field(d, "ThingRequest", 1)[1] = "driveId"

        def retype(d):
            field(d, "ThingRequest", 2)[2] = "int64"

        def drop_rule(d):
            del field(d, "Thing", 0)[3]["maxLength"]

        def bound(d):
            field(d, "Thing", 1)[3]["maximum"] = 1001

        def reorder(d):
            rows = next(r for r in d["records"] if r["name"] == "Thing")["fields"]
            rows.reverse()

        def missing(d):
            d["records"] = [r for r in d["records"] if r["name"] != "Thing"]
            d["records"][1]["fields"].pop()
            d["wrappers"][0]["body"] = "ThingRequest"

        def body(d):
            d["wrappers"][1]["body"] = "Thing"

        cases = [(rekey, "ThingRequest"), (retype, "ThingRequest"), (drop_rule, "Thing"),
                 (bound, "Thing"), (reorder, "Thing"), (missing, "Thing"),
                 (body, "DeleteThingModel")]
        for change, name in cases:
            with self.subTest(change=change.__name__):
                d = description()
                change(d)
                problems, _, _ = self.run_check(d)
                self.assertTrue(any(name in p for p in problems), problems)

    def run_operation_check(self, desc):
        problems, _, _, ops = self.check_against(
            desc, OPERATIONS, [], check_api_tables.parse_section_ranges("3.1-3.9"))
        return problems, ops

    def test_operation_tables_of_every_dialect_are_read(self):
        problems, ops = self.run_operation_check(operations_description())
        self.assertEqual(problems, [])
        got = {n: (o[0][1]["host"], o[0][1]["success"]) for n, o in ops.items()}
        self.assertEqual(got, {
            "GetThing": ("api", [[200, "json"]]),
            "CopyThing": ("api", [[201, "json"], [202, "json"]]),
            "RestoreThing": ("api", [[202, "json"], [204, "drain"]]),
            "ListThings": ("api", [[200, "array"]]),
            "DeleteThing": ("auth", [[204, "drain"]]),
            "MarkThing": ("api", [[200, "unread"]]),
            "CountThings": ("localhost", [[200, "json"], [202, "json"]]),
        })
        self.assertEqual(len(ops["GetThing"]), 2, "a repeated row is checked too")

    def test_every_operation_difference_is_reported(self):
        def op(d, name):
            return next(o for o in d["operations"] if o["name"] == name)

        cases = [
            ("path", lambda d: op(d, "GetThing").update(path="/v2/thing/fetch"), "GetThing: path"),
            ("host", lambda d: op(d, "DeleteThing").update(host="api"), "DeleteThing: host"),
            ("status", lambda d: op(d, "CopyThing").update(success=[[201, "json"]]),
             "CopyThing: success"),
            ("form", lambda d: op(d, "MarkThing").update(success=[[200, "drain"]]),
             "MarkThing: success"),
            ("request", lambda d: op(d, "GetThing").update(request="Thing"), "GetThing: request"),
            ("wrapper", lambda d: op(d, "ListThings").update(wrapper="GetThingModel"),
             "ListThings: wrapper"),
            ("body", lambda d: d["wrappers"][0].update(body="ThingRequest"), "GetThingModel has body"),
            ("missing", lambda d: d["operations"].pop(), "CountThings: an operation of the tables"),
        ]
        for what, change, text in cases:
            with self.subTest(what=what):
                d = operations_description()
                change(d)
                problems, _ = self.run_operation_check(d)
                self.assertTrue(any(text in p for p in problems), problems)

    def test_rules_in_both_dialects(self):
        cases = [
            ("required, pattern \"[a-z0-9.-_]{1,50}\", length 40..50",
             {"require": True, "pattern": "[a-z0-9.-_]{1,50}", "minLength": 40, "maxLength": 50}),
            ("required; min length 40; max length 50; pattern \"[0-9]+\"",
             {"require": True, "minLength": 40, "maxLength": 50, "pattern": "[0-9]+"}),
            ("range 10..14,400", {"minimum": 10, "maximum": 14400}),
            ("min 1; max 600", {"minimum": 1, "maximum": 600}),
            ("minimum 0", {"minimum": 0}),
            ("—", {}),
            ("", {}),
        ]
        for text, tags in cases:
            with self.subTest(text=text):
                self.assertEqual(check_api_tables.parse_rules("t", text), tags)
        with self.assertRaises(check_api_tables.Problem):
            check_api_tables.parse_rules("t", "at most 4")


GENERATOR = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "gen_client.py")


class GroupHeaders(unittest.TestCase):
    def generate(self, core, hosts=None):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        api, out = os.path.join(tmp, "api"), os.path.join(tmp, "out")
        os.mkdir(api)
        client = dict(CLIENT, coreFiles=core)
        if hosts:
            client["hosts"] = hosts
        with open(os.path.join(api, "client.json"), "w", encoding="utf-8") as f:
            json.dump({"client": client, "records": [{"name": "RuntimeOptions", "fields": []}]}, f)
        with open(os.path.join(api, "things.json"), "w", encoding="utf-8") as f:
            json.dump({"records": [
                {"name": "Thing", "fields": [["Parts", "parts", "[]Part"], ["Opts", "o",
                                                                               "RuntimeOptions"]]},
                {"name": "Part", "fields": []}]}, f)
        run = subprocess.run([sys.executable, GENERATOR, "--api", api, "--out", out],
                             capture_output=True, text=True)
        files = {}
        if run.returncode == 0:
            for name in os.listdir(out):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    files[name] = f.read()
        return run, files

    def test_records_outside_the_core_live_in_their_group_header(self):
        run, files = self.generate(["client.json"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("struct Thing;", files["models.h"])
        self.assertNotIn("struct Thing {", files["models.h"])
        self.assertIn("struct RuntimeOptions {", files["models.h"])
        self.assertIn("struct Thing {", files["models_things.h"])
        self.assertIn("struct Part {", files["models_things.h"])
        self.assertIn('#include "t/models_things.h"', files["all_models.h"])
        # The field tables need the records they define and the ones their fields hold.
        tables = "".join(v for k, v in files.items() if k.startswith("models_") and
                         k.endswith(".cpp"))
        self.assertIn('#include "t/models_things.h"', tables)

    def test_without_core_files_every_record_is_in_models_h(self):
        run, files = self.generate(None)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("struct Thing {", files["models.h"])
        self.assertNotIn("models_things.h", files)

    def test_a_core_file_that_does_not_exist_stops_the_run(self):
        run, _ = self.generate(["client.json", "nothing.json"])
        self.assertEqual(run.returncode, 1)
        self.assertIn("nothing.json", run.stderr)

    def test_an_endpoint_only_word_has_no_default_host(self):
        run, files = self.generate(None, [{"word": "api", "name": "localhost"},
                                          {"word": "stats", "endpointOnly": True}])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn('if (word == "stats") return std::string();', files["hosts.cpp"])
        for bad in ({"word": "stats", "endpointOnly": True, "name": "localhost"},
                    {"word": "stats", "endpointOnly": True, "domainPrefix": True},
                    {"word": "stats", "endpointOnly": False}):
            with self.subTest(host=bad):
                run, _ = self.generate(None, [bad])
                self.assertEqual(run.returncode, 1)
                self.assertIn("stats", run.stderr)


class PlainStyle(unittest.TestCase):
    def generate(self, files, *args):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        api, out = os.path.join(tmp, "api"), os.path.join(tmp, "out")
        os.mkdir(api)
        files = dict({"client.json": {"client": {"style": "plain", "namespace": "n",
                                                  "folder": "m"}}}, **files)
        for name, doc in files.items():
            with open(os.path.join(api, name), "w", encoding="utf-8") as f:
                json.dump(doc, f)
        run = subprocess.run([sys.executable, GENERATOR, "--api", api, "--out", out, *args],
                             capture_output=True, text=True)
        got = {}
        if run.returncode == 0:
            for name in os.listdir(out):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    got[name] = f.read()
        return run, got

    def test_records_come_after_what_they_hold_and_groups_include_what_they_use(self):
        run, files = self.generate({
            "a.json": {"records": [
                {"name": "Outer", "fields": [["In", "in", "[]Inner"], ["S", "s", "Shared"]]},
                {"name": "Inner", "fields": [["Back", "back", "*Outer"]]}]},
            "b.json": {"records": [{"name": "Shared", "fields": [["X", "x", "int64"]]}]}})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(files), ["a.cpp", "a.h", "b.cpp", "b.h"])
        h = files["a.h"]
        self.assertLess(h.index("struct Inner {"), h.index("struct Outer {"))
        self.assertIn('#include "m/b.h"', h)
        self.assertNotIn('#include "m/a.h"', files["b.h"])

    def test_description_faults_stop_the_run(self):
        cases = {
            "unknown type": {"x.json": {"records": [{"name": "R", "fields": [["A", "a", "int8"]]}]}},
            "unknown record": {"x.json": {"records": [{"name": "R", "fields": [["A", "a", "*Q"]]}]}},
            "record twice": {"x.json": {"records": [{"name": "R", "fields": []},
                                                    {"name": "R", "fields": []}]}},
            "key twice in another case": {"x.json": {"records": [
                {"name": "R", "fields": [["A", "key", "string"], ["B", "KEY", "string"]]}]}},
            "unknown tag": {"x.json": {"records": [
                {"name": "R", "fields": [["A", "a", "string", {"require": True}]]}]}},
            "omitempty on a record by value": {"x.json": {"records": [
                {"name": "Q", "fields": []},
                {"name": "R", "fields": [["A", "a", "Q", {"omitempty": True}]]}]}},
            "records holding each other": {"x.json": {"records": [
                {"name": "Q", "fields": [["R", "r", "R"]]},
                {"name": "R", "fields": [["Q", "q", "Q"]]}]}},
            "files using each other": {
                "x.json": {"records": [{"name": "Q", "fields": [["R", "r", "*R"]]}]},
                "y.json": {"records": [{"name": "R", "fields": [["Q", "q", "*Q"]]}]}},
            "operations in the plain style": {"x.json": {"operations": [{"name": "Op"}]}},
        }
        for name, files in cases.items():
            with self.subTest(case=name):
                run, _ = self.generate(files)
                self.assertEqual(run.returncode, 1, name)
                self.assertIn("gen_client.py:", run.stderr)

    def test_lists_and_maps_holding_nothing_are_written_as_null(self):
        run, files = self.generate({"a.json": {"records": [
            {"name": "R", "fields": [["L", "l", "[]string"], ["M", "m", "map[string]string"],
                                     ["O", "o", "[]string", {"omitempty": True}],
                                     ["S", "s", "string"]]}]}})
        self.assertEqual(run.returncode, 0, run.stderr)
        cpp = files["a.cpp"]
        for member in ("L", "M"):
            self.assertIn(f"if (v.{member}.empty()) {{\n    w.Null();", cpp)
        self.assertIn("if (!IsEmptyJSON(v.O)) {", cpp)
        self.assertNotIn("v.S.empty()", cpp)

    FORWARDER = {"class": "W", "header": "m/w.h", "inner": "in_", "retry": "again"}

    def operations(self, ops, client=None):
        c = {"style": "plain", "namespace": "n", "folder": "m", "forwarder": self.FORWARDER}
        c.update(client or {})
        return self.generate({"client.json": {"client": c}, **ops}, "--part", "operations")

    def test_one_row_gives_the_interface_the_overrides_and_the_forwarder(self):
        run, files = self.operations({
            "a.json": {"operations": [
                "Reads one thing, a rather long comment that the generator wraps at the column "
                "limit of the house style.",
                ["Get", "base::Result<std::map<std::string, int>>",
                 "const std::string& project, std::map<std::string, int> keys, int64_t n"],
                ["Set", "void", "std::string agent, int level, std::string_view v",
                 {"token": "pass"}],
                ["Stop", "base::Error", "", {"token": "own"}],
                ["Mine", "base::Error", "const Q& q", {"on": "client"}]]},
            "b.json": {"operations": [["Put", "base::Error", "const R& r"]]}})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(files), ["client_interface.inc", "client_overrides.inc",
                                         "client_own.inc", "w_forwarders.cpp"])
        iface, over = files["client_interface.inc"], files["client_overrides.inc"]
        get = ("base::Result<std::map<std::string, int>> Get(const std::string& project, "
               "std::map<std::string, int> keys, int64_t n)")
        self.assertIn(f"  virtual {get} = 0;\n", iface)
        self.assertIn(f"  {get} override;\n", over)
        self.assertIn("  virtual base::Error Put(const R& r) = 0;\n", iface)
        self.assertNotIn("Mine", iface + over)
        self.assertIn("  base::Error Mine(const Q& q);\n", files["client_own.inc"])
        comment = [line for line in iface.splitlines() if line.startswith("  //")]
        self.assertEqual(len(comment), 2)
        self.assertTrue(all(len(line) <= 100 for line in comment))
        self.assertLess(iface.index("Reads one thing"), iface.index(" Get("))
        # Description order, a blank line between files.
        self.assertLess(iface.index(" Stop("), iface.index("\n\n  virtual base::Error Put("))
        fw = files["w_forwarders.cpp"]
        self.assertIn('#include "m/w.h"', fw)
        self.assertIn("return again([&] { return in_->Get(project, keys, n); });", fw)
        self.assertIn("void W::Set(std::string agent, int level, std::string_view v) {\n"
                      "  in_->Set(std::move(agent), level, v);\n}", fw)
        self.assertIn("return again([&] { return in_->Put(r); });", fw)
        self.assertNotIn("W::Stop", fw)
        self.assertNotIn("W::Mine", fw)

    def test_the_records_part_ignores_operations(self):
        run, files = self.generate({
            "client.json": {"client": {"style": "plain", "namespace": "n", "folder": "m",
                                       "forwarder": self.FORWARDER},
                            "operations": [["Put", "base::Error", "const R& r"]]},
            "a.json": {"records": [{"name": "R", "fields": [["X", "x", "int64"]]}]}})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(files), ["a.cpp", "a.h"])

    def test_operation_faults_stop_the_run(self):
        cases = {
            "not a row": ({"operations": [{"name": "Op"}]}, None),
            "a name that is no identifier": ({"operations": [["Op 2", "void", ""]]}, None),
            "a name twice": ({"operations": [["Op", "base::Error", ""],
                                             ["Op", "base::Error", "int a"]]}, None),
            "no result type": ({"operations": [["Op", " ", ""]]}, None),
            "a parameter without a name": ({"operations": [["Op", "base::Error", "int"]]}, None),
            "a default value": ({"operations": [["Op", "base::Error", "int a = 1"]]}, None),
            "a parameter name twice": ({"operations": [["Op", "base::Error", "int a, int a"]]},
                                       None),
            "unbalanced brackets": ({"operations": [["Op", "base::Error",
                                                     "std::map<int, int a"]]}, None),
            "unknown tag": ({"operations": [["Op", "base::Error", "", {"x": 1}]]}, None),
            "unknown tag value": ({"operations": [["Op", "base::Error", "",
                                                   {"token": "maybe"}]]}, None),
            "a retried operation without a result": ({"operations": [["Op", "void", ""]]},
                                                     None),
            "a forwarder tag on a client operation": ({"operations": [
                ["Op", "base::Error", "", {"on": "client", "token": "pass"}]]}, None),
            "a comment with no row after it": ({"operations": [["Op", "base::Error", ""],
                                                               "dangling"]}, None),
            "no forwarder": ({"operations": [["Op", "base::Error", ""]]}, {"forwarder": None}),
        }
        for name, (doc, client) in cases.items():
            with self.subTest(case=name):
                c = dict(client or {})
                if c.get("forwarder", 1) is None:
                    run, _ = self.generate({"client.json": {"client": {
                        "style": "plain", "namespace": "n", "folder": "m"}}, "x.json": doc},
                        "--part", "operations")
                else:
                    run, _ = self.operations({"x.json": doc})
                self.assertEqual(run.returncode, 1, name)
                self.assertIn("gen_client.py:", run.stderr)

    def test_maps_hold_records_by_value_or_as_optional_ones(self):
        run, files = self.generate({"a.json": {"records": [
            {"name": "Outer", "fields": [["Keys", "keys", "map[string]Inner"],
                                         ["Opt", "opt", "map[string]*Outer"]]},
            {"name": "Inner", "fields": [["X", "x", "int64"]]}]}})
        self.assertEqual(run.returncode, 0, run.stderr)
        h = files["a.h"]
        self.assertLess(h.index("struct Inner {"), h.index("struct Outer {"))
        self.assertIn("std::map<std::string, ::n::Inner> Keys;", h)
        self.assertIn("std::map<std::string, std::shared_ptr<::n::Outer>> Opt;", h)
        for typ in ("map[string]int64", "map[string]*Q", "map[string][]string"):
            with self.subTest(type=typ):
                run, _ = self.generate(
                    {"x.json": {"records": [{"name": "R", "fields": [["A", "a", typ]]}]}})
                self.assertEqual(run.returncode, 1, typ)
                self.assertIn("gen_client.py:", run.stderr)


if __name__ == "__main__":
    unittest.main()
