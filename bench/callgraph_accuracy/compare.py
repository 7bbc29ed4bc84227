#!/usr/bin/env python3
"""Compares halvet-mordane's call graph and dead-code list of one indexed repository with a ground truth.

Usage: compare.py --label NAME --repo REPO --truth truth.json [--hm BIN] [--sample 50] [--seed N]
                  [--examples 6] [--summary summary.jsonl]

REPO must already be indexed (`halvet-mordane rebuild`). The truth file, written by one of the gt_*
programs beside this one, holds:

  functions   [{path, name, qual, kind, start, end, entry, override, ctor, registered}]: every definition
              the language's own tooling sees: kind is function, method, class or module (a file's
              top-level code); entry marks entry points (dunder, init, main, tests), override a method
              that overrides or implements a base's, interface's or trait's (null when unknown),
              registered a definition handed to something that calls it (a decorator)
  calls       [[caller, callee, line]]: indexes into functions; the caller is the innermost named
              definition around the call site
  refs        [[from, target, line, kind]]: every other reference (a value, an import, an instantiation)
  unresolved  [[caller, name, line]]: calls whose target depends on a run-time type the tooling could
              not tell (obj.name() on an unknown obj): neither right nor wrong for halvet-mordane
  loose_names names read on values of unknown type anywhere, or named in a string (not a docstring): a
              definition of such a name might be used
  member_calls  (optional) [[caller, callee, line, name, where, dispatch]]: the calls `recv.name(...)` on
              a value or a type (not on a module or namespace). where: "repo" (callee indexes functions,
              and the call is in calls too), "builtin" (a method of a builtin type: str, list, Array,
              error), "stdlib" (the language's standard library), "dependency" (another installed
              package), "unresolved" (the tooling could not tell; in unresolved too); callee is -1 but
              for "repo". dispatch: "interface" when the callee is an interface's or an abstract method,
              which any implementation may answer at run time, else "static". A site the tooling gives
              several callees has one record each.

  bases       (optional) [[type, base, kind]]: indexes into functions (classes, interfaces, Go's named types);
              kind "extends" (a base class, an embedded struct or interface) or "implements" (an interface a
              class names, or a Go type's method set covers, of its package or one it imports)
  named_bases (optional, for a truth whose types are no entries of functions) [[path, name, line, base_path,
              base_name, base_line, kind]]: the same by the definitions' places (Rust: `impl Trait for Type`)

The figures: for the 10 APIs with most ground-truth callers (repository functions and methods with a
body, without constructors: `Foo()` and `new Foo` are calls of the class to the index), caller recall and the wrong-caller rate of the `symbol` tool's `callers` answer (callers
that the truth cannot judge, see `unresolved`, are counted apart); the share of stored call edges whose
resolution is "ambiguous"; the precision of a fixed-seed sample of `quality dead_code`, and its recall: the
share of the truth's dead functions and methods (production files, not exported, no entry point, override or
registered definition, no call of the name on a value of unknown type) that the list names.

With bases or named_bases, also: for 10 types with bases (fixed seed), whether the direct ancestors of the
`symbol` tool's `hierarchy` answer are exactly those bases; over every stored "extends" and "implements" edge,
how many the truth has and how many point at something that is no type (a function, a variable: target 0);
and how many of the truth's pairs have an edge.

With member_calls, also: the same caller figures for the 10 most-called methods (with a body, not
constructors), with the wrong callers that call the name only through an interface counted apart too;
for the stored call edges whose caller calls the target's name as a member in the truth (edges carry no
line, so an edge stands for every call of that name in its caller), per resolution label how many go to
a callee the truth has that caller call (right), elsewhere (wrong: into the tree where every member call
of that name there goes outside it, where every one goes through an interface, whose method the truth
takes as the callee, or to another definition), or cannot be judged (a member call of that name there
is unresolved); the edges from calls on builtin or standard-library values into the tree; and the share
of the truth's caller-to-method pairs of member calls that have an edge.
"""
import argparse
import collections
import fnmatch
import glob
import json
import os
import random
import sqlite3
import subprocess
import sys

TARGETS = {"recall": 90.0, "wrong": 3.0, "ambiguous": 15.0, "dead": 90.0}


class Mcp:
    """One `halvet-mordane mcp` process, asked one tool call at a time."""

    def __init__(self, hm, repo):
        self.proc = subprocess.Popen(
            [hm, "mcp", "--repo", repo],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        self.next_id = 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "callgraph-accuracy", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        rid = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"halvet-mordane mcp ended while answering {method}")
            message = json.loads(line)
            if message.get("id") == rid:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]

    def tool(self, name, arguments):
        result = self.request("tools/call", {"name": name, "arguments": arguments})
        text = result["content"][0]["text"]
        if result.get("isError"):
            raise RuntimeError(f"{name} {arguments}: {text[:300]}")
        return json.loads(text)

    def paged(self, name, arguments, key, page=200):
        items, offset = [], 0
        while True:
            answer = self.tool(name, dict(arguments, limit=page, offset=offset))
            batch = answer.get(key, [])
            items.extend(batch)
            offset += len(batch)
            if not batch or not answer.get("has_more"):
                return items

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        except Exception:
            self.proc.kill()


class Index:
    def __init__(self, db):
        self.db = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        rows = self.db.execute(
            "SELECT s.id, s.name, s.kind, s.fqn, s.start_line, s.end_line, f.path, s.is_export FROM symbols s JOIN files f ON f.id = s.file_id"
        ).fetchall()
        self.by_fqn = {}
        self.by_id = {}
        self.by_path = collections.defaultdict(list)
        for sid, name, kind, fqn, start, end, path, is_export in rows:
            sym = {"id": sid, "name": name, "kind": kind, "fqn": fqn, "start": start, "end": end, "path": path,
                   "is_export": bool(is_export)}
            self.by_fqn[fqn] = sym
            self.by_id[sid] = sym
            self.by_path[path].append(sym)

    def incoming(self, sid):
        """What the index points at a symbol with, as text: the edges that end at it, or "no edge"."""
        rows = self.db.execute(
            "SELECT e.kind, e.resolution, s.fqn FROM edges e JOIN symbols s ON s.id = e.source_id WHERE e.target_id = ? LIMIT 3",
            (sid,),
        ).fetchall()
        if not rows:
            return "no edge ends at it: a keep-alive rule holds it"
        return "edges from " + ", ".join(f"{fqn} ({kind}, {res})" for kind, res, fqn in rows)

    def call_edges(self):
        return self.db.execute("SELECT source_id, target_id, resolution FROM edges WHERE kind = 'call'").fetchall()

    def call_resolutions(self):
        return dict(self.db.execute("SELECT resolution, count(*) FROM edges WHERE kind = 'call' GROUP BY resolution").fetchall())


