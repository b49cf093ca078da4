import datetime as dt
import decimal
import enum
import math
import subprocess
import sys

import numpy as np
import pytest

import rozaradiz as rz

UTC = dt.timezone.utc
PLUS2 = dt.timezone(dt.timedelta(hours=2))


class Level(enum.IntEnum):
    HIGH = 3


class Label(str):
    pass


class Items(list):
    pass


def one(db, sql, params=None):
    return db.query(sql, params).rows[0][0]


@pytest.mark.parametrize("given, back", [
    (None, None),
    (True, True),
    (np.bool_(True), True),
    (2**63 - 1, 2**63 - 1),
    (-2**63, -2**63),
    (np.int64(-5), -5),
    (1.5, 1.5),
    (decimal.Decimal("1.5"), 1.5),
    (np.float64(0.25), 0.25),
    (math.inf, math.inf),
    ("a\x00b \U0001F600 é", "a\x00b \U0001F600 é"),
    (b"\x00\xff", b"\x00\xff"),
    ([1, [2, None], "x"], [1, [2, None], "x"]),
    ({"a": [1, 2.5], "b": None}, {"a": [1, 2.5], "b": None}),
    (dt.date(1970, 1, 1), dt.date(1970, 1, 1)),
    (dt.date(9999, 12, 31), dt.date(9999, 12, 31)),
    (dt.time(23, 59, 59, 999999), dt.time(23, 59, 59, 999999)),
    (dt.time(1, 2, 3, tzinfo=PLUS2), dt.time(1, 2, 3)),
    (dt.datetime(2024, 1, 1, 12, 0), dt.datetime(2024, 1, 1, 12, 0)),
    (dt.datetime(2024, 1, 1, 14, 0, tzinfo=PLUS2), dt.datetime(2024, 1, 1, 12, 0)),
    (dt.datetime(1, 1, 1, tzinfo=UTC), dt.datetime(1, 1, 1)),
    (np.array([1, 0, 0.5], np.float32), [1.0, 0.0, 0.5]),
    (np.array([], np.float32), []),
    (np.arange(5, dtype=np.float32)[2:3], [2.0]),
    # Subclasses of the built-in types take the tests in order, as the types do.
    (Level.HIGH, 3),
    (Label("x"), "x"),
    (Items([1, "y"]), [1, "y"]),
])
def test_parameters_round_trip(mem, given, back):
    got = one(mem, "SELECT $1 AS v", [given])
    assert got == back and type(got) is type(back)
    # A tuple of parameters binds as the list does.
    assert one(mem, "SELECT $1 AS v", (given,)) == back


def test_nan_real_and_dict_text_pass_unchecked(mem):
    assert math.isnan(one(mem, "SELECT $1 AS v", [float("nan")]))
    # json.dumps writes NaN, which is not JSON: the value reads back as its text.
    assert one(mem, "SELECT $1 AS v", [{"a": float("nan")}]) == '{"a": NaN}'


@pytest.mark.parametrize("sql, back", [
    ("SELECT INTERVAL '1 month 2 days 0.000003 seconds' AS v", {"months": 1, "days": 2, "micros": 3}),
    ("SELECT '24:00:00'::time AS v", "24:00:00"),
    ("SELECT 'infinity'::date AS v", "infinity"),
    ("SELECT '-infinity'::timestamp AS v", "-infinity"),
    ("SELECT '0001-01-01 BC'::date AS v", "0001-01-01 BC"),
    ("SELECT '2024-01-01 12:00+02'::timestamptz AS v", dt.datetime(2024, 1, 1, 10, 0)),
    ("SELECT '1969-12-31 23:59:59.5'::timestamp AS v", dt.datetime(1969, 12, 31, 23, 59, 59, 500000)),
    ("SELECT '{\"b\": [1, 2.5], \"a\": null}'::jsonb AS v", {"a": None, "b": [1, 2.5]}),
    ("SELECT 'null'::json AS v", None),
    ("SELECT to_tsvector('hello') AS v", bytes),
    ("SELECT CAST('[1,2,3]' AS VECTOR(3)) AS v", [1.0, 2.0, 3.0]),
    ("SELECT ARRAY[1, 2] AS v", [1, 2]),
])
def test_engine_values_read_back(mem, sql, back):
    got = one(mem, sql)
    if back is bytes:
        assert type(got) is bytes and got
    else:
        assert got == back and type(got) is type(back)


