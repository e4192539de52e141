#!/usr/bin/env python3
"""Generates a REST client's records and operations from its description.

    gen_client.py --api api/zel-sdk --out <build>/generated/zel-sdk/client

The description is every *.json file of the --api folder, read in name order (format in
api/README.md). Each file may hold "client" (exactly one file does), "records", "wrappers" and
"operations". Output, all into --out, rewritten only when its text changes:

    models.h             every record declared; the core records (client "coreFiles") as plain
                         structs with their setters declared
    models_<group>.h     the records of one other description file (<group>.json)
    all_models.h         every record
    models_<n>.cpp       the field tables and setters, about fieldsPerFile fields per file
    client_operations.h  the operation descriptors and the ClientOperations class
    operations_<n>.cpp   the thin Ex and plain methods
    hosts.h, hosts.cpp   the host words of the client and their host-name settings
    catalogue*.h/.cpp    lists of every record and operation, with a type-erased caller of
                         each operation and setter (compiled into the tests only)

Standard library only; a description fault stops the run with a message and exit status 1.
"""

import argparse
import json
import os
import re
import sys
import textwrap

SCALARS = {
    "string": "std::string",
    "bool": "bool",
    "int32": "int32_t",
    "int64": "int64_t",
    "float32": "float",
    "float64": "double",
}
MAPS = {
    "map[string]string": "vik::StringMap",
    "map[string]any": "base::json::Object",
}
TAG_ORDER = ["require", "pattern", "maxLength", "minLength", "maximum", "minimum", "maxItems",
             "minItems", "secret"]
TAG_WORDS = set(TAG_ORDER) | {"repeated"}
REPLY_FORMS = {
    "json": "Json",
    "array": "JsonArray",
    "drain": "Drain",
    "unread": "Unread",
    "bytes": "Bytes",
}
# The call core every generated client runs its operations through.
CORE_HEADER = "vik-core/operation.h"
CORE_NS = "vikcore"
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class DescriptionError(Exception):
    pass


def fail(where, message):
    raise DescriptionError(f"{where}: {message}")


# ---------------------------------------------------------------- reading the description

def load(api_dir):
    files = sorted(f for f in os.listdir(api_dir) if f.endswith(".json"))
    if not files:
        fail(api_dir, "no description files")
    client = None
    records, wrappers, operations = [], [], []
    for name in files:
        path = os.path.join(api_dir, name)
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            fail(path, f"cannot be read: {e}")
        unknown = set(doc) - {"client", "records", "wrappers", "operations"}
        if unknown:
            fail(path, f"unknown sections {sorted(unknown)}")
        if "client" in doc:
            if client is not None:
                fail(path, "a second \"client\" section")
            client = doc["client"]
        for r in doc.get("records", []):
            records.append((path, r))
        for w in doc.get("wrappers", []):
            wrappers.append((path, w))
        for o in doc.get("operations", []):
            operations.append((path, o))
    if client is None:
        fail(api_dir, "no \"client\" section")
    return client, records, wrappers, operations


def parse_field(where, row, tag_words=TAG_WORDS):
    if not isinstance(row, list) or len(row) not in (3, 4):
        fail(where, f"a field is [name, key, type] or [name, key, type, tags]: {row!r}")
    name, key, typ = row[0], row[1], row[2]
    tags = row[3] if len(row) == 4 else {}
    if not isinstance(name, str) or not IDENT.match(name):
        fail(where, f"bad field name {name!r}")
    if not isinstance(key, str) or not key:
        fail(where, f"field {name}: bad wire key {key!r}")
    if not isinstance(typ, str):
        fail(where, f"field {name}: bad type {typ!r}")
    if not isinstance(tags, dict) or set(tags) - tag_words:
        fail(where, f"field {name}: unknown tags {sorted(set(tags) - tag_words)}")
    return {"name": name, "key": key, "type": typ, "tags": tags}


def resolve_records(records, wrappers, header_field, header_key, ns):
    """Turns the record rows (plain, derived, wrappers) into {name: [fields]} in order."""
    plain = {}
    order = []
    pending = []
    for where, r in records:
        name = r.get("name")
        if not isinstance(name, str) or not IDENT.match(name):
            fail(where, f"bad record name {name!r}")
        if name in plain or any(p[1]["name"] == name for p in pending):
            fail(where, f"record {name} described twice")
        unknown = set(r) - {"name", "fields", "from", "add", "drop"}
        if unknown:
            fail(where, f"record {name}: unknown members {sorted(unknown)}")
        if "fields" in r:
            if "from" in r:
                fail(where, f"record {name}: both \"fields\" and \"from\"")
            plain[name] = [parse_field(f"{where}: {name}", f) for f in r["fields"]]
        elif "from" in r:
            pending.append((where, r))
        else:
            fail(where, f"record {name}: neither \"fields\" nor \"from\"")
        order.append(name)

    # Derived records: copies of another, plus or minus fields at given places.
    while pending:
        progress = False
        for item in list(pending):
            where, r = item
            base = r["from"]
            if base not in plain:
                continue
            fields = [dict(f) for f in plain[base]]
            for drop in r.get("drop", []):
                idx = [i for i, f in enumerate(fields) if f["name"] == drop]
                if not idx:
                    fail(where, f"record {r['name']}: no field {drop} to drop")
                del fields[idx[0]]
            for add in r.get("add", []):
                field = parse_field(f"{where}: {r['name']}", add.get("field"))
                if ("after" in add) == ("before" in add):
                    fail(where, f"record {r['name']}: an added field names \"after\" or \"before\"")
                anchor = add.get("after", add.get("before"))
                idx = [i for i, f in enumerate(fields) if f["name"] == anchor]
                if not idx:
                    fail(where, f"record {r['name']}: no field {anchor} to place {field['name']} by")
                fields.insert(idx[0] + (1 if "after" in add else 0), field)
            plain[r["name"]] = fields
            pending.remove(item)
            progress = True
        if not progress:
            names = ", ".join(p[1]["name"] for p in pending)
            fail(pending[0][0], f"records derived from unknown records (or a cycle): {names}")

    wrapper_names = []
    for where, w in wrappers:
        name = w.get("name")
        if not isinstance(name, str) or not IDENT.match(name):
            fail(where, f"bad wrapper name {name!r}")
        if name in plain:
            fail(where, f"wrapper {name} has the name of a record")
        unknown = set(w) - {"name", "body"}
        if unknown:
            fail(where, f"wrapper {name}: unknown members {sorted(unknown)}")
        fields = [{"name": "Headers", "key": "headers", "type": "map[string]string", "tags": {}}]
        if w.get("body") is not None:
            fields.append({"name": "Body", "key": "body", "type": w["body"],
                           "tags": {"require": True}})
        plain[name] = fields
        order.append(name)
        wrapper_names.append(name)

    for name in order:
        fields = plain[name]
        seen_names, seen_keys = set(), set()
        for f in fields:
            if f["name"] in seen_names:
                fail(name, f"field {f['name']} twice")
            if f["key"] in seen_keys:
                fail(name, f"wire key {f['key']!r} twice")
            seen_names.add(f["name"])
            seen_keys.add(f["key"])
            f["cpp"], f["setter"] = cpp_type(name, f, plain, ns)
            # C++ gives no member the name of its class; the setter keeps the field's name.
            f["member"] = f["name"] + "_" if f["name"] == name else f["name"]
            check_tags(name, f)
        if any(f["name"] == header_field for f in fields):
            h = next(f for f in fields if f["name"] == header_field)
            if h["key"] != header_key or h["type"] != "map[string]string":
                fail(name, f"the header map {header_field} must be map[string]string under "
                           f"{header_key!r}")
    return order, plain, wrapper_names


