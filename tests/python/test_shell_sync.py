"""The shell's sync commands: two shells push a table over 127.0.0.1, the
sync key never reaches the history file, a push the listener never
confirms fails on the pusher and leaves the listener as it was, and a
listener killed between two patches of a table keeps nothing of the push."""

import os
import re
import signal
import socket
import subprocess
import sys
import threading

import pexpect

import rozaradiz as rz
from conftest import BODIES, FAST, ROOT, add_rewritable_rows
from test_shell import LAUNCH, environment, shell


def run(db, stdin):
    return shell("--passphrase", "s3cret", "--mode", "csv", db, stdin=stdin)


def spawn(db, env):
    child = pexpect.spawn(sys.executable, ["-c", LAUNCH, str(ROOT / "python"), "--no-color", "--mode", "csv",
                                           "--passphrase", "s3cret", db], env=env, encoding="utf-8", timeout=30)
    child.expect_exact("kestrix> ")
    return child


class Relay:
    """Carries a push between the shells frame by frame (the lengths travel
    in the clear) until `cut(from_pusher, length)` says to stop before a
    frame: then it closes both connections. A pusher's only 5-byte message
    is Done, a listener's 29-byte messages are its PatchAcks."""

    def __init__(self, listener_port, cut):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.listener_port = listener_port
        self.cut = cut
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @staticmethod
    def exact(sock, n):
        data = bytearray()
        while len(data) < n:
            part = sock.recv(min(n - len(data), 1 << 16))
            if not part:
                raise EOFError
            data += part
        return bytes(data)

    def pump(self, src, dst, from_pusher):
        try:
            head = self.exact(src, 2)
            dst.sendall(head + self.exact(src, int.from_bytes(head, "little")))
            while True:
                head = self.exact(src, 4)
                total, plain = int.from_bytes(head, "little"), 0
                if self.cut(from_pusher, total):
                    break
                dst.sendall(head)
                while plain < total:
                    size = self.exact(src, 2)
                    dst.sendall(size + self.exact(src, int.from_bytes(size, "little")))
                    plain += int.from_bytes(size, "little") - 16
        except (OSError, EOFError):
            pass
        for end in self.ends:
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def run(self):
        near, _ = self.server.accept()
        far = socket.create_connection(("127.0.0.1", self.listener_port))
        self.ends = (near, far)
        back = threading.Thread(target=self.pump, args=(far, near, False))
        back.start()
        self.pump(near, far, True)
        back.join()
        near.close()
        far.close()
        self.server.close()


def test_key_and_argument_errors(db_path):
    code, out, _ = run(db_path, ".keygen\n.keygen\n")
    keys = out.split()
    assert code == 0 and len(keys) == 2 and keys[0] != keys[1]
    assert all(len(k) == 44 and k.endswith("=") for k in keys)
    key = keys[0]
    short = "AAAAAAAAAAAAAAAAAAAAAA=="  # 16 bytes
    _, out, _ = run(db_path, "".join(line + "\n" for line in [
        ".sync", ".listen", f".listen 70000 {key}", ".listen 4248", f".sync 127.0.0.1:1 {short}",
        f".sync 127.0.0.1:1 {key[:43]}", f".sync 127.0.0.1:1 !{key[1:]}", f".sync 127.0.0.1:1 {key[:42]}B=",
        f".sync localhost:1 {key}", ".nodeid", ".nodeid"]))
    lines = out.splitlines()
    assert lines[:10] == [
        "Usage: .sync HOST:PORT KEY",
        "Usage: .listen [PORT] KEY",
        "Error: invalid port '70000'",
        "Error: invalid sync key: expected 32 bytes, got 3",
        "Error: invalid sync key: expected 32 bytes, got 16",
        "Error: invalid sync key: Invalid padding",
        "Error: invalid sync key: Invalid symbol 33, offset 0.",
        "Error: invalid sync key: Invalid last symbol 66, offset 42.",
        "Syncing to localhost:1...",
        "Error: I/O error: invalid socket address syntax",
    ]
    assert re.fullmatch(r"[0-9a-f]{16}", lines[10]) and lines[11] == lines[10]


def listening_pair(tmp_path, pusher_sql, listener_sql=None):
    """A listening shell and a pushing one on fresh databases; the listener's port and the key."""
    a, b = str(tmp_path / "a.kdb"), str(tmp_path / "b.kdb")
    for db in (a, b):
        assert shell("--create", "--passphrase", "s3cret", db, "SELECT 1")[0] == 0
    assert run(a, pusher_sql)[0] == 0
    if listener_sql:
        assert run(b, listener_sql)[0] == 0
    key = run(a, ".keygen\n")[1].strip()
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME="")
    listener = spawn(b, env)
    listener.sendline(f".listen 0 {key}")
    listener.expect(r"Listening on 0\.0\.0\.0:(\d+)\.\.\.")
    port = int(listener.match.group(1))
    assert port != 0
    return listener, spawn(a, env), port, key