@pytest.mark.parametrize("given, error, message", [
    (2**63, OverflowError, "parameter $1 is out of range for a 64-bit INTEGER (-9223372036854775808 to "
                           "9223372036854775807)"),
    (np.uint64(2**63), OverflowError, "parameter $1 is out of range for a 64-bit INTEGER"),
    ((1,), ValueError, "unsupported SQL parameter type"),
    ({1}, ValueError, "unsupported SQL parameter type"),
    (bytearray(b"x"), ValueError, "unsupported SQL parameter type"),
    ("\ud800", ValueError, "string holds a lone surrogate at index 0 and cannot be encoded as UTF-8"),
    (np.array([1.0, 2.0]), ValueError, "unsupported SQL parameter type (use None/bool/int/float/str/bytes/"
                                       "datetime/date/time/list/dict, or a one-dimensional float32 numpy array for "
                                       "a VECTOR)"),
    (np.zeros((2, 2), np.float32), ValueError, "unsupported SQL parameter type"),
    (np.arange(6, dtype=np.float32)[::2], ValueError, "vector parameter must be C-contiguous"),
    (np.arange(3, dtype=np.float32)[::-1], ValueError, "vector parameter must be C-contiguous"),
    (np.array([1, np.nan], np.float32), ValueError, "vector parameter contains non-finite values (NaN or inf)"),
    (np.array([np.inf], np.float32), ValueError, "vector parameter contains non-finite values (NaN or inf)"),
    (dt.datetime(1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))), None, None),
])
def test_parameter_refusals(mem, given, error, message):
    if error is None:  # moved before year 1 by its offset: a Timestamp Python cannot hold
        assert one(mem, "SELECT $1 AS v", [given]) == "0001-12-31 23:00:00 BC"
        return
    with pytest.raises(error) as info:
        mem.query("SELECT $1 AS v", [given])
    assert str(info.value).startswith(message)


SURROGATE_AT_3 = "string holds a lone surrogate at index 3 and cannot be encoded as UTF-8"


@pytest.mark.parametrize("given, message", [
    ("bad\udcff", SURROGATE_AT_3),
    ("bad\udfff", SURROGATE_AT_3),
    # Both halves of a pair, each a code point of its own: UTF-8 has no form for either.
    ("bad\ud83d\ude00", SURROGATE_AT_3),
    ({"a": "bad\udcff"}, SURROGATE_AT_3),
    ({"\udcff": 1}, "string holds a lone surrogate at index 0 and cannot be encoded as UTF-8"),
    ({"a": [1, {"b": ("ok", "bad\ud800")}]}, SURROGATE_AT_3),
])
@pytest.mark.parametrize("column", ["t", "j", "jb"])
def test_strings_holding_a_surrogate_are_refused_before_anything_is_written(mem, given, message, column):
    mem.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, t TEXT, j JSON, jb JSONB)")
    with pytest.raises(ValueError) as info:
        mem.execute(f"INSERT INTO v (id, {column}) VALUES (1, $1)", [given])
    assert str(info.value) == message
    assert mem.query("SELECT count(*) FROM v").rows == [(0,)]
    # Text and dicts without one still go in.
    mem.execute(f"INSERT INTO v (id, {column}) VALUES (2, $1)", ["\u00e9" if column == "t" else {"a": "\u00e9"}])
    assert mem.query("SELECT count(*) FROM v").rows == [(1,)]


@pytest.mark.parametrize("literal, message", [
    (r'{"a": "x\udcff"}', "lone trailing surrogate in hex escape at line 1 column 14"),
    (r'{"a": "x\udfff"}', "lone trailing surrogate in hex escape at line 1 column 14"),
    (r'{"a": "x\ud800"}', "lone leading surrogate in hex escape at line 1 column 15"),
    (r'{"a": "x\ud800\u0041"}', "lone leading surrogate in hex escape at line 1 column 20"),
])
def test_a_lone_surrogate_escape_is_named_as_leading_or_trailing(mem, literal, message):
    mem.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, j JSON)")
    with pytest.raises(rz.DataError, match="^invalid value: invalid JSON: " + message + "$"):
        mem.execute(f"INSERT INTO v VALUES (1, '{literal}')")


