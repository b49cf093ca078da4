"""One rule for the values a vector may hold, on every way one is written: components finite and within the ANN
index's bound, sqrt(3.4028234663852886e38 / (8 * dim)), the dimension the column's or the region's. A refused
write stores nothing, and so one bad vector cannot stop an index from building, in SQL or in memory, where
plaintext regions of one dimension and metric share one atom table and so one index."""

import numpy as np
import pytest

import rozaradiz as rz

NON_FINITE = "vector parameter contains non-finite values (NaN or inf)"
PAST_BOUND = ("vector value at flat index {} must be finite with absolute magnitude at most 3.260954359149178e18 for "
              "dimension 4, got 10000000000000000000")

# name, the vector, what SQL raises, and what the memory engine's refusal says (DataError) after the name of
# the embedding ("passage embedding for region 'b'") or, for the dimension, of the atom.
VALUES = [
    ("nan", [np.nan, 1, 2, 3], ValueError, NON_FINITE, " has a non-finite component at index 0"),
    ("inf", [1, np.inf, 2, 3], ValueError, NON_FINITE, " has a non-finite component at index 1"),
    # 1e39 is beyond float32: it reads as inf.
    ("1e39", [1, 2, 1e39, 3], ValueError, NON_FINITE, " has a non-finite component at index 2"),
    ("1e19", [0, 0, 0, 1e19], rz.DataError, "invalid value: " + PAST_BOUND.format(3), ": " + PAST_BOUND.format(3)),
    ("dim", [1, 2, 3], rz.DataError, "type mismatch: expected VECTOR(4), got VECTOR(3)", " has dim 3"),
]

# The SQL write paths, each with the vector as its one parameter.
SQL_PATHS = [
    "INSERT INTO t VALUES (9, $1)",
    "INSERT INTO t (v, id) VALUES ($1, 9)",
    "INSERT INTO t SELECT 9, $1",
    "INSERT INTO t SELECT id + 10, $1 FROM t",
    "UPDATE t SET v = $1 WHERE id = 1",
    "UPDATE t SET v = $1",
    "INSERT INTO t VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET v = excluded.v",
    "INSERT INTO t VALUES (1, CAST('[0, 0, 0, 0]' AS VECTOR(4))) ON CONFLICT (id) DO UPDATE SET v = $1",
    "WITH n AS (SELECT $1 AS w) INSERT INTO t SELECT 9, w FROM n",
]


def f32(values):
    with np.errstate(over="ignore"):
        return np.array(values, np.float32)


@pytest.fixture
def table(mem):
    mem.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(4))")
    mem.execute("CREATE INDEX t_l2 ON t USING ann (v) WITH (metric = 'l2')")
    mem.execute("INSERT INTO t VALUES (1, $1), (2, $2)", [f32([1, 2, 3, 4]), f32([4, 3, 2, 1])])
    return mem


def contents(db):
    return [(r[0], list(r[1])) for r in db.query("SELECT id, v FROM t ORDER BY id").rows]


@pytest.mark.parametrize("sql", SQL_PATHS)
@pytest.mark.parametrize("name, vector, error, message, _", VALUES, ids=[v[0] for v in VALUES])
def test_every_sql_write_refuses_a_vector_the_index_cannot_hold(table, sql, name, vector, error, message, _):
    before = contents(table)
    # Twice: the second run comes from the statement cache and its prepared plan.
    for _ in range(2):
        with pytest.raises(error) as caught:
            table.execute(sql, [f32(vector)])
        assert str(caught.value) == message
    assert contents(table) == before
    # In an explicit transaction the refusal is the statement's alone.
    table.execute("BEGIN")
    with pytest.raises(error):
        table.execute(sql, [f32(vector)])
    table.execute("COMMIT")
    assert contents(table) == before
    assert table.ann_cache_status("t", "v") is None or table.ann_cache_status("t", "v")["source"] == "built"


def test_vectors_at_the_bound_are_stored_and_indexed(table):
    # The largest float32 within the bound, and the next one past it.
    bound = np.nextafter(np.float32(3.260954359149178e18), np.float32(0))
    assert float(bound) <= 3.260954359149178e18 < float(np.nextafter(bound, np.float32(np.inf)))
    table.execute("INSERT INTO t VALUES (3, $1), (4, $2)", [f32([bound, 0, 0, 0]), f32([0, 0, 0, -bound])])
    assert table.persist_ann_index("t", "v")["n"] == 4
    rows = table.query("SELECT id FROM t ORDER BY v <-> $1 LIMIT 4", [f32([0, 0, 0, 0])]).rows
    assert [r[0] for r in rows] == [1, 2, 3, 4]


def memory_paths(memory):
    """The memory engine's writes of an atom's embedding into region 'b'."""
    def atom(vector):
        return {"kind": "fact", "text": "bad", "embedding": vector}
    return [
        lambda v: memory.remember("b", atom(v)),
        lambda v: memory.remember_batch("b", [{"kind": "fact", "text": "fine"}, atom(v)]),
        lambda v: memory.remember_if_absent_keyed("b", atom(v), "key"),
        lambda v: memory.remember_replacing_keyed("b", atom(v), "key"),
    ]


@pytest.mark.parametrize("encrypted", [False, True], ids=["plaintext", "encrypted"])
@pytest.mark.parametrize("name, vector, _e, _m, said", VALUES, ids=[v[0] for v in VALUES])
def test_one_bad_atom_cannot_stop_another_regions_index(tmp_path, encrypted, name, vector, _e, _m, said):
    db = rz.connect(str(tmp_path / "m.kdb"), key="k", region_keys=encrypted)
    memory = db.memory()
    # Plaintext regions a and b share one atom table: one index over both.
    memory.create_region("a", rz.MockEmbedder(4))
    (memory.create_encrypted_region if encrypted else memory.create_region)("b", rz.MockEmbedder(4))
    memory.remember_batch("a", [{"kind": "fact", "text": f"note {i}"} for i in range(30)])
    memory.remember("b", {"kind": "fact", "text": "kept"})
    for write in memory_paths(memory):
        with pytest.raises(rz.DataError) as caught:
            write([float(x) for x in vector])
        assert said in str(caught.value)
    assert memory.count("b", "fact") == 1
    for region, n in [("a", 30 if encrypted else 31), ("b", 1 if encrypted else 31)]:
        assert memory.persist_ann_index(region)["n"] == n
        memory.recall(region, text="note 3")
        assert memory.ann_cache_status(region)["source"] in ("loaded", "built")
    with pytest.raises(rz.DataError, match=r"^query embedding for region 'a': vector value at flat index 0 "):
        memory.recall("a", embedding=[1e19, 0.0, 0.0, 0.0])
    db.close()