def close(*children):
    for child in children:
        child.sendeof()
        child.expect(pexpect.EOF)
        child.close()
        assert child.exitstatus == 0


def test_two_shells_listen_then_sync(tmp_path):
    listener, pusher, port, key = listening_pair(
        tmp_path, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);\nINSERT INTO notes VALUES (1, 'x'), (2, 'y');\n")
    pusher.sendline(f".sync 127.0.0.1:{port} {key}")
    pusher.expect_exact(f"Syncing to 127.0.0.1:{port}...")
    pusher.expect_exact("  notes: 2 entries\r\nSynced 1 table(s), 2 total entries.\r\n")
    pusher.expect_exact("kestrix> ")
    listener.expect_exact("Connection from 127.0.0.1:")
    listener.expect_exact("  notes: 2 entries\r\nSynced 1 table(s), 2 total entries.\r\n")
    listener.expect_exact("kestrix> ")
    listener.sendline("SELECT body FROM notes ORDER BY body;")
    listener.expect_exact("body\r\nx\r\ny\r\n")
    listener.expect_exact("kestrix> ")
    close(pusher, listener)
    history = (tmp_path / ".local" / "share" / "kestrix" / "history").read_text()
    assert "SELECT body FROM notes" in history
    assert key not in history and ".sync" not in history and ".listen" not in history


def test_a_listener_opened_for_each_push_levels_off(tmp_path):
    """A listener shell started for each push opens its file anew every
    time; each push's first write takes the pages the push before freed, so
    pushes that replace the same rows level the listener's file off."""
    a, b = str(tmp_path / "a.kdb"), str(tmp_path / "b.kdb")
    for db in (a, b):
        assert shell("--create", "--passphrase", "s3cret", db, "SELECT 1")[0] == 0
    add_rewritable_rows(a)
    key = run(a, ".keygen\n")[1].strip()
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME="")
    sizes = []
    for _ in range(6):
        assert run(a, "UPDATE b SET gen = gen + 1;\n")[0] == 0
        listener = spawn(b, env)
        listener.sendline(f".listen 0 {key}")
        listener.expect(r"Listening on 0\.0\.0\.0:(\d+)\.\.\.")
        port = int(listener.match.group(1))
        assert run(a, f".sync 127.0.0.1:{port} {key}\n")[0] == 0
        listener.expect_exact("Connection from 127.0.0.1:")
        listener.expect_exact("kestrix> ")
        close(listener)
        sizes.append(os.path.getsize(b))
    assert sizes[2:] == [sizes[2]] * 4, sizes
    db = rz.connect(b, key="s3cret")
    assert db.query("SELECT id, gen, body FROM b ORDER BY id").rows == [(i, 6, body) for i, body in BODIES.items()]
    assert db.integrity_check(quiet=True)["ok"]
    db.close()


def test_a_push_refused_for_a_differing_table_leaves_the_listener_as_it_was(tmp_path):
    listener, pusher, port, key = listening_pair(
        tmp_path, "CREATE TABLE diff (id INTEGER PRIMARY KEY, a TEXT);\nINSERT INTO diff VALUES (1, 'text-from-A');\n",
        "CREATE TABLE diff (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, extra TEXT);\n"
        "INSERT INTO diff VALUES (1, 42, 'e1'), (2, 43, 'e2');\n")
    why = ("table 'diff' was not synced: its definition differs between the pusher and the listener "
           "('a TEXT' on the pusher, 'a INTEGER NOT NULL' on the listener; 'extra TEXT' on the listener only)")
    pusher.sendline(f".sync 127.0.0.1:{port} {key}")
    pusher.expect_exact(f"Error: sync error: remote error: {why}\r\n")
    pusher.expect_exact("kestrix> ")
    listener.expect_exact(f"Error: sync error: {why}\r\n")
    listener.expect_exact("kestrix> ")
    listener.sendline("SELECT * FROM diff ORDER BY id;")
    listener.expect_exact("id,a,extra\r\n1,42,e1\r\n2,43,e2\r\n")
    listener.expect_exact("kestrix> ")
    listener.sendline("INSERT INTO diff VALUES (3, 44, 'e3');")
    listener.expect_exact("kestrix> ")
    listener.sendline(".verify")
    listener.expect_exact("No errors found.")
    listener.expect_exact("kestrix> ")
    close(pusher, listener)


def test_a_push_the_listener_never_confirms_fails_on_the_pusher(tmp_path):
    listener, pusher, port, key = listening_pair(
        tmp_path, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);\nINSERT INTO notes VALUES (1, 'x');\n")
    close(pusher)  # the push runs from piped input, for its exit code
    relay = Relay(port, lambda from_pusher, length: from_pusher and length == 5)
    code, out, _ = run(str(tmp_path / "a.kdb"), f".sync 127.0.0.1:{relay.port} {key}\n")
    relay.thread.join()
    assert code == 1
    assert out == (f"Syncing to 127.0.0.1:{relay.port}...\n"
                   "Error: sync error: the listener did not confirm the push (it closed the connection); "
                   "it may not have been applied\n")
    listener.expect_exact("Error: sync error: the pusher closed the connection during the push; "
                          "the push was rolled back\r\n")
    listener.expect_exact("kestrix> ")
    listener.sendline("SELECT count(*) AS n FROM information_schema.tables WHERE table_name = 'notes';")
    listener.expect_exact("n\r\n0\r\n")
    listener.expect_exact("kestrix> ")
    close(listener)


