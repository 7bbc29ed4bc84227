"""A `halvet-mordane mcp` server on pipes, for the whole-process benchmarks that time its answers; with
role "shim", the shim instead, whose answers come from the daemon's worker.

Requests are sent without waiting; `collect` reads what has arrived and `replies` holds, by request id,
the milliseconds from the send to the reply and the reply itself.
"""
import json
import os
import selectors
import subprocess
import sys
import time


class McpSession:
    def __init__(self, hm, repo, role="mcp", env=None):
        self.server = subprocess.Popen([hm, role, "--repo", repo], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.select = selectors.DefaultSelector()
        self.select.register(self.server.stdout, selectors.EVENT_READ)
        self.sent = {}  # id -> (monotonic time of the send, tool name or method)
        self.replies = {}  # id -> (milliseconds, reply)
        self.next_id = 1
        self.pending = b""  # the start of a reply whose line has not ended yet

    def send(self, method, params):
        self.next_id += 1
        self.sent[self.next_id] = (time.monotonic(), params.get("name", method))
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.server.stdin.write((json.dumps(message) + "\n").encode())
        self.server.stdin.flush()
        return self.next_id

    def call(self, name, arguments):
        return self.send("tools/call", {"name": name, "arguments": arguments})

    def initialize(self):
        return self.wait_for(self.send("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                                      "clientInfo": {"name": "bench", "version": "1"}}))

    def collect(self, timeout):
        # Read from the descriptor, not through a buffered reader: replies that arrive together would
        # wait in its buffer while the descriptor has nothing more to say.
        until = time.monotonic() + timeout
        while (left := until - time.monotonic()) > 0 and self.select.select(left):
            data = os.read(self.server.stdout.fileno(), 1 << 20)
            if not data:
                sys.exit("the server ended")
            lines = (self.pending + data).split(b"\n")
            self.pending = lines.pop()
            for line in lines:
                reply = json.loads(line)
                self.replies[reply["id"]] = (time.monotonic() - self.sent[reply["id"]][0]) * 1000, reply

    def wait_for(self, request):
        while request not in self.replies:
            self.collect(1.0)
        return self.replies[request][1]

    def result(self, request):
        """The tool result of an answered call, as the JSON its text holds."""
        return json.loads(self.wait_for(request)["result"]["content"][0]["text"])

    def close(self):
        self.server.stdin.close()
        self.server.wait(timeout=60)
