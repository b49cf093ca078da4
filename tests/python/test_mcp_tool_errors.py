"""The memory tools of the MCP server program over real pipes, in both region
modes: a caller's bad argument is a tool error that names it, found before
anything is stored; another region's atom is answered as an unknown id; a
read beside an oversized atom, or over the result budget or the frame,
names only what did not fit and how to ask for less."""

import json
import os
import re
import subprocess
import sys
import time

import pytest

import rozaradiz as rz
from conftest import FAST, ROOT

MODES = ["plaintext", "encrypted"]
ATOM_ID = "an atom id (an integer from 1 to 9007199254740991)"
NUMBER_RANGE = "cannot hold numbers beyond the 64-bit float range (magnitude at most 1.7976931348623157e308)"
PER_ITEM = 5242880


class Server:
    """rozaradiz-mcp over a database, sent one request at a time; each
    answer is waited for as the next line of its output."""

    def __init__(self, db, mode, log):
        env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), KESTRIX_KEY="s3cret")
        code = "import sys; from rozaradiz import console; sys.argv[0] = 'rozaradiz-mcp'; console.mcp_main()"
        self.log = open(log, "w")
        self.proc = subprocess.Popen(
            # A refill of millions a second: the burst of 20 is never the
            # limit of one request at a time.
            [sys.executable, "-c", code, "--db", db, "--embedder", "mock", "--region-mode", mode,
             "--tool-rate-limit", "4000000000"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.log,
            text=True,
            env=env,
        )
        self.last_id = 0
        params = {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}
        assert "result" in self.request("initialize", json.dumps(params))
        self.send('{"jsonrpc":"2.0","method":"notifications/initialized"}')

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def request(self, method, params_text):
        self.last_id += 1
        self.send(f'{{"jsonrpc":"2.0","id":{self.last_id},"method":"{method}","params":{params_text}}}')
        answer = json.loads(self.proc.stdout.readline())
        assert answer["id"] == self.last_id
        return answer

    def answer(self, tool, arguments):
        """The raw answer to a call; `arguments` is a dict or JSON text (for
        numbers no Python float can hold)."""
        text = arguments if isinstance(arguments, str) else json.dumps(arguments)
        while True:
            answer = self.request("tools/call", f'{{"name":"{tool}","arguments":{text}}}')
            error = answer.get("error")
            if error is None or error["code"] != -31999:
                return answer
            # Held to the tool rate limit all the same: sent again when the
            # server says.
            time.sleep(error["data"]["retryAfterMs"] / 1000)

    def call(self, tool, arguments):
        """"error: <text>" for a tool error, "rpc <code>: <message>" for a
        JSON-RPC error, else the structured result."""
        answer = self.answer(tool, arguments)
        if "error" in answer:
            return f"rpc {answer['error']['code']}: {answer['error']['message']}"
        result = answer["result"]
        if result.get("isError"):
            return "error: " + result["content"][0]["text"]
        return result["structuredContent"]

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait()
        self.proc.stdout.close()
        self.log.close()
        return code


def prepare(path, mode, fill=None):
    """The database with the served region `default` and a region `other` of
    the same shape (so the same atom table); `fill(memory)` stores what the
    test needs, through Python, which has no read limits."""
    db = rz.connect(path, key="s3cret", region_keys=mode == "encrypted", options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    create = memory.create_encrypted_region if mode == "encrypted" else memory.create_region
    create("default", rz.MockEmbedder(256))
    create("other", rz.MockEmbedder(256))
    if fill is not None:
        fill(memory)
    del memory
    db.close()


def inspect(path, mode, look):
    db = rz.connect(path, key="s3cret", region_keys=mode == "encrypted", options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    attach = memory.attach_existing_region
    attach("default", rz.MockEmbedder(256))
    attach("other", rz.MockEmbedder(256))
    try:
        return look(db, memory)
    finally:
        del memory
        db.close()


@pytest.fixture
def serve(tmp_path):
    """Starts the server on a prepared database; every server started is
    closed at the end, and none may have failed inside (standard error
    holds only its two start-up lines)."""
    started = []

    def start(mode, fill=None):
        path = str(tmp_path / f"{mode}.kestrix")
        if not os.path.exists(path):
            prepare(path, mode, fill)
        server = Server(path, mode, str(tmp_path / f"{mode}-{len(started)}.log"))
        started.append(server)
        return server, path

    yield start
    for server in started:
        if server.proc.poll() is None:
            server.close()
        with open(server.log.name) as log:
            lines = log.read().splitlines()
        assert len(lines) == 2 and all(line.startswith("rozaradiz-mcp: ") for line in lines), lines


@pytest.mark.parametrize("mode", MODES)
def test_bad_arguments_are_tool_errors_that_name_them(serve, mode):
    server, path = serve(mode)
    assert server.call("mem_remember", {"text": "one"})["id"] == 1
    assert server.call("mem_remember", {"text": "two"})["id"] == 2
    thousand = "1234567890" * 100
    number = f"the payload of atoms[0] {NUMBER_RANGE}: found {thousand[:64]}... (1000 bytes) in $.n"
    batch = '{"atoms":[{"text":"t","idempotency_key":"k","payload":{"n":' + thousand + "}}]}"
    # (tool, arguments, refusal in a plaintext region, in an encrypted one;
    # None where the call goes through).
    cases = [
        ("mem_evict", {"policy": "predicate_match", "predicate": {"s": "\u0000"}},
         "predicate cannot hold U+0000: found in $.s", None),
        ("mem_evict", '{"policy":"predicate_match","predicate":{"n":1e400}}',
         f"predicate {NUMBER_RANGE}: found 1e+400 in $.n", None),
        ("mem_remember", '{"text":"t","payload":{"n":1e400}}', f"a payload {NUMBER_RANGE}: found 1e+400 in $.n", None),
        ("mem_remember_batch", batch, number, None),
        ("mem_update", '{"id":1,"payload":{"a":[1,-1e400]}}', f"a payload {NUMBER_RANGE}: found -1e+400 in $.a[1]",
         None),
        ("mem_fetch", '{"payload_filter":{"n":1e400}}', f"payload_filter {NUMBER_RANGE}: found 1e+400 in $.n", None),
        ("mem_recall", '{"query":"t","payload_filter":{"n":1e400}}',
         f"payload_filter {NUMBER_RANGE}: found 1e+400 in $.n", None),
        ("mem_link", '{"src":2,"dst":1,"kind":"refines","evidence":{"n":1e400}}',
         f"evidence {NUMBER_RANGE}: found 1e+400 in $.n", f"evidence {NUMBER_RANGE}: found 1e+400 in $.n"),
        ("mem_remember", '{"text":"t","sources":[1],"evidence":[1e400]}', f"evidence {NUMBER_RANGE}: found 1e+400 in $[0]",
         f"evidence {NUMBER_RANGE}: found 1e+400 in $[0]"),
        ("mem_recall", '{"query":"t","weights":{"semantic":3e38,"keyword":3e38,"recency":0,"importance":0}}',
         "weights must add up within the 32-bit float range: the positive weights together, and the negative ones "
         "together, must be at most 3.4028235e38 in magnitude, got positive weights semantic 3e+38, keyword 3e+38",
         "same"),
        ("mem_forget", {"ids": [1], "force": None}, "force must be true or false, got null", "same"),
        # A confirmation is the region's name exactly, even without force.
        ("mem_forget", {"ids": [1], "confirm_region": ""}, "confirm_region must exactly equal 'default'", "same"),
        ("mem_forget", {"ids": [2], "confirm_region": "Default"}, "confirm_region must exactly equal 'default'",
         "same"),
        ("mem_recall", {"query": "t", "k": -1}, "k must be an integer from 1 to 100, got -1", "same"),
        ("mem_evolve", {"atom_id": 1, "max_distance": 1, "neighbors": 2.5},
         "neighbors must be an integer from 0 to 100, got 2.5", "same"),
        ("mem_get", {"ids": [1, "2"]}, f'ids[1] must be {ATOM_ID}, got "2"', "same"),
        ("mem_edges", {"after": [1, 2]},
         "after must be an object with `src`, `dst` and `kind`, or an array of those 3 in that order, got an array "
         "of 2 elements", "same"),
        ("mem_evict", {"policy": "LRU"},
         "policy must be one of `stale`, `lru`, `expired`, `low_importance`, `purge_region`, `predicate_match`, "
         'got "LRU"', "same"),
        # Missing and unknown members name their place and what they may be.
        ("mem_get", {}, "ids must be an array of atom ids, got nothing", "same"),
        ("mem_forget", {"ids": [1], "bogus": 1},
         "an argument must be one of `ids`, `force`, `cascade_dependents`, `confirm_region`, got `bogus`", "same"),
        ("mem_remember_batch", {"atoms": [{"text": "t"}]}, "atoms[0].idempotency_key must be a string, got nothing",
         "same"),
        ("mem_remember_batch", {"atoms": [{"idempotency_key": "k"}]}, "atoms[0].text must be a string, got nothing",
         "same"),
        ("mem_recall", {"query": "t", "weights": {"semantic": 1, "keyword": 0, "recency": 0}},
         "weights.importance must be a number, got nothing", "same"),
        # Ranges say the value given; a finite weight beyond the float range
        # is said to be so.
        ("mem_recall", '{"query":"t","weights":{"semantic":3.5e38,"keyword":0,"recency":0,"importance":0}}',
         "weights.semantic must be a number within the 32-bit float range (magnitude at most 3.4028235e38), got "
         "3.5e+38", "same"),
        ("mem_recall", {"query": "t", "k": 0}, "k must be an integer from 1 to 100, got 0", "same"),
        ("mem_profile", {"query": "t", "k": 101}, "k must be an integer from 1 to 100, got 101", "same"),
        ("mem_profile", {"query": "t", "depth": 9}, "depth must be an integer from 0 to 8, got 9", "same"),
        ("mem_evict", {"policy": "lru", "keep_fraction": 2},
         "keep_fraction must be a number greater than 0 and at most 1, got 2", "same"),
        ("mem_evict", {"policy": "stale", "older_than_micros": 0},
         "older_than_micros must be an integer from 1 to 9007199254740991, got 0", "same"),
    ]
    for tool, arguments, plaintext, encrypted in cases:
        refusal = plaintext if mode == "plaintext" else (plaintext if encrypted == "same" else encrypted)
        got = server.call(tool, arguments)
        if refusal is None:
            assert isinstance(got, dict), (tool, arguments, got)
        else:
            assert got == "error: " + refusal, (tool, arguments)
    # An encrypted payload keeps such a number as its text.
    stored = server.answer("mem_fetch", {})["result"]["content"][0]["text"]
    if mode == "encrypted":
        assert '"payload":{"n":1e+400}' in stored and '"payload":{"a":[1,-1e+400]}' in stored
    assert server.close() == 0

    def stored_state(db, memory):
        edges = db.execute("SELECT count(*) FROM memory_edges").rows
        return [(a.id, a.payload) for a in memory.fetch("default", "fact", limit=100)], edges

    atoms, edges = inspect(path, mode, stored_state)
    # Nothing of a refused write was stored.
    assert edges == [(0,)]
    if mode == "plaintext":
        assert atoms == [(1, None), (2, None)]
    else:
        assert [a for a, _ in atoms] == [1, 2, 3, 4]


@pytest.mark.parametrize("mode", MODES)
def test_another_regions_atom_is_answered_as_an_unknown_id(serve, mode):
    def fill(memory):
        assert memory.remember("other", {"kind": "fact", "text": "elsewhere"}) == 1
        assert memory.remember("default", {"kind": "fact", "text": "here"}) == 2
        assert memory.remember("default", {"kind": "fact", "text": "derived"}) == 3
        memory.link("default", 3, 2, "derived_from")

    server, path = serve(mode, fill)
    # Each call with the other region's atom 1 answers as with 999, which
    # names nothing.
    calls = [
        ("mem_forget", {"ids": ["ID"], "cascade_dependents": True}),
        ("mem_forget", {"ids": ["ID"]}),
        ("mem_get", {"ids": ["ID"]}),
        ("mem_verify", {"ids": ["ID"]}),
        ("mem_link", {"src": 2, "dst": "ID", "kind": "refines"}),
        ("mem_link", {"src": "ID", "dst": 2, "kind": "refines"}),
        ("mem_evolve", {"atom_id": "ID", "max_distance": 1}),
        ("mem_update", {"id": "ID", "payload": {"a": 1}}),
    ]

    def with_id(value, atom):
        if value == "ID":
            return atom
        if isinstance(value, list):
            return [with_id(v, atom) for v in value]
        if isinstance(value, dict):
            return {k: with_id(v, atom) for k, v in value.items()}
        return value

    for tool, arguments in calls:
        other = json.dumps(server.call(tool, with_id(arguments, 1)))
        unknown = json.dumps(server.call(tool, with_id(arguments, 999)))
        assert other == unknown.replace("999", "1"), (tool, arguments, other)
    # A cascade over both drops the other region's root and forgets 2 with
    # its dependent 3.
    receipt = server.call("mem_forget", {"ids": [1, 2], "cascade_dependents": True})
    assert receipt["rowsDeleted"] == 2 and receipt["immutableSkipped"] == [], receipt
    assert server.close() == 0

    def atoms(db, memory):
        return [a.id for a in memory.fetch("other", "fact", limit=10)], [a.id for a in memory.fetch("default", "fact", limit=10)]

    assert inspect(path, mode, atoms) == ([1], [])


@pytest.mark.parametrize("mode", MODES)
def test_reads_beside_an_oversized_atom_name_only_it(serve, mode):
    def fill(memory):
        assert memory.remember("default", {"kind": "fact", "text": "x" * 6_000_000}) == 1
        assert memory.remember("default", {"kind": "fact", "text": "two"}) == 2
        assert memory.remember("default", {"kind": "fact", "text": "three"}) == 3
        memory.link("default", 2, 3, "refines")
        memory.link("default", 1, 2, "causes")

    server, _ = serve(mode, fill)
    edge = {"dst": 3, "evidence": None, "kind": "refines", "src": 2, "weight": 1.0}
    assert server.call("mem_edges", {"src": 2, "dst": 3, "kind": "refines"}) == {"edges": [edge], "next_after": None}
    # The edge from the oversized atom carries none of its content.
    listed = server.call("mem_edges", {})
    assert [(e["src"], e["dst"]) for e in listed["edges"]] == [(1, 2), (2, 3)], listed
    summary = server.call("mem_summarize", {})
    assert summary["total"] == 3 and summary["kinds"][0]["count"] == 3, summary
    # A read that would return it names it alone.
    fetched = server.call("mem_fetch", {})
    assert fetched.startswith("error: memory read limit exceeded: item is "), fetched[:200]
    assert fetched.endswith(f"; atom 1 is larger than the per-item read limit of {PER_ITEM} bytes and can only be "
                            "forgotten (mem_forget) or evicted"), fetched
    assert [a["id"] for a in server.call("mem_fetch", {"after_id": 1})["atoms"]] == [2, 3]
    assert server.close() == 0


@pytest.mark.parametrize("mode", MODES)
def test_an_answer_over_the_budget_or_the_frame_names_what_did_not_fit(serve, mode):
    def fill(memory):
        memory.remember("default", {"kind": "fact", "text": "one"})
        memory.remember("default", {"kind": "fact", "text": "two"})
        memory.remember("default", {"kind": "fact", "text": "three"})
        # Kinds of 508 control characters: 13 bytes each in an answer.
        memory.remember_batch("default", [{"kind": "\u0001" * 508 + f"{i:04}", "text": "k"} for i in range(2000)])

    server, _ = serve(mode, fill)
    evidence = "e" * 3_000_000
    for dst in (2, 3):
        assert server.call("mem_link", {"src": 1, "dst": dst, "kind": "causes", "evidence": evidence}) == {
            "status": "linked"}
    refused = server.call("mem_edges", {})
    assert re.fullmatch(
        f"error: memory read limit exceeded: the answer is larger than this request's result budget of {PER_ITEM} "
        r"bytes; edge 1 -> 3 \(causes\) did not fit \(([0-9]+) bytes, with ([0-9]+) bytes left after 1 edge\), so "
        r"nothing was returned; ask for less: a smaller `limit`", refused), refused
    page = server.call("mem_edges", {"limit": 1})
    assert page["next_after"] == {"dst": 2, "kind": "causes", "src": 1}
    assert server.call("mem_edges", {"after": page["next_after"]})["edges"][0]["dst"] == 3

    over = server.call("mem_summarize", {"limit": 2000})
    found = re.fullmatch(
        r"error: the answer would be [0-9]+ bytes, over this server's frame limit of 10485760 bytes, so nothing was "
        r"returned; ask for less: a smaller `limit` \(the first ([0-9]+) kinds alone would fit\)", over)
    assert found, over[:300]
    fit = int(found.group(1))
    assert 0 < fit < 2000
    assert len(server.call("mem_summarize", {"limit": fit})["kinds"]) == fit
    assert server.close() == 0
