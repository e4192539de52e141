#!/usr/bin/env python3
"""Cross-checks a REST client description against the field tables of the service's API reference.

    check_api_tables.py --api api/zel-sdk --reference <folder of the reference's .md files>
                        [--sections 11.101-11.115,11.201-12.116]
                        [--operation-sections 2.101-2.199,13.101-18.204]

The reference documents the service's records as markdown: a paragraph that names the record in
backticks, then a table whose columns are the field, its wire key, its type and its rules, in the
record's order. Two table dialects occur:

    | Field | JSON key | Type | Constraints | Meaning |     text, list of `R`, map text→any;
                                                           "required, pattern "P", length 4..50"
    | Field | Key | Type | Rules |                        string, list of string, map string→any;
                                                           "required; min 1; max length 50"

Result wrappers are named in operation tables (a wrapper column and a body column: a record,
"list of `R`", or headers only). Only sections headed "# <word> <group>.<n>: <title>" whose
number lies in --sections are read.

Operation tables (a "Path" column) of the --operation-sections give each operation's path, host
word (a "Host" column, "localhost" for the statistics and summary forms, "api" otherwise),
success statuses with their reply forms, request record, result wrapper and its body; the
description's operation of that name must agree with every row that names it.

For every record and wrapper of the tables the description must have a record of that name with
the same fields in the same order, each with the same wire key, type and rules. The description
may add what the tables do not show (the secret mark, records given only in prose). A record that
two tables give must agree with both. Exit status 0 when everything agrees, 1 with one line per
difference, 77 when the reference folder does not exist (the check is skipped).

Standard library only.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_client  # noqa: E402

SECTION = re.compile(r"^# \w+ (\d+)\.(\d+)")
NAME = re.compile(r"`([A-Za-z_][A-Za-z0-9_]*)`")
NUMBER = r"-?[0-9][0-9,]*(?:\.[0-9]+)?"

# The reference writes one type in two dialects.
TYPES = {
    "text": "string", "string": "string", "bool": "bool", "int32": "int32", "int64": "int64",
    "float32": "float32", "float64": "float64",
    "map text→text": "map[string]string", "map string→string": "map[string]string",
    "map text→any": "map[string]any", "map string→any": "map[string]any",
    "list of text": "[]string", "list of string": "[]string",
    "list of int64": "[]int64", "list of int32": "[]int32",
}

# Tags of the description that the tables do not carry.
NOT_IN_TABLES = {"secret", "repeated"}


class Problem(Exception):
    pass


def parse_section_ranges(text):
    ranges = []
    for item in text.split(","):
        lo, _, hi = item.partition("-")
        lo_t = tuple(int(x) for x in lo.split("."))
        hi_t = tuple(int(x) for x in (hi or lo).split("."))
        ranges.append((lo_t, hi_t))
    return ranges


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def number(text):
    v = float(text.replace(",", ""))
    return int(v) if v == int(v) else v


def parse_type(where, text):
    t = text.strip()
    if t in TYPES:
        return TYPES[t]
    m = re.fullmatch(r"list of `([A-Za-z_][A-Za-z0-9_]*)`", t)
    if m:
        return "[]" + m.group(1)
    m = re.fullmatch(r"`([A-Za-z_][A-Za-z0-9_]*)`", t)
    if m:
        return m.group(1)
    raise Problem(f"{where}: a type the reference tables do not use: {text!r}")


def parse_rules(where, text):
    """The tags a rules cell stands for, in the description's words."""
    tags = {}
    t = text.strip()
    if t in ("", "—", "-"):
        return tags
    # Patterns first: they may hold the separators.
    patterns = re.findall(r'pattern "((?:[^"\\]|\\.)*)"', t)
    if len(patterns) > 1:
        raise Problem(f"{where}: two patterns in {text!r}")
    if patterns:
        tags["pattern"] = patterns[0]
        t = re.sub(r'pattern "((?:[^"\\]|\\.)*)"', "", t)
    for item in re.split(r"[;,]\s*(?=[a-z]|$)", t):
        item = item.strip().rstrip(",;").strip()
        if not item:
            continue
        m = None
        if item == "required":
            tags["require"] = True
        elif m := re.fullmatch(rf"(?:length|range) ({NUMBER})\.\.({NUMBER})", item):
            lo, hi = number(m.group(1)), number(m.group(2))
            if item.startswith("length"):
                tags["minLength"], tags["maxLength"] = lo, hi
            else:
                tags["minimum"], tags["maximum"] = lo, hi
        elif m := re.fullmatch(rf"max length ({NUMBER})", item):
            tags["maxLength"] = number(m.group(1))
        elif m := re.fullmatch(rf"min length ({NUMBER})", item):
            tags["minLength"] = number(m.group(1))
        elif m := re.fullmatch(rf"(?:maximum|max) ({NUMBER})", item):
            tags["maximum"] = number(m.group(1))
        elif m := re.fullmatch(rf"(?:minimum|min) ({NUMBER})", item):
            tags["minimum"] = number(m.group(1))
        else:
            raise Problem(f"{where}: a rule the reference tables do not use: {item!r}")
    return tags