class Truth:
    def __init__(self, path):
        with open(path) as f:
            data = json.load(f)
        self.language = data["language"]
        self.functions = data["functions"]
        self.by_path = collections.defaultdict(list)
        for i, fn in enumerate(self.functions):
            fn["idx"] = i
            self.by_path[fn["path"]].append(fn)
        self.callers = collections.defaultdict(set)
        self.call_sites = collections.defaultdict(list)
        for caller, callee, line in data["calls"]:
            self.callers[callee].add(caller)
            self.call_sites[(caller, callee)].append(line)
        self.referenced = collections.defaultdict(list)
        for caller, callee, line in data["calls"]:
            self.referenced[callee].append((caller, line, "call"))
        for src, target, line, kind in data["refs"]:
            self.referenced[target].append((src, line, kind))
        self.unresolved = collections.defaultdict(list)  # (caller, name) -> lines
        self.unresolved_names = set()
        for caller, name, line in data["unresolved"]:
            self.unresolved[(caller, name)].append(line)
            self.unresolved_names.add(name)
        self.loose_names = set(data.get("loose_names", []))
        # (type, base) -> "extends" or "implements": the inheritance the tooling sees, bases of the tree only.
        # The ends are keys of `types`: indexes of the truth's classes, or for a truth whose types are no
        # entries of `functions` (Rust's `named_bases`), their places.
        self.bases = None
        self.types = {}
        if "bases" in data:
            self.bases = {(cls, base): kind for cls, base, kind in data["bases"]}
            self.types = {i: fn for i, fn in enumerate(self.functions) if fn["kind"] == "class"}
        elif "named_bases" in data:
            self.bases = {}
            for path, name, line, bpath, bname, bline, kind in data["named_bases"]:
                a, b = (path, name, line), (bpath, bname, bline)
                for key in (a, b):
                    self.types[key] = {"path": key[0], "name": key[1], "start": key[2], "qual": f"{key[0]}::{key[1]}"}
                self.bases[(a, b)] = kind
        self.types_by_name = collections.defaultdict(list)
        for key, fn in self.types.items():
            self.types_by_name[(fn["path"], fn["name"])].append(key)
        self.matched = {}
        self.member_calls = data.get("member_calls")
        self.member_sites = collections.defaultdict(list)  # (caller, name) -> [(callee, where, dispatch, line)]
        for caller, callee, line, name, where, dispatch in self.member_calls or []:
            self.member_sites[(caller, name)].append((callee, where, dispatch, line))
            if where == "unresolved" and line not in self.unresolved[(caller, name)]:
                self.unresolved[(caller, name)].append(line)
                self.unresolved_names.add(name)

    def type_of(self, sym):
        """The truth's type for an index symbol: same file and name, the nearest start."""
        keys = self.types_by_name.get((sym["path"], sym["name"]), [])
        return min(keys, key=lambda k: abs(self.types[k]["start"] - sym["start"]), default=None)

    def match(self, sym):
        """The truth's definition for an index symbol: same file, same name and span first, else the innermost
        definition around it."""
        key = sym["id"]
        if key not in self.matched:
            self.matched[key] = self.match_uncached(sym)
        return self.matched[key]

    def match_uncached(self, sym):
        candidates = self.by_path.get(sym["path"], [])
        if sym["kind"] == "file":
            for fn in candidates:
                if fn["kind"] == "module":
                    return fn
            return None
        best = None
        for fn in candidates:
            if fn["kind"] == "module":
                continue
            if fn["name"] == sym["name"] and abs(fn["start"] - sym["start"]) <= 3:
                if best is None or abs(fn["start"] - sym["start"]) < abs(best["start"] - sym["start"]):
                    best = fn
        if best is not None:
            return best
        inner = None
        for fn in candidates:
            if fn["start"] <= sym["start"] and sym["end"] <= fn["end"]:
                if inner is None or (fn["end"] - fn["start"]) < (inner["end"] - inner["start"]):
                    inner = fn
        return inner

    def exact(self, sym):
        """The truth's definition of an index symbol when it is the same definition (same name, a span that
        starts within a few lines), else None."""
        fn = self.match(sym)
        return fn if fn is not None and fn["name"] == sym["name"] and fn["kind"] != "module" else None

    def describe(self, idx):
        fn = self.functions[idx]
        return f"{fn['qual']} ({fn['path']}:{fn['start']})"


def hm_symbol_for(index, fn):
    """The index symbol of a truth definition: same file, same name, nearest start line."""
    best = None
    for sym in index.by_path.get(fn["path"], []):
        if sym["name"] == fn["name"] and sym["start"] <= fn["end"] and fn["start"] <= sym["end"]:
            if best is None or abs(sym["start"] - fn["start"]) < abs(best["start"] - fn["start"]):
                best = sym
    return best


def dead_verdict(truth, fn):
    """The truth's verdict on a definition listed as dead (None: the truth has none there), and why."""
    if fn is None:
        return "not-a-definition", "the truth has no function, method or class there"
    uses = [
        (src, line, kind)
        for src, line, kind in truth.referenced.get(fn["idx"], [])
        if not (truth.functions[src]["path"] == fn["path"] and fn["start"] <= line <= fn["end"])
    ]
    if uses:
        src, line, kind = uses[0]
        return "used", f"{kind} at {truth.functions[src]['path']}:{line} in {truth.functions[src]['qual']} ({len(uses)} uses)"
    if fn["entry"]:
        return "entry-point", "dunder, init, main or test"
    if fn["override"]:
        return "override", "overrides, implements or augments a base's, interface's or trait's member"
    if fn.get("registered"):
        return "registered", "handed to a decorator or registry"
    if fn["name"] in truth.unresolved_names or fn["name"] in truth.loose_names or fn["override"] is None:
        return "uncertain", "the name is called or read on a value of unknown type, or named in a string"
    return "dead", "no call, reference, import or override anywhere"


# The test code that dead code leaves out: a file name that matches one of these globs, or a directory
# of one of these names (in any case) above it.
TEST_FILE_GLOBS = ("conftest.py", "test_*.py", "*_test.py", "*_test.go", "*_test.rs", "*.test.ts", "*.test.tsx",
                   "*.test.js", "*.test.jsx", "*.spec.ts", "*.spec.tsx", "*.spec.js", "*.spec.jsx", "*Test.java",
                   "*Tests.java", "*Test.cs", "*Tests.cs", "*_spec.rb", "*Test.php")
