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

The figures: for the 10 APIs with most ground-truth callers (repository functions and methods with a
body, without constructors: `Foo()` and `new Foo` are calls of the class to the index), caller recall and the wrong-caller rate of the `symbol` tool's `callers` answer (callers
that the truth cannot judge, see `unresolved`, are counted apart); the share of stored call edges whose
resolution is "ambiguous"; the precision of a fixed-seed sample of `quality dead_code`.
"""
import argparse
import collections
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
            "SELECT s.id, s.name, s.kind, s.fqn, s.start_line, s.end_line, f.path FROM symbols s JOIN files f ON f.id = s.file_id"
        ).fetchall()
        self.by_fqn = {}
        self.by_path = collections.defaultdict(list)
        for sid, name, kind, fqn, start, end, path in rows:
            sym = {"id": sid, "name": name, "kind": kind, "fqn": fqn, "start": start, "end": end, "path": path}
            self.by_fqn[fqn] = sym
            self.by_path[path].append(sym)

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

    def match(self, sym):
        """The truth's definition for an index symbol: same file, same name and span first, else the innermost
        definition around it."""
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


def print_summary(path):
    with open(path) as f:
        rows = [json.loads(line) for line in f if line.strip()]
    print("== summary ==")
    print(f"{'code base':32} {'recall':>8} {'wrong':>8} {'ambig.':>8} {'dead-code':>10}")
    print(f"{'target':32} {'>= 90':>8} {'<= 3':>8} {'<= 15':>8} {'>= 90':>10}")
    for r in rows:
        marks = [
            r["recall"] >= TARGETS["recall"],
            r["wrong"] <= TARGETS["wrong"],
            r["ambiguous"] <= TARGETS["ambiguous"],
            r["dead"] >= TARGETS["dead"],
        ]
        cells = [fmt_pct(v) + (" " if ok else "!") for v, ok in zip((r["recall"], r["wrong"], r["ambiguous"], r["dead"]), marks)]
        print(f"{r['label'][:32]:32} {cells[0]:>8} {cells[1]:>8} {cells[2]:>8} {cells[3]:>10}   "
              f"(dead code: {r['dead_sample']} of {r['dead_listed']} judged)")
    print("(percentages; ! marks a figure that misses its target)")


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
    apis = [
        i
        for i, fn in enumerate(truth.functions)
        if fn["kind"] in ("function", "method") and not fn["ctor"] and not fn.get("abstract") and truth.callers.get(i)
    ]
    apis.sort(key=lambda i: (-len(truth.callers[i]), truth.functions[i]["qual"]))
    apis = apis[: args.top]

    say(f"== {args.label} ({truth.language}) ==")
    say(f"{'API (most callers in the ground truth)':60} {'truth':>5} {'ours':>5} {'hit':>5} {'wrong':>5} {'unkn':>5} {'recall':>6} {'wrong%':>6}")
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
        totals.update(truth=len(gt), ours=n_ours, hit=len(hit), wrong=n_wrong, unknown=len(unknown))
        name = fn["qual"] if len(fn["qual"]) <= 58 else "..." + fn["qual"][-55:]
        if sym is None:
            name = (name + " [no symbol]")[-60:]
        say(
            f"{name:60} {len(gt):5} {n_ours:5} {len(hit):5} {n_wrong:5} {len(unknown):5} "
            f"{fmt_pct(pct(len(hit), len(gt))):>6} {fmt_pct(pct(n_wrong, n_ours - len(unknown))):>6}"
        )
        for c in sorted(gt - ours):
            lines = truth.call_sites[(c, api)]
            missed_examples.append(
                (api, f"missed: {truth.describe(c)} calls {fn['qual']} at line {lines[0]}"
                + ("" if sym else " (no index symbol for the callee)"))
            )
        for c in sorted(wrong):
            cf = truth.functions[c]
            other = [truth.describe(t) for (cc, t) in truth.call_sites if cc == c and truth.functions[t]["name"] == fn["name"]]
            because = f"; the truth has it call {', '.join(sorted(set(other))[:2])}" if other else "; the truth has no call of that name there"
            wrong_examples.append((api, f"wrong: we say {cf['qual']} ({cf['path']}:{cf['start']}) calls {fn['qual']}{because}"))
        for u in unmapped:
            wrong_examples.append((api, f"wrong: we say {u} (no such definition in the truth) calls {fn['qual']}"))

    recall = pct(totals["hit"], totals["truth"])
    wrong_rate = pct(totals["wrong"], totals["ours"] - totals["unknown"])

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
        if fn is None:
            verdict, why = "not-a-definition", "the truth has no function, method or class there"
        else:
            uses = [
                (src, line, kind)
                for src, line, kind in truth.referenced.get(fn["idx"], [])
                if not (truth.functions[src]["path"] == fn["path"] and fn["start"] <= line <= fn["end"])
            ]
            if uses:
                src, line, kind = uses[0]
                verdict, why = "used", f"{kind} at {truth.functions[src]['path']}:{line} in {truth.functions[src]['qual']} ({len(uses)} uses)"
            elif fn["entry"]:
                verdict, why = "entry-point", "dunder, init, main or test"
            elif fn["override"]:
                verdict, why = "override", "overrides, implements or augments a base's, interface's or trait's member"
            elif fn.get("registered"):
                verdict, why = "registered", "handed to a decorator or registry"
            elif fn["name"] in truth.unresolved_names or fn["name"] in truth.loose_names or fn["override"] is None:
                verdict, why = "uncertain", "the name is called or read on a value of unknown type, or named in a string"
            else:
                verdict, why = "dead", "no call, reference, import or override anywhere"
        verdicts[verdict] += 1
        dead_examples.append((verdict, f"{verdict}: {item['fqn']} ({item.get('file')}:{item.get('line')}) - {why}"))
    dead_precision = pct(verdicts["dead"], len(sample))
    dead_upper = pct(verdicts["dead"] + verdicts["uncertain"], len(sample))

    say(
        f"{'total over the top APIs':60} {totals['truth']:5} {totals['ours']:5} {totals['hit']:5} {totals['wrong']:5} "
        f"{totals['unknown']:5} {fmt_pct(recall):>6} {fmt_pct(wrong_rate):>6}"
    )
    say("")
    say(f"  caller recall            {fmt_pct(recall)} %   (target >= {TARGETS['recall']:.0f} %)  {'ok' if recall >= TARGETS['recall'] else 'BELOW'}")
    say(f"  wrong-caller rate        {fmt_pct(wrong_rate)} %   (target <= {TARGETS['wrong']:.0f} %)  {'ok' if wrong_rate <= TARGETS['wrong'] else 'ABOVE'}"
        f"   ({totals['unknown']} callers the truth cannot judge left out)")
    say(f"  ambiguous call edges     {fmt_pct(ambiguous)} %   (target <= {TARGETS['ambiguous']:.0f} %)  {'ok' if ambiguous <= TARGETS['ambiguous'] else 'ABOVE'}"
        f"   ({resolutions.get('ambiguous', 0)} of {call_edges}: " + ", ".join(f"{k} {v}" for k, v in sorted(resolutions.items())) + ")")
    say(f"  dead-code precision      {fmt_pct(dead_precision)} %   (target >= {TARGETS['dead']:.0f} %)  {'ok' if dead_precision >= TARGETS['dead'] else 'BELOW'}"
        f"   (sample {len(sample)} of {len(dead_items)} listed, seed {args.seed}; "
        + ", ".join(f"{k} {v}" for k, v in sorted(verdicts.items()))
        + f"; counting uncertain as dead: {fmt_pct(dead_upper)} %)")
    say("")
    say("  examples:")
    for group in (missed_examples, wrong_examples, dead_examples):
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
                        "apis": len(apis),
                        "call_edges": call_edges,
                        "dead_listed": len(dead_items),
                        "dead_sample": len(sample),
                    }
                )
                + "\n"
            )


if __name__ == "__main__":
    main()
