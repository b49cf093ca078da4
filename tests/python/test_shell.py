"""The shell as a user runs it: exit codes, one-shot, piped and interactive runs."""

import os
import re
import signal
import stat
import subprocess
import sys
import termios
import threading
import time

import pexpect
import pytest

import rozaradiz as rz
from conftest import FAST, ROOT, add_rewritable_rows

LAUNCH = (
    "import sys; sys.path.insert(0, sys.argv[1]); from rozaradiz import _core; "
    "sys.exit(_core.cli_main(['kestrix'] + sys.argv[2:]))"
)


def environment(key=None, **extra):
    """The test's environment with KESTRIX_KEY set to `key`, or without it."""
    env = dict(os.environ, **extra)
    env.pop("KESTRIX_KEY", None)
    if key is not None:
        env["KESTRIX_KEY"] = key
    return env


def shell(*args, stdin="", key=None):
    """Runs the shell with standard input piped; (code, stdout, stderr)."""
    p = subprocess.run(
        [sys.executable, "-c", LAUNCH, str(ROOT / "python"), *args],
        input=stdin, capture_output=True, text=True, timeout=60, env=environment(key),
    )
    return p.returncode, p.stdout, p.stderr


def test_exit_codes(db_path, tmp_path):
    code, out, err = shell()
    assert (code, out) == (1, "")
    assert err == "Error: database path is required\nUsage: rozaradiz [OPTIONS] <DATABASE> [SQL]\n"
    code, out, _ = shell("--help")
    assert code == 0 and out.startswith("Interactive SQL shell for rozaradiz encrypted databases\n\n"
                                        "Usage: rozaradiz [OPTIONS] <DATABASE> [SQL]\n")
    assert shell("--version")[:2] == (0, "rozaradiz 2.7.0\n")
    assert shell("--cmd", "a", "--cmd", "b", db_path)[0] == 2
    assert shell("a", "b", "c")[0] == 2
    assert shell(db_path, "SELECT 1") == (
        1, "", "Error: passphrase required (use --passphrase or set KESTRIX_KEY in non-interactive mode)\n")
    code, _, err = shell("--passphrase", "wrong", db_path, "SELECT 1")
    assert code == 1 and err.startswith("Error opening database: ")
    code, _, err = shell("--passphrase", "s3cret", str(tmp_path / "missing.kdb"), "SELECT 1")
    assert code == 1 and err.startswith("Error opening database: ")
    code, _, err = shell("--create", "--passphrase", "s3cret", db_path, "SELECT 1")
    assert code == 1 and err.startswith("Error creating database: ")
    assert shell("--passphrase", "s3cret", "--mode", "TABLE", db_path) == (
        1, "", "Error: unknown output mode 'TABLE'. Use: box, table, csv, json, line\n")
    code, _, err = shell("--passphrase", "s3cret", db_path, "SELEC 1")
    assert code == 1 and err.startswith("Error: ")


def test_one_shot_output(db_path):
    query = "SELECT 1 AS id, 'a' AS name UNION ALL SELECT 2, NULL"
    assert shell("--passphrase", "s3cret", "--mode", "csv", "--null-value", "", db_path, query) == (
        0, "id,name\n1,a\n2,\n", "")
    assert shell("--passphrase", "s3cret", "--mode", "csv", "--header", "off", db_path, query)[1] == "1,a\n2,NULL\n"
    assert shell("--passphrase", "s3cret", "--mode", "csv", "--header", "OFF", db_path, query)[1].startswith("id,")
    code, out, _ = shell("--passphrase", "s3cret", db_path, query)
    assert code == 0 and out.endswith("(2 rows)\n") and out.startswith("┌")


def test_piped_input(db_path):
    code, out, err = shell("--passphrase", "s3cret", "--mode", "csv", "--header", "off", db_path,
                           stdin="SELECT 1;\nSELECT 2")
    assert (code, out, err) == (0, "1\n2\n", "")
    code, out, err = shell("--passphrase", "s3cret", "--mode", "csv", "--header", "off", db_path,
                           stdin="SELECT nope;\n.mode line\nSELECT 3 AS x;\nSELECT 4 AS y\n.quit\nSELECT 5;\n")
    assert code == 1 and out == "x = 3\ny = 4\n" and err.startswith("Error: ")
    code, _, err = shell("--passphrase", "s3cret", db_path, stdin=".open x.db\n")
    assert code == 1 and err == "Error: .open is unavailable in piped input (x.db)\n"
    code, out, _ = shell("--passphrase", "s3cret", db_path, stdin=".bogus\n.help quit\n")
    assert code == 1
    assert out == "Unknown command: .bogus. Use .help for available commands.\n.quit   -- Exit the shell\n"


COMMENTED_SCRIPT = """-- setup script
CREATE TABLE c(id INTEGER PRIMARY KEY);
INSERT INTO c VALUES (1); -- trailing comment
INSERT INTO c VALUES (2);
/* block */ INSERT INTO c VALUES (3);
"""


def test_comments_lose_no_statement(db_path, tmp_path):
    count = "SELECT count(*) AS n FROM c;\nDROP TABLE c;\n"
    script = tmp_path / "setup.sql"
    script.write_text(COMMENTED_SCRIPT)
    for stdin in [COMMENTED_SCRIPT + count, f".read {script}\n" + count]:
        assert shell("--passphrase", "s3cret", "--mode", "csv", db_path, stdin=stdin) == (0, "n\n3\n", "")
    child = editor_session(db_path, tmp_path)
    # Each line is typed once the statements before it have run and the
    # editor drew a fresh prompt: what is typed while a statement runs is
    # flushed when the editor takes the terminal back.
    fresh_prompt = "\r\n\r\x1b[Jkestrix> "
    lines = COMMENTED_SCRIPT.splitlines()
    # The editor holds a line back until it ends in ";", so a line that ends
    # in a comment goes over with the next one.
    for typed in [lines[0:2], lines[2:4], lines[4:]]:
        child.send("".join(line + "\r" for line in typed))
        child.expect_exact(fresh_prompt)
    child.send(count.replace("\n", " ") + "\r")
    child.expect_exact("n\r\n3\r\n")
    # The DROP still runs after the count is shown.
    child.expect_exact("kestrix> ")
    child.send(".quit\r")
    assert_terminal_restored(child, 0)


def test_interactive_prompt_passphrase_and_history(db_path, tmp_path):
    env = environment(HOME=str(tmp_path), XDG_DATA_HOME="")
    child = pexpect.spawn(sys.executable, ["-c", LAUNCH, str(ROOT / "python"), "--no-color", db_path],
                          env=env, encoding="utf-8", timeout=30)
    child.expect_exact("Enter passphrase: ")
    child.sendline("s3cret")
    child.expect_exact("kestrix> ")
    assert "s3cret" not in child.before
    child.send("SELECT 'held'\r")  # no ";": the editor holds it back on a new line
    child.send("AS x;\r")
    child.expect_exact("│ held │")
    child.expect_exact("kestrix> ")
    child.send("SELECT $$a;\r")  # complete for the editor, not for the loop (an open dollar quote)
    child.expect_exact("   ...> ")
    child.send("\x03")  # Ctrl-C drops the pending statement
    child.expect_exact("kestrix> ")
    child.sendline("BEGIN;")
    child.expect_exact("kestrix*> ")
    child.sendline("COMMIT;")
    child.expect_exact("kestrix> ")
    child.sendline(".rekey secret-words")
    for prompt, answer in [("Current passphrase: ", "s3cret"), ("New passphrase: ", "a"), ("Confirm new passphrase: ", "b")]:
        child.expect_exact(prompt)
        child.sendline(answer)
    child.expect_exact("kestrix> ")
    child.sendeof()
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    history = tmp_path / ".local" / "share" / "kestrix" / "history"
    text = history.read_text()
    assert text.startswith("#V2\n") and "SELECT 'held'\\nAS x;\n" in text and "BEGIN;" in text
    assert "secret-words" not in text
    assert stat.S_IMODE(history.stat().st_mode) == 0o600


