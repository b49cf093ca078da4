import numpy as np
import pytest

import rozaradiz as rz

from conftest import FAST


def fill(db, n=300, dim=8, seed=7):
    rng = np.random.default_rng(seed)
    db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, emb VECTOR(%d), tag TEXT)" % dim)
    db.execute("CREATE INDEX docs_emb ON docs USING ann (emb) WITH (metric = 'l2', filters = 'tag')")
    for i in range(n):
        db.execute("INSERT INTO docs VALUES ($1, $2, $3)",
                   [i, rng.standard_normal(dim).astype(np.float32), "ab"[i % 2]])
    return rng.standard_normal(dim).astype(np.float32)


def nearest(db, q, where=""):
    rows = db.query("SELECT id FROM docs %s ORDER BY emb <-> $1 LIMIT 5" % where, [q]).rows
    return [r[0] for r in rows]


def test_a_persisted_index_is_loaded_after_reopening(db_path):
    with rz.connect(db_path, key="s3cret") as db:
        q = fill(db)
        want = nearest(db, q, "WHERE tag = 'a'")
        assert all(i % 2 == 0 for i in want)
        assert db.ann_cache_status("docs", "emb")["source"] == "built"
        report = db.persist_ann_index("docs", "emb")
        assert report["n"] == 300 and report["dim"] == 8 and report["metric_tag"] == 0
        assert report["chunk_count"] == 1 and len(report["segment_b3"]) == 32
    with rz.connect(db_path, key="s3cret") as db:
        assert db.ann_cache_status("docs", "emb") is None
        assert nearest(db, q, "WHERE tag = 'a'") == want
        status = db.ann_cache_status("docs", "emb")
        assert status["source"] == "loaded" and status["segment_b3"] == report["segment_b3"]
        db.execute("BEGIN")
        with pytest.raises(rz.DataError, match="not allowed inside an explicit transaction"):
            db.persist_ann_index("docs", "emb")
        db.execute("ROLLBACK")


@pytest.mark.parametrize("statement, source", [
    ("UPDATE docs SET tag = 'c' WHERE id < 0", "built"),
    ("DELETE FROM docs WHERE id < 0", "built"),
    ("UPDATE docs SET tag = 'b' WHERE id = 3", "built"),
    ("DELETE FROM docs WHERE id = 4", "built"),
    ("SELECT count(*) FROM docs", "loaded"),
])
def test_an_update_or_delete_drops_the_persisted_index_even_of_no_row(db_path, statement, source):
    with rz.connect(db_path, key="s3cret") as db:
        q = fill(db, n=50)
        db.persist_ann_index("docs", "emb")
    with rz.connect(db_path, key="s3cret") as db:
        db.execute(statement)
    with rz.connect(db_path, key="s3cret") as db:
        assert len(nearest(db, q)) == 5
        assert db.ann_cache_status("docs", "emb")["source"] == source
