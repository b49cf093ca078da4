import threading

import pytest

import rozaradiz as rz
from conftest import FAST


def test_persisted_index_is_loaded_after_a_reopen(db_path):
    db = rz.connect(db_path, key="s3cret")
    memory = db.memory()
    memory.create_region("notes", rz.MockEmbedder(8))
    memory.remember_batch("notes", [{"kind": "fact", "text": f"note number {i}"} for i in range(40)])
    assert memory.ann_cache_status("notes") is None
    memory.recall("notes", text="note number 3")
    assert memory.ann_cache_status("NOTES") == {"source": "built", "refusal": None}
    # Closing writes the recall's accesses into the atom rows, which would
    # make a segment persisted now stale; persist in a session of its own.
    db.close()
    del memory

    db = rz.connect(db_path, key="s3cret")
    memory = db.memory()
    memory.attach_existing_region("notes", rz.MockEmbedder(8))
    manifest = memory.persist_ann_index("notes")
    assert list(manifest) == ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"]
    assert (manifest["n"], manifest["dim"], manifest["metric_tag"]) == (40, 8, 2)
    assert len(manifest["segment_b3"]) == 32 and manifest["chunk_count"] >= 1
    db.close()
    del memory

    db = rz.connect(db_path, key="s3cret")
    memory = db.memory()
    memory.attach_existing_region("notes", rz.MockEmbedder(8))
    assert memory.ann_cache_status("notes") is None
    assert memory.recall("notes", text="note number 3", k=1)[0].text == "note number 3"
    assert memory.ann_cache_status("notes") == {"source": "loaded", "segment_b3": manifest["segment_b3"]}
    db.close()


def test_ann_methods_check_the_region(mem, tmp_path):
    memory = mem.memory()
    for call in [memory.ann_cache_status, memory.persist_ann_index]:
        with pytest.raises(rz.ProgrammingError, match="^region 'gone' not found"):
            call("Gone")
        with pytest.raises(TypeError) as caught:
            call(3)
        assert caught.value.__notes__ == ["while processing 'region'"]
    token = rz.CancelToken()
    token.cancel()
    mem.set_cancel(token)
    with pytest.raises(rz.OperationalError, match="^the operation was cancelled$"):
        memory.ann_cache_status("gone")
    mem.set_cancel(None)


@pytest.mark.parametrize("metric, tag", [("cosine", 2), ("l2", 0)])
def test_sealed_index_is_persisted_and_loaded(tmp_path, metric, tag):
    path = str(tmp_path / "e.kdb")
    db = rz.connect(path, key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    sealed = db.memory()
    sealed.create_encrypted_region("secret", rz.MockEmbedder(4, metric))
    with pytest.raises(rz.DataError, match="^nothing to persist: the sealed region has no live atoms$"):
        sealed.persist_ann_index("secret")
    sealed.remember_batch("secret", [{"kind": "fact", "text": f"sealed note {i}"} for i in range(20)])
    assert sealed.ann_cache_status("secret") is None
    sealed.recall("secret", text="sealed note 3")
    assert sealed.ann_cache_status("Secret") == {"source": "built", "refusal": None}
    first = sealed.persist_ann_index("secret")
    second = sealed.persist_ann_index("SECRET")
    assert list(second) == ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"]
    assert (second["n"], second["dim"], second["metric_tag"], second["chunk_count"]) == (20, 4, tag, 1)
    assert second["segment_b3"] != first["segment_b3"]
    assert second["content_fingerprint"] == first["content_fingerprint"]
    db.close()
    del sealed

    db = rz.connect(path, key="k", region_keys=True)
    sealed = db.memory()
    sealed.attach_existing_region("secret", rz.MockEmbedder(4, metric))
    assert sealed.ann_cache_status("secret") is None
    assert sealed.recall("secret", text="sealed note 3", k=1)[0].text == "sealed note 3"
    assert sealed.ann_cache_status("secret") == {"source": "loaded", "segment_b3": second["segment_b3"]}
    # A remember and a payload update keep the loaded index in use (the
    # update retires the persisted segment itself).
    sealed.remember("secret", {"kind": "fact", "text": "later"})
    sealed.update_atom_payload("secret", 1, {"changed": True})
    assert sealed.ann_cache_status("secret") == {"source": "loaded", "segment_b3": second["segment_b3"]}
    assert sealed.recall("secret", text="later", k=1)[0].text == "later"
    db.close()


@pytest.mark.parametrize("encrypted", [False, True])
def test_forgets_and_another_regions_writes_keep_the_index(tmp_path, encrypted):
    db = rz.connect(str(tmp_path / "k.kdb"), key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    create = memory.create_encrypted_region if encrypted else memory.create_region
    for region in ["a", "b"]:
        create(region, rz.MockEmbedder(8))
    ids = memory.remember_batch("a", [{"kind": "fact", "text": f"note {i}"} for i in range(40)])
    memory.remember_batch("b", [{"kind": "fact", "text": f"other {i}"} for i in range(40)])
    memory.recall("a", text="note 3")
    assert memory.ann_cache_status("a") == {"source": "built", "refusal": None}
    memory.forget("a", ids[:2])
    memory.remember("b", {"kind": "fact", "text": "one more"})
    memory.forget("b", [memory.fetch("b", "fact", limit=1)[0].id])
    # Asked without waiting: nothing was built again, the index stayed.
    assert memory.ann_cache_status("a", wait=False) == {"source": "built", "refusal": None}
    assert [hit.id for hit in memory.recall("a", text="note 0", k=40)] == [
        hit.id for hit in memory.recall("a", text="note 0", k=40)
    ]
    assert not set(ids[:2]) & {hit.id for hit in memory.recall("a", text="note 0", k=40)}
    with pytest.raises(TypeError) as caught:
        memory.ann_cache_status("a", wait="no")
    assert caught.value.__notes__ == ["while processing 'wait'"]
    db.close()


def test_status_without_waiting_answers_beside_a_write(tmp_path):
    db = rz.connect(str(tmp_path / "s.kdb"), key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    for region in ["a", "b"]:
        memory.create_encrypted_region(region, rz.MockEmbedder(8))
        memory.remember_batch(region, [{"kind": "fact", "text": f"{region} note {i}"} for i in range(20)])
    memory.recall("b", text="b note 1")
    assert memory.ann_cache_status("b") == {"source": "built", "refusal": None}
    answers = []

    def beside_the_span():
        # Every write of an encrypted region holds the span held here: were
        # the status waiting for it, this thread would never end.
        worker = threading.Thread(
            target=lambda: answers.extend(memory.ann_cache_status(r, wait=False) for r in ["a", "b", "B"]))
        worker.start()
        worker.join()

    rz._core._hold_sealed_span(memory, beside_the_span)
    assert answers == [None, {"source": "built", "refusal": None}, {"source": "built", "refusal": None}]
    db.close()