TEST_DIR_NAMES = ("__tests__", "spec", "specs", "test", "testing", "tests")


def is_test_path(path):
    parts = [p for p in path.split("/") if p and p != "."]
    if not parts:
        return False
    if any(p.lower() in TEST_DIR_NAMES for p in parts[:-1]):
        return True
    return any(fnmatch.fnmatchcase(parts[-1], g) for g in TEST_FILE_GLOBS)


def dead_recall(truth, index, dead_items):
    """How many of the truth's dead functions and methods the dead-code list names: those of production
    files that nothing outside their own body uses, that are no entry point, override, registered
    definition or constructor, whose name nothing calls on a value of unknown type, and whose index
    symbol is not exported (exported code is never listed) nor in a Rust unit-test module."""
    listed = {d["fqn"] for d in dead_items}
    counts = collections.Counter()
    examples = []
    for fn in truth.functions:
        if fn["kind"] not in ("function", "method") or fn.get("ctor") or is_test_path(fn["path"]):
            continue
        verdict = dead_verdict(truth, fn)[0]
        if verdict not in ("dead", "uncertain"):
            continue
        sym = hm_symbol_for(index, fn)
        if verdict == "uncertain":
            # Counted apart: the truth cannot tell whether a call on a value of unknown type reaches it.
            if sym is not None and not sym["is_export"]:
                counts["uncertain"] += 1
                counts["uncertain-listed"] += sym["fqn"] in listed
            continue
        if sym is None:
            counts["no-symbol"] += 1
            continue
        owner = index.by_fqn.get(sym["fqn"].rsplit(".", 1)[0])
        if sym["is_export"] or (owner is not None and owner["kind"] == "interface" and owner["is_export"]):
            # An item of an exported interface or trait is as public as it is.
            counts["exported"] += 1
            continue
        if truth.language == "rust" and any(part in ("tests", "test") for part in sym["fqn"].split(".")[:-1]):
            # A helper of a unit-test module of a production file is test code.
            counts["test-module"] += 1
            continue
        counts["truth"] += 1
        if sym["fqn"] in listed:
            counts["listed"] += 1
        else:
            examples.append(("missed-dead", f"missed-dead: {sym['fqn']} ({fn['path']}:{fn['start']}) - "
                             f"{index.incoming(sym['id'])}"))
    return {"counts": counts, "recall": pct(counts["listed"], counts["truth"]), "examples": examples}


def round_robin(tagged, limit):
    """Up to limit texts of (key, text) pairs, taking one key after another so that no key crowds out the
    rest."""
    by_key = collections.OrderedDict()
    for key, text in tagged:
        by_key.setdefault(key, []).append(text)
    picked = []
    while len(picked) < limit and any(by_key.values()):
        for texts in by_key.values():
            if texts and len(picked) < limit:
                picked.append(texts.pop(0))
    return picked


def pct(num, den):
    return 100.0 * num / den if den else float("nan")


def fmt_pct(value):
    return "  n/a" if value != value else f"{value:5.1f}"


def apis_of(truth):
    """Functions and methods with a body and with callers in the truth, not constructors, most callers first."""
    apis = [
        i
        for i, fn in enumerate(truth.functions)
        if fn["kind"] in ("function", "method") and not fn["ctor"] and not fn.get("abstract") and truth.callers.get(i)
    ]
    apis.sort(key=lambda i: (-len(truth.callers[i]), truth.functions[i]["qual"]))
    return apis


def callers_table(truth, index, mcp, apis, title, say, interface_column=False):
    """One row per API: its callers in the truth against the `symbol` tool's callers answer. Returns the
    totals and the examples of missed and wrong callers. With interface_column, a last column counts the
    wrong callers whose calls of that name all go through an interface (in wrong too)."""
    say(f"{title:60} {'truth':>5} {'ours':>5} {'hit':>5} {'wrong':>5} {'unkn':>5} {'recall':>6} {'wrong%':>6}"
        + (f" {'iface':>5}" if interface_column else ""))
    totals = collections.Counter()
    missed_examples, wrong_examples = [], []
    for api in apis:
        fn = truth.functions[api]
        gt = truth.callers[api]
        sym = hm_symbol_for(index, fn)
        ours, unmapped = set(), []
        if sym is not None:
            for caller in mcp.paged("symbol", {"action": "callers", "fqn": sym["fqn"], "depth": 1}, "callers"):
                if caller.get("depth", 1) != 1:
                    continue
                csym = index.by_fqn.get(caller["fqn"])
                matched = truth.match(csym) if csym else None
                if matched is None:
                    unmapped.append(caller["fqn"])
                else:
                    ours.add(matched["idx"])
        hit = ours & gt
        extra = ours - gt
        unknown = {c for c in extra if (c, fn["name"]) in truth.unresolved}
        wrong = extra - unknown
        n_ours = len(ours) + len(unmapped)
        n_wrong = len(wrong) + len(unmapped)
        iface = {c for c in wrong if through_interface(truth, c, fn["name"])}
        totals.update(truth=len(gt), ours=n_ours, hit=len(hit), wrong=n_wrong, unknown=len(unknown), interface=len(iface))
        name = fn["qual"] if len(fn["qual"]) <= 58 else "..." + fn["qual"][-55:]
        if sym is None:
            name = (name + " [no symbol]")[-60:]
        say(
            f"{name:60} {len(gt):5} {n_ours:5} {len(hit):5} {n_wrong:5} {len(unknown):5} "
            f"{fmt_pct(pct(len(hit), len(gt))):>6} {fmt_pct(pct(n_wrong, n_ours - len(unknown))):>6}"
            + (f" {len(iface):5}" if interface_column else "")
        )
        for c in sorted(gt - ours):
            lines = truth.call_sites[(c, api)]
            missed_examples.append(
                (api, f"missed: {truth.describe(c)} calls {fn['qual']} at line {lines[0]}"
                + ("" if sym else " (no index symbol for the callee)"))
            )
        for c in sorted(wrong):
            cf = truth.functions[c]
            wrong_examples.append((api, f"wrong: we say {cf['qual']} ({cf['path']}:{cf['start']}) calls {fn['qual']}{because(truth, c, fn['name'])}"))
        for u in unmapped:
            wrong_examples.append((api, f"wrong: we say {u} (no such definition in the truth) calls {fn['qual']}"))
    return totals, missed_examples, wrong_examples


def through_interface(truth, caller, name):
    """Whether the truth's member calls of `name` in `caller` all go through an interface."""
    sites = truth.member_sites.get((caller, name))
    return bool(sites) and all(dispatch == "interface" for _, _, dispatch, _ in sites)