def parse_body(where, text):
    """The body type of a wrapper cell: a record, []Record, or None (headers only)."""
    t = text.strip()
    if t.startswith(("—", "headers only", "no ")) or t in ("-", "none"):
        return None
    m = re.match(r"list of `([A-Za-z_][A-Za-z0-9_]*)`", t)
    if m:
        return "[]" + m.group(1)
    m = NAME.search(t)
    if not m:
        raise Problem(f"{where}: no body record in {text!r}")
    return m.group(1)


def read_reference(folder, ranges):
    """{record: [(where, [row])]}, {wrapper: [(where, body)]} of the sections in range."""
    records, wrappers = {}, {}
    files = sorted(f for f in os.listdir(folder) if f.endswith(".md"))
    for name in files:
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        section = None
        previous = ""  # the last paragraph line before a table
        i = 0
        while i < len(lines):
            line = lines[i]
            m = SECTION.match(line)
            if m:
                section = (int(m.group(1)), int(m.group(2)))
            inside = section is not None and any(lo <= section <= hi for lo, hi in ranges)
            if not line.startswith("|"):
                if line.strip():
                    previous = line
                i += 1
                continue
            header = cells(line)
            table = []
            i += 2  # the header and the rule under it
            start = i
            while i < len(lines) and lines[i].startswith("|"):
                table.append(cells(lines[i]))
                i += 1
            if not inside:
                continue
            where = f"{name}:{start}"
            if header[0] == "Field" and len(header) in (4, 5):
                owner = NAME.search(previous)
                if not owner:
                    raise Problem(f"{where}: a field table without a record named before it")
                rows = []
                for k, row in enumerate(table):
                    w = f"{name}:{start + k + 1}"
                    field = NAME.fullmatch(row[0])
                    key = re.fullmatch(r"`([^`]+)`", row[1])
                    if not field or not key:
                        raise Problem(f"{w}: a field row without a field or key: {row!r}")
                    rows.append([field.group(1), key.group(1), parse_type(w, row[2]),
                                 parse_rules(w, row[3])])
                records.setdefault(owner.group(1), []).append((where, rows, previous))
            else:
                columns = {h: k for k, h in enumerate(header)}
                wcol = next((columns[h] for h in ("Wrapper", "Result wrapper", "Response wrapper")
                             if h in columns), None)
                bcol = next((columns[h] for h in ("Body", "Body record", "Wrapper body",
                                                  "Response body") if h in columns), None)
                if wcol is None or bcol is None:
                    continue
                for k, row in enumerate(table):
                    w = f"{name}:{start + k + 1}"
                    wrapper = NAME.search(row[wcol])
                    if not wrapper:
                        raise Problem(f"{w}: a wrapper row without a wrapper: {row!r}")
                    wrappers.setdefault(wrapper.group(1), []).append((w, parse_body(w, row[bcol])))
    return records, wrappers


# The reference's operation tables: the column that holds each item, by header words.
def _column(columns, *starts):
    for h, k in columns.items():
        if any(h == s or h.startswith(s + " ") for s in starts):
            return k
    return None


def parse_success(where, success, reply):
    """[[status, form], ...] from a success cell and a reply-form cell (either may hold both)."""
    text = success.strip()
    reply = (reply or "").strip()
    out = []
    # "202: JSON object; 204: headers only" and "200: JSON body and headers; 204: headers only"
    # give a form per status; otherwise every status of the cell takes the reply cell's form.
    parts = [x for x in re.split(r";\s*", reply if ":" in reply else text) if x]
    if ":" in text or ":" in reply:
        pairs = []
        for part in parts:
            m = re.fullmatch(r"([0-9]{3}(?:(?: or |, )[0-9]{3})*): (.*)", part.strip())
            if not m:
                raise Problem(f"{where}: a success entry the reference does not use: {part!r}")
            for code in re.findall(r"[0-9]{3}", m.group(1)):
                pairs.append((int(code), m.group(2)))
    else:
        pairs = [(int(c), reply) for c in re.findall(r"[0-9]{3}", text)]
    for code, form_text in pairs:
        f = form_text.lower()
        if "array" in f:
            form = "array"
        elif "bytes" in f:
            form = "bytes"
        elif "json" in f or (f.startswith("body") and f.endswith("and headers")):
            form = "json"
        elif "headers only" in f or f == "":
            # A 204 reply is read to its end; a headers-only 200 leaves the body unread.
            form = "drain" if code == 204 else "unread"
        else:
            raise Problem(f"{where}: a reply form the reference does not use: {form_text!r}")
        out.append([code, form])
    if not out:
        raise Problem(f"{where}: no success status in {success!r}")
    return out


