import os
import subprocess
import sys
import threading
import time

import pytest

import rozaradiz as rz
from conftest import FAST, ROOT

OTHER_THREAD = "is open on another thread of this process"
WRONG_THREAD = ("Database operations must run on the thread that opened the handle; pass its Memory or "
                "MemoryMaintenance capability across threads instead")


def on_thread(work):
    box = {}

    def run():
        try:
            box["value"] = work()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            box["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box.get("value")


def test_in_memory_databases_are_independent():
    opts = rz.DatabaseOptions(**FAST)
    dbs = [rz.connect(key="k", options=opts), rz.connect(None, key="k", options=opts),
           rz.connect("", key="k", options=opts), rz.connect(":memory:", key="k", create=False, options=opts)]
    assert all(db.audit_log_path() is None for db in dbs)
    with pytest.raises(rz.ProgrammingError,
                       match=r"^per-region cryptographic erasure requires a file-backed database \(not in-memory\)$"):
        rz.connect(":memory:", key="k", region_keys=True, options=opts)


def test_memory_name_is_exact(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rz.connect(":MEMORY:", key="k", options=rz.DatabaseOptions(**FAST)).close()
    assert os.path.exists(":MEMORY:")


def test_open_create_and_refusals(tmp_path):
    path = str(tmp_path / "a.kdb")
    with pytest.raises(rz.OperationalError, match=f"^database file {path}: I/O error: "):
        rz.connect(path, key="k", create=False)
    db = rz.connect(path, key="k", options=rz.DatabaseOptions(**FAST))
    assert db.audit_log_path() == path + ".kestrix-audit"
    cases = [
        (dict(key="other"), rz.EncryptionError, f"wrong passphrase for {path}, which this process already holds open"),
        (dict(key="k", create=True), rz.ProgrammingError, f"{path} is already open in this process, so `create=True`"),
        (dict(key="k", region_keys=True), rz.ProgrammingError,
         f"{path} is already open in this process with region_keys=false"),
        (dict(key="k", options=rz.DatabaseOptions()), rz.ProgrammingError,
         f"{path} is already open in this process, so `options` cannot be applied."),
    ]
    for kwargs, cls, message in cases:
        with pytest.raises(cls) as info:
            rz.connect(path, **kwargs)
        assert str(info.value).startswith(message)
    db.close()
    # Closed everywhere: the file opens anew and a wrong passphrase is the engine's refusal.
    with pytest.raises(rz.EncryptionError) as info:
        rz.connect(path, key="other")
    assert str(info.value) == f"key file {path}.kestrix-keys: incorrect passphrase or wrong key file"


def test_paths_to_one_file_share_one_database(tmp_path, monkeypatch):
    path = tmp_path / "a.kdb"
    first = rz.connect(str(path), key="k", options=rz.DatabaseOptions(**FAST))
    os.symlink(path, tmp_path / "link.kdb")
    monkeypatch.chdir(tmp_path)
    for other in ["a.kdb", str(tmp_path) + "//./a.kdb", str(tmp_path / "link.kdb")]:
        start = time.perf_counter()
        again = rz.connect(other, key="k")
        assert time.perf_counter() - start < 0.05  # no key derivation
        with pytest.raises(rz.EncryptionError, match=f"^wrong passphrase for {other},"):
            rz.connect(other, key="nope")
        again.close()
    assert not first.is_closed


def test_passphrase_change_is_seen_by_the_registry(filedb, db_path):
    filedb.change_passphrase("s3cret", "fresh")
    with pytest.raises(rz.EncryptionError, match="wrong passphrase for"):
        rz.connect(db_path, key="s3cret")
    rz.connect(db_path, key="fresh").close()


def test_thread_rules(filedb, db_path):
    # The passphrase is checked before the thread rule.
    with pytest.raises(rz.EncryptionError):
        on_thread(lambda: rz.connect(db_path, key="wrong"))
    with pytest.raises(rz.ProgrammingError, match=OTHER_THREAD):
        on_thread(lambda: rz.connect(db_path, key="s3cret"))
    with pytest.raises(rz.ProgrammingError) as info:
        on_thread(lambda: filedb.query("SELECT 1"))
    assert str(info.value) == WRONG_THREAD
    assert on_thread(lambda: repr(filedb)) == "Database(open)"
    assert on_thread(lambda: filedb.is_closed) is False
    for call in [filedb.__enter__, filedb.close, lambda: filedb.__exit__(None, None, None),
                 lambda: filedb.execute("SELECT 1")]:
        with pytest.raises(rz.ProgrammingError) as info:
            on_thread(call)
        assert str(info.value) == WRONG_THREAD
    filedb.close()
    # Every handle of the file is closed: another thread may open it now.
    on_thread(lambda: rz.connect(db_path, key="s3cret").close())


def test_close_from_another_thread_leaves_the_owners_transaction(db_path):
    db = rz.connect(db_path, key="s3cret")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (1), (2)")
    with pytest.raises(rz.ProgrammingError) as info:
        on_thread(db.close)
    assert str(info.value) == WRONG_THREAD
    assert not db.is_closed and db.in_transaction()
    db.execute("INSERT INTO t VALUES (3)")
    db.execute("COMMIT")
    db.close()
    again = rz.connect(db_path, key="s3cret")
    assert again.query("SELECT id FROM t ORDER BY id").rows == [(1,), (2,), (3,)]
    again.close()


def test_database_released_on_another_thread(db_path):
    db = rz.connect(db_path, key="s3cret")
    holder = [db]
    del db
    on_thread(holder.clear)
    rz.connect(db_path, key="s3cret").close()


def test_lifecycle(mem):
    assert repr(mem) == "Database(open)" and mem.in_transaction() is False and mem.tables() == []
    with mem as same:
        assert same is mem
    assert mem.is_closed and repr(mem) == "Database(closed)"
    assert mem.close() is None
    with pytest.raises(rz.ProgrammingError, match=r"^operation on a closed Database$"):
        mem.execute("SELECT 1")
    with mem:  # entering a closed object works; its methods do not
        with pytest.raises(rz.ProgrammingError):
            mem.tables()


def test_exception_in_with_block_propagates(mem):
    with pytest.raises(KeyError):
        with mem:
            raise KeyError("x")
    assert mem.is_closed


def test_set_cancel_argument(mem):
    with pytest.raises(TypeError) as info:
        mem.set_cancel(5)
    assert info.value.__notes__ == ["while processing 'token'"]
    mem.set_cancel(rz.CancelToken())
    assert mem.query("SELECT 1 AS v").rows == [(1,)]


def test_token_governs_every_handle_of_the_file(filedb, db_path):
    other = rz.connect(db_path, key="s3cret")
    token = rz.CancelToken()
    filedb.set_cancel(token)
    on_thread(token.cancel)
    with pytest.raises(rz.OperationalError, match="cancelled"):
        other.query("SELECT 1")
    other.set_cancel(None)
    assert filedb.query("SELECT 2 AS v").rows == [(2,)]


def test_engine_work_releases_the_interpreter_lock(tmp_path):
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.01)
        before = ticks
        rz.connect(str(tmp_path / "slow.kdb"), key="k", options=rz.DatabaseOptions(argon2_profile="server")).close()
        during = ticks - before
    finally:
        stop.set()
        t.join()
    assert during > 1000


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(sync_mode="Fast"), ValueError, "unknown sync_mode 'fast' (full|normal|off)"),
    (dict(kdf="PBKDF2-HMAC-SHA256"), ValueError, "unknown kdf 'pbkdf2-hmac-sha256' (argon2id|pbkdf2)"),
    (dict(argon2_profile="laptop"), ValueError, "unknown argon2_profile 'laptop' (iot|desktop|server)"),
    (dict(sync_mode="x", argon2_profile="y"), ValueError, "unknown sync_mode 'x'"),
    (dict(sync_mode="full\0x"), ValueError, r"unknown sync_mode 'full\0x' (full|normal|off)"),
    (dict(kdf="it's\n"), ValueError, r"unknown kdf 'it\'s\n' (argon2id|pbkdf2)"),
    (dict(secure_delete=None), TypeError, "'None' is not an instance of 'bool'"),
    (dict(cache_size=-1), OverflowError, ""),
    (dict(cache_size=1.5), TypeError, ""),
    (dict(pbkdf2_iterations=2**32), OverflowError, "out of range integral type conversion attempted"),
    (dict(cache_size=0), ValueError, "cache_size must be at least 1 page"),
    (dict(kdf="pbkdf2", pbkdf2_iterations=0), ValueError, "pbkdf2_iterations must be from 600000 to 10000000, not 0"),
    (dict(pbkdf2_iterations=599999), ValueError, "pbkdf2_iterations must be from 600000 to 10000000, not 599999"),
    (dict(pbkdf2_iterations=10000001), ValueError,
     "pbkdf2_iterations must be from 600000 to 10000000, not 10000001"),
])
def test_options_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        rz.DatabaseOptions(**kwargs)
    assert str(info.value).startswith(message)


