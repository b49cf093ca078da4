import threading

import pytest

import rozaradiz as rz
from rozaradiz import _core
from conftest import FAST


class Embedder:
    """A protocol embedder: the first component counts the words."""

    def __init__(self, dim=4, metric="cosine", model_id="m1"):
        self.dim, self.metric, self.model_id = dim, metric, model_id
        self.calls = []

    def embed_with_cancel(self, texts, cancel_token):
        self.calls.append((list(texts), cancel_token))
        return [[float(len(t.split()))] + [1.0] * (self.dim - 1) for t in texts]


@pytest.fixture
def memory(mem):
    return mem.memory()


def test_region_lifecycle(memory):
    assert memory.regions() == [] and memory.region("docs") is None
    first = memory.create_region("Docs", Embedder())
    assert memory.create_region("docs", Embedder()) == first
    for name in ["b", "A1"]:
        memory.create_region(name, Embedder(model_id="m2"))
    found = memory.region("DOCS")
    assert (found.name, found.dim, found.metric, found.encrypted, found.model_id) == ("docs", 4, "cosine", False, "m1")
    assert repr(found) == 'RegionIdentity(name="docs", dim=4, metric="cosine", encrypted=false, model_id="m1")'
    assert [r.name for r in memory.regions()] == ["a1", "b", "docs"]
    with pytest.raises(AttributeError):
        found.dim = 8
    with pytest.raises(TypeError):
        rz._core.RegionIdentity()


def test_a_users_table_under_an_atom_tables_name_is_refused_with_nothing_created(mem, memory):
    mem.execute("CREATE TABLE memory_atoms_d16_cosine (id INTEGER PRIMARY KEY, note TEXT)")
    mem.execute("INSERT INTO memory_atoms_d16_cosine VALUES (1, 'mine')")
    meta = "SELECT key, value FROM memory_meta ORDER BY key"
    before = mem.query(meta).rows
    with pytest.raises(rz.DataError, match=r"^table 'memory_atoms_d16_cosine' is not a memory atom table \(it has "
                                           r"no column region_id INTEGER\); rename or drop it to create this region$"):
        memory.create_region("r16", rz.MockEmbedder(16))
    assert memory.regions() == [] and mem.query(meta).rows == before
    assert mem.query("SELECT * FROM memory_atoms_d16_cosine").rows == [(1, "mine")]
    # Another shape is free, and so is this one once the table is gone.
    memory.create_region("r8", rz.MockEmbedder(8))
    mem.execute("DROP TABLE memory_atoms_d16_cosine")
    memory.create_region("r16", rz.MockEmbedder(16))
    assert memory.remember("r16", {"kind": "fact", "text": "x"}) > 0


KEYED = "id INTEGER PRIMARY KEY, region_id INTEGER, key_slot INTEGER, key_gen INTEGER, note TEXT"
NOTED = "id INTEGER PRIMARY KEY, note TEXT"