def read_operations(folder, ranges, default_host="api"):
    """{operation: [(where, {name, path, host, success, request, wrapper, body})]} of the
    operation tables of the sections in range."""
    ops = {}
    for name in sorted(f for f in os.listdir(folder) if f.endswith(".md")):
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            lines = f.read().split("\n")
        section = None
        i = 0
        while i < len(lines):
            m = SECTION.match(lines[i])
            if m:
                section = (int(m.group(1)), int(m.group(2)))
            inside = section is not None and any(lo <= section <= hi for lo, hi in ranges)
            if not (inside and lines[i].startswith("|") and "| Path |" in lines[i]):
                i += 1
                continue
            columns = {h: k for k, h in enumerate(cells(lines[i]))}
            i += 2
            c_name = [k for h, k in columns.items() if h.startswith(("Operation", "Plain form",
                                                                     "Ex form"))]
            c_path = columns["Path"]
            c_host = columns.get("Host")
            c_form = columns.get("Form")
            c_success = _column(columns, "Success", "Success status", "Success statuses")
            c_reply = _column(columns, "Reply", "Reply form", "Reply converted", "Reply kept",
                              "Reply taken", "Answer")
            c_request = _column(columns, "Request", "Request record")
            c_result = _column(columns, "Result", "Result record")
            c_body = _column(columns, "Reply body", "Body", "Body record")
            while i < len(lines) and lines[i].startswith("|"):
                row = cells(lines[i])
                where = f"{name}:{i + 1}"
                i += 1
                names = [n for k in c_name for n in NAME.findall(row[k])]
                if not names:
                    raise Problem(f"{where}: an operation row without a name")
                op = min(names, key=len)
                if len(set(names)) == 1 and op.endswith("Ex"):
                    op = op[:-2]
                path = re.fullmatch(r'"([^"]+)"', row[c_path])
                if not path:
                    raise Problem(f"{where}: no path in {row[c_path]!r}")
                host = row[c_host] if c_host is not None else default_host
                if c_form is not None and row[c_form] in ("statistics", "summary"):
                    host = "localhost"
                result_cell = row[c_result]
                result = NAME.search(result_cell)
                if c_body is not None:
                    body = parse_body(where, row[c_body])
                else:
                    inner = re.search(r"\((.*)\)", result_cell)
                    body = parse_body(where, inner.group(1)) if inner else None
                # Without a reply-form column a body means a JSON object, none headers only.
                if c_reply is not None and c_reply != c_body:
                    reply = row[c_reply]
                else:
                    reply = "JSON object" if body else "headers only"
                success = parse_success(where, row[c_success], reply)
                request = NAME.search(row[c_request])
                ops.setdefault(op, []).append((where, {
                    "name": op, "path": path.group(1), "host": host, "success": success,
                    "request": request.group(1) if request else None,
                    "wrapper": result.group(1) if result else None, "body": body}))
    return ops


def description_rows(fields):
    return [[f["name"], f["key"], f["type"],
             {k: v for k, v in f["tags"].items() if k not in NOT_IN_TABLES}] for f in fields]


def same_rows(a, b):
    return len(a) == len(b) and all(
        x[0] == y[0] and x[1] == y[1] and x[2] == y[2] and x[3] == y[3] for x, y in zip(a, b))


def row_text(row):
    rules = ", ".join(f"{k}={v!r}" for k, v in sorted(row[3].items()))
    return f"{row[0]} {row[1]!r} {row[2]}" + (f" [{rules}]" if rules else "")