def because(truth, caller, name):
    """What the truth has `caller` call by `name`, for an example of a wrong caller."""
    other = sorted({truth.describe(t) for (cc, t) in truth.call_sites if cc == caller and truth.functions[t]["name"] == name})
    if other:
        return f"; the truth has it call {', '.join(other[:2])}"
    outside = sorted({where for _, where, _, _ in truth.member_sites.get((caller, name), []) if where in OUTSIDE})
    if outside:
        line = min(line for _, where, _, line in truth.member_sites[(caller, name)] if where in OUTSIDE)
        return f"; the truth has it call .{name}() on a {'/'.join(outside)} value (line {line})"
    return "; the truth has no call of that name there"


OUTSIDE = ("builtin", "stdlib", "dependency")
RESOLUTIONS = ("local", "import", "unique", "ambiguous")


def member_edges(truth, index):
    """Judges the stored call edges that start at member-call sites of the truth, and counts how many of the
    truth's member-call pairs have an edge."""
    by_label = collections.defaultdict(collections.Counter)
    examples = []
    edge_pairs = set()
    for source_id, target_id, resolution in index.call_edges():
        src, dst = index.by_id.get(source_id), index.by_id.get(target_id)
        if src is None or dst is None:
            continue
        caller = truth.match(src)
        if caller is None:
            continue
        target = truth.exact(dst)
        if target is not None:
            edge_pairs.add((caller["idx"], target["idx"]))
        sites = truth.member_sites.get((caller["idx"], dst["name"]))
        if not sites:
            continue
        counts = by_label[resolution]
        counts["edges"] += 1
        if target is not None and (caller["idx"], target["idx"]) in truth.call_sites:
            counts["right"] += 1
            continue
        wheres = {where for _, where, _, _ in sites}
        if "unresolved" in wheres:
            counts["unknown"] += 1
            continue
        line = sites[0][3]
        interface = through_interface(truth, caller["idx"], dst["name"])
        called = sorted({truth.describe(c) for c, _, _, _ in sites if c >= 0})
        if wheres <= set(OUTSIDE) and not interface:
            kind = "builtin" if "builtin" in wheres else "stdlib" if "stdlib" in wheres else "dependency"
            counts["wrong_" + kind] += 1
            why = f"the truth has .{dst['name']}() there on a {'/'.join(sorted(wheres))} value"
        elif wheres <= set(OUTSIDE):
            # An interface of another package, which a type of the tree may implement.
            counts["wrong_interface"] += 1
            counts["wrong_interface_outside"] += 1
            why = f"the truth has .{dst['name']}() there through a {'/'.join(sorted(wheres))} interface"
        elif interface:
            counts["wrong_interface"] += 1
            why = f"the truth has the interface method {', '.join(called[:2])}"
        else:
            counts["wrong_other"] += 1
            outside = sorted(wheres & set(OUTSIDE))
            why = f"the truth has {', '.join(called[:2])}" + (f" (and .{dst['name']}() on a {'/'.join(outside)} value)" if outside else "")
        counts["wrong"] += 1
        examples.append(
            (
                resolution,
                f"wrong member edge ({resolution}): {caller['qual']} ({caller['path']}:{line}) -> {dst['fqn']} "
                f"({dst['path']}:{dst['start']}); {why}",
            )
        )
    pairs, iface_pairs = set(), set()
    for caller, callee, line, name, where, dispatch in truth.member_calls:
        if where == "repo":
            (iface_pairs if dispatch == "interface" else pairs).add((caller, callee))
    pairs |= iface_pairs
    total = collections.Counter()
    for counts in by_label.values():
        total.update(counts)
    judged = total["right"] + total["wrong"]
    return {
        "edges": total["edges"],
        "judged": judged,
        "unknown": total["unknown"],
        "right": pct(total["right"], judged),
        "labels": {label: dict(by_label[label]) for label in sorted(by_label)},
        "outside_edges": total["wrong_builtin"] + total["wrong_stdlib"],
        "dependency_edges": total["wrong_dependency"],
        "outside_interface_edges": total["wrong_interface_outside"],
        "pairs": len(pairs),
        "pairs_found": len(pairs & edge_pairs),
        "pair_recall": pct(len(pairs & edge_pairs), len(pairs)),
        "iface_pairs": len(iface_pairs),
        "iface_pairs_found": len(iface_pairs & edge_pairs),
        "examples": examples,
    }


NON_FUNCTION_KINDS = ("module", "variable", "type")
FUNCTION_KINDS = ("function", "method")


def edge_checks(truth, index):
    """Every stored call edge: how many go into a module, a variable (a field, a constant) or a type alias,
    which no call reaches; and of the edges into functions and methods, per resolution label, how many the
    truth has (right), which ones it cannot judge (a call of that name there is unresolved) and the rest
    (wrong)."""
    kinds = collections.Counter()
    by_label = collections.defaultdict(collections.Counter)
    examples = []
    for source_id, target_id, resolution in index.call_edges():
        src, dst = index.by_id.get(source_id), index.by_id.get(target_id)
        if src is None or dst is None:
            continue
        kinds[dst["kind"]] += 1
        if dst["kind"] in NON_FUNCTION_KINDS:
            examples.append(("into " + dst["kind"], f"call edge into a {dst['kind']} ({resolution}): {src['fqn']} ({src['path']}:{src['start']}) -> "
                             f"{dst['fqn']} ({dst['path']}:{dst['start']})"))
            continue
        if dst["kind"] not in FUNCTION_KINDS:
            continue
        counts = by_label[resolution]
        counts["edges"] += 1
        caller = truth.match(src)
        if caller is None:
            counts["no_caller"] += 1
            continue
        target = truth.exact(dst)
        if target is not None and (caller["idx"], target["idx"]) in truth.call_sites:
            counts["right"] += 1
        elif (caller["idx"], dst["name"]) in truth.unresolved:
            counts["unknown"] += 1
        else:
            counts["wrong"] += 1
            examples.append((resolution, f"wrong call edge ({resolution}): {caller['qual']} ({caller['path']}:{caller['start']}) -> {dst['fqn']} "
                             f"({dst['path']}:{dst['start']}){because(truth, caller['idx'], dst['name'])}"))
    total = sum(kinds.values())
    non_function = sum(kinds[k] for k in NON_FUNCTION_KINDS)
    return {
        "kinds": dict(kinds),
        "total": total,
        "non_function": non_function,
        "non_function_share": pct(non_function, total),
        "labels": {label: dict(by_label[label]) for label in sorted(by_label)},
        "examples": examples,
    }