# (per-region erasure, an engine region made first (encrypted with
# erasure), the user's table, its columns). Rows of region 1 with key slot
# 0 look like the engine's own region's.
@pytest.mark.parametrize("region_keys, engine_first, table, columns", [
    (False, False, "memory_atoms_d16_cosine", NOTED),
    (False, True, "memory_atoms_d16_cosine_enc", NOTED),
    (False, True, "memory_atoms_d32_cosine", NOTED),
    (True, True, "memory_atoms_d16_cosine_enc", KEYED),
    (True, True, "memory_atoms_d16_cosine_enc", NOTED),
    (True, False, "memory_atoms_d16_cosine_enc", NOTED),
    (True, True, "memory_atoms_d16_cosine", KEYED),
])
def test_the_engine_never_touches_a_users_table_named_like_an_atom_table(db_path, region_keys, engine_first, table,
                                                                          columns):
    def connect():
        return rz.connect(db_path, key="s3cret", region_keys=region_keys, options=rz.DatabaseOptions(**FAST))

    def create(memory, name, dim):
        make = memory.create_encrypted_region if region_keys else memory.create_region
        return make(name, rz.MockEmbedder(dim))


    db = connect()
    if engine_first:
        create(db.memory(), "r8", 8)
        db.memory().remember("r8", {"kind": "fact", "text": "kept"})
    db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY)")
    db.execute(f"CREATE TABLE {table} ({columns})")
    rows = [(1, 1, 0, 0, "mine"), (2, 1, 0, 0, "too")] if columns == KEYED else [(1, "mine"), (2, "too")]
    for row in rows:
        db.execute(f"INSERT INTO {table} VALUES ({', '.join('$' + str(i + 1) for i in range(len(row)))})", list(row))
    db.close()
    for _ in range(2):
        db = connect()
        assert db.query(f"SELECT * FROM {table} ORDER BY id").rows == rows
        memory = db.memory()
        assert db.query(f"SELECT * FROM {table} ORDER BY id").rows == rows
        if engine_first:
            memory.attach_existing_region("r8", rz.MockEmbedder(8))
            assert memory.count("r8", "fact") == 1
        # Another shape is built and used beside it; this one is refused.
        if memory.region("r4") is None:
            create(memory, "r4", 4)
        else:
            memory.attach_existing_region("r4", rz.MockEmbedder(4))
        memory.remember("r4", {"kind": "fact", "text": "more"})
        if table == "memory_atoms_d16_cosine" + ("_enc" if region_keys else ""):
            with pytest.raises(rz.DataError, match=rf"table '{table}' is (not a memory atom table|missing)"):
                create(memory, "r16", 16)
        assert db.tables() == sorted([table, "notes"])
        assert db.query(f"SELECT * FROM {table} ORDER BY id").rows == rows
        db.close()
        del memory


# The atom tables as the engine makes them, for 16-dimensional cosine regions.
ATOM_SHAPES = {
    False: ("memory_atoms_d16_cosine", "id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,"
            "embedding VECTOR(16) NOT NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT 0,confidence "
            "REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at TIMESTAMP NOT NULL,"
            "accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP",
            "1, 'note', CAST('[" + ",".join(["1"] * 16) + "]' AS VECTOR(16)), '{}', 'mine'"),
    True: ("memory_atoms_d16_cosine_enc", "id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,"
           "sealed BLOB NOT NULL,key_slot INTEGER NOT NULL,key_gen INTEGER NOT NULL,score REAL DEFAULT 0,confidence "
           "REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,created_at TIMESTAMP NOT NULL,"
           "accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP", "1, 'note', X'00', 0, 0"),
}


@pytest.mark.parametrize("encrypted", [False, True])
def test_a_users_table_of_the_whole_atom_shape_is_refused_and_the_engines_emptied_one_kept(db_path, encrypted):
    def connect():
        return rz.connect(db_path, key="s3cret", region_keys=True, options=rz.DatabaseOptions(**FAST))

    def create(memory, name):
        make = memory.create_encrypted_region if encrypted else memory.create_region
        return make(name, rz.MockEmbedder(16))
    table, columns, values = ATOM_SHAPES[encrypted]
    db = connect()
    db.execute(f"CREATE TABLE {table} ({columns})")
    named = "sealed, key_slot, key_gen" if encrypted else "embedding, payload, text_content"
    for i in range(1, 4):
        db.execute(f"INSERT INTO {table} (id, region_id, kind, {named}, created_at, accessed_at) "
                   f"VALUES ({i}, {values}, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)")
    memory = db.memory()
    with pytest.raises(rz.DataError, match=rf"^table '{table}' is not a memory atom table \(the memory engine did "
                                           r"not make it\); rename or drop it to create this region$"):
        create(memory, "r")
    assert memory.regions() == [] and db.tables() == [table]
    assert db.query(f"SELECT count(*) FROM {table}").rows == [(3,)]
    db.close()
    del memory
    # The next open is not disturbed by the user's rows, and the engine's own table, emptied by dropping its last
    # region, stays the engine's: unlisted, and built on again.
    db = connect()
    memory = db.memory()
    db.execute(f"ALTER TABLE {table} RENAME TO mine")
    create(memory, "r")
    memory.remember("r", {"kind": "note", "text": "engine"})
    memory.drop_region("r")
    assert db.tables() == ["mine"]
    db.close()
    del memory
    db = connect()
    memory = db.memory()
    assert db.tables() == ["mine"]
    create(memory, "s")
    assert memory.count("s", "note") == 0
    memory.remember("s", {"kind": "note", "text": "again"})
    assert memory.count("s", "note") == 1
    db.close()


