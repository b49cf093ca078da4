"""The README's examples run as written: each Python block in a fresh directory and interpreter, printing what
its comments say, and the MCP host configuration starts a server that answers the handshake."""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import ROOT

README = (ROOT / "README.md").read_text(encoding="utf-8")


def blocks(language):
    return re.findall(r"^```" + language + r"\n(.*?)^```$", README, re.S | re.M)


def environment():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    env.pop("KESTRIX_KEY", None)
    env.pop("ROZARADIZ_TEST_HOOKS", None)
    return env


def promised_lines(code):
    """The output a block's `print(...)  # text` lines promise, in order."""
    return [m.group(1) for m in re.finditer(r"^[ \t]*print\(.*\)[ \t]+# (.+)$", code, re.M)]


PYTHON_BLOCKS = blocks("python")


def test_the_readme_has_its_examples():
    assert len(PYTHON_BLOCKS) >= 3
    joined = "\n".join(PYTHON_BLOCKS)
    for name in ["remember(", "remember_batch(", "remember_if_absent_keyed(", "recall(", "forget(", "verify(",
                 "create_encrypted_region(", "rz.Agent(", ".run("]:
        assert name in joined, name


@pytest.mark.parametrize("code", PYTHON_BLOCKS, ids=[f"block{i}" for i in range(len(PYTHON_BLOCKS))])
def test_each_python_block_runs(code, tmp_path):
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=environment(), capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    printed = iter(done.stdout.splitlines())
    for line in promised_lines(code):
        assert any(out == line for out in printed), (line, done.stdout)


def test_the_mcp_configuration_starts_the_server(tmp_path):
    [config] = [json.loads(b) for b in blocks("json") if "mcpServers" in b]
    [server] = config["mcpServers"].values()
    assert pathlib.PurePath(server["command"]).name == "rozaradiz-mcp"
    assert set(server["env"]) == {"KESTRIX_KEY"}
    args = [a.replace("/path/to/", f"{tmp_path}/") for a in server["args"]]
    env = dict(environment(), **server["env"])
    # The entry point the console script runs, so the test needs no installed venv.
    code = "import sys; from rozaradiz import console; sys.argv[0] = 'rozaradiz-mcp'; console.mcp_main()"
    hello = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
    done = subprocess.run([sys.executable, "-c", code, *args], input=json.dumps(hello) + "\n", capture_output=True,
                          text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout.splitlines()[0])
    assert answer["id"] == 1 and answer["result"]["serverInfo"]["name"] == "kestrix-mem"
    assert os.path.exists(args[args.index("--db") + 1])
