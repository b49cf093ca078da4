"""The README's examples run as written: its Python and shell blocks one after another in one folder, as a
reader runs them, printing what their comments say, then the MCP host configuration starts a server there on
the memory example's database that recalls from its region; and each Python block alone in a fresh folder."""

import json
import os
import pathlib
import re
import select
import subprocess
import sys

import pytest

from conftest import ROOT

README = (ROOT / "README.md").read_text(encoding="utf-8")
# Every fenced block, in the order printed: (language, code).
BLOCKS = re.findall(r"^```(\w+)\n(.*?)^```$", README, re.S | re.M)


def blocks(language):
    return [code for lang, code in BLOCKS if lang == language]


def environment():
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    env.pop("KESTRIX_KEY", None)
    env.pop("ROZARADIZ_TEST_HOOKS", None)
    return env


def promised_lines(code):
    """The output a block's `print(...)  # text` lines promise, in order."""
    return [m.group(1) for m in re.finditer(r"^[ \t]*print\(.*\)[ \t]+# (.+)$", code, re.M)]


def console_programs(folder):
    """`.venv/bin/rozaradiz` and `rozaradiz-mcp` in `folder`, running the source tree's entry points, so the
    blocks' relative program paths work without an installed venv."""
    programs = folder / ".venv" / "bin"
    programs.mkdir(parents=True)
    for name, entry in [("rozaradiz", "cli_main"), ("rozaradiz-mcp", "mcp_main")]:
        code = f"import sys; from rozaradiz import console; sys.argv[0] = '{name}'; console.{entry}()"
        (programs / name).write_text(f"#!/bin/sh\nexec '{sys.executable}' -c \"{code}\" \"$@\"\n")
        (programs / name).chmod(0o755)


def run_python(code, folder):
    done = subprocess.run([sys.executable, "-c", code], cwd=folder, env=environment(), capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    printed = iter(done.stdout.splitlines())
    for line in promised_lines(code):
        assert any(out == line for out in printed), (line, done.stdout)


def run_shell(code, folder):
    done = subprocess.run(["/bin/sh", "-e", "-c", code], cwd=folder, env=environment(), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


class Server:
    """The server a host configuration starts, spoken to one message at a time."""

    def __init__(self, config, folder):
        [server] = config["mcpServers"].values()
        assert pathlib.PurePath(server["command"]).name == "rozaradiz-mcp"
        assert set(server["env"]) == {"KESTRIX_KEY"}
        place = lambda text: text.replace("/path/to/rozaradiz/", f"{folder}/").replace("/path/to/", f"{folder}/")
        self.args = [place(a) for a in server["args"]]
        self.process = subprocess.Popen([place(server["command"]), *self.args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=dict(environment(), **server["env"]))

    def send(self, message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()

    def answer(self):
        # The bound only keeps a server that never answers from holding the run.
        ready, _, _ = select.select([self.process.stdout], [], [], 120)
        assert ready, "the server did not answer"
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=120)
        errors = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return code, errors


def serve_and_recall(config, folder, query):
    server = Server(config, folder)
    try:
        server.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                     "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                "clientInfo": {"name": "t", "version": "1"}}})
        hello = server.answer()
        assert hello["result"]["serverInfo"]["name"] == "kestrix-mem", hello
        server.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        server.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                     "params": {"name": "mem_recall", "arguments": {"query": query, "k": 1}}})
        recalled = server.answer()
    finally:
        code, errors = server.close()
    assert code == 0, errors
    assert recalled["id"] == 2 and "error" not in recalled and not recalled["result"].get("isError"), recalled
    return server.args, json.dumps(recalled["result"])


def test_the_readme_has_its_examples():
    assert len(blocks("python")) >= 3 and blocks("sh")
    joined = "\n".join(blocks("python"))
    for name in ["remember(", "remember_batch(", "remember_if_absent_keyed(", "recall(", "forget(", "verify(",
                 "create_encrypted_region(", "rz.Agent(", ".run("]:
        assert name in joined, name


def test_the_blocks_run_in_order_in_one_folder(tmp_path):
    console_programs(tmp_path)
    for language, code in BLOCKS:
        if language == "python":
            run_python(code, tmp_path)
        elif language == "sh":
            assert "call mum" in run_shell(code, tmp_path)
        elif language == "json" and "mcpServers" in code:
            args, recalled = serve_and_recall(json.loads(code), tmp_path, "where does the cat sleep")
            assert args[args.index("--db") + 1] == f"{tmp_path}/agent.db"
            assert "the cat sleeps on the mat" in recalled, recalled


@pytest.mark.parametrize("code", blocks("python"), ids=[f"block{i}" for i in range(len(blocks("python")))])
def test_each_python_block_runs_alone(code, tmp_path):
    run_python(code, tmp_path)


def test_the_mcp_configuration_starts_alone(tmp_path):
    # In a fresh folder the server makes the database and the region itself.
    console_programs(tmp_path)
    [config] = [json.loads(b) for b in blocks("json") if "mcpServers" in b]
    args, _ = serve_and_recall(config, tmp_path, "anything")
    assert os.path.exists(args[args.index("--db") + 1])
