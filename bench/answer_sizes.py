#!/usr/bin/env python3
"""Calls every action of every tool that `halvet-mordane mcp` lists, at its default arguments, on an
indexed repository, and prints how large each answer is.

Usage: answer_sizes.py BINARY REPOSITORY [BUDGET]

The required arguments, and those an action cannot do without (a query, a symbol, a path), are
filled with the repository's most-called symbol, its largest file (by symbols), its largest test file
and the symbol's name as a query; every other argument is left to the server's default. Actions that
change state run after all the others, so that no read meets an index being rebuilt, except the
wiki's generation and a stored memory, which run first so that the reads of the wiki and of memories
have something to show; a page is read by the first id the wiki lists. Prints one row per call: tool,
action, the characters of the answer's text, whether it says it was cut ("truncated"), and whether it
is an error. Exits 1 when an answer is longer than BUDGET characters (default 40000) or a call gets
no answer.
"""

import json
import os
import select
import sqlite3
import subprocess
import sys
import time

# Bounds a hang, never a measure: a reindex of a few thousand files or a generation pass may take minutes.
CALL_GUARD_S = 900
# The writes that give the reads something to show (a built wiki, a stored memory) run first; the
# other combinations that change state run last.
FIRST = [("wiki", "generate"), ("remember", "store")]
LAST = [
    ("wiki", "save_page"),
    ("config", "set"),
    ("config", "reset"),
    ("remember", "forget"),
    ("status", "reindex"),
]


SOURCE_SUFFIXES = (".py", ".ts", ".tsx", ".js", ".mjs", ".cjs")


def one_value(db, sql):
    row = db.execute(sql).fetchone()
    return row[0] if row else None


def choose_names(repo):
    db_path = os.path.join(repo, "memory", "codebase-index", "index.db")
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True)
    called = db.execute(
        "SELECT s.fqn, s.name, COUNT(*) FROM edges e JOIN symbols s ON s.id = e.target_id "
        "WHERE e.kind = 'call' GROUP BY e.target_id ORDER BY COUNT(*) DESC, e.target_id LIMIT 1"
    ).fetchone()
    # Source files only: a package manifest's keys are symbols too, but no agent reads it as code.
    paths = [row[0] for row in db.execute("SELECT path FROM files") if row[0].endswith(SOURCE_SUFFIXES)]
    # The largest file by what an answer lists of it: its symbols (a file of one embedded bundle may
    # be larger in bytes and list nothing).
    counts = dict(
        db.execute("SELECT f.path, COUNT(*) FROM symbols s JOIN files f ON f.id = s.file_id GROUP BY f.id")
    )
    largest = max(paths, key=lambda path: (counts.get(path, 0), path))
    # A test file by its name where the tree has such files (test_x.py, x.test.ts, x.spec.ts), else
    # any file under a test directory.
    named = [
        path
        for path in paths
        if os.path.basename(path).startswith("test_") or ".test." in path or ".spec." in path
    ]
    tests = named or [path for path in paths if "test" in path.lower()]
    test_file = max(tests, key=lambda path: os.path.getsize(os.path.join(repo, path))) if tests else largest
    db.close()
    return {
        "fqn": called[0],
        "name": called[1],
        "callers": called[2],
        "file": largest,
        "test_file": test_file,
        "files": len(paths),
        "page_id": "overview",
    }


def arguments_for(tool, action, names):
    """The arguments of one call: the action, and what it cannot do without."""
    args = {} if action is None else {"action": action}
    if tool == "search":
        args["query"] = names["name"]
    elif tool == "symbol":
        args["fqn"] = names["fqn"]
    elif tool == "file":
        args["path"] = names["file"]
    elif tool == "quality" and action == "impact":
        args["fqn"] = names["fqn"]
    elif tool == "context":
        if action == "task":
            args["task"] = "change how %s works" % names["name"]
        elif action == "trace":
            args["trace"] = 'Traceback (most recent call last):\n  File "%s", line 1, in %s\nError' % (
                names["file"],
                names["name"],
            )
        elif action == "docs":
            args["task"] = names["name"]
    elif tool == "tests":
        if action == "for_file":
            args["path"] = names["file"]
        elif action == "code_for_test":
            args["path"] = names["test_file"]
        elif action == "recommended":
            args["changed_files"] = [names["file"]]
    elif tool == "explore":
        args["query"] = names["name"]
    elif tool == "remember":
        if action in ("store", "recall", "forget"):
            args["key"] = "bench-note"
        if action == "store":
            args["value"] = "what %s does" % names["name"]
    elif tool == "wiki":
        if action == "ask":
            args["query"] = "how does %s work" % names["name"]
        elif action in ("read", "page_context"):
            args["page_id"] = names["page_id"]
        elif action == "save_page":
            args["page_id"] = names["page_id"]
            args["content"] = "# Overview\n\nWritten by the answer-size benchmark.\n"
    elif tool == "config":
        if action in ("get", "set", "reset"):
            args["section"] = "context"
            args["key"] = "default_token_budget"
        if action == "set":
            args["value"] = "2000"
    return args


