import subprocess
import sys

import pytest

import rozaradiz as rz
from conftest import ROOT
from rozaradiz import _core

# The variants in declaration order and the class each one raises.
STORAGE = [
    ("PageTampered", "IntegrityError"), ("BadPassphrase", "EncryptionError"), ("DatabaseLocked", "OperationalError"),
    ("KeyFileMismatch", "EncryptionError"), ("TransactionTooLarge", "OperationalError"),
    ("PageIdExhausted", "OperationalError"), ("TxnIdExhausted", "OperationalError"),
    ("DatabaseCorrupted", "IntegrityError"), ("SlotDowngradeDetected", "IntegrityError"),
    ("LegacySlotWriteOnV1File", "IntegrityError"), ("ChecksumMismatch", "IntegrityError"),
    ("InvalidPageType", "IntegrityError"), ("KeyTooLarge", "DataError"), ("ValueTooLarge", "DataError"),
    ("ReadBudgetExceeded", "DataError"), ("InvalidMagic", "IntegrityError"), ("UnsupportedVersion", "NotSupportedError"),
    ("KeyFileIntegrity", "EncryptionError"), ("InvalidKeyFileMagic", "EncryptionError"),
    ("KeyUnwrapFailed", "EncryptionError"), ("NoWriteTransaction", "ProgrammingError"),
    ("WriteTransactionActive", "ProgrammingError"), ("PageOutOfBounds", "OperationalError"),
    ("BufferPoolFull", "OperationalError"), ("UnsupportedCipher", "NotSupportedError"),
    ("UnsupportedKdf", "NotSupportedError"), ("FipsViolation", "OperationalError"),
    ("TableNotFound", "ProgrammingError"), ("TableAlreadyExists", "ProgrammingError"),
    ("NamedTableHashCollision", "ProgrammingError"), ("PassphraseRequired", "EncryptionError"),
    ("Sync", "OperationalError"), ("Io", "OperationalError"), ("AuditFailureAfterOperation", "OperationalError"),
    ("DurabilityFailureAfterOperation", "OperationalError"),
    ("DurabilityAndAuditFailureAfterOperation", "OperationalError"), ("CorruptOverflowChain", "IntegrityError"),
    ("RegionSealTampered", "IntegrityError"), ("RegionStoreCorrupt", "IntegrityError"),
    ("RegionKeysDisabled", "ProgrammingError"), ("RegionKeysRequireFile", "ProgrammingError"),
    ("Interrupted", "OperationalError"), ("TransactionFailed", "OperationalError"),
    ("ReopenRequired", "OperationalError"), ("RegionInUse", "OperationalError"), ("AtomInUse", "OperationalError"),
    ("CommitSlotTampered", "IntegrityError"), ("WriterBusy", "OperationalError"),
    ("AuditLogUnusable", "IntegrityError"),
]

SQL_CLASSES = {
    "IntegrityError": "DuplicateKey NotNullViolation UniqueViolation CheckViolation ForeignKeyViolation",
    "DataError": "TypeMismatch RowTooLarge KeyTooLarge InvalidValue DivisionByZero IntegerOverflow InvalidDateLiteral "
                 "InvalidTimeLiteral InvalidTimestampLiteral InvalidIntervalLiteral InvalidExtractField "
                 "InvalidDateTruncUnit InvalidTimezone",
    "NotSupportedError": "Unsupported TimeZoneUnsupported",
    # RecursiveCteMaxIterations, and Storage wrapping Interrupted.
    "OperationalError": "RecursiveCteMaxIterations Storage MatviewNotPopulated",
}
SQL = ("Parse Plan TableNotFound TableAlreadyExists ColumnNotFound DuplicateKey NotNullViolation TypeMismatch "
       "PrimaryKeyRequired DuplicateColumn RowTooLarge KeyTooLarge Unsupported InvalidValue DivisionByZero "
       "IntegerOverflow AmbiguousColumn IndexNotFound IndexAlreadyExists UniqueViolation CheckViolation "
       "ForeignKeyViolation TransactionAlreadyActive NoActiveTransaction SavepointNotFound SubqueryMultipleColumns "
       "SubqueryMultipleRows QueryReturnedNoRows ParameterCountMismatch CompoundColumnCountMismatch "
       "CteColumnAliasMismatch DuplicateCteName RecursiveCteNoUnion RecursiveCteMaxIterations "
       "WindowFunctionRequiresOrderBy ViewNotFound ViewAlreadyExists CannotModifyView CircularViewReference Storage "
       "InvalidDateLiteral InvalidTimeLiteral InvalidTimestampLiteral InvalidIntervalLiteral InvalidExtractField "
       "InvalidDateTruncUnit TimeZoneUnsupported InvalidTimezone CannotInsertIntoGeneratedColumn "
       "CannotUpdateGeneratedColumn GeneratedColumnReference MatviewNotPopulated").split()


def test_every_storage_variant_maps_to_its_class():
    assert len(STORAGE) == 49
    for index, (variant, cls) in enumerate(STORAGE):
        assert _core._error_class("storage", index) is getattr(rz, cls), variant


def test_every_sql_kind_maps_to_its_class():
    assert len(SQL) == 52
    wanted = {kind: cls for cls, kinds in SQL_CLASSES.items() for kind in kinds.split()}
    for index, kind in enumerate(SQL):
        assert _core._error_class("sql", index) is getattr(rz, wanted.get(kind, "ProgrammingError")), kind
    with pytest.raises(ValueError):
        _core._error_class("sql", 52)