def test_tables_lists_a_users_tables_of_the_registrys_names_in_other_shapes(mem):
    # Tables named like the memory registry are the engine's only when defined as the engine defines them; sync
    # decides by the same test.
    mem.execute("CREATE TABLE memory_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL, note TEXT)")
    mem.execute("CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT)")
    mem.execute("CREATE TABLE memory_edges (a INTEGER PRIMARY KEY)")
    assert mem.tables() == ["memory_edges", "memory_meta", "memory_regions"]
    for table in ["memory_meta", "memory_regions", "memory_edges"]:
        mem.execute(f"DROP TABLE {table}")
    mem.memory().create_region("r", rz.MockEmbedder(8))
    mem.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY)")
    assert mem.tables() == ["notes"]


@pytest.mark.parametrize("table, columns, differs", [
    ("memory_edges", "src_id INTEGER PRIMARY KEY, note TEXT", "it has no column dst_id"),
    ("memory_meta", "id INTEGER PRIMARY KEY", "it has no column key"),
    ("memory_regions", "id INTEGER PRIMARY KEY, label TEXT", "it has no column name"),
    ("memory_meta", "key TEXT PRIMARY KEY, value TEXT", "its column value is TEXT, not INTEGER"),
    ("memory_meta", "key INTEGER PRIMARY KEY, value INTEGER", "its column key is INTEGER, not TEXT"),
    ("memory_edges", "src_id INTEGER PRIMARY KEY, dst_id INTEGER, kind TEXT, weight REAL, evidence_ref JSONB",
     "its primary key is (src_id), not (src_id, dst_id, kind)"),
    ("memory_regions", "id INTEGER PRIMARY KEY, name TEXT NOT NULL, embedding_dim INTEGER NOT NULL, embedding_metric "
     "TEXT NOT NULL, model_id TEXT NOT NULL, encrypted INTEGER NOT NULL DEFAULT 0, rsk_slot INTEGER, rsk_gen INTEGER, "
     "created_at TIMESTAMP NOT NULL, metadata JSONB", "its column name is not UNIQUE"),
    # Not the schema from before per-region erasure: that one had every other column.
    ("memory_regions", "id INTEGER PRIMARY KEY, name TEXT", "it has no column embedding_dim"),
    # What the engine's own writes could not pass.
    ("memory_meta", "key TEXT PRIMARY KEY, value INTEGER NOT NULL, owner TEXT NOT NULL",
     "its column owner is NOT NULL without a default"),
    ("memory_meta", "key TEXT PRIMARY KEY, value INTEGER NOT NULL CHECK (value > 100)",
     "its column value has a CHECK constraint"),
    ("memory_edges", "src_id INTEGER NOT NULL,dst_id INTEGER NOT NULL,kind TEXT NOT NULL,weight REAL DEFAULT 1.0,"
     "evidence_ref JSONB,PRIMARY KEY (src_id, dst_id, kind), CHECK (weight < 0)", "it has a CHECK constraint"),
    ("memory_idempotency", "region_id INTEGER NOT NULL,kind TEXT NOT NULL,key_mac TEXT NOT NULL,request_mac TEXT NOT "
     "NULL,atom_id INTEGER NOT NULL,PRIMARY KEY (region_id, kind, key_mac)", "its column atom_id is not UNIQUE"),
    # The registry decides who holds the engine: only the script's definition is.
    ("memory_meta", "key TEXT PRIMARY KEY, value INTEGER NOT NULL, note TEXT", "it has a column note of its own"),
])
def test_a_users_table_under_an_engine_tables_name_is_refused_by_name(db_path, table, columns, differs):
    db = rz.connect(db_path, key="s3cret")
    db.execute(f"CREATE TABLE {table} ({columns})")
    db.close()
    db = rz.connect(db_path, key="s3cret")
    with pytest.raises(rz.DataError) as info:
        db.memory()
    assert str(info.value) == (f"table '{table}' is not the memory engine's ({differs}); rename it so the memory "
                               "engine can create its own")
    # Refused before anything was made: the user's table is all there is, and listed.
    assert db.tables() == [table]
    assert db.query("SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'memory%'").rows == [
        (table,)]
    db.execute(f"ALTER TABLE {table} RENAME TO mine")
    db.memory().create_region("r8", rz.MockEmbedder(8))
    db.memory().remember("r8", {"kind": "fact", "text": "a"})
    db.memory().remember("r8", {"kind": "fact", "text": "b"})
    db.memory().link("r8", 2, 1, "refines")
    db.close()