def cpp_type(record, f, plain, ns):
    """The member type of a field and the setter's argument type. Record types are written
    fully qualified: a field may bear the name of its record type (ImageQuality)."""
    t = f["type"]
    if t in SCALARS:
        return f"std::optional<{SCALARS[t]}>", SCALARS[t]
    if t in MAPS:
        c = f"std::shared_ptr<{MAPS[t]}>"
        return c, c
    if t == "bytes":
        return "std::shared_ptr<std::string>", "std::shared_ptr<std::string>"
    if t.startswith("[]"):
        e = t[2:]
        if e in SCALARS:
            c = f"std::shared_ptr<std::vector<std::optional<{SCALARS[e]}>>>"
        elif e in plain:
            c = f"std::shared_ptr<std::vector<std::shared_ptr<::{ns}::{e}>>>"
        else:
            fail(record, f"field {f['name']}: unknown list element type {e!r}")
        return c, c
    if t in plain:
        c = f"std::shared_ptr<::{ns}::{t}>"
        return c, c
    fail(record, f"field {f['name']}: unknown type {t!r}")


def check_tags(record, f):
    tags = f["tags"]
    t = f["type"]
    elem = t[2:] if t.startswith("[]") else t
    for k in ("minLength", "maxLength", "minItems", "maxItems"):
        if k in tags and not isinstance(tags[k], int):
            fail(record, f"field {f['name']}: {k} must be an integer")
    for k in ("minimum", "maximum"):
        if k in tags and not isinstance(tags[k], (int, float)):
            fail(record, f"field {f['name']}: {k} must be a number")
    if ("minLength" in tags or "maxLength" in tags) and elem != "string":
        fail(record, f"field {f['name']}: length bounds on a field that is not text")
    if ("minimum" in tags or "maximum" in tags) and elem not in SCALARS:
        fail(record, f"field {f['name']}: range bounds on a field that is not a number")
    if ("minItems" in tags or "maxItems" in tags or tags.get("repeated")) and not t.startswith("[]"):
        fail(record, f"field {f['name']}: list tags on a field that is not a list")
    if "pattern" in tags:
        if not isinstance(tags["pattern"], str):
            fail(record, f"field {f['name']}: pattern must be text")
        if elem not in SCALARS or elem == "bool":
            fail(record, f"field {f['name']}: a pattern on a field that is not text or number")


def record_groups(api_dir, client, records, wrappers):
    """{record or wrapper: group} for the records outside the client's core files; a group is
    the name of its description file without ".json". Without "coreFiles" every file is core."""
    core = client.get("coreFiles")
    if core is None:
        return {}
    if not isinstance(core, list) or not all(isinstance(f, str) for f in core):
        fail("client", "coreFiles lists description file names")
    files = {os.path.basename(where) for where, _ in records + wrappers}
    for f in core:
        if f not in files and f not in os.listdir(api_dir):
            fail("client", f"coreFiles names {f!r}, which is not a description file")
    groups = {}
    for where, r in records + wrappers:
        name = os.path.basename(where)
        if name in core:
            continue
        group = name[:-len(".json")]
        if not re.match(r"^[a-z0-9_]+$", group):
            fail(where, "a description file outside the core is named in lower case, digits and _")
        groups[r["name"]] = group
    return groups


def check_client(client):
    for k in ("namespace", "folder", "headerField", "headerKey", "hosts"):
        if k not in client:
            fail("client", f"missing {k!r}")
    hosts = {}
    for h in client["hosts"]:
        word = h.get("word")
        if not isinstance(word, str) or not word:
            fail("client", f"host without a word: {h!r}")
        if word in hosts:
            fail("client", f"host word {word!r} twice")
        if sum(k in h for k in ("setting", "name", "endpointOnly")) != 1:
            fail("client", f"host {word!r}: exactly one of \"setting\", \"name\" and "
                 "\"endpointOnly\"")
        if "endpointOnly" in h and (h["endpointOnly"] is not True or "domainPrefix" in h):
            fail("client", f"host {word!r}: endpointOnly is true and stands alone")
        if "setting" in h and not IDENT.match(h["setting"]):
            fail("client", f"host {word!r}: bad setting name")
        if "default" in h and "setting" not in h:
            fail("client", f"host {word!r}: a default belongs to a setting")
        hosts[word] = h
    extras = client.get("runtimeExtras", {})
    if not isinstance(extras, dict) or not all(
            isinstance(k, str) and k and isinstance(v, str) for k, v in extras.items()):
        fail("client", "runtimeExtras maps runtime-map keys to texts")
    return hosts