def workspace_members(repo):
    """The member directories a root Cargo.toml's [workspace] lists (plain paths; globs are expanded)."""
    try:
        with open(os.path.join(repo, "Cargo.toml")) as f:
            text = f.read()
    except OSError:
        return []
    section, members, collecting = None, [], False
    for line in text.splitlines():
        stripped = line.split("#", 1)[0].strip()
        if stripped.startswith("[") and not collecting:
            section = stripped.strip("[]").strip()
            continue
        if section != "workspace":
            continue
        if not collecting and stripped.replace(" ", "").startswith("members="):
            stripped = stripped.split("=", 1)[1]
            collecting = True
        if collecting:
            for part in stripped.replace("[", " ").replace("]", " ").split(","):
                part = part.strip().strip('"').strip("'")
                if part:
                    members.extend(sorted(os.path.relpath(p, repo) for p in glob.glob(os.path.join(repo, part))
                                          if os.path.isdir(p)) if any(c in part for c in "*?[") else [part])
            if "]" in stripped:
                collecting = False
    return members


def crate_checks(truth, index, members):
    """Calls and `impl Trait for Type` within one crate of a Cargo workspace against those that cross from one
    member crate into another: how many of the truth's caller-to-callee and type-to-trait pairs have an edge,
    and of the stored call edges into functions, how many the truth has and how many are wrong (as in the edge
    checks), so that the cross-crate figures can be held against those within a crate."""
    members = sorted(members, key=len, reverse=True)

    def crate_of(path):
        for m in members:
            if path == m or path.startswith(m.rstrip("/") + "/"):
                return m
        return None

    def group(path_a, path_b):
        a, b = crate_of(path_a), crate_of(path_b)
        if a is None or b is None:
            return None
        return "within" if a == b else "across"

    counts = {g: collections.Counter() for g in ("within", "across")}
    examples = []
    edge_pairs = set()
    for source_id, target_id, resolution in index.call_edges():
        src, dst = index.by_id.get(source_id), index.by_id.get(target_id)
        if src is None or dst is None or dst["kind"] not in FUNCTION_KINDS:
            continue
        g = group(src["path"], dst["path"])
        caller = truth.match(src)
        if g is None or caller is None:
            continue
        target = truth.exact(dst)
        c = counts[g]
        c["edges"] += 1
        if target is not None and (caller["idx"], target["idx"]) in truth.call_sites:
            c["right"] += 1
            edge_pairs.add((caller["idx"], target["idx"]))
        elif (caller["idx"], dst["name"]) in truth.unresolved:
            c["unknown"] += 1
        else:
            c["wrong"] += 1
            if g == "across":
                examples.append(("across", f"wrong cross-crate call edge ({resolution}): {caller['qual']} ({caller['path']}:{caller['start']}) -> "
                                 f"{dst['fqn']} ({dst['path']}:{dst['start']})"))
    for caller, callee in truth.call_sites:
        a, b = truth.functions[caller], truth.functions[callee]
        if b["kind"] not in FUNCTION_KINDS:
            continue
        g = group(a["path"], b["path"])
        if g is None:
            continue
        counts[g]["pairs"] += 1
        if (caller, callee) in edge_pairs:
            counts[g]["pairs_found"] += 1
        elif g == "across":
            examples.append(("missed across", f"missed cross-crate call: {truth.describe(caller)} -> {truth.describe(callee)}"))
    implements = {g: collections.Counter() for g in ("within", "across")}
    if truth.bases:
        found = set()
        for source, target in index.db.execute(
                "SELECT source_id, target_id FROM edges WHERE kind IN ('extends', 'implements')").fetchall():
            s, t = index.by_id.get(source), index.by_id.get(target)
            if s is not None and t is not None:
                found.add((truth.type_of(s), truth.type_of(t)))
        for (a, b) in truth.bases:
            ta, tb = truth.types[a], truth.types[b]
            g = group(ta["path"], tb["path"])
            if g is None:
                continue
            implements[g]["pairs"] += 1
            if (a, b) in found:
                implements[g]["pairs_found"] += 1
            elif g == "across":
                examples.append(("missed implements", f"missed cross-crate implements: {ta['qual']} ({ta['path']}:{ta['start']}) -> "
                                 f"{tb['qual']} ({tb['path']}:{tb['start']})"))
    return {"calls": {g: dict(c) for g, c in counts.items()}, "implements": {g: dict(c) for g, c in implements.items()},
            "examples": examples}


def say_crate_checks(crates, say):
    say(f"{'workspace crates: within one crate / across crates':50} {'pairs':>6} {'found':>6} {'found%':>6} {'edges':>6} {'right':>6} "
        f"{'wrong':>6} {'right%':>6}")
    for g in ("within", "across"):
        c = collections.Counter(crates["calls"][g])
        say(f"{'calls ' + g:50} {c['pairs']:6} {c['pairs_found']:6} {fmt_pct(pct(c['pairs_found'], c['pairs'])):>6} {c['edges']:6} "
            f"{c['right']:6} {c['wrong']:6} {fmt_pct(pct(c['right'], c['right'] + c['wrong'])):>6}")
    for g in ("within", "across"):
        c = collections.Counter(crates["implements"][g])
        say(f"{'impl Trait for Type ' + g:50} {c['pairs']:6} {c['pairs_found']:6} {fmt_pct(pct(c['pairs_found'], c['pairs'])):>6}")
    say("(pairs: the truth's caller-to-callee or type-to-trait pairs whose ends lie in one member crate, or in two; found: those")
    say(" with an edge; edges, right, wrong: the stored call edges into functions between such ends, judged as above)")
    say("")


def say_edge_checks(checks, say):
    kinds = checks["kinds"]
    say("call edges by target kind: " + ", ".join(f"{k} {kinds[k]}" for k in sorted(kinds, key=lambda k: (-kinds[k], k))))
    say(f"  into a module, a variable (field, constant) or a type alias: {checks['non_function']} of {checks['total']} "
        f"({fmt_pct(checks['non_function_share'])} %, target 0)")
    say(f"{'call edges into functions, by resolution':50} {'edges':>6} {'share':>6} {'right':>6} {'wrong':>6} {'unkn':>6} {'right%':>6} {'no caller':>9}")
    labels = list(RESOLUTIONS) + sorted(set(checks["labels"]) - set(RESOLUTIONS))
    rows = [(label, collections.Counter(checks["labels"].get(label, {}))) for label in labels]
    total = collections.Counter()
    for _, c in rows:
        total.update(c)
    for label, c in rows + [("total", total)]:
        say(f"{label:50} {c['edges']:6} {fmt_pct(pct(c['edges'], total['edges'])):>6} {c['right']:6} {c['wrong']:6} {c['unknown']:6} "
            f"{fmt_pct(pct(c['right'], c['right'] + c['wrong'])):>6} {c['no_caller']:9}")
    say("")