def test_attach_existing_region_in_another_engine(db_path):
    db = rz.connect(db_path, key="s3cret")
    db.memory().create_region("docs", Embedder())
    db.close()
    db = rz.connect(db_path, key="s3cret")
    memory = db.memory()
    with pytest.raises(rz.ProgrammingError, match=r"exists but is not attached .*attach_existing_region"):
        memory.remember("docs", {"kind": "fact", "text": "x"})
    assert memory.attach_existing_region("Docs", Embedder()) == 1
    assert memory.remember("docs", {"kind": "fact", "text": "x"}) == 1
    with pytest.raises(rz.ProgrammingError, match=r"^region 'nope' not found \(call create_region first\)$"):
        memory.attach_existing_region("NOPE", Embedder())
    cases = [
        (Embedder(dim=8), rz.DataError, "region 'docs' exists with dim 4, embedder has dim 8"),
        (Embedder(metric="l2"), rz.DataError, "region 'docs' exists with metric cosine, embedder has l2"),
        (Embedder(model_id="m2"), rz.DataError, "region 'docs' exists for model 'm1', requested 'm2'; if its"),
    ]
    for embedder, cls, text in cases:
        with pytest.raises(cls) as caught:
            memory.attach_existing_region("docs", embedder)
        assert str(caught.value).startswith(text)
    db.close()


def test_encrypted_regions(tmp_path):
    options = rz.DatabaseOptions(**FAST)
    plain = rz.connect(key="k", options=options)
    with pytest.raises(rz.ProgrammingError, match="per-region cryptographic erasure is not enabled"):
        plain.memory().create_encrypted_region("secret", Embedder())
    db = rz.connect(str(tmp_path / "e.kdb"), key="k", region_keys=True, options=options)
    memory = db.memory()
    memory.create_encrypted_region("secret", Embedder())
    identity = memory.region("secret")
    assert identity.encrypted is True and "encrypted=true" in repr(identity)
    with pytest.raises(rz.DataError, match="encrypted=true"):
        memory.create_region("secret", Embedder())
    db.close()


def test_memory_outlives_its_database_and_is_shared(db_path):
    db = rz.connect(db_path, key="s3cret")
    memory = db.memory()
    memory.create_region("docs", Embedder())
    assert db.memory().region("docs") is not None
    db.close()
    memory.remember("docs", {"kind": "fact", "text": "still open"})
    assert memory.count("docs", "fact") == 1
    with pytest.raises(rz.ProgrammingError, match="closed Database"):
        db.memory()
    with pytest.raises(TypeError):
        rz._core.Memory()


def test_memory_works_from_any_thread(memory):
    memory.create_region("docs", Embedder())
    results = []
    worker = threading.Thread(target=lambda: results.append(memory.remember("docs", {"kind": "fact", "text": "x"})))
    worker.start()
    worker.join()
    assert results == [1] and memory.count("docs", "fact") == 1


def test_tripped_cancel_token_refuses_every_region_method(mem):
    memory = mem.memory()
    memory.create_region("docs", Embedder())
    token = rz.CancelToken()
    token.cancel()
    mem.set_cancel(token)
    calls = [
        lambda: memory.create_region("other", Embedder()),
        lambda: memory.attach_existing_region("docs", Embedder()),
        lambda: memory.region("docs"),
        lambda: memory.regions(),
        lambda: memory.count("docs", "fact"),
        lambda: memory.remember("docs", {"kind": "fact", "text": "x"}),
    ]
    for call in calls:
        with pytest.raises(rz.OperationalError, match="^the operation was cancelled$"):
            call()
    mem.set_cancel(None)
    assert [r.name for r in memory.regions()] == ["docs"]


def test_argument_errors_name_the_argument(memory):
    with pytest.raises(TypeError) as caught:
        memory.region(3)
    assert caught.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(TypeError):
        memory.create_region("docs")