class Server:
    def __init__(self, binary, repo):
        self.process = subprocess.Popen(
            [binary, "mcp", "--repo", repo],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=open(os.devnull, "wb") if not os.environ.get("SERVER_LOG") else None,
        )
        self.pending = b""
        self.next_id = 1

    def request(self, method, params=None):
        request_id = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()
        deadline = time.monotonic() + CALL_GUARD_S
        while True:
            while b"\n" not in self.pending:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                    return None
                chunk = os.read(self.process.stdout.fileno(), 1 << 20)
                if not chunk:
                    return None
                self.pending += chunk
            line, self.pending = self.pending.split(b"\n", 1)
            reply = json.loads(line)
            if reply.get("id") == request_id:
                return reply

    def notify(self, method):
        self.process.stdin.write((json.dumps({"jsonrpc": "2.0", "method": method}) + "\n").encode())
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def measure(reply):
    """(characters, truncated, is_error) of one tools/call reply."""
    if reply is None:
        return None, None, None
    if "error" in reply:
        return len(json.dumps(reply["error"])), False, True
    result = reply["result"]
    text = "".join(item.get("text", "") for item in result.get("content", []))
    truncated = False
    try:
        answer = json.loads(text)
        truncated = isinstance(answer, dict) and answer.get("truncated") is True
    except ValueError:
        pass
    return len(text), truncated, bool(result.get("isError"))


def first_page(server):
    """The id of the first page the wiki lists, or "overview" while it has none."""
    reply = server.request("tools/call", {"name": "wiki", "arguments": {"action": "list"}})
    try:
        pages = json.loads(reply["result"]["content"][0]["text"]).get("pages") or []
        for page in pages:
            for key in ("page_id", "id", "slug"):
                if isinstance(page, dict) and page.get(key):
                    return page[key]
    except (KeyError, IndexError, TypeError, ValueError):
        pass
    return "overview"


def main():
    binary, repo = sys.argv[1], sys.argv[2]
    budget = int(sys.argv[3]) if len(sys.argv) > 3 else 40000
    names = choose_names(repo)
    print(
        "files %d; most-called symbol %s (%d calls); largest file %s; test file %s"
        % (names["files"], names["fqn"], names["callers"], names["file"], names["test_file"])
    )
    server = Server(binary, repo)
    server.request(
        "initialize",
        {
            "protocolVersion": "2025-06-18",
            "capabilities": {},
            "clientInfo": {"name": "answer-sizes", "version": "1"},
        },
    )
    server.notify("notifications/initialized")
    tools = server.request("tools/list")["result"]["tools"]
    calls = []
    for tool in tools:
        action = tool["inputSchema"]["properties"].get("action")
        for name in (action or {}).get("enum") or [None]:
            calls.append((tool["name"], name))
    ordered = (
        [call for call in FIRST if call in calls]
        + [call for call in calls if call not in FIRST and call not in LAST]
        + [call for call in LAST if call in calls]
    )
    rows = {}
    for tool, action in ordered:
        if (tool, action) == ("wiki", "read"):
            names["page_id"] = first_page(server)
        args = arguments_for(tool, action, names)
        started = time.monotonic()
        reply = server.request("tools/call", {"name": tool, "arguments": args})
        rows[(tool, action)] = measure(reply) + (time.monotonic() - started,)
    server.close()

    faults = 0
    print("%-13s %-14s %10s %9s %7s %8s" % ("tool", "action", "chars", "truncated", "isError", "seconds"))
    for tool, action in calls:
        chars, truncated, is_error, seconds = rows[(tool, action)]
        over = chars is None or chars > budget
        faults += over
        print(
            "%-13s %-14s %10s %9s %7s %8.1f%s"
            % (
                tool,
                action or "-",
                "no answer" if chars is None else chars,
                "-" if truncated is None else ("yes" if truncated else "no"),
                "-" if is_error is None else ("yes" if is_error else "no"),
                seconds,
                "  OVER BUDGET" if over else "",
            )
        )
    largest = max((row[0] or 0) for row in rows.values())
    print("calls %d; largest answer %d characters; over %d: %d" % (len(calls), largest, budget, faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
