import threading

import pytest

import rozaradiz as rz
from conftest import FAST


def test_maintenance_counts_without_an_embedder(tmp_path):
    path = str(tmp_path / "m.kdb")
    db = rz.connect(path, key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_encrypted_region("Secret", rz.MockEmbedder(4))
    memory.create_region("plain", rz.MockEmbedder(8, "l2"))
    memory.remember_batch("secret", [{"kind": "fact", "text": t} for t in "abc"])
    memory.remember("plain", {"kind": "fact", "text": "p"})
    db.close()
    del memory

    db = rz.connect(path, key="k")
    with pytest.raises(rz.ProgrammingError, match="^per-region cryptographic erasure is not enabled"):
        db.memory_maintenance().count("secret")
    db.close()
    db = rz.connect(path, key="k", region_keys=True)
    maintenance = db.memory_maintenance()
    db.close()
    assert maintenance.count("SECRET") == 3 and maintenance.count("plain") == 1
    listed = maintenance.regions()
    assert [(r.name, r.dim, r.metric, r.encrypted) for r in listed] == [("plain", 8, "l2", False),
                                                                       ("secret", 4, "cosine", True)]
    assert repr(listed[0]) == 'MemoryRegionInfo(name="plain", dim=8, metric="l2", encrypted=false, model_id=' \
                              '"mock-fnv1a-bow-v1")'
    with pytest.raises(rz.ProgrammingError, match=r"^region 'gone' not found \(call create_region first\)$"):
        maintenance.count("gone")
    results = []
    worker = threading.Thread(target=lambda: results.append(maintenance.count("plain")))
    worker.start()
    worker.join(10)
    assert results == [1]
    with pytest.raises(TypeError):
        rz._core.MemoryMaintenance()


def test_maintenance_needs_the_memory_schema(mem):
    with pytest.raises(rz.DataError, match="^memory schema is not present$"):
        mem.memory_maintenance()
    mem.execute("CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT)")
    with pytest.raises(rz.DataError, match="^incompatible memory schema: memory_regions lacks 'embedding_dim'$"):
        mem.memory_maintenance()


def test_maintenance_refuses_regions_mid_reembed(mem):
    mem.memory().create_region("docs", rz.MockEmbedder(4))
    mem.execute("UPDATE memory_regions SET metadata = '{\"reembed_to_model\": \"m9\", \"reembed_to_dim\": 4, "
                "\"reembed_to_metric\": \"cosine\", \"reembed_done_through\": 0, \"reembed_phase\": \"vectors\"}'")
    maintenance = mem.memory_maintenance()
    for call in [maintenance.count, maintenance.fetch, lambda name: maintenance.fetch_by_ids(name, [1])]:
        with pytest.raises(rz.DataError, match="^region 'docs' stopped during re-embedding to 'm9'"):
            call("docs")
    token = rz.CancelToken()
    token.cancel()
    mem.set_cancel(token)
    for call in [lambda: maintenance.count("docs"), maintenance.regions, mem.memory_maintenance,
                 lambda: maintenance.fetch("docs"), lambda: maintenance.fetch_by_ids("docs", [1])]:
        with pytest.raises(rz.OperationalError, match="^the operation was cancelled$"):
            call()
    assert maintenance.fetch_by_ids("docs", []) == []


@pytest.mark.parametrize("encrypted", [False, True])
def test_maintenance_fetches_without_an_embedder(tmp_path, encrypted):
    path = str(tmp_path / "f.kdb")
    db = rz.connect(path, key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    create = memory.create_encrypted_region if encrypted else memory.create_region
    create("Notes", rz.MockEmbedder(4))
    memory.remember_batch("notes", [{"kind": k, "text": f"{k} {i}", "payload": {"i": i}}
                                    for i, k in enumerate(["fact", "note", "fact", "fact", "note"], start=1)])
    db.close()
    del memory

    db = rz.connect(path, key="k", region_keys=True)
    maintenance = db.memory_maintenance()
    db.close()
    cases = [
        ({}, [1, 2, 3, 4, 5]),
        ({"kind": "fact"}, [1, 3, 4]),
        ({"kind": None, "limit": 2, "newest": True}, [4, 5]),
        ({"kind": "fact", "after_id": 1, "limit": 1}, [3]),
        ({"payload_filter": {"i": 2}}, [2]),
        ({"limit": 0}, []),
    ]
    for arguments, expected in cases:
        assert [h.id for h in maintenance.fetch("NOTES", **arguments)] == expected, arguments
    hit = maintenance.fetch("notes", "note", limit=1)[0]
    assert (hit.kind, hit.text, hit.payload, hit.relevance) == ("note", "note 2", {"i": 2}, None)
    found = maintenance.fetch_by_ids("Notes", [5, 99, 2])
    assert [h and h.text for h in found] == ["note 5", None, "note 2"]
    assert maintenance.fetch_by_ids("never-created", []) == []
    with pytest.raises(rz.DataError, match="^atom ids must be unique; duplicate id 3$"):
        maintenance.fetch_by_ids("never-created", [3, 1, 3])
    with pytest.raises(rz.ProgrammingError, match=r"^region 'gone' not found"):
        maintenance.fetch("gone", limit=0)
    with pytest.raises(TypeError) as caught:
        maintenance.fetch_by_ids("notes", "12")
    assert caught.value.__notes__ == ["while processing 'ids'"]
    with pytest.raises(ValueError, match="^limit must not be negative, got -1$"):
        maintenance.fetch("notes", limit=-1)


def test_inventory_counts_each_region_or_says_why_not(tmp_path):
    path = str(tmp_path / "i.kdb")
    db = rz.connect(path, key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_region("plain", rz.MockEmbedder(4))
    memory.create_encrypted_region("Sealed", rz.MockEmbedder(4))
    memory.create_region("moving", rz.MockEmbedder(4))
    memory.remember_batch("plain", [{"kind": "fact", "text": "a"}, {"kind": "fact", "text": "b"},
                                    {"kind": "fact", "text": "gone", "created_at": 1, "expires_at": 2}])
    memory.remember("sealed", {"kind": "fact", "text": "s"})
    db.execute("UPDATE memory_regions SET metadata = '{\"reembed_to_model\": \"m9\", \"reembed_to_dim\": 4, "
               "\"reembed_to_metric\": \"cosine\", \"reembed_done_through\": 0, \"reembed_phase\": \"vectors\"}' "
               "WHERE name = 'moving'")
    entries = db.memory_maintenance().inventory()
    assert [(e.region.name, e.region.encrypted, e.live_atoms) for e in entries] == [
        ("moving", False, None), ("plain", False, 2), ("sealed", True, 1)]
    stopped = "region 'moving' stopped during re-embedding to 'm9'; resume reembed_region before using it"
    assert [e.unavailable for e in entries] == [stopped, None, None]
    assert repr(entries[2]) == 'MemoryRegionInventory(region="sealed", live_atoms=Some(1), unavailable=None)'
    assert repr(entries[0]) == f'MemoryRegionInventory(region="moving", live_atoms=None, unavailable=Some("{stopped}"))'
    assert entries[0].region is not entries[0].region and isinstance(entries[0].region, rz.MemoryRegionInfo)
