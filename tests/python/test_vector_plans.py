"""A nearest-neighbour query gives the same rows whichever plan runs it, and the rows a brute force over the table
gives: ascending distance, ties by key, and a row without a distance (a NULL vector; under cosine a vector of zeros,
or any row for a query of zeros) after every real neighbour. The table holds NULL, zero and large vectors; each
`ORDER BY v <op> q LIMIT k` runs in its ANN form (the index's scan before it is built, the built index, its tail of
newer rows, the index after deletes, the index loaded from its persisted segment) and in forms that force the exact
plans (a filter not pushed, a tie-breaker, a derived table, a join, an alias, a transaction)."""

import numpy as np
import pytest

import rozaradiz as rz

DIM = 3
OPS = {"<->": "l2", "<#>": "inner", "<=>": "cosine"}
# Large vectors stay within the index's bound for three dimensions, about 3.77e18.
LARGE = {5: [3.7e18, 0, 0], 40: [-2e18, 3e18, 0], 61: [1e18, -3e18, 2e18]}
NULLS = {7, 19, 33, 48, 63}
ZEROS = {11, 27, 52, 64}
# A large query of powers of two (exact in float32, so its distances tie as the index's do) and one past the bound.
QUERIES = [[2, -3, 1], [-1, 0, 4], [2.0 ** 61, 2.0 ** 59, 0], [1e19, 0, 0], [0, 0, 0]]
WHERES = [("", ""), ("WHERE g = 1", "WHERE g + 0 = 1")]
KS = [4, 25, 100]


def make_vectors():
    """Row id -> vector (None for NULL). Small integers, no two in one direction but for row 60, which repeats row
    59 (an exact tie): a float32 index ties vectors of one direction that double arithmetic may tell apart."""
    rng = np.random.default_rng(160)
    vectors, directions = {}, []
    for i in range(1, 66):
        if i in NULLS:
            vectors[i] = None
        elif i in ZEROS:
            vectors[i] = [0, 0, 0]
        elif i in LARGE:
            vectors[i] = LARGE[i]
        elif i == 60:
            vectors[i] = vectors[59]
        else:
            while True:
                v = rng.integers(-9, 10, DIM)
                if v.any() and all(np.cross(v, d).any() for d in directions):
                    break
            directions.append(v)
            vectors[i] = list(v)
    return vectors


VECTORS = make_vectors()


def insert(db, ids):
    for i in ids:
        v = VECTORS[i]
        db.execute("INSERT INTO p VALUES ($1, $2, $3)", [i, i % 3, None if v is None else np.array(v, np.float32)])


def distance(op, x, q):
    """The distance in double precision, summed in component order as the engine sums it; None where there is none."""
    dot = xx = qq = l2 = 0.0
    for a, b in zip(x, q):
        dot += a * b
        xx += a * a
        qq += b * b
        l2 += (a - b) * (a - b)
    if op == "<->":
        return l2 ** 0.5
    if op == "<#>":
        return -dot
    norms = xx ** 0.5 * qq ** 0.5
    return None if norms == 0 else 1 - dot / norms


def brute_force(db, op, q, where, k, ranked_in_float32):
    rows = db.query("SELECT id, g, v FROM p").rows
    qv = [float(c) for c in np.array(q, np.float32)]
    ranked = []
    for i, g, v in rows:
        if where and g != 1:
            continue
        d = None if v is None else distance(op, [float(c) for c in np.array(v, np.float32)], qv)
        ranked.append((d is None, 0.0 if d is None else d, i))
    ranked.sort()
    if ranked_in_float32:  # the data ties exactly or not at all, even to single precision
        for a, b in zip(ranked, ranked[1:]):
            assert a[0] or b[0] or a[1] == b[1] or abs(a[1] - b[1]) > 1e-6 * max(1.0, abs(a[1])), (op, q, a, b)
    return [i for _, _, i in ranked[:k]]


def ids(db, sql, q):
    return [r[0] for r in db.query(sql, [np.array(q, np.float32)]).rows]


def exact_forms(op, where, forced, k):
    """The same query in forms the index never answers; those sorted whole name the key as the tie-breaker, which a
    sort bounded by LIMIT does not otherwise keep."""
    order = f"v {op} $1"
    residual = forced or "WHERE id <> -1"
    joined = forced.replace("g", "x.g")
    return [
        f"SELECT id FROM p {residual} ORDER BY {order} LIMIT {k}",
        f"SELECT id FROM p {where} ORDER BY {order}, id LIMIT {k}",
        f"SELECT id FROM (SELECT * FROM p) s {where} ORDER BY {order}, id LIMIT {k}",
        f"SELECT x.id FROM p x JOIN p y ON x.id = y.id {joined} ORDER BY x.{order}, x.id LIMIT {k}",
        f"SELECT id, {order} AS d FROM p {where} ORDER BY d, id LIMIT {k}",
        f"SELECT id, {order} AS d FROM p {where} ORDER BY 2, 1 LIMIT {k}",
    ]


def check_every_plan(db, expect_index):
    for op in OPS:
        for q in QUERIES:
            for where, forced in WHERES:
                for k in KS:
                    ann = f"SELECT id FROM p {where} ORDER BY v {op} $1 LIMIT {k}"
                    uses_index = "ANN TOP-K" in "\n".join(
                        str(r[0]) for r in db.query("EXPLAIN " + ann, [np.array(q, np.float32)]).rows)
                    want = brute_force(db, op, q, where, k, uses_index)
                    # Past the bound, or a query of zeros but under l2, only the exact plans rank.
                    assert uses_index == (max(abs(x) for x in q) < 3.7e18 and (op == "<->" or any(q)))
                    assert ids(db, ann, q) == want, (ann, q)
                    # The status waits for the index the query asked for, which the next one searches.
                    if expect_index and uses_index:
                        assert db.ann_cache_status("p", "v")["source"] in ("built", "loaded")
                    for sql in exact_forms(op, where, forced, k):
                        assert ids(db, sql, q) == want, (sql, q)
                    db.execute("BEGIN")
                    assert ids(db, ann, q) == want, ("in a transaction", ann, q)
                    db.execute("ROLLBACK")


def test_every_plan_ranks_null_zero_and_large_vectors_alike(db_path):
    db = rz.connect(db_path, key="s3cret")
    db.execute("CREATE TABLE p (id INTEGER PRIMARY KEY, g INTEGER, v VECTOR(3))")
    for op, metric in OPS.items():
        db.execute(f"CREATE INDEX p_{metric} ON p USING ann (v) WITH (metric = '{metric}', filters = 'g')")
    insert(db, range(1, 61))
    # No index yet: the first query of each metric scans, and asks for one.
    check_every_plan(db, expect_index=False)
    assert db.ann_cache_status("p", "v")["source"] == "built"
    check_every_plan(db, expect_index=True)
    # Rows beyond the index: its tail, NULL, zero and large ones among them.
    insert(db, range(61, 66))
    check_every_plan(db, expect_index=True)
    # Deletes keep the index, the rows taken out of it.
    db.execute("DELETE FROM p WHERE id IN (7, 11, 12)")
    check_every_plan(db, expect_index=True)
    db.persist_ann_index("p", "v")
    db.close()
    # Loaded from its segment, the index learns which rows it ranks no
    # distance for from the table.
    db = rz.connect(db_path, key="s3cret")
    check_every_plan(db, expect_index=True)
    assert db.ann_cache_status("p", "v")["source"] == "loaded"
    db.close()