@pytest.mark.parametrize("sql, cls, message", [
    ("SELECT 1/0", rz.DataError, "division by zero"),
    ("SELECT 9223372036854775807 + 1", rz.DataError, "integer overflow"),
    ("SELECT 'x'::integer", rz.DataError, "invalid value: cannot cast 'x' to INTEGER"),
    ("SELEC 1", rz.ProgrammingError, None),
    ("SELECT now() AT TIME ZONE 'Mars/Base'", rz.DataError, None),
])
def test_engine_errors_keep_their_text(mem, sql, cls, message):
    with pytest.raises(cls) as info:
        mem.query(sql)
    assert type(info.value) is cls
    if message is not None:
        assert str(info.value) == message


def test_a_cancelled_call_says_so_in_one_text_on_every_path(mem):
    """SQL, the integrity check and the memory engine carry a cancellation through different layers."""
    memory = mem.memory()
    memory.create_region("r", rz.MockEmbedder(4))
    token = rz.CancelToken()
    mem.set_cancel(token)
    token.cancel()
    calls = {"query": lambda: mem.query("SELECT 1"),
             "execute": lambda: mem.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)"),
             "integrity_check": mem.integrity_check,
             "remember": lambda: memory.remember("r", {"kind": "fact", "text": "a"})}
    raised = {}
    for name, call in calls.items():
        with pytest.raises(rz.OperationalError) as info:
            call()
        raised[name] = str(info.value)
    assert raised == dict.fromkeys(calls, "the operation was cancelled")
    assert "the operation was cancelled" in mem.set_cancel.__doc__ and "storage error" not in mem.set_cancel.__doc__
    mem.set_cancel(None)
    assert mem.query("SELECT 1 AS v").rows == [(1,)]
    assert memory.remember("r", {"kind": "fact", "text": "a"}) >= 0


def test_cancel_from_another_thread_interrupts_a_running_statement(mem):
    import threading

    token = rz.CancelToken()
    mem.set_cancel(token)
    # Minutes of work: the token trips while it runs, however loaded the machine.
    endless = ("WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 2000) "
               "SELECT count(*) FROM s a WHERE (SELECT count(*) FROM s b JOIN s c ON b.x < c.x + a.x) > 0")
    tripped = threading.Timer(0.05, token.cancel)
    tripped.start()
    with pytest.raises(rz.OperationalError, match=r"^the operation was cancelled$"):
        mem.query(endless)
    tripped.join()
    mem.set_cancel(None)
    assert mem.query("SELECT jsonb_array_length($1::jsonb) AS n", ["[1, 2]"]).rows == [(2,)]


TOO_LARGE = "storage error: value too large: {} bytes (max 1073741824)"


def test_values_stop_at_the_storage_value_limit(mem):
    half = "x" * (2**29 + 1)
    # A recursive query doubling a text stops at the first step past the limit.
    doubling = ("WITH RECURSIVE r(n, s) AS (SELECT 1, $1 UNION ALL SELECT n + 1, s || s FROM r WHERE n < 40) "
                "SELECT length(s) FROM r WHERE n = 40")
    with pytest.raises(rz.DataError) as info:
        mem.query(doubling, (half,))
    assert str(info.value) == TOO_LARGE.format(2**30 + 2)
    with pytest.raises(rz.DataError) as info:
        mem.query("SELECT length(concat($1, $1, 'y'))", (half,))
    assert str(info.value) == TOO_LARGE.format(2**30 + 2)
    with pytest.raises(rz.DataError) as info:
        mem.query("SELECT length(replace('xxx', 'x', $1))", (half,))
    assert str(info.value) == TOO_LARGE.format(2**30 + 2)


OUT_OF_MEMORY = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import rozaradiz as rz
db = rz.connect(key="k", options=rz.DatabaseOptions(argon2_profile="iot"))
text = "x" * (64 << 20)
with open("/proc/self/status") as status:
    used = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (used + (160 << 20), resource.RLIM_INFINITY))
try:
    db.query("SELECT length($1 || $1 || $1 || $1)", (text,))
    print("no failure")
except Exception as e:
    print(type(e).__name__)
"""


def test_exhausted_memory_is_a_memory_error():
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY, str(ROOT / "python")],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr


JOIN_OUT_OF_MEMORY = """
import resource, sys
sys.path.insert(0, sys.argv[1])
import rozaradiz as rz
db = rz.connect(key="k", options=rz.DatabaseOptions(argon2_profile="iot"))
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
db.execute_script(";".join(f"INSERT INTO t VALUES ({i}, 'v{i}')" for i in range(60)))
# Cut by LIMIT, the product is never built.
assert len(db.query("SELECT * FROM t a, t b, t c, t d, t e LIMIT 1").rows) == 1
with open("/proc/self/status") as status:
    used = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))
try:
    db.query("SELECT * FROM t a, t b, t c, t d, t e")
    print("no failure")
except MemoryError as e:
    print(e)
"""


def test_a_join_that_exhausts_memory_says_so():
    done = subprocess.run([sys.executable, "-c", JOIN_OUT_OF_MEMORY, str(ROOT / "python")],
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout.strip()) == (0, "out of memory while building a join result"), done.stderr