def say_member_edges(member, say):
    say(f"{'call edges from member-call sites, by resolution':50} {'edges':>6} {'share':>6} {'right':>6} {'wrong':>6} {'unkn':>6} "
        f"{'right%':>6}   wrong: {'outside':>7} {'iface':>6} {'other':>6}")
    labels = list(RESOLUTIONS) + sorted(set(member["labels"]) - set(RESOLUTIONS))
    rows = [(label, collections.Counter(member["labels"].get(label, {}))) for label in labels]
    total = collections.Counter()
    for _, c in rows:
        total.update(c)
    for label, c in rows + [("total", total)]:
        outside = c["wrong_builtin"] + c["wrong_stdlib"] + c["wrong_dependency"]
        say(
            f"{label:50} {c['edges']:6} {fmt_pct(pct(c['edges'], total['edges'])):>6} {c['right']:6} {c['wrong']:6} {c['unknown']:6} "
            f"{fmt_pct(pct(c['right'], c['right'] + c['wrong'])):>6}   {outside:>13} {c['wrong_interface']:6} {c['wrong_other']:6}"
        )
    say("")


def print_summary(path):
    with open(path) as f:
        rows = [json.loads(line) for line in f if line.strip()]
    print("== summary ==")
    print(f"{'code base':32} {'recall':>8} {'wrong':>8} {'ambig.':>8} {'dead-code':>10} {'dead rec.':>10}")
    print(f"{'target':32} {'>= 90':>8} {'<= 3':>8} {'<= 15':>8} {'>= 90':>10}")
    for r in rows:
        marks = [
            r["recall"] >= TARGETS["recall"],
            r["wrong"] <= TARGETS["wrong"],
            r["ambiguous"] <= TARGETS["ambiguous"],
            r["dead"] >= TARGETS["dead"],
        ]
        cells = [fmt_pct(v) + (" " if ok else "!") for v, ok in zip((r["recall"], r["wrong"], r["ambiguous"], r["dead"]), marks)]
        print(f"{r['label'][:32]:32} {cells[0]:>8} {cells[1]:>8} {cells[2]:>8} {cells[3]:>10} "
              f"{fmt_pct(r.get('dead_recall', float('nan'))):>10}   "
              f"(dead code: {r['dead_sample']} of {r['dead_listed']} judged; recall of {r.get('dead_truth', 0)} truly dead)")
    checked = [r for r in rows if "edges" in r]
    if checked:
        print()
        print(f"{'call edges':32} {'non-fn':>8} {'edges':>7} {'right':>7} {'local':>7} {'import':>7} {'unique':>7} {'ambig.':>7}")
        print(f"{'target':32} {'0':>8}")
        for r in checked:
            e = r["edges"]
            total = collections.Counter()
            for c in e["labels"].values():
                total.update(c)
            per_label = []
            for label in RESOLUTIONS:
                c = e["labels"].get(label, {})
                per_label.append(fmt_pct(pct(c.get("right", 0), c.get("right", 0) + c.get("wrong", 0))))
            cell = f"{e['non_function']}" + (" " if e["non_function"] == 0 else "!")
            print(f"{r['label'][:32]:32} {cell:>8} {e['total']:7} {fmt_pct(pct(total['right'], total['right'] + total['wrong'])):>7} "
                  + " ".join(f"{v:>7}" for v in per_label))
        print("(non-fn: call edges into a module, a variable (field, constant) or a type alias; edges: all call edges; right: of the")
        print(" judged edges into functions and methods, overall and per resolution label, the share the truth has)")
    members = [r for r in rows if "member" in r]
    if members:
        print()
        print(f"{'member calls':32} {'recall':>8} {'wrong':>8} {'edges':>7} {'right':>7} {'local':>7} {'import':>7} {'unique':>7} {'ambig.':>7} {'outside':>8} {'pairs':>7}")
        print(f"{'target':32} {'>= 90':>8} {'<= 3':>8}")
        for r in members:
            m = r["member"]
            cells = [
                fmt_pct(m["methods_recall"]) + (" " if m["methods_recall"] >= TARGETS["recall"] else "!"),
                fmt_pct(m["methods_wrong"]) + (" " if m["methods_wrong"] <= TARGETS["wrong"] else "!"),
            ]
            per_label = []
            for label in RESOLUTIONS:
                c = m["labels"].get(label, {})
                judged = c.get("right", 0) + c.get("wrong", 0)
                per_label.append(fmt_pct(pct(c.get("right", 0), judged)))
            print(f"{r['label'][:32]:32} {cells[0]:>8} {cells[1]:>8} {m['edges']:7} {fmt_pct(m['right']):>7} "
                  + " ".join(f"{v:>7}" for v in per_label)
                  + f" {m['outside_edges']:8} {fmt_pct(m['pair_recall']):>7}")
        print("(recall, wrong: callers of the 10 most-called methods; edges: call edges from member-call sites; right: the share of")
        print(" them, and per resolution label, that go to the truth's callee; outside: edges from calls on builtin or standard-library")
        print(" values into the tree; pairs: the truth's member-call pairs that have an edge)")
    hierarchies = [r for r in rows if "hierarchy" in r]
    if hierarchies:
        print()
        print(f"{'type hierarchy':32} {'exact':>8} {'edges':>7} {'right':>7} {'non-type':>9} {'pairs':>7}")
        print(f"{'target':32} {'10/10':>8} {'':>7} {'':>7} {'0':>9}")
        for r in hierarchies:
            h = r["hierarchy"]
            exact = f"{h['exact']}/{h['sampled']}" + (" " if h["exact"] == h["sampled"] else "!")
            non_type = f"{h['non_type']}" + (" " if h["non_type"] == 0 else "!")
            print(f"{r['label'][:32]:32} {exact:>8} {h['edges']:7} {fmt_pct(pct(h['right'], h['edges'])):>7} {non_type:>9} "
                  f"{fmt_pct(pct(h['pairs_found'], h['pairs'])):>7}")
        print("(exact: sampled types whose direct bases in the hierarchy answer are the inheritance the tooling sees; edges: extends")
        print(" and implements edges; right: the share of them the truth has; non-type: edges into a function, variable or module;")
        print(" pairs: the truth's type-to-base pairs that have an edge)")
    print("(percentages; ! marks a figure that misses its target)")


TYPE_KINDS = ("class", "interface", "enum", "type")


