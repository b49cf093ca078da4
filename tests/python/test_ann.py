import json
import os
import pathlib
import subprocess
import sys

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


# The answers of the loaded segment in a process of its own: ids and
# distances of every query, as JSON on standard output.
ANSWER_IN_A_FRESH_PROCESS = """
import json, sys
import numpy as np
import rozaradiz as rz
path, queries = sys.argv[1], np.array(json.loads(sys.argv[2]), dtype=np.float32)
with rz.connect(path, key="s3cret") as db:
    out = [[list(r) for r in db.query(sql, [q]).rows] for q in queries for sql in json.loads(sys.argv[3])]
    print(json.dumps({"answers": out, "source": db.ann_cache_status("docs", "emb")["source"]}))
"""

DISTANCES = ["SELECT id, emb <-> $1 FROM docs ORDER BY emb <-> $1 LIMIT 5",
             "SELECT id, emb <-> $1 FROM docs WHERE tag = 'b' ORDER BY emb <-> $1 LIMIT 5"]


def test_a_segment_persisted_from_the_cached_index_answers_as_it_in_a_fresh_process(db_path):
    rng = np.random.default_rng(61)
    queries = rng.standard_normal((10, 8)).astype(np.float32)
    with rz.connect(db_path, key="s3cret") as db:
        fill(db)
        cached = [[list(r) for r in db.query(sql, [q]).rows] for q in queries for sql in DISTANCES]
        assert db.ann_cache_status("docs", "emb")["source"] == "built"
        db.persist_ann_index("docs", "emb")
    done = subprocess.run([sys.executable, "-c", ANSWER_IN_A_FRESH_PROCESS, str(db_path),
                           json.dumps(queries.tolist()), json.dumps(DISTANCES)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=str(pathlib.Path(rz.__file__).resolve().parents[1])))
    assert done.returncode == 0, done.stderr
    fresh = json.loads(done.stdout)
    assert fresh["source"] == "loaded"
    assert fresh["answers"] == cached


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
