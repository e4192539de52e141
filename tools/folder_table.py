#!/usr/bin/env python3
"""Writes the README's table of folders from the module map of a build.

The configure step writes <build>/modules.txt: one line per library, program and test binary
with its folders, its dependencies, and the layer and job its CMakeLists.txt gives it (LAYER and
JOB of dt_module, dt_library or dt_describe). This script turns the libraries and programs of
that map into the table between the markers in README.md:

  tools/folder_table.py build/ci/modules.txt     # rewrites the table in README.md

tools/check_layers fails when the README's table differs from what this script writes, when a
library or program has no layer or job, and when the modules are not added bottom layer first.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
BEGIN = ("<!-- folder table: written by tools/folder_table.py from build/ci/modules.txt; "
         "tools/check_layers fails when it differs -->")
END = "<!-- end of folder table -->"

# The layers, bottom up. A module's dependencies sit in its own layer or below.
LAYERS = [
    ("base", "foundation shared by all"),
    ("platform", "stand-ins for what a platform library would give"),
    ("runtime", "REST runtime, credentials and the clients' call core"),
    ("clients", "generated REST clients"),
    ("shipping", "log shipping, trace and metric export"),
    ("config", "settings, events, logging, span helper"),
    ("store", "task records and the per-user task store"),
    ("zel", "drive-service access"),
    ("transfer", "single-file transfer"),
    ("taskmanager", "task management"),
    ("engine", "the process and its control API"),
    ("tests", "test machinery and fakes"),
]
RANK = {name: i for i, (name, _) in enumerate(LAYERS)}
WHOLE_ARCHIVE = re.compile(r"^\$<LINK_LIBRARY:[^,>]+,([^>]+)>$")


class Module:
    def __init__(self, name, kind, dirs, deps, layer, job):
        self.name, self.kind, self.dirs, self.deps = name, kind, dirs, deps
        self.layer, self.job = layer, job
        self.support = False  # the test-support library of a module (<module>_test_support)

    def is_support(self):
        return self.support

    def described(self):
        """A library or program of the table (test binaries and test support are not)."""
        return self.kind in ("library", "program") and not self.support


def dependency_name(dep):
    m = WHOLE_ARCHIVE.match(dep)
    return m.group(1) if m else dep


def read_modules(path):
    """The modules of a map, by name, in the order the build added them."""
    modules = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) not in (4, 6):
                continue
            name, kind, dirs, deps = parts[:4]
            layer, job = parts[4:] if len(parts) == 6 else ("", "")
            modules[name] = Module(name, kind, list(dict.fromkeys(filter(None, dirs.split(";")))),
                                   [dependency_name(d) for d in deps.split(";") if d], layer,
                                   " ".join(job.split()))
    for m in modules.values():
        stem = m.name.removesuffix("_test_support")
        m.support = m.kind == "library" and stem != m.name and stem in modules
    return modules


def problems(modules):
    """What keeps the map from its rules: a layer and job for each library and program, every
    module after its dependencies, and the layers bottom first."""
    found = []
    order = {name: i for i, name in enumerate(modules)}
    highest = None
    for m in modules.values():
        if not m.described():
            continue
        if m.layer not in RANK or not m.job:
            found.append(f"{m.name}: give it LAYER (one of {', '.join(RANK)}) and JOB in its "
                         "CMakeLists.txt")
            continue
        for d in m.deps:
            if d in modules and order[d] > order[m.name]:
                found.append(f"{m.name}: links {d}, which the build adds after it: add the "
                             "folders in layer order (src/CMakeLists.txt)")
        if highest and RANK[m.layer] < RANK[highest.layer]:
            found.append(f"{m.name} (layer {m.layer}) is added after {highest.name} (layer "
                         f"{highest.layer}): add the folders bottom layer first")
        if not highest or RANK[m.layer] > RANK[highest.layer]:
            highest = m
    return found


def shown_folder(rel):
    for root in ("src", "tests"):
        if os.path.isdir(os.path.join(ROOT, root, rel)):
            return f"{root}/{rel}"
    return f"<build>/generated/{rel}"


def folders_cell(dirs):
    """The module's folders, a folder's own subfolders left out, under their common parent."""
    shown = sorted(shown_folder(d) for d in dirs)
    kept = [d for d in shown if not any(d.startswith(o + "/") for o in shown if o != d)]
    if len(kept) == 1:
        return f"`{kept[0]}/`"
    common = os.path.commonpath(kept)
    if common.count("/") == 0:  # only the root in common: each on its own
        return ", ".join(f"`{d}/`" for d in kept)
    rest = ", ".join(os.path.relpath(d, common) for d in kept)
    return f"`{common}/{{{rest}}}`"


def table(modules):
    rows = [m for m in modules.values() if m.described() and m.layer in RANK]
    # Top layer first, the tests last; within a layer, as the build adds them.
    position = {m.name: i for i, m in enumerate(rows)}
    rows.sort(key=lambda m: (m.layer == "tests", -RANK[m.layer], position[m.name]))
    lines = [
        "Layers, bottom up: " + ", ".join(f"`{name}` ({text})" for name, text in LAYERS) + ".",
        "",
        "| folders | module | layer | job | may include, besides its own folders |",
        "|---|---|---|---|---|",
    ]
    for m in rows:
        deps = [d for d in dict.fromkeys(m.deps) if d in modules and d != m.name]
        lines.append(f"| {folders_cell(m.dirs)} | `{m.name}` | {m.layer} | {m.job} | "
                     f"{', '.join(f'`{d}`' for d in deps) or 'no module'} |")
    return "\n".join(lines) + "\n"


def splice(readme_text, generated):
    """The README with its table replaced, or None when it has no markers."""
    start, end = readme_text.find(BEGIN), readme_text.find(END)
    if start < 0 or end < start:
        return None
    return readme_text[:start] + BEGIN + "\n" + generated + readme_text[end:]


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    modules = read_modules(argv[1])
    for p in problems(modules):
        print(p, file=sys.stderr)
    with open(README, encoding="utf-8") as f:
        text = f.read()
    new = splice(text, table(modules))
    if new is None:
        print(f"README.md has no lines {BEGIN!r} and {END!r} to write between", file=sys.stderr)
        return 1
    if new != text:
        with open(README, "w", encoding="utf-8") as f:
            f.write(new)
        print("README.md: folder table rewritten")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
