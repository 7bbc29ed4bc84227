#!/usr/bin/env python3
"""Answer quality of symbol search by meaning, beside keyword symbol search and ripgrep.

For every question of a questions file (project, question, expected names, expected files) it asks
one running `halvet-mordane mcp` server per project for the semantic action and the symbols action of
the `search` tool, and runs `rg -l` over the question's words; a question is a hit at 5 when one of
the first five symbols carries an expected name (ripgrep: when one of its first five files is an
expected file). With MODE=daemon the tools are called through `halvet-mordane query` instead (one
process per call, through the daemon of the isolated HOME the caller set up).
Usage: measure.py BINARY QUESTIONS PROJECT=REPO [PROJECT=REPO ...]
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time

STOP_WORDS = {"a", "an", "the", "of", "to", "in", "on", "for", "from", "by", "with", "and", "or", "is",
              "are", "be", "it", "its", "that", "this", "which", "what", "where", "when", "how", "does",
              "do", "into", "back", "not", "many", "all"}


class Server:
    def __init__(self, binary, repo):
        self.proc = subprocess.Popen([binary, "mcp", "--repo", repo], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "semantic_search", "version": "1"}})
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                          "params": params}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the server closed its output")
            message = json.loads(line)
            if message.get("id") == self.next_id:
                return message

    def search(self, arguments):
        reply = self.request("tools/call", {"name": "search", "arguments": arguments})
        result = reply.get("result", {})
        if "structuredContent" in result:
            return result["structuredContent"]
        content = result.get("content", [])
        return json.loads(content[0]["text"]) if content else {}

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class DaemonClient:
    def __init__(self, binary, repo):
        self.binary, self.repo = binary, repo

    def search(self, arguments):
        argv = [self.binary, "query", "--repo", self.repo, "search"]
        for key, value in arguments.items():
            if isinstance(value, bool):
                argv.append(("--" if value else "--no-") + key.replace("_", "-"))
            else:
                argv += ["--" + key.replace("_", "-"), str(value)]
        out = subprocess.run(argv, capture_output=True, text=True, timeout=120).stdout
        return json.loads(out) if out.strip() else {}

    def close(self):
        pass


def names_of(result):
    return [(entry.get("name") or entry.get("fqn", "").split(".")[-1], entry.get("file") or "")
            for entry in result.get("results", result.get("symbols", []))]


def words_of(question):
    return [w for w in re.findall(r"[A-Za-z_][A-Za-z0-9_]+", question) if w.lower() not in STOP_WORDS]


def rg_files(repo, question):
    words = words_of(question)
    argv = ["rg", "-l", "-i", "--sort", "path"]
    for word in words:
        argv += ["-e", word]
    out = subprocess.run(argv + ["src"], cwd=repo, capture_output=True, text=True).stdout
    # Ranked by how many of the words a file holds, then by path: what a reader of rg's list would open.
    scored = []
    for path in out.split():
        text = open(os.path.join(repo, path), errors="replace").read().lower()
        scored.append((-sum(1 for w in words if w.lower() in text), path))
    return [path[len("src/"):] for _, path in sorted(scored)]


def main():
    binary, questions_file = sys.argv[1], sys.argv[2]
    repos = dict(arg.split("=", 1) for arg in sys.argv[3:])
    mode = os.environ.get("MODE", "mcp")
    questions = []
    for line in open(questions_file):
        if line.startswith("#") or not line.strip():
            continue
        project, question, names, files = line.rstrip("\n").split("\t")
        questions.append((project, question, set(names.split("|")), set(files.split("|"))))
    clients = {p: (Server if mode == "mcp" else DaemonClient)(binary, r) for p, r in repos.items()}
    hits = {"semantic": 0, "symbols": 0, "ripgrep": 0}
    test_slots = 0
    slots = 0
    for project, question, names, files in questions:
        client = clients[project]
        semantic = names_of(client.search({"action": "semantic", "query": question, "limit": 5}))
        # The keyword search takes the question's words as alternatives ('|'), as an agent would ask it.
        symbols = names_of(client.search({"action": "symbols", "query": "|".join(words_of(question)),
                                          "limit": 5}))
        ripgrep = rg_files(repos[project], question)[:5]
        row = {"semantic": any(n in names for n, _ in semantic[:5]),
               "symbols": any(n in names for n, _ in symbols[:5]),
               "ripgrep": any(f in files for f in ripgrep)}
        for key, hit in row.items():
            hits[key] += hit
        slots += len(semantic[:5])
        test_slots += sum(1 for n, f in semantic[:5] if "test" in f.lower() or n.startswith("test"))
        print("%-10s %-55s semantic %s symbols %s rg %s | %s" % (
            project, question[:55], "hit " if row["semantic"] else "miss", "hit " if row["symbols"] else "miss",
            "hit " if row["ripgrep"] else "miss", ", ".join(n for n, _ in semantic[:5])))
    total = len(questions)
    print("hit@5 of %d questions: semantic %d, keyword symbols %d, ripgrep %d; test symbols in %d of %d "
          "semantic top-5 slots" % (total, hits["semantic"], hits["symbols"], hits["ripgrep"], test_slots, slots))

    latency_repo = os.environ.get("LATENCY_REPO")
    if latency_repo:
        client = (Server if mode == "mcp" else DaemonClient)(binary, latency_repo)
        first = time.perf_counter()
        result = client.search({"action": "semantic", "query": "warm up", "limit": 5})
        first_ms = (time.perf_counter() - first) * 1000
        samples = []
        for _ in range(int(os.environ.get("ROUNDS", "3"))):
            for _, question, _, _ in questions:
                started = time.perf_counter()
                client.search({"action": "semantic", "query": question, "limit": 5})
                samples.append((time.perf_counter() - started) * 1000)
        samples.sort()
        print("latency of a semantic query on %s: first call %.0f ms (%s); p50 %.1f ms, p90 %.1f ms, max %.1f ms "
              "over %d calls" % (latency_repo, first_ms, result.get("note", "answered"), statistics.median(samples),
                                 samples[int(len(samples) * 0.9)], samples[-1], len(samples)))
        client.close()
    for client in clients.values():
        client.close()


if __name__ == "__main__":
    main()