def editor_session(db_path, tmp_path):
    """The shell on a terminal under sh, which reports its exit status and the terminal's modes after it."""
    env = environment(HOME=str(tmp_path), XDG_DATA_HOME="", TERM="xterm")
    child = pexpect.spawn("/bin/sh", ["-c", '"$0" "$@"; echo "exit=$?"; stty -a', sys.executable, "-c", LAUNCH,
                                      str(ROOT / "python"), "--passphrase", "s3cret", "--mode", "csv", db_path],
                          env=env, encoding="utf-8", timeout=30)
    child.expect_exact("kestrix> ")
    return child


def assert_terminal_restored(child, status):
    child.expect_exact(f"exit={status}")
    child.expect(pexpect.EOF)
    modes = child.before.split()
    assert "icanon" in modes and "echo" in modes and "isig" in modes


def test_line_editor_through_a_terminal(db_path, tmp_path):
    for sql in ["CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT)",
                "INSERT INTO users VALUES (1, 'ann@example.org')"]:
        assert shell("--passphrase", "s3cret", db_path, sql)[0] == 0
    child = editor_session(db_path, tmp_path)
    child.send("sel\t em\t fr\t us\t;\r")  # a keyword, a column, a keyword, a table
    child.expect_exact("email\r\nann@example.org\r\n")
    child.send(".tab\t\r")  # a dot command
    child.expect_exact("\r\nusers\r\n")
    child.send("select 41\r")  # held back, then finished on the next line
    child.send("+ 1 AS v;\r")
    child.expect_exact("v\r\n42\r\n")
    child.send("select 5\x03")  # Ctrl-C clears the line, the shell goes on
    child.expect_exact("^C")
    child.expect_exact("kestrix> ")
    child.send("select e")  # the hint from the history, taken with Right
    child.expect_exact("mail from users;")
    child.send("\x1b[C\r")
    child.expect_exact("ann@example.org\r\n")
    child.send(".quit\r")
    assert_terminal_restored(child, 0)

    child = editor_session(db_path, tmp_path)
    shell_pid = int(open(f"/proc/{child.pid}/task/{child.pid}/children").read().split()[0])
    os.kill(shell_pid, signal.SIGTERM)
    assert_terminal_restored(child, 128 + signal.SIGTERM)


def test_maintenance_commands(db_path, tmp_path):
    backup = str(tmp_path / "copy.kdb")
    code, out, _ = shell("--passphrase", "s3cret", db_path, stdin=f".backup {backup}\n.verify\n.backup\n")
    assert code == 1
    assert out.startswith(f"Backup created: {backup}\nPages checked: ")
    assert out.endswith("No errors found.\nUsage: .backup PATH\n")
    size = os.path.getsize(backup)
    with open(backup, "r+b") as f:  # one flipped bit inside the last page
        f.seek(size - 100)
        byte = f.read(1)
        f.seek(size - 100)
        f.write(bytes([byte[0] ^ 0x40]))
    code, out, _ = shell("--passphrase", "s3cret", backup, stdin=".verify\n")
    assert code == 1
    lines = out.splitlines()
    assert lines[1:3] == ["Errors found: 1", lines[2]] and "failed its authentication tag" in lines[2]
    assert lines[3] == "1 of those mean the bytes on disk were altered, not merely unreadable."
    code, out, _ = shell("--passphrase", "s3cret", db_path, stdin=".upgrade\n.audit verify\n.audit\n")
    assert code == 0
    assert "\nCommit slots: sealed V1, header flag set\nAudit log: already current (or disabled)\n" in out
    assert "\nHMAC chain: valid\n" in out and out.endswith(" entries\n")
    assert shell("--passphrase", "s3cret", db_path, stdin=".audit all\n")[:2] == (1, "Usage: .audit [verify]\n")


def test_one_shot_writes_use_again_what_earlier_runs_freed(db_path):
    """Each one-shot run opens the file, writes and closes; its first write
    takes the pages earlier runs freed, so rewriting the same rows run
    after run levels the file off."""
    add_rewritable_rows(db_path)
    sizes = []
    for _ in range(8):
        assert shell("--passphrase", "s3cret", db_path, "UPDATE b SET gen = gen + 1")[0] == 0
        sizes.append(os.path.getsize(db_path))
    assert sizes[2:] == [sizes[2]] * 6, sizes
    code, out, _ = shell("--passphrase", "s3cret", "--mode", "csv", db_path, stdin=(
        "SELECT count(*) AS n, min(gen) AS lo, max(gen) AS hi, sum(length(body)) AS size FROM b;\n.verify\n"))
    assert code == 0
    assert out.startswith("n,lo,hi,size\n6,8,8,600000\nPages checked: ") and out.endswith("\nNo errors found.\n")