def test_options_accepted_and_applied(tmp_path):
    for kwargs in [dict(sync_mode="NORMAL"), dict(kdf="PbKdF2HmacSha256"), dict(cache_size=None), dict()]:
        rz.DatabaseOptions(**kwargs)
    # The bounds themselves are taken, and a file made with them opens.
    for iterations in [600000, 10000000]:
        rz.DatabaseOptions(kdf="pbkdf2", pbkdf2_iterations=iterations)
    rz.connect(str(tmp_path / "one.kdb"), key="k", options=rz.DatabaseOptions(cache_size=1, **FAST)).close()
    db = rz.connect(str(tmp_path / "p.kdb"), key="k", options=rz.DatabaseOptions(kdf="pbkdf2", sync_mode="off"))
    assert db.verify_passphrase("k")


def test_cancel_token():
    token = rz.CancelToken()
    assert repr(token) == "CancelToken(cancelled=false)" and token.is_cancelled is False and token.check() is None
    token.cancel()
    token.cancel()
    assert repr(token) == "CancelToken(cancelled=true)" and token.is_cancelled is True
    with pytest.raises(InterruptedError, match=r"^operation interrupted$"):
        token.check()




# A child that holds `path` open: it says "open" once it has the file, then
# writes rows until it is killed or its standard input ends.
HOLDER = """
import sys
sys.path.insert(0, sys.argv[1])
import rozaradiz as rz
db = rz.connect(sys.argv[2], key="s3cret")
db.execute("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)")
print("open", flush=True)
if sys.argv[3] == "write":
    while True:
        db.execute("INSERT INTO t (v) VALUES ('x')")
sys.stdin.read()
"""


def holder(path, mode):
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(ROOT / "python"), path, mode],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "open\n"
    return child


def test_an_open_right_after_a_killed_writer_waits_for_its_lock(db_path):
    # Killed while it writes, the child lets go of the lock only once its
    # mappings are torn down; the open waits for that, not the timeout.
    for _ in range(5):
        child = holder(db_path, "write")
        child.kill()
        db = rz.connect(db_path, key="s3cret", busy_timeout=30)
        assert db.query("SELECT count(*) FROM t").rows[0][0] >= 0
        assert db.integrity_check(quiet=True)["ok"]
        db.close()
        child.wait()


def test_an_open_still_fails_after_its_busy_timeout_while_another_process_holds_the_file(db_path):
    child = holder(db_path, "hold")
    try:
        for timeout in (0, 0.2):
            with pytest.raises(rz.OperationalError) as info:
                rz.connect(db_path, key="s3cret", busy_timeout=timeout)
            assert str(info.value) == f"database file {db_path}: database file is locked by another process"
    finally:
        child.communicate("", timeout=60)
    rz.connect(db_path, key="s3cret", busy_timeout=0).close()