def type_symbol(index, fn):
    """The index's type for a truth's class: same file and name, the nearest start."""
    best = None
    for sym in index.by_path.get(fn["path"], []):
        if sym["name"] == fn["name"] and sym["kind"] in TYPE_KINDS:
            if best is None or abs(sym["start"] - fn["start"]) < abs(best["start"] - fn["start"]):
                best = sym
    return best


def hierarchy_check(truth, index, mcp, seed, count=10):
    """The direct bases the `symbol` tool's hierarchy answer gives for a fixed-seed sample of the truth's types
    that have bases of the tree, against the inheritance the tooling sees; and over every stored supertype edge,
    how many the truth has, how many point at something that is no type, and how many of the truth's pairs
    have an edge."""
    expected = collections.defaultdict(set)
    for (cls, base), _ in truth.bases.items():
        expected[cls].add(base)
    classes = sorted(expected, key=lambda k: (truth.types[k]["path"], truth.types[k]["start"], truth.types[k]["name"]))
    sample = classes if len(classes) <= count else random.Random(seed).sample(classes, count)
    result = {"sampled": len(sample), "exact": 0, "missing_type": 0, "examples": []}
    for cls in sample:
        fn = truth.types[cls]
        sym = type_symbol(index, fn)
        want = sorted(truth.types[b]["qual"] for b in expected[cls])
        if sym is None:
            result["missing_type"] += 1
            result["examples"].append(("no type", f"hierarchy: {fn['qual']} ({fn['path']}:{fn['start']}) is no type of the index"))
            continue
        answer = mcp.tool("symbol", {"action": "hierarchy", "fqn": sym["fqn"], "direction": "ancestors", "depth": 1, "limit": 200})
        got = []
        for entry in answer.get("ancestors", []):
            target = index.by_id.get(entry.get("id"))
            match = truth.type_of(target) if target else None
            got.append(truth.types[match]["qual"] if match is not None else f"?{entry.get('fqn')}")
        got.sort()
        if got == want:
            result["exact"] += 1
        else:
            result["examples"].append(("bases", f"hierarchy: {fn['qual']} ({fn['path']}:{fn['start']}) bases {want}, answer {got}"))

    edges = index.db.execute(
        "SELECT e.source_id, e.target_id, e.kind FROM edges e WHERE e.kind IN ('extends', 'implements')"
    ).fetchall()
    result["edges"] = len(edges)
    result["non_type"] = 0
    result["right"] = 0
    found = set()
    for source, target, kind in edges:
        s, t = index.by_id.get(source), index.by_id.get(target)
        if t is None or t["kind"] not in TYPE_KINDS:
            result["non_type"] += 1
            if t is not None:
                result["examples"].append(("non-type", f"non-type base: {s['fqn']} {kind} {t['kind']} {t['fqn']} ({t['path']}:{t['start']})"))
            continue
        pair = (truth.type_of(s), truth.type_of(t))
        if pair in truth.bases:
            result["right"] += 1
            found.add(pair)
    result["pairs"] = len(truth.bases)
    result["pairs_found"] = len(found)
    return result