def terminal_shell(tmp_path, *args, key=None, launch=LAUNCH):
    """The shell with a terminal of its own; without `key` in KESTRIX_KEY it asks for the passphrase there.
    It starts with SIGINT's default action, as from a terminal, even when the tests run with SIGINT ignored."""
    return pexpect.spawn(sys.executable, ["-c", launch, str(ROOT / "python"), "--no-color", *args],
                         env=environment(key, HOME=str(tmp_path), XDG_DATA_HOME="", TERM="xterm"),
                         encoding="utf-8", timeout=60,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def quit_terminal_shell(child):
    child.sendline(".quit")
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


# Minutes of work in little memory: no load on the machine lets it end
# before a Ctrl-C arrives.
LONG_QUERY = ("WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 2000) "
              "SELECT count(*) FROM s a WHERE (SELECT count(*) FROM s b JOIN s c ON b.x < c.x + a.x) > 0")


def wait_for_cpu(pid):
    """Returns once the process has spent processor time: the work it was given last runs."""
    def cpu_ticks():
        return sum(int(n) for n in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[11:13])

    start = cpu_ticks()
    for _ in range(3000):
        if cpu_ticks() >= start + 10:
            break
        time.sleep(0.01)


def test_ctrl_c_cancels_a_running_statement(db_path, tmp_path):
    # Spawned without a shell around it, which would take the SIGINT too.
    child = terminal_shell(tmp_path, "--passphrase", "s3cret", "--mode", "csv", db_path)
    child.expect_exact("kestrix> ")
    child.send(LONG_QUERY + ";\r")
    child.expect_exact("a.x) > ")  # read the redraws, or the editor waits on a full terminal
    # The editor hands the line over and gives the terminal back its
    # signal keys just before the statement runs.
    terminal = os.open(os.readlink(f"/proc/{child.pid}/fd/0"), os.O_RDONLY | os.O_NOCTTY)
    for _ in range(3000):
        if termios.tcgetattr(terminal)[3] & termios.ISIG:
            break
        time.sleep(0.01)
    os.close(terminal)

    # Once the shell spends processor time the statement runs, and Ctrl-C
    # has been routed to it before it started.
    wait_for_cpu(child.pid)
    # Sent again while no answer comes: on a machine busy with other work
    # the shell can be held off the processor for long, so the wait is
    # generous. The statement runs for minutes, so every Ctrl-C finds it.
    for _ in range(36):
        child.sendintr()
        if child.expect_exact(["Error: the operation was cancelled\r\n", pexpect.TIMEOUT], timeout=5) == 0:
            break
    else:
        pytest.fail("Ctrl-C did not cancel the statement")
    child.expect_exact("kestrix> ")
    child.send("SELECT 6 * 7 AS v;\r")
    child.expect_exact("v\r\n42\r\n")
    child.send("select 5\x03")  # at the prompt Ctrl-C still clears the line
    child.expect_exact("^C")
    child.expect_exact("kestrix> ")
    assert quit_terminal_shell(child) == 0


def test_ctrl_c_stops_a_one_shot_or_piped_run(db_path, tmp_path):
    """Ctrl-C cancels the statement that runs, through the database's cancel
    token, and ends a one-shot or piped run there with exit code 130 and no
    traceback; nothing after it runs. At a terminal it stops the start-up
    files and the prompt comes."""
    child = terminal_shell(tmp_path, "--passphrase", "s3cret", "--mode", "csv",
                           "--cmd", "SELECT 'running' AS m", db_path, LONG_QUERY)
    child.expect_exact("running\r\n")
    wait_for_cpu(child.pid)
    child.sendintr()
    child.expect_exact("Error: the operation was cancelled\r\n")
    child.expect(pexpect.EOF)
    child.close()
    assert (child.exitstatus, child.signalstatus) == (130, None)
    assert "Traceback" not in child.before

    def piped(ignore_sigint=False):
        action = signal.SIG_IGN if ignore_sigint else signal.SIG_DFL
        return subprocess.Popen([sys.executable, "-c", LAUNCH, str(ROOT / "python"), "--passphrase", "s3cret",
                                 "--mode", "csv", db_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=environment(),
                                preexec_fn=lambda: signal.signal(signal.SIGINT, action))

    # While a statement runs, and while the next line is awaited.
    for script, running, ignored, ended in [
        (f"{LONG_QUERY};\nSELECT 'after' AS m;\n", True, False, (130, "", "Error: the operation was cancelled\n")),
        ("", False, False, (130, "", "Error: interrupted\n")),
        ("", False, True, (0, "m\nafter\n", "")),  # a job started with SIGINT ignored keeps ignoring it
    ]:
        shell_run = piped(ignored)
        shell_run.stdin.write("SELECT 'running' AS m;\n" + script)
        shell_run.stdin.flush()
        assert shell_run.stdout.readline() + shell_run.stdout.readline() == "m\nrunning\n"
        if running:
            wait_for_cpu(shell_run.pid)
        shell_run.send_signal(signal.SIGINT)
        out, err = shell_run.communicate("SELECT 'after' AS m;\n", timeout=60)
        assert (shell_run.returncode, out, err) == ended, script

    init = tmp_path / "init.sql"
    init.write_text(f"SELECT 'running' AS m;\n{LONG_QUERY};\nSELECT 'after' AS m;\n")
    child = terminal_shell(tmp_path, "--passphrase", "s3cret", "--mode", "csv", "--init", str(init), db_path)
    child.expect_exact("running\r\n")
    wait_for_cpu(child.pid)
    child.sendintr()
    child.expect_exact("Error: the operation was cancelled\r\n")
    child.expect_exact("kestrix> ")
    assert "after" not in child.before
    assert quit_terminal_shell(child) == 0
    assert "Traceback" not in child.before


def test_create_asks_for_the_passphrase_twice(tmp_path):
    path = str(tmp_path / "new.kdb")

    def create(first, second):
        child = terminal_shell(tmp_path, "--create", path)
        for prompt, answer in [("Enter passphrase: ", first), ("Confirm passphrase: ", second)]:
            child.expect_exact(prompt)
            child.sendline(answer)
        return child

    child = create("one", "on")
    child.expect_exact("Error: passphrases do not match")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1 and not os.path.exists(path)
    child = create("one", "one")
    child.expect_exact("kestrix> ")
    assert quit_terminal_shell(child) == 0
    assert shell("--passphrase", "one", "--mode", "csv", path, "SELECT 1 AS x")[:2] == (0, "x\n1\n")


def test_the_passphrase_comes_from_kestrix_key_unless_given(db_path, tmp_path):
    # (arguments, KESTRIX_KEY, standard input, exit code, output)
    cases = [
        ([db_path, "SELECT 1 AS x"], "s3cret", "", 0, "x\n1\n"),
        ([db_path], "s3cret", "SELECT 2 AS y;\n", 0, "y\n2\n"),
        (["--passphrase", "s3cret", db_path, "SELECT 3 AS z"], "wrong", "", 0, "z\n3\n"),
        (["--passphrase", "wrong", db_path, "SELECT 4"], "s3cret", "", 1, ""),
        ([db_path, "SELECT 5"], "wrong", "", 1, ""),
        ([db_path, "SELECT 6"], "", "", 1, ""),  # empty counts as unset
    ]
    for args, key, stdin, code, out in cases:
        done = shell("--mode", "csv", *args, stdin=stdin, key=key)
        assert done[:2] == (code, out), (args, key, done)
        assert code == 0 or done[2].startswith(("Error opening database: ", "Error: passphrase required")), done
    # At a terminal it asks for nothing, not even a confirmation on --create.
    path = str(tmp_path / "new.kdb")
    for args in [[db_path], ["--create", path]]:
        child = terminal_shell(tmp_path, "--mode", "csv", *args, key="s3cret")
        child.expect_exact("kestrix> ")
        assert "passphrase" not in child.before
        child.send("SELECT 7 AS v;\r")
        child.expect_exact("v\r\n7\r\n")
        assert quit_terminal_shell(child) == 0
    assert shell("--mode", "csv", path, "SELECT 8 AS w", key="s3cret")[:2] == (0, "w\n8\n")


def test_rekey_through_a_terminal(db_path, tmp_path):
    child = terminal_shell(tmp_path, db_path)
    child.expect_exact("Enter passphrase: ")
    child.sendline("s3cret")
    child.expect_exact("kestrix> ")
    for answers, reply in [(["s3cret", "new one", "new one "], "Error: passphrases do not match"),
                           (["wrong", "x", "x"], "Error: "),
                           (["s3cret", "", ""], "Error: passphrase is required"),
                           (["s3cret", "new one", "new one"], "Passphrase changed successfully.")]:
        child.sendline(".rekey")
        for prompt, answer in zip(["Current passphrase: ", "New passphrase: ", "Confirm new passphrase: "], answers):
            child.expect_exact(prompt)
            child.sendline(answer)
        child.expect_exact(reply)
        child.expect_exact("kestrix> ")
    assert quit_terminal_shell(child) == 0
    assert shell("--passphrase", "new one", "--mode", "csv", db_path, "SELECT 7 AS x")[:2] == (0, "x\n7\n")


def test_ctrl_c_at_a_passphrase_prompt_abandons_it(db_path, tmp_path):
    """Ctrl-C, or a SIGINT sent to the shell, at each prompt: start-up ends
    with its error and 1, `.open` stays on the database, `.rekey` changes
    nothing; no traceback, and a later .quit gives 0. Ctrl-D before anything
    is typed does the same, saying the input ended."""
    rz.connect(db_path, key="s3cret").execute("CREATE TABLE kept (id INTEGER PRIMARY KEY)")
    new = str(tmp_path / "new.kdb")
    # How the prompt is left, and the reason the error gives.
    interrupt = {"key": (lambda child: child.send("half typed\x03"), "interrupted"),
                 "signal": (lambda child: os.kill(child.pid, signal.SIGINT), "interrupted"),
                 "end of input": (lambda child: child.sendcontrol("d"), "end of input")}
    # (arguments, KESTRIX_KEY, prompts answered first, the prompt interrupted)
    startup = [([db_path], None, [], "Enter passphrase: "),
               (["--create", new], None, [], "Enter passphrase: "),
               (["--create", new], None, [("Enter passphrase: ", "one")], "Confirm passphrase: ")]
    for (args, key, answers, prompt), (how, (press, reason)) in [(c, i) for c in startup for i in interrupt.items()]:
        child = terminal_shell(tmp_path, *args, key=key)
        for asked, answer in answers:
            child.expect_exact(asked)
            child.sendline(answer)
        child.expect_exact(prompt)
        press(child)
        child.expect_exact(f"Error reading passphrase: {reason}\r\n")
        child.expect(pexpect.EOF)
        child.close()
        assert (child.exitstatus, child.signalstatus) == (1, None), (args, prompt, how)
        assert "Traceback" not in child.before and not os.path.exists(new)

    child = terminal_shell(tmp_path, "--mode", "csv", db_path, key="s3cret")
    steps = [(f".open {new}", ["Enter passphrase: "]),
             (".rekey", ["Current passphrase: "]),
             (".rekey", ["Current passphrase: ", "New passphrase: ", "Confirm new passphrase: "])]
    for (line, prompts), (how, (press, reason)) in [(s, i) for s in steps for i in interrupt.items()]:
        child.expect_exact("kestrix> ")
        child.sendline(line)
        for asked in prompts[:-1]:
            child.expect_exact(asked)
            child.sendline("other")
        child.expect_exact(prompts[-1])
        press(child)
        child.expect_exact(f"Error: {reason}\r\n")
        child.expect_exact("kestrix> ")
        child.sendline("SELECT count(*) AS n FROM kept;")  # still the database it had
        child.expect_exact("n\r\n0\r\n")
    child.expect_exact("kestrix> ")
    assert quit_terminal_shell(child) == 0 and child.signalstatus is None
    assert "Traceback" not in child.before
    assert shell("--passphrase", "s3cret", "--mode", "csv", db_path, "SELECT 1 AS x")[:2] == (0, "x\n1\n")


def test_a_line_typed_while_a_statement_runs_runs_after_it(db_path, tmp_path):
    fifo = str(tmp_path / "script.sql")
    os.mkfifo(fifo)
    child = terminal_shell(tmp_path, "--passphrase", "s3cret", "--mode", "csv", db_path)
    child.expect_exact("kestrix> ")
    child.send(f".read {fifo}\r")
    # The shell holds in `.read` until the script is written: the line is
    # typed meanwhile, and the terminal echoes it as it takes it.
    script = os.open(fifo, os.O_WRONLY)
    child.send("SELECT 42 AS typed_ahead;\r")
    child.expect_exact("SELECT 42 AS typed_ahead;")
    os.write(script, b"SELECT 1 AS first;\n")
    os.close(script)
    child.expect_exact("first\r\n1\r\n")
    child.expect_exact("typed_ahead\r\n42\r\n")
    child.expect_exact("kestrix> ")
    assert quit_terminal_shell(child) == 0


def test_a_dot_command_out_of_memory_fails_alone(db_path):
    """Memory that runs out in a dot command (here at the commit that makes
    the node id) fails that command with its report; the next lines run,
    and the run's exit code says a line failed."""
    launch = LAUNCH.replace("sys.exit(", "_core._inject_fault('txn.commit', 0, 'memory'); sys.exit(")
    done = subprocess.run([sys.executable, "-c", launch,
                           str(ROOT / "python"), "--passphrase", "s3cret", "--mode", "csv", db_path],
                          input=".nodeid\nSELECT 42 AS x;\n.nodeid\n", capture_output=True, text=True, timeout=60,
                          env=environment())
    assert (done.returncode, done.stderr) == (1, "")
    assert re.fullmatch("Error: out of memory while getting the node id \\(.nodeid\\)\nx\n42\n[0-9a-f]{16}\n",
                        done.stdout), done.stdout


def type_all(child, text):
    """Types every byte at the child's terminal: while the reader is behind, the terminal holds the writer back."""
    left = text.encode()
    while left:
        left = left[os.write(child.child_fd, left):]


def test_a_sql_line_out_of_memory_fails_alone(db_path, tmp_path):
    """Memory that runs out in a SQL line (at its insert or its commit) fails
    that line with its report, on every path the shell reads SQL from, and
    the next line runs on the same handle; memory that runs out in the open
    is the open's error line."""
    assert shell("--passphrase", "s3cret", db_path, "CREATE TABLE t (id INTEGER PRIMARY KEY)")[0] == 0

    def launch(site):
        return LAUNCH.replace("sys.exit(", f"_core._inject_fault('{site}', 0, 'memory'); sys.exit(")

    init = tmp_path / "init.sql"
    init.write_text("INSERT INTO t VALUES (1);\nSELECT count(*) AS n FROM t WHERE id = 1;\n")
    insert_failed = "Error: out of memory while running INSERT\n"
    for site, options, one_shot, stdin, ended in [
        ("txn.insert", [], [], "INSERT INTO t VALUES (1);\nSELECT count(*) AS n FROM t WHERE id = 1;\n",
         (1, "n\n0\n", insert_failed)),
        ("txn.commit", [], [], "INSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);\nSELECT id FROM t;\n",
         (1, "id\n2\n", insert_failed)),
        ("txn.insert", ["--cmd", "INSERT INTO t VALUES (1)"], [], "SELECT count(*) AS n FROM t WHERE id = 1;\n",
         (1, "n\n0\n", insert_failed)),
        ("txn.insert", ["--init", str(init)], [], "", (1, "n\n0\n", insert_failed)),
        ("txn.insert", [], ["INSERT INTO t VALUES (1)"], "", (1, "", insert_failed)),
        ("platform.cipher_context", [], ["SELECT 1"], "",
         (1, "", "Error opening database: out of memory while making a cipher context\n")),
        # The commit's nonces: said as memory, not as the storage error
        # that carried it up.
        ("platform.random_generator", [], [], "INSERT INTO t VALUES (1);\nSELECT count(*) AS n FROM t WHERE id = 1;\n",
         (1, "n\n0\n", "Error: out of memory while drawing from the random generator\n")),
    ]:
        done = subprocess.run([sys.executable, "-c", launch(site), str(ROOT / "python"), "--passphrase", "s3cret",
                               "--mode", "csv", *options, db_path, *one_shot], input=stdin,
                              capture_output=True, text=True, timeout=60, env=environment())
        assert (done.returncode, done.stdout, done.stderr) == ended, (site, options, one_shot)

    child = terminal_shell(tmp_path, "--passphrase", "s3cret", "--mode", "csv", db_path, launch=launch("txn.insert"))
    child.expect_exact("kestrix> ")
    child.send("INSERT INTO t VALUES (1);\r")
    child.expect_exact(insert_failed.replace("\n", "\r\n"))
    child.send("SELECT count(*) AS n FROM t WHERE id = 1;\r")
    child.expect_exact("n\r\n0\r\n")
    assert quit_terminal_shell(child) == 0


class ByteCount:
    """A pexpect log that counts the bytes the child wrote to its terminal."""

    def __init__(self):
        self.bytes = 0

    def write(self, text):
        self.bytes += len(text.encode())

    def flush(self):
        pass


def test_typing_a_long_line_writes_in_proportion_to_it(db_path, tmp_path):
    """The editor shows a character typed at the end of a line by writing that
    character, not the whole line again: a line four times as long costs about
    four times the output, however many rows it wraps over. The second run
    types with the first line in the history, whose hint follows the typing."""
    def bytes_per_character(repeats):
        line = "SELECT count(*) AS n FROM (SELECT 1 AS x) AS s WHERE " + "x = 1 AND 'a b' <> 'c' AND " * repeats + "TRUE;"
        child = terminal_shell(tmp_path, "--passphrase", "s3cret", "--mode", "csv", db_path)
        child.expect_exact("kestrix> ")
        child.logfile_read = count = ByteCount()
        # Typed while the output is read: a terminal that nobody reads holds
        # the editor back, and so the typing.
        typist = threading.Thread(target=type_all, args=(child, line + "\r"))
        typist.start()
        child.expect_exact("n\r\n1\r\n")
        typist.join()
        assert quit_terminal_shell(child) == 0
        return count.bytes / len(line)

    short = bytes_per_character(25)
    assert bytes_per_character(100) < 1.5 * short, short


def test_a_passphrase_of_any_length_is_taken_whole_at_the_terminal(tmp_path):
    # Lengths about the 4095 bytes that a terminal in line mode keeps of a line.
    for n in [4095, 4096, 5000]:
        first = "".join(chr(ord("a") + i * 7 % 26) for i in range(n))
        second = first[::-1]
        path = str(tmp_path / f"{n}.kdb")
        child = terminal_shell(tmp_path, "--create", path)
        for prompt in ["Enter passphrase: ", "Confirm passphrase: "]:
            child.expect_exact(prompt)
            type_all(child, first + "\r")
        child.expect_exact("kestrix> ")
        child.sendline(".rekey")
        for prompt, answer in zip(["Current passphrase: ", "New passphrase: ", "Confirm new passphrase: "],
                                  [first, second, second]):
            child.expect_exact(prompt)
            type_all(child, answer + "\r")
        child.expect_exact("Passphrase changed successfully.")
        child.expect_exact("kestrix> ")
        assert quit_terminal_shell(child) == 0
        assert shell("--mode", "csv", path, "SELECT 1 AS x", key=second)[:2] == (0, "x\n1\n"), n
        assert shell(path, "SELECT 1", key=second[:4095])[0] == (0 if n == 4095 else 1), n


def test_the_passphrase_prompt_keeps_the_terminals_editing_keys(tmp_path):
    path = str(tmp_path / "new.kdb")
    child = terminal_shell(tmp_path, "--create", path)
    keys = termios.tcgetattr(child.child_fd)[6]
    erase, kill, word = (keys[k].decode() for k in [termios.VERASE, termios.VKILL, termios.VWERASE])
    # Each answer is "s3cret" once edited: a line killed, a byte and a word erased.
    for prompt, typed in [("Enter passphrase: ", f"wrong{kill}s3crex{erase}t xyz{word}{erase}"),
                          ("Confirm passphrase: ", "s3cret")]:
        child.expect_exact(prompt)
        child.send(typed + "\r")
    child.expect_exact("kestrix> ")
    assert quit_terminal_shell(child) == 0
    assert shell("--mode", "csv", path, "SELECT 1 AS x", key="s3cret")[:2] == (0, "x\n1\n")


SETUP = """CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, b BLOB, j JSON, v VECTOR(3), r REAL);
CREATE UNIQUE INDEX t_name ON t (name);
CREATE TABLE "select" ("from" INTEGER PRIMARY KEY, note TEXT);
INSERT INTO t VALUES (1, 'O''Brien', X'00AB', '{"a": [1, "x''y"]}', '[1,0.5,-2]'::VECTOR(3), 2.5);
INSERT INTO t VALUES (2, 'two
lines \\ and
.quit
-- not a comment

', X'', NULL, NULL, 3.0);
INSERT INTO t VALUES (3, 'C:\\', NULL, '[]', NULL, NULL);
INSERT INTO "select" VALUES (1, '.dump');
"""


def test_dump_reads_back_exactly(tmp_path):
    first, second, setup, script = (str(tmp_path / n) for n in ["a.kdb", "b.kdb", "setup.sql", "dump.sql"])
    open(setup, "w").write(SETUP)
    for path in [first, second]:
        rz.connect(path, key="s3cret", options=rz.DatabaseOptions(**FAST)).close()
    code, _, err = shell("--passphrase", "s3cret", first, stdin=f".read {setup}\n.output {script}\n.dump\n")
    assert (code, err) == (0, "")
    dumped = open(script).read()
    assert dumped.startswith('BEGIN TRANSACTION;\nCREATE TABLE "select" (\n  "from" INTEGER NOT NULL,\n')
    assert "CREATE UNIQUE INDEX t_name ON t (name);\n" in dumped
    assert "INSERT INTO t (id, name, b, j, v, r) VALUES (1, 'O''Brien', X'00AB', " in dumped
    code, out, err = shell("--passphrase", "s3cret", second, stdin=f".read {script}\n.dump\n")
    assert (code, err) == (0, "") and out == dumped
    query = "SELECT id, name, b, r FROM t ORDER BY id"
    assert shell("--passphrase", "s3cret", "--mode", "json", second, query) == \
        shell("--passphrase", "s3cret", "--mode", "json", first, query)


def test_a_dump_that_cannot_read_a_table_does_not_commit(tmp_path):
    source, target, script = (str(tmp_path / n) for n in ["a.kdb", "b.kdb", "dump.sql"])
    with rz.connect(source, key="s3cret", options=rz.DatabaseOptions(**FAST)) as db:
        db.execute_script("CREATE TABLE a (id INTEGER PRIMARY KEY, v TEXT); CREATE TABLE b (id INTEGER PRIMARY KEY, "
                          "v TEXT); CREATE TABLE c (id INTEGER PRIMARY KEY); INSERT INTO a VALUES (1, 'one'); "
                          "INSERT INTO c VALUES (3)")
        db.execute_script("BEGIN; " + " ".join(f"INSERT INTO b VALUES ({i}, '{'x' * 200}');" for i in range(3000)) +
                          " COMMIT;")
        middle = db.stats()["high_water_mark"] // 2  # the pages written last hold b's rows
    with open(source, "r+b") as f:  # one flipped bit inside a page of b
        f.seek(512 + middle * 8208 + 4000)
        byte = f.read(1)[0]
        f.seek(512 + middle * 8208 + 4000)
        f.write(bytes([byte ^ 0x01]))
    code, _, err = shell("--passphrase", "s3cret", source, stdin=f".output {script}\n.dump\n")
    dumped = open(script).read()
    assert code == 1 and err.startswith("Error dumping b: ") and err.endswith("tampered with\n"), err
    assert "INSERT INTO a (id, v) VALUES (1, 'one');\n-- Error dumping b: " in dumped, dumped[-300:]
    assert dumped.endswith("failed MAC verification: data has been tampered with\nROLLBACK;\n")
    assert "COMMIT" not in dumped and "INSERT INTO c" not in dumped
    rz.connect(target, key="s3cret", options=rz.DatabaseOptions(**FAST)).close()
    assert shell("--passphrase", "s3cret", target, stdin=f".read {script}\n.tables\n") == (0, "", "")


def test_a_view_whose_columns_share_a_name_is_not_dumped(tmp_path):
    """An earlier build stored such a view (this one still can, for a view
    made before the tables it reads); no restore could create it."""
    source, script = tmp_path / "v.kdb", tmp_path / "d.sql"
    with rz.connect(str(source), key="s3cret", create=True, options=rz.DatabaseOptions(**FAST)) as db:
        db.execute_script("CREATE TABLE u (a INTEGER PRIMARY KEY, b INTEGER); INSERT INTO u VALUES (1, 10); "
                          "CREATE VIEW v AS SELECT u.b, w2.b FROM u JOIN w2 ON u.a = w2.a; "
                          "CREATE TABLE w2 (a INTEGER PRIMARY KEY, b INTEGER); INSERT INTO w2 VALUES (1, 20)")
        assert db.query("SELECT * FROM v").rows == [(10, 20)]
    refusal = ("Error: view v has more than one column named b, which a restore cannot create; give its columns "
               "distinct names (CREATE OR REPLACE VIEW v (name, ...) AS ...) and dump again\n")
    code, _, err = shell("--passphrase", "s3cret", str(source), stdin=f".output {script}\n.dump\n")
    assert (code, err) == (1, refusal)
    assert open(script).read() == "-- " + refusal
    # Renamed as the message says, the view dumps and restores.
    with rz.connect(str(source), key="s3cret", options=rz.DatabaseOptions(**FAST)) as db:
        db.execute("CREATE OR REPLACE VIEW v (ub, wb) AS SELECT u.b, w2.b FROM u JOIN w2 ON u.a = w2.a")
    code, _, err = shell("--passphrase", "s3cret", str(source), stdin=f".output {script}\n.dump\n")
    assert (code, err) == (0, "")
    target = tmp_path / "n.kdb"
    assert shell("--passphrase", "s3cret", "--create", str(target), stdin=open(script).read())[0] == 0
    code, out, _ = shell("--passphrase", "s3cret", str(target), "SELECT ub, wb FROM v")
    assert code == 0 and "10" in out and "20" in out


def test_plaintext_files_are_owner_only(tmp_path):
    db, rows, dump, kept = (tmp_path / n for n in ["m.kdb", "rows.txt", "dump.sql", "kept.txt"])
    kept.write_text("")
    kept.chmod(0o644)
    old = os.umask(0o022)
    try:
        code, _, err = shell("--create", "--passphrase", "s3cret", str(db), stdin=(
            f"CREATE TABLE t (id INTEGER PRIMARY KEY);\n.output {rows}\nSELECT 1 AS x;\n.output {dump}\n.dump\n"
            f".output {kept}\nSELECT 2 AS x;\n.output\n.backup {tmp_path / 'copy.kdb'}\n"))
    finally:
        os.umask(old)
    assert (code, err) == (0, "")
    audit = str(db) + ".kestrix-audit"
    modes = {os.path.basename(p): stat.S_IMODE(os.stat(p).st_mode) for p in [rows, dump, kept, audit]}
    assert modes == {"rows.txt": 0o600, "dump.sql": 0o600, "kept.txt": 0o644, "m.kdb.kestrix-audit": 0o600}
    assert "CREATE TABLE" in dump.read_text() and "2" in kept.read_text()


def test_read_of_an_endless_file_stops_at_the_value_limit(db_path):
    code, out, err = shell("--passphrase", "s3cret", db_path, stdin=".read /dev/zero\nSELECT 5 AS x;\n")
    assert (code, err) == (1, "")
    assert out.startswith("Error reading file: /dev/zero: value too large: 1073807360 bytes (max 1073741824)\n")


def test_failed_open_after_rekey_keeps_the_session(db_path, tmp_path):
    child = pexpect.spawn(sys.executable, ["-c", LAUNCH, str(ROOT / "python"), "--no-color", "--mode", "csv",
                                           db_path],
                          env=environment(HOME=str(tmp_path), XDG_DATA_HOME=""), encoding="utf-8", timeout=30)

    def answer(prompt, text):
        child.expect_exact(prompt)
        child.sendline(text)

    def ask(sql, reply):
        child.expect_exact("kestrix> ")
        child.sendline(sql)
        child.expect_exact(reply)

    answer("Enter passphrase: ", "s3cret")
    ask(".rekey", "Current passphrase: ")
    child.sendline("s3cret")
    answer("New passphrase: ", "next one")
    answer("Confirm new passphrase: ", "next one")
    child.expect_exact("Passphrase changed successfully.")
    # Another file that does not open, then the same file under a wrong
    # passphrase: each time the session goes on with the database it had.
    ask(f".open {tmp_path / 'missing.kdb'}", "Enter passphrase: ")
    child.sendline("anything")
    child.expect_exact("Error opening ")
    ask("SELECT 41 + 1 AS x;", "42")
    ask(f".open {db_path}", "Enter passphrase: ")
    child.sendline("s3cret")
    child.expect_exact("Error opening ")
    ask("SELECT 6 * 7 AS x;", "42")
    ask(".quit", pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def shell_bytes(*args, stdin=b""):
    """As `shell`, with standard input and output as bytes (no newline translation)."""
    p = subprocess.run([sys.executable, "-c", LAUNCH, str(ROOT / "python"), *args],
                       input=stdin, capture_output=True, timeout=60, env=environment())
    return p.returncode, p.stdout, p.stderr.decode()


def texts_of(path, table="t"):
    db = rz.connect(path, key="s3cret")
    try:
        return db.query(f"SELECT id, s FROM {table} ORDER BY id").rows
    finally:
        db.close()


# Every control character alone, CR LF, a lone CR (also at the end of a
# line of the script), and all of them mixed with quotes and dot-lines.
CONTROL_TEXTS = [chr(c) for c in [*range(0x20), 0x7F]] + [
    "\r\n", "\r", "a\r\nb", "line1\nline2\r\n\ttab", "x\r", "\r\nx", "end\r\r\n", "''\r\n'",
    "".join(chr(c) for c in [*range(0x20), 0x7F]) + "\r\n.quit\r\n-- c\r\n\x00;",
]


def test_scripts_keep_every_byte_inside_quotes(tmp_path):
    """Piped input and .read hand CR LF, lone CR, NUL and the other control characters inside a
    literal to the engine as they are, in one-row and multi-row INSERTs; line ends between
    statements may be CR LF."""
    rows = [(i + 1, text) for i, text in enumerate(CONTROL_TEXTS)]
    quoted = ["(%d, '%s')" % (i, text.replace("'", "''")) for i, text in rows]
    one_row = "".join(f"INSERT INTO t (id, s) VALUES {q};\r\n" for q in quoted)
    multi_row = "INSERT INTO t (id, s) VALUES " + ",\r\n  ".join(quoted) + ";\r\n"
    conflict = ("INSERT INTO t (id, s) VALUES " + ", ".join(quoted) + " ON CONFLICT (id) DO UPDATE SET s = excluded.s;\r\n")
    create = 'CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, "q\r\nname" TEXT);\r\n'
    for n, body in enumerate([one_row, multi_row, conflict]):
        script = tmp_path / f"s{n}.sql"
        script.write_bytes((create + body).encode())
        for how, stdin in [("piped", (create + body).encode()), ("read", f".read {script}\r\n".encode())]:
            path = str(tmp_path / f"{how}{n}.kdb")
            code, _, err = shell_bytes("--create", "--passphrase", "s3cret", path, stdin=stdin)
            assert (code, err) == (0, ""), (how, n)
            assert texts_of(path) == rows, (how, n)
            db = rz.connect(path, key="s3cret")
            assert db.query("SELECT * FROM t").columns[2] == "q\r\nname"
            db.close()


def test_nul_inside_a_literal_is_data_on_every_path(mem):
    db = mem
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, j JSON, b BLOB)")
    statements = [
        "INSERT INTO t VALUES (1, 'x\x00y', NULL, NULL)",
        "INSERT INTO t VALUES (2, 'x\x00y', NULL, NULL), (3, '\x00', NULL, NULL)",
        "INSERT INTO t VALUES (4, 'x\x00y', '{}'::json, X'00')",
        "INSERT INTO t VALUES (5, 'x\x00y', NULL, NULL) ON CONFLICT (id) DO NOTHING",
        "INSERT INTO t SELECT 6, 'x\x00y' || '\x00', NULL, NULL",
    ]
    for sql in statements:
        db.execute(sql)
    assert db.query("SELECT id, s FROM t ORDER BY id").rows == [
        (1, "x\x00y"), (2, "x\x00y"), (3, "\x00"), (4, "x\x00y"), (5, "x\x00y"), (6, "x\x00y\x00")]
    assert db.query("SELECT count(*) FROM t WHERE s = 'x\x00y'").rows == [(4,)]
    db.execute_script("UPDATE t SET s = 'a\x00;b' WHERE id = 1; UPDATE t SET s = 'c' WHERE id = 2;")
    assert db.query("SELECT s FROM t WHERE id <= 2 ORDER BY id").rows == [("a\x00;b",), ("c",)]
    # Outside a string constant a NUL is still refused, and so is the escape for one.
    for sql, column in [("SELECT 1 \x00", 10), ('SELECT "a\x00" FROM t', 10), ("SELECT 1 -- \x00", 13),
                        ("INSERT INTO t\x00 VALUES (9, 'x', NULL, NULL)", 14)]:
        with pytest.raises(rz.ProgrammingError, match=f"invalid null character in SQL text at line 1, column {column}"):
            db.execute(sql)
    with pytest.raises(rz.ProgrammingError, match="invalid null character in escape string"):
        db.execute("SELECT E'\\x00'")


def test_dump_of_every_control_character_reads_back(tmp_path):
    first, second, third = (str(tmp_path / n) for n in ["a.kdb", "b.kdb", "c.kdb"])
    db = rz.connect(first, key="s3cret", options=rz.DatabaseOptions(**FAST))
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    for i, text in enumerate(CONTROL_TEXTS):
        db.execute("INSERT INTO t VALUES ($1, $2)", [i + 1, text])
    expected = db.query("SELECT id, s FROM t ORDER BY id").rows
    db.close()
    for path in [second, third]:
        rz.connect(path, key="s3cret", options=rz.DatabaseOptions(**FAST)).close()
    code, dumped, err = shell_bytes("--passphrase", "s3cret", first, stdin=b".dump\n")
    assert (code, err) == (0, "")
    assert b"'a\r\nb'" in dumped and b"'\x00'" in dumped  # written as they are
    script = tmp_path / "dump.sql"
    script.write_bytes(dumped)
    for path, stdin in [(second, dumped), (third, f".read {script}\n".encode())]:
        code, _, err = shell_bytes("--passphrase", "s3cret", path, stdin=stdin)
        assert (code, err) == (0, "")
        db = rz.connect(path, key="s3cret")
        assert db.query("SELECT id, s FROM t ORDER BY id").rows == expected
        db.close()
        assert shell_bytes("--passphrase", "s3cret", path, stdin=b".dump\n")[1] == dumped


STOPPING_SCRIPT = """CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT);
INSERT INTO t VALUES (1, 'before');
BEGIN TRANSACTION;
INSERT INTO t VALUES (2, 'a');
INSERT INTO t VALUES
  (2, 'duplicate');
INSERT INTO t VALUES (3, 'c');
COMMIT;
INSERT INTO t VALUES (4, 'after');
"""


def test_a_failure_inside_the_scripts_transaction_stops_it(tmp_path):
    path = str(tmp_path / "a.kdb")
    script = tmp_path / "restore.sql"
    script.write_text(STOPPING_SCRIPT)
    rows = "SELECT id FROM t ORDER BY id"
    # Piped input: nothing of the transaction stays, nothing after it runs.
    code, out, err = shell("--create", "--passphrase", "s3cret", "--mode", "csv", path, stdin=STOPPING_SCRIPT)
    assert code == 1 and out == ""
    assert err.startswith("Error: ") and err.endswith(
        "Error: line 5 of standard input: the transaction begun by this script was rolled back; "
        "its remaining lines are not run\n")
    assert shell("--passphrase", "s3cret", "--mode", "csv", path, rows)[1] == "id\n1\n"
    # .read is a script of its own: it stops, the file that read it goes on (and fails).
    path = str(tmp_path / "b.kdb")
    code, out, err = shell("--create", "--passphrase", "s3cret", "--mode", "csv", path,
                           stdin=f".read {script}\nSELECT 5 AS x;\n")
    assert code == 1 and out.endswith(
        f"Error: line 5 of {script.resolve()}: the transaction begun by this script was rolled back; "
        "its remaining lines are not run\nx\n5\n")
    assert shell("--passphrase", "s3cret", "--mode", "csv", path, rows)[1] == "id\n1\n"
    # A transaction begun outside the file is not the file's: it reports and goes on, as
    # does a failure outside any transaction.
    path = str(tmp_path / "c.kdb")
    body = "".join(STOPPING_SCRIPT.splitlines(keepends=True)[i] for i in [0, 1, 3, 4, 5, 6])
    script.write_text(body)
    code, out, err = shell("--create", "--passphrase", "s3cret", "--mode", "csv", path,
                           stdin=f"BEGIN;\n.read {script}\nCOMMIT;\n")
    assert code == 1 and "rolled back" not in out + err
    assert shell("--passphrase", "s3cret", "--mode", "csv", path, rows)[1] == "id\n1\n2\n3\n"
    # The init file stops the shell before it reads the terminal.
    path = str(tmp_path / "d.kdb")
    script.write_text(STOPPING_SCRIPT)
    rz.connect(path, key="s3cret", options=rz.DatabaseOptions(**FAST)).close()
    child = terminal_shell(tmp_path, "--passphrase", "s3cret", "--init", str(script), path)
    child.expect_exact(f"Error: line 5 of {script}: the transaction begun by this script was rolled back")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert shell("--passphrase", "s3cret", "--mode", "csv", path, rows)[1] == "id\n1\n"


# The installed entry point, as the console script calls it.
CONSOLE = "import sys; sys.path.insert(0, sys.argv.pop(1)); from rozaradiz.console import cli_main; cli_main()"


def test_text_that_is_not_utf8_is_refused_with_its_place(tmp_path):
    """Piped input, a .read file, the init file and a one-shot argument: refused, with nothing stored."""
    path = str(tmp_path / "x.kdb")
    # The first bad byte: byte 86 of the input (37 of its statement), on line 2 at column 38.
    piped = (b"CREATE TABLE v (id INTEGER PRIMARY KEY, s TEXT);\nINSERT INTO v VALUES (1,'ok'),(2,'bad\xff');\n"
             b"SELECT 1 AS a; SELECT '\xe9', 2;\n.read caf\xe9.sql\nSELECT count(*) AS n FROM v;\n")
    code, out, err = shell_bytes("--create", "--passphrase", "s3cret", "--mode", "csv", path, stdin=piped)
    assert (code, err) == (1, "Error: invalid UTF-8 at line 2, column 38\n"
                              "Error: invalid UTF-8 at line 3, column 24\n"
                              "Error: invalid UTF-8 at line 4, column 10\n")
    assert out == b"a\n1\nn\n0\n"  # the first statement of line 3 runs; the refused ones do not
    script = tmp_path / "bad.sql"
    script.write_bytes(b"INSERT INTO v VALUES (3, 'x');\nINSERT INTO v VALUES (4, '\xc0\xaf');\n")
    code, out, _ = shell_bytes("--passphrase", "s3cret", path, stdin=f".read {script}\n".encode())
    assert (code, out) == (1, f"Error reading file: {os.path.realpath(script)}: invalid UTF-8 at line 2, "
                              "column 27\n".encode())
    # The init file runs none of its lines, as .read runs none of its file.
    init = tmp_path / "init.sql"
    init.write_bytes(b"INSERT INTO v VALUES (5, 'x');\n.mode csv\n\nINSERT INTO v VALUES (6, 'caf\xe9');\n")
    first = ["--passphrase", "s3cret", "--mode", "csv", "--init", str(init), path]
    for args, stdin in [(first, b"SELECT count(*) AS n FROM v;\n"), (first + ["SELECT count(*) AS n FROM v"], b"")]:
        code, out, err = shell_bytes(*args, stdin=stdin)
        assert (code, out, err) == (1, b"n\n0\n", f"Error reading file: {init}: invalid UTF-8 at line 4, column 30\n")
    p = subprocess.run([sys.executable, "-c", CONSOLE, str(ROOT / "python"), "--passphrase", "s3cret", path,
                        b"INSERT INTO v VALUES (5, 'bad\xff')"], capture_output=True, timeout=60, env=environment())
    assert (p.returncode, p.stdout, p.stderr) == (1, b"", b"Error: invalid UTF-8 in command-line argument 4 at byte 29\n")
    db = rz.connect(path, key="s3cret")
    try:
        assert db.query("SELECT * FROM v").rows == []
        assert db.integrity_check(quiet=True)["ok"]
    finally:
        db.close()


def test_the_prompt_refuses_bytes_that_are_not_utf8_and_keeps_the_line(db_path, tmp_path):
    """Typed at a terminal: refused with the place piped input gives, nothing run, the line kept to edit."""
    assert shell("--passphrase", "s3cret", db_path, "CREATE TABLE v (id INTEGER PRIMARY KEY, s TEXT)")[0] == 0
    child = editor_session(db_path, tmp_path)
    # 0xFF begins no character; a Latin-1 e-acute begins one that the quote after it cuts short.
    for typed in [b"INSERT INTO v VALUES (1, 'bad\xff');", b"INSERT INTO v VALUES (1, 'caf\xe9');"]:
        os.write(child.child_fd, typed + b"\r")
        child.expect_exact(" invalid UTF-8 at line 1, column 30\r\n")  # after the coloured "Error:"
        child.expect_exact("kestrix> ")
        child.send("\r")  # the same line, unchanged: refused again
        child.expect_exact(" invalid UTF-8 at line 1, column 30\r\n")
        child.expect_exact("kestrix> ")
        if typed.endswith(b"'caf\xe9');"):
            # Three characters back, the byte alone goes, and the line runs with the character meant.
            child.send("\x1b[D\x1b[D\x1b[D\x7f\u00e9\r")
        else:
            child.send("\x03")
            child.expect_exact("^C")
        child.expect_exact("kestrix> ")
    child.send("SELECT id, s FROM v;\r")
    child.expect_exact("id,s\r\n1,caf\u00e9\r\n")
    child.send(".quit\r")
    assert_terminal_restored(child, 0)
    assert texts_of(db_path, "v") == [(1, "caf\u00e9")]
    # A terminal the editor cannot drive reads plain lines: the line is refused the same way (and cannot be
    # handed back to edit).
    child = pexpect.spawn(sys.executable, ["-c", LAUNCH, str(ROOT / "python"), "--no-color", "--passphrase", "s3cret",
                                           "--mode", "csv", db_path],
                          env=environment(HOME=str(tmp_path), XDG_DATA_HOME="", TERM="dumb"), encoding="utf-8",
                          codec_errors="replace", timeout=60)  # the terminal itself echoes the bad byte
    child.expect_exact("kestrix> ")
    os.write(child.child_fd, b"INSERT INTO v VALUES (2, 'caf\xe9');\n")
    child.expect_exact("Error: invalid UTF-8 at line 1, column 30")
    child.sendline("SELECT count(*) AS n FROM v;")
    child.expect_exact("n\r\n1\r\n")
    assert quit_terminal_shell(child) == 0


def test_a_dot_command_as_the_sql_argument_says_where_it_goes(db_path):
    log = db_path + ".kestrix-audit"
    size = os.path.getsize(log)
    for args in [("--passphrase", "s3cret", db_path, ".verify"), (db_path, "  .tables")]:
        command = args[-1].strip()
        assert shell(*args) == (1, "", "Error: dot commands are read from standard input, not from the command "
                                       f"line (echo {command} | rozaradiz {db_path})\n")
    assert os.path.getsize(log) == size  # nothing was opened
    assert shell("--passphrase", "s3cret", db_path, stdin=".tables\n")[0] == 0


def test_the_dot_command_hint_works_when_pasted(tmp_path):
    folder = tmp_path / "sp ace"
    folder.mkdir()
    path = str(folder / "my db's.db")
    assert shell("--create", path, "CREATE TABLE t (x INTEGER PRIMARY KEY)", key="s3cret")[0] == 0
    script = tmp_path / "fill;$HOME`x`.sql"  # a dot command's words hold no blank
    script.write_text("INSERT INTO t VALUES (7);\n")
    code, out, err = shell(path, f"  .read {script}", key="s3cret")
    hint = re.fullmatch(r"Error: dot commands are read from standard input, not from the command line \((.*)\)\n",
                        err, re.S)
    assert (code, out) == (1, "") and hint, err
    # Pasted into a shell where `rozaradiz` is the shell, it runs the command on the database.
    program = 'rozaradiz() { "$PYTHON" -c "$LAUNCH" "$PACKAGE" "$@"; }; '
    subprocess.run(["/bin/sh", "-c", program + hint[1]], check=True, timeout=60, capture_output=True,
                   env=environment("s3cret", PYTHON=sys.executable, LAUNCH=LAUNCH, PACKAGE=str(ROOT / "python")))
    assert shell("--mode", "csv", path, "SELECT x FROM t", key="s3cret")[:2] == (0, "x\n7\n")


def test_creating_in_a_directory_that_does_not_exist_names_the_file(db_path, tmp_path):
    new, copy = str(tmp_path / "nodir" / "x.db"), str(tmp_path / "nodir" / "b.db")
    assert shell("--create", "--passphrase", "s3cret", new, "SELECT 1") == (
        1, "", f"Error creating database: database file {new}: I/O error: No such file or directory\n")
    code, out, _ = shell("--passphrase", "s3cret", db_path, stdin=f".backup {copy}\n")
    assert (code, out) == (1, f"Error: backup {copy}: I/O error: No such file or directory\n")


def test_backup_and_compact_twice_to_one_destination(db_path, tmp_path):
    for command, role in [(".backup", "backup"), (".compact", "compaction copy")]:
        dest = str(tmp_path / f"{command[1:]}.kdb")
        code, out, _ = shell("--passphrase", "s3cret", db_path, stdin=f"{command} {dest}\n{command} {dest}\n")
        assert code == 1
        assert out.splitlines()[1] == f"Error: {role} {dest}: I/O error: File exists"
        assert shell("--passphrase", "s3cret", "--mode", "csv", dest, "SELECT 1 AS x")[:2] == (0, "x\n1\n")


def test_init_and_cmd_run_first_in_every_mode(db_path, tmp_path):
    init = tmp_path / "init.sql"
    init.write_text(".mode csv\n.headers off\n")
    first = ["--passphrase", "s3cret", "--init", str(init), "--cmd", "SELECT 'cmd'"]
    assert shell(*first, db_path, "SELECT 1") == (0, "cmd\n1\n", "")
    assert shell(*first, db_path, stdin="SELECT 2;\n") == (0, "cmd\n2\n", "")
    # A failing --cmd is reported and fails the run; what follows still runs.
    code, out, err = shell("--passphrase", "s3cret", "--init", str(init), "--cmd", "SELEC 1", db_path, "SELECT 3")
    assert (code, out) == (1, "3\n") and err.startswith("Error: ")
    # An init file stopped inside its own transaction ends the run before the SQL.
    init.write_text("BEGIN;\nSELECT nope;\nCOMMIT;\n")
    code, out, err = shell("--passphrase", "s3cret", "--init", str(init), db_path, "SELECT 4")
    assert (code, out) == (1, "") and "the transaction begun by this script was rolled back" in err


def test_an_init_file_that_cannot_be_opened_is_named_and_the_run_goes_on(db_path, tmp_path):
    """In every mode that runs --init: the file and the reason on stderr, then the rest of the run."""
    for init, reason in [(str(tmp_path / "missing.sql"), "No such file or directory"), (str(tmp_path), "Is a directory")]:
        message = f"Error: cannot open init file {init}: {reason}\n"
        first = ["--passphrase", "s3cret", "--mode", "csv", "--init", init, "--cmd", "SELECT 'cmd' AS c"]
        assert shell(*first, db_path, "SELECT 5 AS x") == (1, "c\ncmd\nx\n5\n", message)
        assert shell(*first, db_path, stdin="SELECT 6 AS x;\n") == (1, "c\ncmd\nx\n6\n", message)
        child = terminal_shell(tmp_path, "--mode", "csv", "--init", init, db_path, key="s3cret")
        child.expect_exact(message.replace("\n", "\r\n"))
        child.expect_exact("kestrix> ")
        assert quit_terminal_shell(child) == 0


def test_files_the_shell_cannot_use_are_named(db_path, tmp_path):
    missing, nodir = str(tmp_path / "nodir" / "f.sql"), str(tmp_path / "nodir" / "o.txt")
    lines = [f".read {missing}", f".output {nodir}", f".output {tmp_path}", f".backup {tmp_path}",
             f".compact {tmp_path}"]
    code, out, _ = shell("--passphrase", "s3cret", db_path, stdin="".join(line + "\n" for line in lines))
    assert (code, out.splitlines()) == (1, [f"Error resolving file: {missing}: No such file or directory",
                                            f"Error opening output file: {nodir}: No such file or directory",
                                            f"Error opening output file: {tmp_path}: Is a directory",
                                            f"Error: backup {tmp_path}: I/O error: Is a directory",
                                            f"Error: compaction copy {tmp_path}: I/O error: Is a directory"])


def test_a_width_is_the_number_of_characters_shown(db_path):
    for width in [1, 2, 3, 10]:
        code, out, _ = shell("--passphrase", "s3cret", "--mode", "table", db_path,
                             stdin=f".width {width}\nSELECT 'abcdef' AS x;\n")
        assert (code, out.splitlines()[3]) == (0, "| " + "abcdef"[:width].ljust(width) + " |"), width


# The shell's arguments as `cli_main` takes them, "<NUL>" standing for a NUL,
# which no argument of a process can hold.
NUL_LAUNCH = LAUNCH.replace("sys.argv[2:]", "[a.replace('<NUL>', chr(0)) for a in sys.argv[2:]]")


def test_a_nul_in_a_path_is_refused_with_nothing_made(db_path, tmp_path):
    """The system would cut the path at the NUL and use another file; every path the shell takes refuses it."""
    script, cut = tmp_path / "s.sql", str(tmp_path / "cut")
    script.write_text("CREATE TABLE made (x INTEGER);\n")
    refused = "Error: embedded null character in path\n"
    for path in [cut + "<NUL>", cut + "<NUL>" + str(tmp_path)]:
        before = sorted(os.listdir(tmp_path))
        for args in [["--create", path, "SELECT 1"], ["--init", str(script) + path[len(cut):], db_path, "SELECT 1"]]:
            p = subprocess.run([sys.executable, "-c", NUL_LAUNCH, str(ROOT / "python"), "--passphrase", "s3cret", *args],
                               capture_output=True, text=True, timeout=60, env=environment())
            assert (p.returncode, p.stdout, p.stderr) == (1, "", refused), args
        lines = [f".{command} {path}".replace("<NUL>", "\0") for command in ["open", "backup", "compact", "output"]]
        lines.append(f".read {script}{path[len(cut):]}".replace("<NUL>", "\0"))
        code, out, err = shell_bytes("--passphrase", "s3cret", db_path, stdin="".join(l + "\n" for l in lines).encode())
        assert (code, out.decode(), err) == (1, refused * 5, "")
        assert sorted(os.listdir(tmp_path)) == before
    assert shell("--passphrase", "s3cret", db_path, "SELECT count(*) FROM made")[0] == 1


def test_a_file_this_process_holds_is_told_from_one_another_holds(db_path, capfd):
    """The shell started inside a process that holds the file (a script calling cli_main) is told that this
    process holds it; one started as a process of its own is told another does."""
    from rozaradiz import _core
    refused = f"Error opening database: database file {db_path}: database file is locked by "
    with rz.connect(db_path, key="s3cret"):
        assert shell("--passphrase", "s3cret", db_path, "SELECT 1") == (1, "", refused + "another process\n")
        capfd.readouterr()
        assert _core.cli_main(["kestrix", "--passphrase", "s3cret", db_path, "SELECT 1"]) == 1
        assert capfd.readouterr() == ("", refused + "this process, which has it open already\n")
    assert _core.cli_main(["kestrix", "--passphrase", "s3cret", db_path, "SELECT 1"]) == 0