def differences(name, want, have):
    """Lines that tell how the description's rows differ from a table's."""
    out = []
    for k in range(max(len(want), len(have))):
        w = want[k] if k < len(want) else None
        h = have[k] if k < len(have) else None
        if w == h:
            continue
        if w is None:
            out.append(f"{name}: row {k + 1} {row_text(h)} is not in the table")
        elif h is None:
            out.append(f"{name}: row {k + 1} {row_text(w)} is missing")
        else:
            out.append(f"{name}: row {k + 1} is {row_text(h)}, the table has {row_text(w)}")
        if len(out) == 3:
            out.append(f"{name}: ...")
            break
    return out


def check_operations(operations, plain, wrapper_names, tables):
    """Lines that tell how the description's operations differ from the operation tables."""
    described = {o["name"]: o for _, o in operations}
    problems = []
    for name, occurrences in sorted(tables.items()):
        have = described.get(name)
        if have is None:
            problems.append(f"{name}: an operation of the tables ({occurrences[0][0]}), "
                            "not of the description")
            continue
        for where, want in occurrences:
            for key in ("path", "host", "success", "request", "wrapper"):
                if want[key] != have.get(key):
                    problems.append(f"{where}: {name}: {key} {have.get(key)!r}, "
                                    f"the table has {want[key]!r}")
            wrapper = have.get("wrapper")
            if wrapper in wrapper_names:
                body = next((f["type"] for f in plain[wrapper] if f["name"] == "Body"), None)
                # A wrapper that its record tables give a Body may serve an operation whose
                # replies are headers only: the Body then stays unset.
                headers_only = all(f in ("drain", "unread") for _, f in have.get("success", []))
                if body != want["body"] and not (want["body"] is None and headers_only):
                    problems.append(f"{where}: {name}: {wrapper} has body {body}, "
                                    f"the table has {want['body']}")
    return problems


def check(api, reference, ranges, operation_ranges=()):
    client, records, wrappers, operations = gen_client.load(api)
    order, plain, wrapper_names = gen_client.resolve_records(
        records, wrappers, client["headerField"], client["headerKey"], client["namespace"])
    tables, wrapper_tables = read_reference(reference, ranges)
    problems = []
    for name, occurrences in sorted(tables.items()):
        if name not in plain:
            problems.append(f"{name}: in the tables ({occurrences[0][0]}), not in the description")
            continue
        if name in wrapper_names:
            problems.append(f"{name}: a field table gives it, the description makes it a wrapper")
            continue
        have = description_rows(plain[name])
        # A record that several tables give must agree with every one of them.
        for where, rows, _ in occurrences:
            if not same_rows(rows, have):
                problems.extend(f"{where}: {d}" for d in differences(name, rows, have))
    for name, occurrences in sorted(wrapper_tables.items()):
        if name not in plain or name not in wrapper_names:
            problems.append(f"{name}: a wrapper of the tables ({occurrences[0][0]}), "
                            "not a wrapper of the description")
            continue
        body = next((f["type"] for f in plain[name] if f["name"] == "Body"), None)
        for where, want in occurrences:
            if want != body:
                problems.append(f"{name}: body {body}, the table at {where} has {want}")
    op_tables = read_operations(reference, operation_ranges) if operation_ranges else {}
    problems.extend(check_operations(operations, plain, wrapper_names, op_tables))
    return problems, tables, wrapper_tables, op_tables


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--api", required=True, help="folder of the client's description")
    ap.add_argument("--reference", required=True, help="folder of the reference's .md files")
    ap.add_argument("--sections", default="11.101-11.115,11.201-12.116",
                    help="section numbers to read, as ranges")
    ap.add_argument("--operation-sections", default="2.101-2.199,13.101-18.204",
                    help="section numbers whose operation tables are read, as ranges; "
                         "empty for none")
    args = ap.parse_args()
    if not os.path.isdir(args.reference):
        print(f"check_api_tables.py: no reference folder {args.reference}; skipped")
        return 77
    try:
        op_ranges = parse_section_ranges(args.operation_sections) if args.operation_sections else ()
        problems, tables, wrappers, ops = check(args.api, args.reference,
                                                parse_section_ranges(args.sections), op_ranges)
    except (Problem, gen_client.DescriptionError) as e:
        print(f"check_api_tables.py: {e}", file=sys.stderr)
        return 1
    for p in problems:
        print(p)
    rows = sum(len(r) for occ in tables.values() for _, r, _ in occ)
    print(f"{len(tables)} records ({sum(len(o) for o in tables.values())} tables, {rows} rows) "
          f"{len(wrappers)} wrappers and {len(ops)} operations "
          f"({sum(len(o) for o in ops.values())} rows) checked; {len(problems)} differences")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