def say_hierarchy(h, say):
    say(f"  hierarchy direct bases   {h['exact']} of {h['sampled']} sampled types exact"
        f"   ({h['missing_type']} not a type of the index)")
    say(f"  supertype edges          {h['edges']} stored: {h['right']} the truth has, {h['non_type']} into no type (target 0);"
        f" {h['pairs_found']} of the truth's {h['pairs']} pairs found ({fmt_pct(pct(h['pairs_found'], h['pairs']))} %)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--label")
    ap.add_argument("--repo")
    ap.add_argument("--truth")
    ap.add_argument("--hm", default=os.environ.get("HM_BIN", "/work/main/build/halvet-mordane"))
    ap.add_argument("--top", type=int, default=10)
    ap.add_argument("--sample", type=int, default=50)
    ap.add_argument("--seed", type=int, default=20261219)
    ap.add_argument("--examples", type=int, default=int(os.environ.get("EXAMPLES", "8")), help="examples of each kind (env EXAMPLES)")
    ap.add_argument("--summary", help="append this code base's figures to this JSON-lines file")
    ap.add_argument("--edge-checks", action="store_true",
                    help="also judge every call edge per resolution label, and count the edges into modules, variables and type aliases")
    ap.add_argument("--print-summary", metavar="FILE", help="print the summary table of a --summary file and stop")
    args = ap.parse_args()
    if args.print_summary:
        print_summary(args.print_summary)
        return
    if not (args.label and args.repo and args.truth):
        ap.error("--label, --repo and --truth are required")

    truth = Truth(args.truth)
    index = Index(os.path.join(args.repo, "memory", "codebase-index", "index.db"))
    mcp = Mcp(args.hm, args.repo)
    out = []
    say = out.append

    # ------------------------------------------------------------------ callers of the top APIs
    apis = apis_of(truth)[: args.top]

    say(f"== {args.label} ({truth.language}) ==")
    totals, missed_examples, wrong_examples = callers_table(truth, index, mcp, apis, "API (most callers in the ground truth)", say)
    recall = pct(totals["hit"], totals["truth"])
    wrong_rate = pct(totals["wrong"], totals["ours"] - totals["unknown"])
    say(
        f"{'total over the top APIs':60} {totals['truth']:5} {totals['ours']:5} {totals['hit']:5} {totals['wrong']:5} "
        f"{totals['unknown']:5} {fmt_pct(recall):>6} {fmt_pct(wrong_rate):>6}"
    )
    say("")

    member = None
    if truth.member_calls is not None:
        methods = [i for i in apis_of(truth) if truth.functions[i]["kind"] == "method"][: args.top]
        m_totals, m_missed, m_wrong = callers_table(truth, index, mcp, methods, "method (most callers in the ground truth)", say, True)
        member = member_edges(truth, index)
        member["methods"] = len(methods)
        member["methods_recall"] = pct(m_totals["hit"], m_totals["truth"])
        member["methods_wrong"] = pct(m_totals["wrong"], m_totals["ours"] - m_totals["unknown"])
        say(
            f"{'total over the top methods':60} {m_totals['truth']:5} {m_totals['ours']:5} {m_totals['hit']:5} {m_totals['wrong']:5} "
            f"{m_totals['unknown']:5} {fmt_pct(member['methods_recall']):>6} {fmt_pct(member['methods_wrong']):>6} {m_totals['interface']:5}"
        )
        member["methods_wrong_interface"] = m_totals["interface"]
        say("")
        say_member_edges(member, say)
        missed_examples += [e for e in m_missed if e not in missed_examples]
        wrong_examples += [e for e in m_wrong if e not in wrong_examples]

    checks = None
    if args.edge_checks:
        checks = edge_checks(truth, index)
        say_edge_checks(checks, say)
    members = workspace_members(args.repo) if args.edge_checks else []
    crates = crate_checks(truth, index, members) if members else None
    if crates is not None:
        say_crate_checks(crates, say)

    hierarchy = hierarchy_check(truth, index, mcp, args.seed) if truth.bases is not None else None

    # ------------------------------------------------------------------ ambiguous call edges
    resolutions = index.call_resolutions()
    call_edges = sum(resolutions.values())
    ambiguous = pct(resolutions.get("ambiguous", 0), call_edges)

    # ------------------------------------------------------------------ dead code sample
    dead_items = mcp.paged("quality", {"action": "dead_code"}, "dead_symbols")
    mcp.close()
    dead_items.sort(key=lambda d: (d.get("file", ""), d.get("line", 0), d.get("fqn", "")))
    rng = random.Random(args.seed)
    sample = dead_items if len(dead_items) <= args.sample else rng.sample(dead_items, args.sample)
    verdicts = collections.Counter()
    dead_examples = []
    for item in sample:
        sym = index.by_fqn.get(item["fqn"])
        fn = truth.match(sym) if sym else None
        if fn is not None and fn["name"] != item.get("name"):
            fn = None
        verdict, why = dead_verdict(truth, fn)
        verdicts[verdict] += 1
        dead_examples.append((verdict, f"{verdict}: {item['fqn']} ({item.get('file')}:{item.get('line')}) - {why}"))
    recall_dead = dead_recall(truth, index, dead_items)
    dead_examples += recall_dead["examples"]
    dead_precision = pct(verdicts["dead"], len(sample))
    dead_upper = pct(verdicts["dead"] + verdicts["uncertain"], len(sample))

    say(f"  caller recall            {fmt_pct(recall)} %   (target >= {TARGETS['recall']:.0f} %)  {'ok' if recall >= TARGETS['recall'] else 'BELOW'}")
    say(f"  wrong-caller rate        {fmt_pct(wrong_rate)} %   (target <= {TARGETS['wrong']:.0f} %)  {'ok' if wrong_rate <= TARGETS['wrong'] else 'ABOVE'}"
        f"   ({totals['unknown']} callers the truth cannot judge left out)")
    say(f"  ambiguous call edges     {fmt_pct(ambiguous)} %   (target <= {TARGETS['ambiguous']:.0f} %)  {'ok' if ambiguous <= TARGETS['ambiguous'] else 'ABOVE'}"
        f"   ({resolutions.get('ambiguous', 0)} of {call_edges}: " + ", ".join(f"{k} {v}" for k, v in sorted(resolutions.items())) + ")")
    say(f"  dead-code precision      {fmt_pct(dead_precision)} %   (target >= {TARGETS['dead']:.0f} %)  {'ok' if dead_precision >= TARGETS['dead'] else 'BELOW'}"
        f"   (sample {len(sample)} of {len(dead_items)} listed, seed {args.seed}; "
        + ", ".join(f"{k} {v}" for k, v in sorted(verdicts.items()))
        + f"; counting uncertain as dead: {fmt_pct(dead_upper)} %)")
    rc = recall_dead["counts"]
    say(f"  dead-code recall         {fmt_pct(recall_dead['recall'])} %   ({rc['listed']} of the truth's {rc['truth']} dead, "
        f"non-exported functions and methods of production files listed; {rc['exported']} more exported, "
        f"{rc['no-symbol']} without an index symbol, {rc['test-module']} in a unit-test module; of the "
        f"{rc['uncertain']} non-exported ones whose name is called on a value of unknown type, {rc['uncertain-listed']} listed)")
    if member is not None:
        say(f"  method caller recall     {fmt_pct(member['methods_recall'])} %   (target >= {TARGETS['recall']:.0f} %)  "
            f"{'ok' if member['methods_recall'] >= TARGETS['recall'] else 'BELOW'}")
        say(f"  method wrong-caller rate {fmt_pct(member['methods_wrong'])} %   (target <= {TARGETS['wrong']:.0f} %)  "
            f"{'ok' if member['methods_wrong'] <= TARGETS['wrong'] else 'ABOVE'}   ({member['methods_wrong_interface']} of the wrong "
            f"callers call it only through an interface, whose method the truth takes as the callee)")
        say(f"  member-call edges right  {fmt_pct(member['right'])} %   of {member['judged']} judged "
            f"({member['edges']} edges from member-call sites, {member['unknown']} not judged)")
        say(f"  edges from calls on builtin or standard-library values into the tree: {member['outside_edges']}"
            f"   (and {member['dependency_edges']} from calls on other packages' values, {member['outside_interface_edges']} from calls "
            f"through another package's interface)")
        say(f"  member-call pairs found  {fmt_pct(member['pair_recall'])} %   ({member['pairs_found']} of {member['pairs']} "
            f"caller-to-method pairs the truth resolves into the tree have an edge; through an interface: "
            f"{member['iface_pairs_found']} of {member['iface_pairs']})")
    if hierarchy is not None:
        say_hierarchy(hierarchy, say)
    say("")
    say("  examples:")
    groups = [missed_examples, wrong_examples]
    if member is not None:
        groups.append(member["examples"])
    if checks is not None:
        groups.append(checks["examples"])
    if crates is not None:
        groups.append(crates["examples"])
    if hierarchy is not None:
        groups.append(hierarchy["examples"])
    groups.append(dead_examples)
    for group in groups:
        for line in round_robin(group, args.examples):
            say(f"    {line}")
    say("")
    print("\n".join(out))
    sys.stdout.flush()
    if args.summary:
        with open(args.summary, "a") as f:
            f.write(
                json.dumps(
                    {
                        "label": args.label,
                        "recall": recall,
                        "wrong": wrong_rate,
                        "ambiguous": ambiguous,
                        "dead": dead_precision,
                        "dead_upper": dead_upper,
                        "dead_recall": recall_dead["recall"],
                        "dead_truth": recall_dead["counts"]["truth"],
                        "apis": len(apis),
                        "call_edges": call_edges,
                        "dead_listed": len(dead_items),
                        "dead_sample": len(sample),
                        **({"member": {k: v for k, v in member.items() if k != "examples"}} if member is not None else {}),
                        **({"edges": {k: v for k, v in checks.items() if k != "examples"}} if checks is not None else {}),
                        **({"hierarchy": {k: v for k, v in hierarchy.items() if k != "examples"}} if hierarchy is not None else {}),
                        **({"crates": {k: v for k, v in crates.items() if k != "examples"}} if crates is not None else {}),
                    }
                )
                + "\n"
            )


if __name__ == "__main__":
    main()