def check_operations(operations, plain, wrapper_names, hosts, header_field):
    ops = []
    seen = set()
    for where, o in operations:
        name = o.get("name")
        if not isinstance(name, str) or not IDENT.match(name):
            fail(where, f"bad operation name {name!r}")
        if name in seen:
            fail(where, f"operation {name} described twice")
        seen.add(name)
        unknown = set(o) - {"name", "path", "host", "success", "request", "wrapper"}
        if unknown:
            fail(where, f"operation {name}: unknown members {sorted(unknown)}")
        path = o.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            fail(where, f"operation {name}: bad path {path!r}")
        if o.get("host") not in hosts:
            fail(where, f"operation {name}: unknown host word {o.get('host')!r}")
        req = o.get("request")
        if req not in plain or req in wrapper_names:
            fail(where, f"operation {name}: unknown request record {req!r}")
        if not plain[req] or plain[req][0]["name"] != header_field:
            fail(where, f"operation {name}: request {req} must begin with {header_field}")
        wrapper = o.get("wrapper")
        if wrapper not in wrapper_names:
            fail(where, f"operation {name}: unknown wrapper {wrapper!r}")
        body = next((f for f in plain[wrapper] if f["name"] == "Body"), None)
        success = o.get("success")
        if not isinstance(success, list) or not success:
            fail(where, f"operation {name}: empty success list")
        codes = set()
        for s in success:
            if (not isinstance(s, list) or len(s) != 2 or not isinstance(s[0], int)
                    or s[1] not in REPLY_FORMS):
                fail(where, f"operation {name}: a success entry is [status, form]: {s!r}")
            if s[0] in codes:
                fail(where, f"operation {name}: status {s[0]} twice")
            codes.add(s[0])
            form = s[1]
            if form == "json" and (body is None or body["type"] not in plain):
                fail(where, f"operation {name}: a JSON object reply needs a record Body")
            if form == "array" and (body is None or not body["type"].startswith("[]")):
                fail(where, f"operation {name}: a JSON array reply needs a list Body")
            if form == "bytes" and (body is None or body["type"] != "bytes"):
                fail(where, f"operation {name}: a bytes reply needs a bytes Body")
        ops.append(o)
    return ops


# ---------------------------------------------------------------- writing C++