def test_refusals_name_the_parameter_and_what_a_vector_takes(mem):
    with pytest.raises(OverflowError, match=r"^parameter \$3 is out of range"):
        mem.query("SELECT $1, $2, $3", [1, "x", [1, -2**63 - 1]])
    mem.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(3))")
    mem.execute("INSERT INTO v VALUES (1, $1)", [np.array([1, 2, 3], np.float32)])
    hint = "(pass a vector parameter as a one-dimensional float32 numpy array)"
    for sql in ["INSERT INTO v VALUES (2, $1)", "SELECT id FROM v ORDER BY e <-> $1 LIMIT 1"]:
        with pytest.raises(rz.DataError) as info:
            mem.execute(sql, [[1.0, 2.0, 3.0]])
        assert str(info.value).startswith("type mismatch: expected VECTOR") and str(info.value).endswith(hint)
    # A list for an ARRAY is no vector: the engine's own refusal, without the hint.
    with pytest.raises(rz.DataError) as info:
        mem.execute("INSERT INTO v VALUES (2, ARRAY[1.0, 2.0, 3.0])", [])
    assert hint not in str(info.value)


def test_utcoffset_must_be_a_timedelta(mem):
    class Odd(dt.tzinfo):
        def utcoffset(self, _):
            return 5

    with pytest.raises((ValueError, TypeError)):
        mem.query("SELECT $1", [dt.datetime(2024, 1, 1, tzinfo=Odd())])


def test_query_result(mem):
    r = mem.query("SELECT 1 AS a, 2 AS a, 'x' AS b")
    assert r.columns == ["a", "a", "b"]
    assert len(r) == 1 and r.rows == [(1, 2, "x")]
    assert r.to_dicts() == [{"a": 2, "b": "x"}]
    rows = r.rows
    rows.clear()
    assert r.rows == [(1, 2, "x")]  # every access converts anew
    plain = mem.query("SELECT 1 AS id, 'n' AS name")
    assert repr(plain) == 'QueryResult(columns=["id", "name"], rows=1)'
    assert mem.execute("SELECT 5 AS v").rows == [(5,)]
    with pytest.raises(TypeError):
        type(r)()


def test_column_names_are_escaped_in_repr(mem):
    r = mem.query('SELECT 1 AS "a""b\\c", 2 AS "t\tn\nx"')
    assert repr(r) == 'QueryResult(columns=["a\\"b\\\\c", "t\\tn\\nx"], rows=1)'


NESTED = """
import sys
sys.path.insert(0, sys.argv[1])
import rozaradiz as rz
db = rz.connect(key="k", options=rz.DatabaseOptions(argon2_profile="iot"))
v = []
c = v
for _ in range(int(sys.argv[2])):
    n = []
    c.append(n)
    c = n
try:
    print(db.query("SELECT jsonb_typeof(to_jsonb($1))", (v,)).rows[0][0])
except rz.DataError as e:
    print("DataError:", e)
"""


@pytest.mark.parametrize("depth, printed", [
    (100, "array"),
    (10000, "DataError: SQL parameter nested deeper than 1024 levels"),
    (30000, "DataError: SQL parameter nested deeper than 1024 levels"),
])
def test_deeply_nested_list_parameters_fail_cleanly(depth, printed):
    # In a child process: a conversion without a bound ends it with a crash.
    from conftest import ROOT
    done = subprocess.run([sys.executable, "-c", NESTED, str(ROOT / "python"), str(depth)],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, printed), done.stderr


SHADOWING_JSON = """
import sys
sys.path.insert(1, sys.argv[1])
import rozaradiz as rz
db = rz.connect(key="k", options=rz.DatabaseOptions(argon2_profile="iot"))
try:
    print(db.query("SELECT jsonb_typeof($1)", ({"a": 1},)).rows[0][0])
except Exception as e:
    print(type(e).__name__ + ":", e)
"""


def test_a_program_named_json_py_gets_an_error_not_a_hang(tmp_path):
    # Run as json.py, the program is what `import json` finds: converting the dict imports it again, and that
    # import converts a dict of its own while the first conversion still waits for the module.
    from conftest import ROOT
    program = tmp_path / "json.py"
    program.write_text(SHADOWING_JSON)
    done = subprocess.run([sys.executable, str(program), str(ROOT / "python")], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    inner, outer = done.stdout.strip().splitlines()
    assert inner == ("RuntimeError: module 'json' was needed again while this thread was still creating it (a "
                     "circular import, such as a local file named like a standard module?)")
    assert outer.startswith("AttributeError:") and "dumps" in outer, outer