def test_drop_region(mem, memory):
    assert memory.drop_region("absent") is None
    memory.create_region("docs", Embedder())
    memory.create_region("kept", Embedder())
    a, b = memory.remember_batch("docs", [{"kind": "fact", "text": "a"}, {"kind": "fact", "text": "b"}])
    k = memory.remember("kept", {"kind": "fact", "text": "k"})
    memory.link("docs", a, b, "causes")
    memory.drop_region("DOCS")
    assert memory.region("docs") is None and [r.name for r in memory.regions()] == ["kept"]
    assert mem.query("SELECT COUNT(*) FROM memory_edges").rows == [(0,)]
    assert mem.query("SELECT id FROM memory_atoms_d4_cosine").rows == [(k,)]
    with pytest.raises(rz.ProgrammingError, match=r"^region 'docs' not found"):
        memory.remember("docs", {"kind": "fact", "text": "x"})
    assert memory.drop_region("docs") is None
    assert memory.count("kept", "fact") == 1


def test_drop_region_refuses_a_region_in_use(memory):
    refusals = []

    class Dropping(Embedder):
        def embed_with_cancel(self, texts, cancel_token):
            try:
                memory.drop_region("docs")
            except rz.OperationalError as error:
                refusals.append(str(error))
            return super().embed_with_cancel(texts, cancel_token)

    memory.create_region("docs", Dropping())
    memory.remember("docs", {"kind": "fact", "text": "x"})
    assert refusals == ["memory region 1 is in use by another operation"]
    assert memory.count("docs", "fact") == 1