def cpp_string(s):
    out = ['"']
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20:
            # Octal, not hex: a hex escape would swallow the hex digits that follow it.
            out.append(f"\\{ord(ch):03o}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def cpp_number(v):
    return f"{float(v)!r}" if not isinstance(v, bool) else ("true" if v else "false")


def tags_init(tags):
    parts = []
    for k in TAG_ORDER:
        if k not in tags:
            continue
        v = tags[k]
        if k in ("require", "secret"):
            if v:
                parts.append(f".{k} = true")
        elif k == "pattern":
            parts.append(f".pattern = {cpp_string(v)}")
        elif k in ("minimum", "maximum"):
            parts.append(f".{k} = {cpp_number(v)}")
        else:
            parts.append(f".{k} = {int(v)}")
    return "{" + ", ".join(parts) + "}" if parts else ""


HEADER_NOTE = "// Generated by tools/gen_client.py from the client's description; do not edit.\n"


def chunks(items, size):
    size = max(1, int(size))
    return [items[i:i + size] for i in range(0, len(items), size)] or [[]]


def chunks_by_fields(names, plain, budget):
    """Groups records into files of about `budget` fields each, keeping their order."""
    budget = max(1, int(budget))
    out, cur, count = [], [], 0
    for n in names:
        if cur and count + len(plain[n]) > budget:
            out.append(cur)
            cur, count = [], 0
        cur.append(n)
        count += len(plain[n])
    if cur or not out:
        out.append(cur)
    return out


def struct_text(name, plain):
    out = [f"struct {name} {{\n"]
    for f in plain[name]:
        out.append(f"  {f['cpp']} {f['member']};\n")
    out.append(f"  VIK_RECORD({name})\n")
    for f in plain[name]:
        out.append(f"  {name}& Set{f['name']}({f['setter']} v);\n")
    out.append("};\n\n")
    return "".join(out)


def gen_models_h(ns, folder, order, plain, core):
    out = [HEADER_NOTE,
           "// The records of the client: plain structs whose fields are all optional (see\n"
           "// vik/model.h), each with its field table, its text forms and one setter per field.\n"
           "// Every record is declared here; the records of the client's core are defined here,\n"
           "// the others in the header of their group (models_<group>.h, all of them through\n"
           "// all_models.h), so that a file pays only for the records it uses.\n",
           "#pragma once\n\n",
           "#include <cstdint>\n#include <map>\n#include <memory>\n#include <optional>\n",
           "#include <string>\n#include <vector>\n\n",
           '#include "base/json/value.h"\n#include "vik/model.h"\n#include "vik/types.h"\n\n',
           f"namespace {ns} {{\n\n"]
    for name in order:
        out.append(f"struct {name};\n")
    out.append("\n")
    for name in order:
        if name in core:
            out.append(struct_text(name, plain))
    out.append(f"}}  // namespace {ns}\n")
    return "".join(out)


def gen_group_h(ns, folder, group, names, plain):
    out = [HEADER_NOTE,
           f"// The records of the group {cpp_string(group)} of the client's description.\n",
           "#pragma once\n\n",
           f'#include "{folder}/models.h"\n\n',
           f"namespace {ns} {{\n\n"]
    for name in names:
        out.append(struct_text(name, plain))
    out.append(f"}}  // namespace {ns}\n")
    return "".join(out)


def gen_all_models_h(folder, groups):
    out = [HEADER_NOTE, "// Every record of the client.\n", "#pragma once\n\n",
           f'#include "{folder}/models.h"\n']
    for g in groups:
        out.append(f'#include "{folder}/{group_header(g)}"\n')
    return "".join(out)


def group_header(group):
    return f"models_{group}.h"


def includes_for(folder, names, group_of, plain, nested=True):
    """The group headers that define `names` and, with `nested`, the records their fields hold."""
    wanted = set()
    for n in names:
        wanted.add(n)
        if nested:
            for f in plain[n]:
                t = f["type"][2:] if f["type"].startswith("[]") else f["type"]
                if t in plain:
                    wanted.add(t)
    groups = sorted({group_of[n] for n in wanted if group_of.get(n)})
    return "".join(f'#include "{folder}/{group_header(g)}"\n' for g in groups)


def gen_models_cpp(ns, folder, names, plain, group_of):
    out = [HEADER_NOTE, f'#include "{folder}/models.h"\n\n#include <utility>\n\n',
           includes_for(folder, names, group_of, plain), f"\nnamespace {ns} {{\n"]
    for name in names:
        out.append(f"\nconst vik::RecordInfo& {name}::Info() {{\n")
        out.append(f"  static const vik::RecordInfo info = vik::MakeRecordInfo(\n")
        out.append(f"      {cpp_string(name)}, {{\n")
        rows = []
        for f in plain[name]:
            tags = tags_init(f["tags"])
            extra = f", {tags}" if tags else ""
            rows.append(f"          vik::Field<&{name}::{f['member']}>({cpp_string(f['name'])}, "
                        f"{cpp_string(f['key'])}{extra})")
        out.append(",\n".join(rows))
        out.append("});\n  return info;\n}\n")
        for f in plain[name]:
            out.append(f"{name}& {name}::Set{f['name']}({f['setter']} v) {{ "
                       f"{f['member']} = std::move(v); return *this; }}\n")
    out.append(f"\n}}  // namespace {ns}\n")
    return "".join(out)


def success_name(op):
    return f"k{op['name']}Success"


def gen_client_operations_h(ns, folder, ops):
    out = [HEADER_NOTE,
           "// The operations of the client: one descriptor each (path, host word, success list,\n"
           "// records), and ClientOperations, whose thin methods run them through vik's call\n"
           "// core. The client derives from it and supplies what each attempt reads of it.\n",
           "#pragma once\n\n#include <memory>\n#include <utility>\n\n",
           f'#include "base/error/error.h"\n#include "{CORE_HEADER}"\n',
           f'#include "{folder}/models.h"\n\n',
           f"namespace {ns} {{\n\n",
           "// What this client's operations share: the header-map key, the host words and the\n"
           "// runtime-option record.\n",
           f"const {CORE_NS}::ClientFrame& Frame();\n\n",
           "namespace operations {\n"]
    for op in ops:
        out.append(f"extern const {CORE_NS}::OperationInfo {op['name']};\n")
    out.append("}  // namespace operations\n\n")
    out.append(f"class ClientOperations : public {CORE_NS}::OperationClient {{\n public:\n")
    for op in ops:
        n, req, w = op["name"], op["request"], op["wrapper"]
        out.append(f"  std::pair<std::shared_ptr<{w}>, base::Error> {n}Ex(const {req}& request,\n"
                   f"      const RuntimeOptions& runtime);\n")
        out.append(f"  std::pair<std::shared_ptr<{w}>, base::Error> {n}(const {req}& request);\n")
    out.append("};\n\n")
    out.append(f"}}  // namespace {ns}\n")
    return "".join(out)


def op_records(ops):
    return [n for op in ops for n in (op["request"], op["wrapper"])]


def gen_operations_cpp(ns, folder, ops, first, plain, group_of):
    out = [HEADER_NOTE, f'#include "{folder}/client_operations.h"\n\n#include <utility>\n\n',
           includes_for(folder, op_records(ops), group_of, plain), f"\nnamespace {ns} {{\n\n"]
    out.append("namespace {\n")
    for op in ops:
        codes = ", ".join(f"{{{s[0]}, {CORE_NS}::ReplyForm::{REPLY_FORMS[s[1]]}}}" for s in op["success"])
        out.append(f"constexpr {CORE_NS}::SuccessCode {success_name(op)}[] = {{{codes}}};\n")
    out.append("}  // namespace\n\n")
    out.append("namespace operations {\n")
    for op in ops:
        out.append(f"const {CORE_NS}::OperationInfo {op['name']}{{{cpp_string(op['name'])}, "
                   f"{cpp_string(op['path'])}, {cpp_string(op['host'])}, {success_name(op)}, "
                   f"&{op['request']}::Info, &{op['wrapper']}::Info, "
                   f"&{CORE_NS}::MakeResult<{op['wrapper']}>}};\n")
    out.append("}  // namespace operations\n\n")
    for op in ops:
        n, req, w = op["name"], op["request"], op["wrapper"]
        out.append(
            f"std::pair<std::shared_ptr<{w}>, base::Error> ClientOperations::{n}Ex(\n"
            f"    const {req}& request, const RuntimeOptions& runtime) {{\n"
            f"  std::shared_ptr<{w}> result;\n"
            f"  base::Error err = {CORE_NS}::CallOperation(Frame(), *this, operations::{n}, &request,"
            f" &runtime, &result);\n"
            f"  return {{std::move(result), std::move(err)}};\n}}\n\n"
            f"std::pair<std::shared_ptr<{w}>, base::Error> ClientOperations::{n}(const {req}& request) {{\n"
            f"  return {CORE_NS}::PlainForm({n}Ex(request, RuntimeOptions()));\n}}\n\n")
    out.append(f"}}  // namespace {ns}\n")
    return "".join(out)


def gen_hosts(ns, folder, client, hosts):
    h = [HEADER_NOTE,
         "// The host names this client's operations send to when the client has no endpoint.\n",
         "#pragma once\n\n#include <string>\n#include <string_view>\n\n",
         f"namespace {ns} {{\n\n"]
    c = [HEADER_NOTE, f'#include "{folder}/hosts.h"\n\n#include <mutex>\n#include <optional>\n',
         f'#include <utility>\n\n#include "{CORE_HEADER}"\n',
         f'#include "{folder}/models.h"\n\n',
         f"namespace {ns} {{\n\n"]
    for word, host in hosts.items():
        if "setting" not in host:
            continue
        s = host["setting"]
        h.append(f"// The host name of the host word {cpp_string(word)}, a deployment setting: "
                 f"set it at start-up.\n")
        if "default" in host:
            h.append(f"inline constexpr std::string_view kDefault{s} = {cpp_string(host['default'])};\n")
            c.append(f"namespace {{\n// Guards {s.lower()}Value.\nstd::mutex {s.lower()}Mu;\n"
                     f"std::optional<std::string> {s.lower()}Value;\n}}  // namespace\n\n"
                     f"std::string {s}() {{\n  std::lock_guard lock({s.lower()}Mu);\n"
                     f"  return {s.lower()}Value ? *{s.lower()}Value : std::string(kDefault{s});\n}}\n\n"
                     f"void Set{s}(std::string host) {{\n  std::lock_guard lock({s.lower()}Mu);\n"
                     f"  {s.lower()}Value = std::move(host);\n}}\n\n")
        else:
            h.append("// Defined with the client's own code.\n")
        h.append(f"std::string {s}();\nvoid Set{s}(std::string host);\n\n")
    h.append("// The host for `word` when the client has no endpoint; empty for an unknown word and\n"
             "// for a word whose operations need the client's endpoint.\n"
             "std::string DefaultHost(std::string_view word, const std::string& domainId);\n\n")
    h.append(f"}}  // namespace {ns}\n")
    c.append("std::string DefaultHost(std::string_view word, const std::string& domainId) {\n")
    for word, host in hosts.items():
        if host.get("endpointOnly"):
            # No default host: these operations go to the client's endpoint or nowhere.
            c.append(f"  if (word == {cpp_string(word)}) return std::string();\n")
            continue
        name = f"{host['setting']}()" if "setting" in host else f"std::string({cpp_string(host['name'])})"
        value = f'domainId + "." + {name}' if host.get("domainPrefix") else name
        c.append(f"  if (word == {cpp_string(word)}) return {value};\n")
    c.append("  return std::string();\n}\n\n")
    extras = client.get("runtimeExtras", {})
    if extras:
        c.append("namespace {\n// Fixed entries of every call's runtime map.\n"
                 f"constexpr {CORE_NS}::RuntimeExtra kRuntimeExtras[] = {{"
                 + ", ".join(f"{{{cpp_string(k)}, {cpp_string(v)}}}" for k, v in extras.items())
                 + "};\n}  // namespace\n\n")
    c.append(f"const {CORE_NS}::ClientFrame& Frame() {{\n"
             f"  static const {CORE_NS}::ClientFrame frame{{{cpp_string(client['headerKey'])}, &DefaultHost,"
             f" &RuntimeOptions::Info{', kRuntimeExtras' if extras else ''}}};\n  return frame;\n}}\n\n")
    c.append(f"}}  // namespace {ns}\n")
    return "".join(h), "".join(c)


def gen_catalogue(ns, folder, order, plain, wrapper_names, ops, fields_per_file, group_of):
    h = [HEADER_NOTE,
         "// Every record and operation of the client, for tests that walk them all.\n",
         "#pragma once\n\n#include <cstddef>\n#include <memory>\n#include <optional>\n#include <span>\n#include <string>\n\n",
         f'#include "base/error/error.h"\n#include "vik/model.h"\n#include "{CORE_HEADER}"\n',
         f'#include "{folder}/client_operations.h"\n\n',
         f"namespace {ns}::catalogue {{\n\n",
         "struct RecordEntry {\n  const vik::RecordInfo& (*info)();\n  bool wrapper;\n"
         "  // A fresh record of the type, with every field absent.\n"
         "  std::shared_ptr<void> (*make)();\n"
         "  // Calls the setter of field `index` (table order) on `record` with `value`, a pointer\n"
         "  // to the setter's argument type; gives what the setter returned.\n"
         "  void* (*set)(void* record, size_t index, const void* value);\n};\n\n",
         "// What a call gave: the result's text form (absent for no result), whether the result\n"
         "// has a Body, and the error.\n",
         "struct CallOutcome {\n  std::optional<std::string> text;\n  bool hasBody = false;\n"
         "  base::Error err;\n};\n\n",
         f"struct OperationEntry {{\n  const {CORE_NS}::OperationInfo& info;\n"
         "  // The Ex form with `runtime`, or the plain form when it is null; `request` is a record\n"
         "  // of the operation's request type.\n"
         "  CallOutcome (*call)(ClientOperations& client, const void* request,\n"
         "                      const RuntimeOptions* runtime);\n};\n\n",
         "std::span<const RecordEntry> Records();\n",
         "std::span<const OperationEntry> Operations();\n\n",
         f"}}  // namespace {ns}::catalogue\n"]
    c = [HEADER_NOTE, f'#include "{folder}/catalogue.h"\n\n#include <vector>\n\n',
         includes_for(folder, op_records(ops), group_of, plain, nested=False), "\n",
         f"namespace {ns}::catalogue {{\n\n",
         "namespace {\n\n"]
    for op in ops:
        n, req = op["name"], op["request"]
        c.append(f"CallOutcome call{n}(ClientOperations& client, const void* request,\n"
                 f"                     const RuntimeOptions* runtime) {{\n"
                 f"  const auto& r = *static_cast<const {req}*>(request);\n"
                 f"  auto [result, err] = runtime ? client.{n}Ex(r, *runtime) : client.{n}(r);\n"
                 f"  CallOutcome out;\n"
                 f"  if (result) out.text = result->String();\n")
        if any(s[1] in ("json", "array", "bytes") for s in op["success"]):
            c.append("  out.hasBody = result && result->Body != nullptr;\n")
        c.append("  out.err = std::move(err);\n  return out;\n}\n\n")
    c.append("}  // namespace\n\n")
    parts = chunks_by_fields(order, plain, fields_per_file)
    for i in range(len(parts)):
        c.append(f"std::span<const RecordEntry> RecordsPart{i}();\n")
    c.append("\nstd::span<const RecordEntry> Records() {\n"
             "  static const std::vector<RecordEntry> records = [] {\n"
             "    std::vector<RecordEntry> all;\n")
    for i in range(len(parts)):
        c.append(f"    for (const auto& r : RecordsPart{i}()) all.push_back(r);\n")
    c.append("    return all;\n  }();\n  return records;\n}\n\n")
    # The records' setters and makers, split like the records themselves.
    files = []
    for i, names in enumerate(parts):
        p = [HEADER_NOTE, f'#include "{folder}/catalogue.h"\n\n',
             includes_for(folder, names, group_of, plain, nested=False),
             f"\nnamespace {ns}::catalogue {{\n\n",
             "namespace {\n\n"]
        for n in names:
            if not plain[n]:
                # A record without fields has no setters.
                p.append(f"void* set{n}(void*, size_t, const void*) {{ return nullptr; }}\n\n")
            else:
                p.append(f"void* set{n}(void* record, size_t index, const void* value) {{\n"
                         f"  auto& r = *static_cast<{n}*>(record);\n  switch (index) {{\n")
                for k, f in enumerate(plain[n]):
                    p.append(f"    case {k}: return &r.Set{f['name']}(*static_cast<const {f['setter']}*>(value));\n")
                p.append("  }\n  return nullptr;\n}\n\n")
            p.append(f"std::shared_ptr<void> make{n}() {{ return std::make_shared<{n}>(); }}\n\n")
        p.append("}  // namespace\n\n")
        p.append(f"std::span<const RecordEntry> RecordsPart{i}() {{\n  static const RecordEntry records[] = {{\n")
        p.append(",\n".join(f"      {{&{n}::Info, {'true' if n in wrapper_names else 'false'}, &make{n}, &set{n}}}"
                            for n in names))
        p.append("};\n  return records;\n}\n\n")
        p.append(f"}}  // namespace {ns}::catalogue\n")
        files.append("".join(p))
    c.append("std::span<const OperationEntry> Operations() {\n  static const OperationEntry ops[] = {\n")
    c.append(",\n".join(f"      {{operations::{op['name']}, &call{op['name']}}}" for op in ops))
    c.append("};\n  return ops;\n}\n\n")
    c.append(f"}}  // namespace {ns}::catalogue\n")
    return "".join(h), "".join(c), files


# ---------------------------------------------------------------- the plain record style
#
# A description whose client section says "style": "plain" holds records only. Each record
# becomes a plain struct with public members, its JSON written in field order (a list or map
# that holds nothing as null, as the service writes one never set) and read leniently (a key
# matched exactly, else without regard to case; unknown keys ignored; null as empty).
# Every description file <group>.json with records gives <group>.h and <group>.cpp.

PLAIN_SCALARS = {
    "string": ("std::string", ""),
    "bool": ("bool", " = false"),
    "int32": ("int32_t", " = 0"),
    "uint32": ("uint32_t", " = 0"),
    "int64": ("int64_t", " = 0"),
    "float64": ("double", " = 0"),
    "any": ("base::json::Value", ""),
}
PLAIN_MAPS = {
    "map[string]string": "std::map<std::string, std::string>",
    "map[string]any": "base::json::Object",
}
PLAIN_TAGS = {"omitempty"}


def plain_parse_type(where, typ, names, ns):
    """(C++ type, default initialiser, [(record, by_value)]) of a plain field type. Records
    are named with their namespace, so that a member may bear its type's name."""
    if typ in PLAIN_SCALARS:
        t, init = PLAIN_SCALARS[typ]
        return t, init, []
    if typ in PLAIN_MAPS:
        return PLAIN_MAPS[typ], "", []
    if typ.startswith("map[string]"):
        inner = typ[len("map[string]"):]
        if inner.lstrip("*") not in names:
            fail(where, f"a map holds texts, any values or records: {typ!r}")
        cpp, _, refs = plain_parse_type(where, inner, names, ns)
        return f"std::map<std::string, {cpp}>", "", refs
    if typ.startswith("[]"):
        inner, _, refs = plain_parse_type(where, typ[2:], names, ns)
        # A list holds its elements apart, so it needs them complete only where it is used.
        return f"std::vector<{inner}>", "", refs
    if typ.startswith("*"):
        name = typ[1:]
        if name not in names:
            fail(where, f"unknown record {name!r} in {typ!r}")
        return f"std::shared_ptr<::{ns}::{name}>", "", [(name, False)]
    if typ in names:
        return f"::{ns}::{typ}", "", [(typ, True)]
    fail(where, f"unknown type {typ!r}")


def plain_is_collection(typ):
    """A list or map field: one holding nothing is written as null."""
    return typ.startswith("[]") or typ.startswith("map[")


def plain_records(records, ns):
    names = {}
    for where, r in records:
        if not isinstance(r, dict) or set(r) - {"name", "fields"} or "name" not in r:
            fail(where, f"a plain record is {{\"name\", \"fields\"}}: {r!r}")
        n = r["name"]
        if not isinstance(n, str) or not IDENT.match(n):
            fail(where, f"bad record name {n!r}")
        if n in names:
            fail(where, f"record {n} described twice")
        names[n] = where
    out = {}
    for where, r in records:
        n = r["name"]
        w = f"{where}: {n}"
        fields, seen_names, seen_keys = [], set(), set()
        for row in r.get("fields", []):
            f = parse_field(w, row, PLAIN_TAGS)
            name, key, typ, tags = f["name"], f["key"], f["type"], f["tags"]
            if any(v is not True for v in tags.values()):
                fail(w, f"field {name}: tags are true or absent")
            if name in seen_names:
                fail(w, f"field {name} twice")
            if key.lower() in seen_keys:
                fail(w, f"wire key {key!r} twice (keys are matched without regard to case)")
            seen_names.add(name)
            seen_keys.add(key.lower())
            cpp, init, refs = plain_parse_type(f"{w}.{name}", typ, names, ns)
            if tags.get("omitempty") and typ in names:
                fail(w, f"field {name}: a record held by value is always written; use *{typ}")
            member = name + "_" if name == n else name
            fields.append({"name": name, "member": member, "key": key, "type": typ,
                           "cpp": cpp, "init": init, "refs": refs,
                           "omit": bool(tags.get("omitempty"))})
        out[n] = {"where": where, "fields": fields}
    return out


def plain_group(where):
    return os.path.splitext(os.path.basename(where))[0]


def plain_order(recs, group_names):
    """The records of one group, each after the records it holds by value or in a list."""
    order, state = [], {}

    def visit(n, chain):
        if state.get(n) == "done":
            return
        if state.get(n) == "busy":
            fail(recs[n]["where"], "records hold each other by value: " + " -> ".join(chain + [n]))
        state[n] = "busy"
        for f in recs[n]["fields"]:
            for ref, by_value in f["refs"]:
                if ref in group_names and (by_value or f["type"].startswith("[]")):
                    visit(ref, chain + [n])
        state[n] = "done"
        order.append(n)

    for n in group_names:
        visit(n, [])
    return order


def plain_generate(api_dir, client, records):
    for k in ("namespace", "folder"):
        if not isinstance(client.get(k), str) or not client[k]:
            fail("client", f"missing {k!r}")
    known = {"style", "namespace", "folder", "forwarder"}
    if set(client) - known:
        fail("client", f"unknown keys for the plain style {sorted(set(client) - known)}")
    ns, folder = client["namespace"], client["folder"]
    recs = plain_records(records, ns)
    groups = {}
    for n, r in recs.items():
        groups.setdefault(plain_group(r["where"]), []).append(n)
    deps = {}
    for g, names in groups.items():
        d = set()
        for n in names:
            for f in recs[n]["fields"]:
                for ref, _ in f["refs"]:
                    rg = plain_group(recs[ref]["where"])
                    if rg != g:
                        d.add(rg)
        deps[g] = d
    # Groups include each other's headers: the includes must run one way.
    state = {}

    def visit(g, chain):
        if state.get(g) == "done":
            return
        if state.get(g) == "busy":
            fail(api_dir, "description files use each other's records in a circle: "
                 + " -> ".join(chain + [g]))
        state[g] = "busy"
        for d in sorted(deps[g]):
            visit(d, chain + [g])
        state[g] = "done"

    for g in sorted(groups):
        visit(g, [])

    files = {}
    for g in sorted(groups):
        order = plain_order(recs, groups[g])
        h = [HEADER_NOTE, "#pragma once\n\n",
             "#include <cstdint>\n#include <map>\n#include <memory>\n#include <string>\n"
             "#include <string_view>\n#include <vector>\n\n",
             "#include \"base/error/error.h\"\n#include \"base/json/value.h\"\n"]
        for d in sorted(deps[g]):
            h.append(f"#include \"{folder}/{d}.h\"\n")
        h.append("\nnamespace base::json {\nclass Writer;\n}\n\n")
        h.append(f"namespace {ns} {{\n\n")
        for n in order:
            h.append(f"struct {n};\n")
        h.append("\n")
        for n in order:
            h.append(f"struct {n} {{\n")
            for f in recs[n]["fields"]:
                h.append(f"  {f['cpp']} {f['member']}{f['init']};  // \"{f['key']}\"\n")
            h.append("};\n\n")
        for n in order:
            h.append(f"// {n} as compact JSON, members in field order; fails only on a "
                     "non-finite number.\n" if n == order[0] else "")
            h.append(f"base::Result<std::string> Marshal(const {n}& v);\n")
        h.append("// Reads JSON text into the record: keys matched exactly, else without regard to "
                 "case;\n// unknown keys ignored; absent keys leave members as they are; the "
                 "first type mismatch is\n// returned after the rest has been read.\n")
        for n in order:
            h.append(f"base::Error Unmarshal(std::string_view text, {n}& v);\n")
        h.append("// The forms for nesting: one value written into / read from a JSON tree.\n")
        for n in order:
            h.append(f"void WriteJSON(base::json::Writer& w, const {n}& v);\n")
            h.append(f"base::Error ReadJSON(const base::json::Value& j, {n}& v, "
                     "std::string_view where);\n")
        h.append(f"\n}}  // namespace {ns}\n")
        files[f"{g}.h"] = "".join(h)

        c = [HEADER_NOTE, f"#include \"{folder}/{g}.h\"\n\n",
             f"#include \"{folder}/record_json.h\"\n\n", f"namespace {ns} {{\n\n"]
        for n in order:
            c.append(f"void WriteJSON(base::json::Writer& w, const {n}& v) {{\n")
            c.append("  w.BeginObject();\n")
            for f in recs[n]["fields"]:
                key = cpp_string(f["key"])
                if f["omit"]:
                    c.append(f"  if (!IsEmptyJSON(v.{f['member']})) {{\n    w.Key({key});\n"
                             f"    WriteJSON(w, v.{f['member']});\n  }}\n")
                elif plain_is_collection(f["type"]):
                    # A list or map that holds nothing stands for one never set: null.
                    c.append(f"  w.Key({key});\n  if (v.{f['member']}.empty()) {{\n"
                             f"    w.Null();\n  }} else {{\n    WriteJSON(w, v.{f['member']});\n"
                             f"  }}\n")
                else:
                    c.append(f"  w.Key({key});\n  WriteJSON(w, v.{f['member']});\n")
            c.append("  w.EndObject();\n}\n\n")
            c.append(f"base::Error ReadJSON(const base::json::Value& j, {n}& v, "
                     "std::string_view where) {\n")
            c.append(f"  if (j.IsNull()) return {{}};\n")
            c.append(f"  if (!j.IsObject()) return MismatchJSON(j, where, {cpp_string(n)});\n")
            c.append("  base::Error first;\n")
            for f in recs[n]["fields"]:
                c.append(f"  if (const auto* m = MemberJSON(j, {cpp_string(f['key'])})) {{\n"
                         f"    KeepFirst(first, ReadJSON(*m, v.{f['member']}, "
                         f"{cpp_string(n + '.' + f['key'])}));\n  }}\n")
            c.append("  return first;\n}\n\n")
            c.append(f"base::Result<std::string> Marshal(const {n}& v) {{ return MarshalJSON(v); }}\n\n")
            c.append(f"base::Error Unmarshal(std::string_view text, {n}& v) {{\n"
                     f"  return UnmarshalJSON(text, v, {cpp_string(n)});\n}}\n\n")
        c.append(f"}}  // namespace {ns}\n")
        files[f"{g}.cpp"] = "".join(c)
    return files


# ---------------------------------------------------------------- plain-style operations
#
# The operations of a plain-style client are hand-written bodies behind declarations that
# repeat: the interface, the client that implements it, and a wrapper that forwards every call
# to an inner client. The description gives each signature once; "--part operations" writes
#
#     client_interface.inc         the pure virtual declarations (inside the interface class)
#     client_overrides.inc         the same declared "override" (inside each implementation)
#     client_own.inc               the operations of the client alone (inside the client class)
#     <forwarder>_forwarders.cpp   the wrapper's forwarding bodies
#
# The .inc files are included inside the class bodies of the hand-written headers.

OPERATION_TAGS = {"on": {"client"}, "token": {"retry", "pass", "own"}}
# Parameters passed by value that a forwarder passes on as they are rather than moved.
PASS_BY_COPY = {"int", "int32_t", "int64_t", "uint32_t", "uint64_t", "bool", "double",
                "size_t", "std::string_view"}


def split_params(where, text):
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "<([":
            depth += 1
        elif ch in ">)]":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if depth != 0:
        fail(where, f"unbalanced brackets in {text!r}")
    if cur.strip():
        parts.append(cur.strip())
    params = []
    for part in parts:
        m = re.match(r"^(.*?[\s&*>])([A-Za-z_][A-Za-z0-9_]*)$", part)
        if not m or not m.group(1).strip():
            fail(where, f"parameter {part!r} is not \"<type> <name>\"")
        if "=" in part:
            fail(where, f"parameter {part!r}: no default values")
        params.append((m.group(1).strip(), m.group(2)))
    names = [n for _, n in params]
    if len(set(names)) != len(names):
        fail(where, "a parameter name twice")
    return params


def plain_operations(client, operations):
    """The operation rows in description order, each with the comment paragraphs before it."""
    if not operations:
        return []
    fw = client.get("forwarder")
    if not isinstance(fw, dict) or set(fw) != {"class", "header", "inner", "retry"} or not all(
            isinstance(v, str) and v for v in fw.values()):
        fail("client", "operations need \"forwarder\": {\"class\", \"header\", \"inner\", \"retry\"}")
    ops, seen, docs, last_where = [], {}, [], None
    for where, row in operations:
        if last_where is not None and where != last_where and docs:
            fail(last_where, "a comment at the end of the operations")
        last_where = where
        if isinstance(row, str):
            docs.append(row)
            continue
        if not isinstance(row, list) or len(row) not in (3, 4) or not all(
                isinstance(x, str) for x in row[:3]):
            fail(where, f"operation {row!r} is not [Name, returns, params] or [..., {{tags}}]")
        name, returns, params = row[:3]
        at = f"{where}: {name}"
        tags = row[3] if len(row) == 4 else {}
        if not isinstance(tags, dict):
            fail(at, "tags must be an object")
        if not IDENT.match(name):
            fail(where, f"operation name {name!r} is not an identifier")
        if name in seen:
            fail(at, f"described twice (also in {seen[name]})")
        seen[name] = where
        if not returns.strip():
            fail(at, "no result type")
        for k, v in tags.items():
            if k not in OPERATION_TAGS:
                fail(at, f"unknown tag {k!r}")
            if v not in OPERATION_TAGS[k]:
                fail(at, f"tag {k!r} is one of {sorted(OPERATION_TAGS[k])}, not {v!r}")
        own = tags.get("on") == "client"
        token = tags.get("token", "retry")
        if own and "token" in tags:
            fail(at, "an operation of the client alone has no forwarder")
        if token == "retry" and returns.strip() == "void":
            fail(at, "a retried operation needs a result to read its failure from")
        ops.append({"name": name, "returns": returns.strip(), "params": split_params(at, params),
                    "text": params.strip(), "own": own, "token": token, "docs": docs,
                    "file": where})
        docs = []
    if docs:
        fail(last_where, "a comment at the end of the operations")
    return ops


def comment_lines(text, indent="  "):
    return "".join(f"{indent}// {line}\n" for line in textwrap.wrap(
        text, width=100 - len(indent) - 3, break_long_words=False, break_on_hyphens=False))


def operation_decls(ops, tail):
    out, last = [HEADER_NOTE], None
    for op in ops:
        if last is not None and op["file"] != last:
            out.append("\n")
        last = op["file"]
        for d in op["docs"]:
            out.append(comment_lines(d))
        virtual = "virtual " if tail == " = 0" else ""
        out.append(f"  {virtual}{op['returns']} {op['name']}({op['text']}){tail};\n")
    return "".join(out)


def plain_operations_generate(client, ops):
    ns, fw = client["namespace"], client["forwarder"]
    shared = [op for op in ops if not op["own"]]
    files = {
        "client_interface.inc": operation_decls(shared, " = 0"),
        "client_overrides.inc": operation_decls(shared, " override"),
        "client_own.inc": operation_decls([op for op in ops if op["own"]], ""),
    }
    cls, inner = fw["class"], fw["inner"]
    c = [HEADER_NOTE, f"#include \"{fw['header']}\"\n\n", f"namespace {ns} {{\n\n"]
    for op in shared:
        if op["token"] == "own":
            continue
        if op["token"] == "retry":
            args = ", ".join(n for _, n in op["params"])
            body = f"  return {fw['retry']}([&] {{ return {inner}->{op['name']}({args}); }});\n"
        else:
            args = ", ".join(n if t in PASS_BY_COPY or t.endswith("&") or t.endswith("*")
                             else f"std::move({n})" for t, n in op["params"])
            call = f"{inner}->{op['name']}({args});\n"
            body = "  " + call if op["returns"] == "void" else "  return " + call
        c.append(f"{op['returns']} {cls}::{op['name']}({op['text']}) {{\n{body}}}\n\n")
    c.append(f"}}  // namespace {ns}\n")
    files[f"{os.path.basename(fw['header']).removesuffix('.h')}_forwarders.cpp"] = "".join(c)
    return files


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--api", required=True, help="folder of the client's description")
    ap.add_argument("--out", required=True, help="folder of the generated files")
    ap.add_argument("--part", choices=["records", "operations"], default="records",
                    help="plain style: the records (the default) or the operations' declarations")
    ap.add_argument("--list", action="store_true",
                    help="print the names of the files that would be written, and stop")
    args = ap.parse_args()
    try:
        client, records, wrappers, operations = load(args.api)
        if client.get("style") == "plain":
            if wrappers:
                fail(args.api, "the plain style has no wrappers")
            files = plain_generate(args.api, client, records)
            ops = plain_operations(client, operations)
            if args.part == "operations":
                files = plain_operations_generate(client, ops) if ops else {}
            return write_files(args, files)
        if "style" in client:
            fail("client", f"unknown style {client['style']!r}")
        if args.part != "records":
            fail(args.api, f"--part {args.part} is for the plain style")
        hosts = check_client(client)
        order, plain, wrapper_names = resolve_records(records, wrappers, client["headerField"],
                                                      client["headerKey"], client["namespace"])
        if "RuntimeOptions" not in plain:
            fail(args.api, "no RuntimeOptions record")
        ops = check_operations(operations, plain, wrapper_names, hosts, client["headerField"])

        group_of = record_groups(args.api, client, records, wrappers)
    except DescriptionError as e:
        print(f"gen_client.py: {e}", file=sys.stderr)
        return 1

    ns, folder = client["namespace"], client["folder"]
    core = {n for n in order if not group_of.get(n)}
    groups = sorted({g for g in group_of.values() if g})
    files = {"models.h": gen_models_h(ns, folder, order, plain, core)}
    for g in groups:
        files[group_header(g)] = gen_group_h(ns, folder, g,
                                             [n for n in order if group_of.get(n) == g], plain)
    files["all_models.h"] = gen_all_models_h(folder, groups)
    for i, names in enumerate(chunks_by_fields(order, plain, client.get("fieldsPerFile", 400))):
        files[f"models_{i}.cpp"] = gen_models_cpp(ns, folder, names, plain, group_of)
    files["client_operations.h"] = gen_client_operations_h(ns, folder, ops)
    for i, part in enumerate(chunks(ops, client.get("operationsPerFile", 50))):
        files[f"operations_{i}.cpp"] = gen_operations_cpp(ns, folder, part, i == 0, plain,
                                                          group_of)
    files["hosts.h"], files["hosts.cpp"] = gen_hosts(ns, folder, client, hosts)
    files["catalogue.h"], files["catalogue.cpp"], parts = gen_catalogue(
        ns, folder, order, plain, wrapper_names, ops, client.get("fieldsPerFile", 400), group_of)
    for i, text in enumerate(parts):
        files[f"catalogue_{i}.cpp"] = text

    return write_files(args, files)


def write_files(args, files):
    if args.list:
        print(";".join(sorted(files)))
        return 0
    os.makedirs(args.out, exist_ok=True)
    for name, text in files.items():
        write_if_changed(os.path.join(args.out, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
