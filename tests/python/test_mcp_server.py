"""The MCP server program over real pipes: start-up lines on standard error,
protocol frames only on standard output, a clean end when the input closes."""

import json
import os
import subprocess
import sys

from conftest import ROOT

INIT = {
    "jsonrpc": "2.0",
    "id": 1,
    "method": "initialize",
    "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}},
}


def run_server(args, lines, key="s3cret"):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    env.pop("KESTRIX_KEY", None)
    if key is not None:
        env["KESTRIX_KEY"] = key
    code = "import sys; from rozaradiz import console; sys.argv[0] = 'rozaradiz-mcp'; console.mcp_main()"
    done = subprocess.run(
        [sys.executable, "-c", code, *args],
        input="".join(line + "\n" for line in lines),
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    return done.returncode, done.stdout, done.stderr


def test_serves_a_handshake_and_ends_with_the_input(tmp_path):
    db = str(tmp_path / "m.kestrix")
    # The input closes right after the last line; every line read before
    # that is answered.
    code, out, err = run_server(
        ["--db", db, "--embedder", "mock", "--region", "notes"],
        [json.dumps(INIT), "{oops", json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})],
    )
    assert code == 0, err
    answers = [json.loads(line) for line in out.splitlines()]
    assert answers[0] == {
        "id": 1,
        "jsonrpc": "2.0",
        "result": {
            "capabilities": {"resources": {}, "tools": {}},
            "protocolVersion": "2025-06-18",
            "serverInfo": {"name": "kestrix-mem", "version": "2.7.0"},
        },
    }
    assert answers[1] == {"error": {"code": -32700, "message": "parse error: invalid JSON"}, "id": None, "jsonrpc": "2.0"}
    assert answers[2]["error"]["message"] == "legacy initialization is incomplete: send notifications/initialized first"
    assert err.splitlines() == [
        "rozaradiz-mcp: WARNING mock embedder (dim=256, metric=Cosine) - keyword-only recall, not semantic. It "
        "finds atoms by the words they share with the query and needs no model download; it is the only embedder "
        "in this build.",
        f"rozaradiz-mcp: serving region 'notes' (encrypted, embedder=mock) from {db} (MCP stdio)",
    ]
    assert os.path.exists(db)


def test_start_up_failures_print_one_line(tmp_path):
    assert run_server([], []) == (1, "", "rozaradiz-mcp: --db <path> is required\n")
    bad = str(tmp_path / "bad").encode() + b"\xff.db"
    assert run_server(["--db", bad, "--embedder", "mock"], []) == (
        1, "", f"rozaradiz-mcp: invalid UTF-8 in command-line argument 2 at byte {len(bad) - 4}\n")
    # A NUL, which only a caller of mcp_main can pass: the path cut at it is not opened or created.
    cut = str(tmp_path / "cut")
    call = f"import sys; from rozaradiz import _core; sys.exit(_core.mcp_main(['--db', {cut + chr(0) + 'x'!r}, '--embedder', 'mock']))"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), KESTRIX_KEY="s3cret")
    done = subprocess.run([sys.executable, "-c", call], capture_output=True, text=True, env=env, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "rozaradiz-mcp: --db: embedded null character in path\n")
    assert os.listdir(tmp_path) == []
    assert run_server(["--db", str(tmp_path / "x"), "--embedder", "mock"], [], key=None) == (
        1,
        "",
        "rozaradiz-mcp: set KESTRIX_KEY to the database passphrase\n",
    )


def test_requests_read_before_the_end_of_input_are_answered(tmp_path):
    # Five writes and a ping piped at once, then the end of input: each is
    # answered, and a second run finds the five atoms stored.
    db = str(tmp_path / "m.kestrix")
    args = ["--db", db, "--embedder", "mock"]
    initialized = json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def call(id, name, arguments):
        params = {"name": name, "arguments": arguments}
        return json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": params})

    writes = [call(10 + i, "mem_remember", {"text": f"note {i}"}) for i in range(5)]
    ping = json.dumps({"jsonrpc": "2.0", "id": 20, "method": "ping"})
    code, out, err = run_server(args, [json.dumps(INIT), initialized, *writes, ping])
    assert code == 0, err
    answers = [json.loads(line) for line in out.splitlines()]
    assert [a["id"] for a in answers] == [1, 10, 11, 12, 13, 14, 20]
    assert [a["result"]["structuredContent"]["id"] for a in answers[1:6]] == [1, 2, 3, 4, 5]
    assert answers[6]["result"] == {}

    code, out, err = run_server(args, [json.dumps(INIT), initialized, call(2, "mem_fetch", {})])
    assert code == 0, err
    fetched = json.loads(out.splitlines()[1])["result"]["structuredContent"]["atoms"]
    assert [atom["text"] for atom in fetched] == [f"note {i}" for i in range(5)]