def test_drop_encrypted_region_destroys_its_keys(tmp_path):
    db = rz.connect(str(tmp_path / "e.kdb"), key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_encrypted_region("secret", rz.MockEmbedder(4))
    memory.create_encrypted_region("other", rz.MockEmbedder(4))
    memory.remember_batch("secret", [{"kind": "fact", "text": t} for t in ["a", "b"]])
    memory.remember("other", {"kind": "fact", "text": "c"})
    memory.drop_region("secret")
    assert [r.name for r in memory.regions()] == ["other"]
    assert db.query("SELECT COUNT(*) FROM memory_atoms_d4_cosine_enc").rows == [(1,)]
    assert memory.count("other", "fact") == 1
    memory.create_encrypted_region("secret", rz.MockEmbedder(4))
    assert memory.count("secret", "fact") == 0
    db.close()


def test_reclassify_region(mem, memory):
    memory.create_region("docs", Embedder(model_id="wrong"))
    memory.remember("docs", {"kind": "fact", "text": "x"})
    for label, text in [("   ", "^model id must not be empty$"),
                        ("DeFault", "^model id 'DeFault' is a placeholder; supply the embedder's stable model id$")]:
        with pytest.raises(rz.DataError, match=text):
            memory.reclassify_region("docs", label)
    with pytest.raises(rz.ProgrammingError, match=r"^region 'gone' not found \(call create_region first\)$"):
        memory.reclassify_region("Gone", "m1")
    memory.reclassify_region("docs", "wrong")
    assert memory.count("docs", "fact") == 1
    memory.reclassify_region("DOCS", " right ")
    assert memory.region("docs").model_id == "right"
    with pytest.raises(rz.ProgrammingError, match="not attached"):
        memory.count("docs", "fact")
    with pytest.raises(rz.DataError, match="exists for model 'right', requested 'wrong'"):
        memory.attach_existing_region("docs", Embedder(model_id="wrong"))
    memory.attach_existing_region("docs", Embedder(model_id="right"))
    assert memory.count("docs", "fact") == 1
    mem.execute("UPDATE memory_regions SET metadata = '{\"reembed_to_model\": \"m9\", \"reembed_to_dim\": 4, "
                "\"reembed_to_metric\": \"cosine\", \"reembed_done_through\": 0, \"reembed_phase\": \"vectors\"}'")
    with pytest.raises(rz.DataError, match="^region 'docs' is part-way through a re-embed to 'm9'; finish or resume"):
        memory.reclassify_region("docs", "other")


class _Counting:
    """A 4-dimensional cosine embedder that records what it was asked to embed."""

    dim, metric, model_id = 4, "cosine", "m2"

    def __init__(self):
        self.seen = []

    def embed_with_cancel(self, texts, cancel_token):
        self.seen.extend(texts)
        return [[1.0, float(len(t)), 0.0, 0.5] for t in texts]


def test_reembed_region_recomputes_vectors_from_the_stored_text(tmp_path):
    db = rz.connect(str(tmp_path / "r.kdb"), key="k", options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_region("docs", rz.MockEmbedder(4))
    ids = memory.remember_batch("docs", [{"kind": "fact", "text": "alpha"}, {"kind": "fact", "text": "beta"}])
    embedder = _Counting()
    report = memory.reembed_region("Docs", embedder)
    assert (report.atoms_migrated, report.model_id, sorted(embedder.seen)) == (2, "m2", ["alpha", "beta"])
    assert repr(report) == ('ReembedReport(atoms_migrated=2, model_id="m2", ann_rebuilt=' +
                            str(report.ann_rebuilt).lower() + ", similarity_edges_rewoven=" +
                            f"{report.similarity_edges_rewoven}, similarity_edges_cleared="
                            f"{report.similarity_edges_cleared})")
    assert memory.region("docs").model_id == "m2"
    assert [h.id for h in memory.fetch_by_ids("docs", ids)] == ids
    with pytest.raises(AttributeError):
        memory.reembed_region("docs", object())
    with pytest.raises(TypeError):
        rz._core.ReembedReport()


def test_a_cancelled_reembed_resumes_and_keeps_ids_and_edges(tmp_path):
    db = rz.connect(str(tmp_path / "c.kdb"), key="k", options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_region("docs", rz.MockEmbedder(4))
    ids = memory.remember_batch("docs", [{"kind": "fact", "text": f"atom {i}"} for i in range(600)])
    memory.link("docs", ids[0], ids[599], "causes")
    token = rz.CancelToken()
    db.set_cancel(token)

    class CancelsOnSecondPage(_Counting):
        def embed_with_cancel(self, texts, cancel_token):
            if self.seen:
                token.cancel()
            return super().embed_with_cancel(texts, cancel_token)

    first = CancelsOnSecondPage()
    with pytest.raises(rz.OperationalError, match="cancelled|interrupted"):
        memory.reembed_region("docs", first)
    assert 0 < len(first.seen) < 600
    db.set_cancel(None)
    rest = _Counting()
    report = memory.reembed_region("docs", rest)
    assert report.model_id == "m2" and report.atoms_migrated == len(rest.seen) < 600
    assert memory.region("docs").model_id == "m2"
    assert [h.id for h in memory.fetch_by_ids("docs", ids)] == ids
    assert [(e["src"], e["dst"], e["kind"]) for e in memory.fetch_edges("docs", kind="causes")] == \
        [(ids[0], ids[599], "causes")]
    db.close()


class _Stops:
    """A 24-dimensional embedder (the region moves to the d24 table) that stops at its `at`-th call, a page
    each: it raises, or cancels the database's token."""

    dim, metric, model_id = 24, "cosine", "m24"

    def __init__(self, at=None, how=None, token=None):
        self.at, self.how, self.token, self.calls = at, how, token, 0

    def embed_with_cancel(self, texts, cancel_token):
        self.calls += 1
        if self.calls == self.at:
            if self.how == "fails":
                raise RuntimeError("model offline")
            self.token.cancel()
        return [[1.0, float(len(t))] + [0.0] * 22 for t in texts]


def _rows_of(db, table):
    """The atoms of each region in `table`, or None when there is no such table."""
    listed = db.query("SELECT table_name FROM information_schema.tables WHERE table_name = $1", [table]).rows
    if not listed:
        return None
    return db.query(f"SELECT count(*) FROM {table}").rows[0][0]


def _region_to_reembed(path, encrypted):
    """A file database with region 'docs' of 600 atoms on 4 dimensions: the database, its Memory, the atom ids and
    the atom tables of the region's shape before and after a move to 24 dimensions."""
    db = rz.connect(path, key="k", region_keys=encrypted, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    (memory.create_encrypted_region if encrypted else memory.create_region)("docs", rz.MockEmbedder(4))
    ids = memory.remember_batch("docs", [{"kind": "fact", "text": f"atom {i}"} for i in range(600)])
    suffix = "_enc" if encrypted else ""
    return db, memory, ids, "memory_atoms_d4_cosine" + suffix, "memory_atoms_d24_cosine" + suffix


@pytest.mark.parametrize("encrypted", [False, True], ids=["plaintext", "encrypted"])
@pytest.mark.parametrize("how", ["fails", "is cancelled"])
@pytest.mark.parametrize("page", [1, 2], ids=["at its first page", "at its second page"])
def test_a_reembed_that_stops_leaves_what_its_docstring_says_and_resumes(tmp_path, encrypted, how, page):
    db, memory, ids, old, new = _region_to_reembed(str(tmp_path / "s.kdb"), encrypted)
    before = memory.region("docs").model_id
    token = rz.CancelToken()
    db.set_cancel(token)
    stops = _Stops(page, how, token)
    with pytest.raises(rz.OperationalError, match="model offline" if how == "fails" else "cancelled"):
        memory.reembed_region("docs", stops)
    db.set_cancel(None)
    assert stops.calls == page
    if page == 1:
        # Nothing moved: the region is as it was and no table of the new shape was made.
        assert (memory.region("docs").model_id, memory.region("docs").dim) == (before, 4)
        assert _rows_of(db, new) is None and _rows_of(db, old) == 600
        assert memory.count("docs", "fact") == 600
        assert len(memory.recall("docs", text="atom 7", k=1)) == 1
        assert memory.remember("docs", {"kind": "fact", "text": "later"}) > ids[-1]
    else:
        # The first page moved; the region is refused until the call resumes.
        assert (_rows_of(db, new), _rows_of(db, old)) == (256, 344)
        refusal = "^region 'docs' stopped during re-embedding to 'm24'; resume reembed_region before using it$"
        for call in (lambda: memory.count("docs", "fact"),
                     lambda: memory.remember("docs", {"kind": "fact", "text": "later"}),
                     lambda: memory.recall("docs", text="atom 7", k=1)):
            with pytest.raises(rz.DataError, match=refusal):
                call()
    report = memory.reembed_region("docs", _Stops())
    atoms = 601 if page == 1 else 600
    assert report.atoms_migrated == (atoms if page == 1 else 600 - 256)
    assert (memory.region("docs").model_id, memory.region("docs").dim) == ("m24", 24)
    assert (_rows_of(db, new), _rows_of(db, old)) == (atoms, 0)
    assert [h.id for h in memory.fetch_by_ids("docs", ids)] == ids
    assert memory.count("docs", "fact") == atoms
    db.close()


@pytest.mark.parametrize("encrypted", [False, True], ids=["plaintext", "encrypted"])
@pytest.mark.parametrize("site, passes", [("txn.commit", 1), ("txn.insert", 0)], ids=["commit", "insert"])
@pytest.mark.parametrize("kind, raised", [("memory", "MemoryError"), ("exception", "InternalError")],
                         ids=["out of memory", "exception"])
def test_a_reembed_whose_first_page_fails_in_its_write_leaves_the_region_as_it_was(tmp_path, encrypted, site, passes,
                                                                                   kind, raised):
    path = str(tmp_path / "s.kdb")
    db, memory, ids, old, new = _region_to_reembed(path, encrypted)
    metadata = db.query("SELECT metadata FROM memory_regions WHERE name = 'docs'").rows
    _core._inject_fault(site, passes, kind)
    with pytest.raises(Exception) as info:
        memory.reembed_region("docs", _Stops())
    assert _core._fault_fired() and type(info.value).__name__ == raised
    for reopened in (False, True):
        if reopened:
            db.close()
            del memory
            db = rz.connect(path, key="k", region_keys=encrypted, options=rz.DatabaseOptions(**FAST))
            memory = db.memory()
            memory.attach_existing_region("docs", rz.MockEmbedder(4))
        assert db.query("SELECT metadata FROM memory_regions WHERE name = 'docs'").rows == metadata
        assert memory.region("docs").dim == 4
        assert _rows_of(db, new) is None and _rows_of(db, old) == 600 + reopened
        assert memory.count("docs", "fact") == 600 + reopened
        assert len(memory.recall("docs", text="atom 7", k=1)) == 1
        if not reopened:
            memory.remember("docs", {"kind": "fact", "text": "later"})
    report = memory.reembed_region("docs", _Stops())
    assert report.atoms_migrated == 601
    assert (_rows_of(db, new), _rows_of(db, old)) == (601, 0)
    assert [h.id for h in memory.fetch_by_ids("docs", ids)] == ids
    db.close()