def test_a_listener_killed_between_two_patches_of_a_table_keeps_nothing_of_the_push(tmp_path):
    """70 MB of rows go in two patches; the listener is killed once it acknowledged the first of them."""
    a, b = str(tmp_path / "a.kdb"), str(tmp_path / "b.kdb")
    with rz.connect(a, key="s3cret", options=rz.DatabaseOptions(**FAST)) as db:
        db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, body BLOB)")
        db.execute("BEGIN")
        for i in range(700):
            db.execute("INSERT INTO big VALUES ($1, $2)", [i, os.urandom(100_000)])
        db.execute("COMMIT")
    rz.connect(b, key="s3cret", options=rz.DatabaseOptions(**FAST)).close()
    key = run(a, ".keygen\n")[1].strip()
    listener = spawn(b, dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=""))
    listener.sendline(f".listen 0 {key}")
    listener.expect(r"Listening on 0\.0\.0\.0:(\d+)\.\.\.")
    acks = []

    def kill_at_second_ack(from_pusher, length):
        # The first acknowledges `_schema`, the second big's first patch.
        if not from_pusher and length == 29:
            acks.append(length)
            if len(acks) == 2:
                os.kill(listener.pid, signal.SIGKILL)
                return True
        return False

    relay = Relay(int(listener.match.group(1)), kill_at_second_ack)
    code, out, _ = run(a, f".sync 127.0.0.1:{relay.port} {key}\n")
    relay.thread.join()
    listener.expect(pexpect.EOF)
    listener.close()
    assert (code, len(acks)) == (1, 2)
    assert out.endswith("Error: sync error: the listener closed the connection during the push; "
                        "the push was rolled back\n")
    code, out, _ = run(b, "SELECT count(*) AS n FROM information_schema.tables WHERE table_name = 'big';\n.verify\n")
    assert code == 0 and out.startswith("n\n0\n") and out.endswith("\nNo errors found.\n")


def test_a_listener_stopped_by_ctrl_c_tells_the_pusher_and_keeps_nothing(tmp_path):
    listener, pusher, port, key = listening_pair(
        tmp_path, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);\nINSERT INTO notes VALUES (1, 'x');\n",
        "CREATE TABLE own (id INTEGER PRIMARY KEY);\n")
    # Ctrl-C while it waits for the pusher: the push that comes is refused.
    listener.sendintr()
    why = "the listener cancelled the push; the push was rolled back"
    pusher.sendline(f".sync 127.0.0.1:{port} {key}")
    pusher.expect_exact(f"Error: sync error: remote error: {why}\r\n")
    pusher.expect_exact("kestrix> ")
    listener.expect_exact(f"Error: sync error: {why}\r\n")
    listener.expect_exact("kestrix> ")
    listener.sendline("SELECT count(*) AS n FROM information_schema.tables WHERE table_name = 'notes';")
    listener.expect_exact("n\r\n0\r\n")
    listener.expect_exact("kestrix> ")
    # The next push is served.
    listener.sendline(f".listen {port} {key}")
    listener.expect_exact("Listening on ")
    pusher.sendline(f".sync 127.0.0.1:{port} {key}")
    pusher.expect_exact("  notes: 1 entries\r\n")
    pusher.expect_exact("kestrix> ")
    listener.expect_exact("  notes: 1 entries\r\n")
    listener.expect_exact("kestrix> ")
    close(pusher, listener)


def test_memory_that_runs_out_in_a_sync_command_reads_as_memory(db_path):
    """The random generator's refusal is memory that ran out: `.nodeid`
    making the node id and the pusher making its handshake say "Error: out
    of memory while ..." as Python raises it, not the storage error that
    carried it up."""
    key = run(db_path, ".keygen\n")[1].strip()
    silent = socket.create_server(("127.0.0.1", 0))  # takes the connection, says nothing
    port = silent.getsockname()[1]
    launch = LAUNCH.replace("sys.exit(", "_core._inject_fault('platform.random_generator', 0, 'memory'); sys.exit(")
    for line, before in [(".nodeid", ""), (f".sync 127.0.0.1:{port} {key}", f"Syncing to 127.0.0.1:{port}...\n")]:
        done = subprocess.run([sys.executable, "-c", launch, str(ROOT / "python"), "--passphrase", "s3cret", db_path],
                              input=line + "\n", capture_output=True, text=True, timeout=60, env=environment())
        assert (done.returncode, done.stdout, done.stderr) == (
            1, before + "Error: out of memory while drawing from the random generator\n", ""), line
    silent.close()
