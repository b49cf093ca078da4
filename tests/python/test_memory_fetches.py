import time

import pytest

import rozaradiz as rz
from conftest import FAST


@pytest.fixture
def memory(mem):
    memory = mem.memory()
    memory.create_region("notes", rz.MockEmbedder(8))
    memory.remember_batch("notes", [{"kind": "fact", "text": f"fact {i}", "payload": {"n": i, "even": i % 2 == 0}}
                                    for i in range(1, 6)])
    return memory


def test_fetch_paging(memory):
    assert [h.id for h in memory.fetch("NOTES", "fact")] == [1, 2, 3, 4, 5]
    assert memory.fetch("notes", "fact", limit=0) == []
    assert [h.id for h in memory.fetch("notes", "fact", newest=True, limit=2)] == [4, 5]
    assert [h.id for h in memory.fetch("notes", "fact", after_id=3)] == [4, 5]
    assert [h.id for h in memory.fetch("notes", "fact", payload_filter={"even": True})] == [2, 4]
    assert memory.fetch("notes", "other") == []
    hit = memory.fetch("notes", "fact", limit=1)[0]
    assert (hit.relevance, hit.distance, hit.graph_depth, hit.payload) == (None, None, None, {"n": 1, "even": False})
    assert repr(hit) == "AtomHit(id=1, kind=fact, importance=0.0000, relevance=None)"
    payload = hit.payload
    payload["n"] = 99
    assert hit.payload["n"] == 1
    with pytest.raises(ValueError, match="^limit must not be negative, got -1$"):
        memory.fetch("notes", "fact", limit=-1)
    with pytest.raises(OverflowError) as caught:
        memory.fetch("notes", "fact", limit=2**64)
    assert caught.value.__notes__ == ["while processing 'limit'"]
    with pytest.raises(TypeError) as caught:
        memory.fetch("notes", "fact", limit=1, newest=False, after_id=1, payload_filter={"x": object()})
    assert not getattr(caught.value, "__notes__", None)


def test_fetch_one_by_ids_and_last(memory):
    now = int(time.time() * 1e6)
    expired = memory.remember("notes", {"kind": "fact", "text": "old", "expires_at": now})
    assert memory.fetch_one("notes", 3).text == "fact 3"
    assert memory.fetch_one("notes", expired) is None and memory.fetch_one("notes", 99) is None
    assert memory.fetch_by_ids("never-created", []) == []
    found = memory.fetch_by_ids("notes", [3, 99])
    assert found[0].id == 3 and found[1] is None
    with pytest.raises(rz.DataError, match="^atom ids must be unique; duplicate id 3$"):
        memory.fetch_by_ids("notes", [3, 99, 3])
    with pytest.raises(TypeError) as caught:
        memory.fetch_by_ids("notes", "12")
    assert caught.value.__notes__ == ["while processing 'ids'"]
    assert memory.fetch_last("notes", "fact").id == 5
    assert memory.fetch_last("notes", "none") is None


def test_fetch_edges(mem, memory):
    memory.link("notes", 1, 2, "refines", 0.25)
    memory.link("notes", 1, 2, "causes")
    memory.link("notes", 2, 3, "similar_to")
    memory.link("notes", 3, 1, "similar_to")
    mem.execute("UPDATE memory_edges SET evidence_ref = CAST('{\"why\": [1, \"x\"]}' AS JSONB) "
                "WHERE src_id = 1 AND kind = 'causes'")
    edges = memory.fetch_edges("NOTES")
    assert [(e["src"], e["dst"], e["kind"]) for e in edges] == [
        (1, 2, "causes"), (1, 2, "refines"), (2, 3, "similar_to"), (3, 1, "similar_to")]
    assert edges[0] == {"src": 1, "dst": 2, "kind": "causes", "weight": 1.0, "evidence": {"why": [1, "x"]}}
    assert list(edges[1]) == ["src", "dst", "kind", "weight", "evidence"]
    assert edges[1]["weight"] == 0.25 and edges[1]["evidence"] is None
    cases = [
        ({"src": 1}, [(1, 2, "causes"), (1, 2, "refines")]),
        ({"dst": 1, "src": None}, [(3, 1, "similar_to")]),
        ({"kind": "SIMILAR_TO"}, [(2, 3, "similar_to"), (3, 1, "similar_to")]),
        ({"src": 1, "dst": 2, "kind": "refines"}, [(1, 2, "refines")]),
        ({"limit": 3}, [(1, 2, "causes"), (1, 2, "refines"), (2, 3, "similar_to")]),
        ({"limit": 0}, []),
        ({"src": 99}, []),
    ]
    for arguments, expected in cases:
        assert [(e["src"], e["dst"], e["kind"]) for e in memory.fetch_edges("notes", **arguments)] == expected
    memory.remember("notes", {"kind": "fact", "text": "gone", "expires_at": int(time.time() * 1e6) + 3600 * 10**6})
    memory.link("notes", 6, 1, "causes")
    assert len(memory.fetch_edges("notes", src=6)) == 1
    mem.execute("UPDATE memory_atoms_d8_cosine SET expires_at = TIMESTAMP '1970-01-01 00:00:01' WHERE id = 6")
    assert memory.fetch_edges("notes", src=6) == [] and len(memory.fetch_edges("notes")) == 4
    with pytest.raises(ValueError, match=r"^unknown edge kind 'similar' \(causes\|contradicts\|refines\|precedes\|"
                                         r"supersedes\|derived_from\|depends_on\|similar_to\)$") as caught:
        memory.fetch_edges("notes", kind="similar")
    assert caught.value.__notes__ == ["while processing 'kind'"]
    with pytest.raises(ValueError, match="^limit must not be negative, got -1$"):
        memory.fetch_edges("notes", limit=-1)
    for arguments, error, note in [({"limit": 2**64}, OverflowError, "limit"), ({"src": "1"}, TypeError, "src"),
                                   ({"kind": 3}, TypeError, "kind")]:
        with pytest.raises(error) as caught:
            memory.fetch_edges("notes", **arguments)
        assert caught.value.__notes__ == [f"while processing '{note}'"]
    with pytest.raises(TypeError):
        memory.fetch_edges("notes", 1)
    with pytest.raises(rz.ProgrammingError, match="^region 'other' not found"):
        memory.fetch_edges("other")


def test_update_atom_payload(memory):
    assert memory.update_atom_payload("notes", 1, {"n": 10}) is True
    assert memory.update_atom_payload("notes", 1, {"n": 10}) is False
    assert memory.fetch_one("notes", 1).payload == {"n": 10}
    immutable = memory.remember("notes", {"kind": "fact", "text": "fixed", "immutable": True})
    with pytest.raises(rz.DataError, match=f"^atom {immutable} is not live and mutable in region 'notes'$"):
        memory.update_atom_payload("notes", immutable, None)


def test_summarize_pages(memory):
    memory.remember_batch("notes", [{"kind": "note", "text": "n"}, {"kind": "todo", "text": "t"}])
    for limit in [0, 5000]:
        with pytest.raises(rz.DataError, match=f"^summary limit must be in 1..=4096, got {limit}$"):
            memory.summarize("notes", 0, limit=limit)
    first = memory.summarize("notes", 0, limit=2)
    assert list(first) == ["total", "kinds", "next_after_kind"]
    assert first["total"] == 7 and [k["kind"] for k in first["kinds"]] == ["fact", "note"]
    assert first["next_after_kind"] == "note"
    assert list(first["kinds"][0]) == ["kind", "count", "earliest", "latest", "avg_importance", "avg_confidence"]
    assert first["kinds"][0]["count"] == 5 and first["kinds"][0]["avg_confidence"] == 1.0
    second = memory.summarize("notes", 0, after_kind=first["next_after_kind"], limit=2)
    assert [k["kind"] for k in second["kinds"]] == ["todo"] and second["next_after_kind"] is None
    assert second["total"] == 7


def test_a_payload_filter_holding_nul_is_refused_by_where_on_a_plaintext_region(tmp_path):
    db = rz.connect(str(tmp_path / "m.db"), key="s3cret", create=True, region_keys=True,
                    options=rz.DatabaseOptions(argon2_profile="iot"))
    memory, maintenance = db.memory(), db.memory_maintenance()
    memory.create_region("p", rz.MockEmbedder(8))
    memory.create_encrypted_region("e", rz.MockEmbedder(8))
    memory.remember("p", {"kind": "fact", "text": "plain", "payload": {"a": "b"}})
    memory.remember("e", {"kind": "fact", "text": "sealed", "payload": {"a": "b\u0000"}})
    options = lambda f: rz.RecallOptions(payload_filter=f)
    # Each entry: a call taking a payload filter, run on a region, giving the texts it found.
    calls = {
        "Memory.fetch": lambda r, f: [h.text for h in memory.fetch(r, "fact", payload_filter=f)],
        "Memory.fetch, limit 0": lambda r, f: [h.text for h in memory.fetch(r, "fact", payload_filter=f, limit=0)],
        "Memory.recall": lambda r, f: [h.text for h in memory.recall(r, text="x", options=options(f))],
        "Memory.recall_mmr": lambda r, f: [h.text for h in memory.recall_mmr(r, text="x", options=options(f))],
        "Memory.profile": lambda r, f: [h.text for h in memory.profile(r, text="x", options=options(f))["atoms"]],
        "MemoryMaintenance.fetch": lambda r, f: [h.text for h in maintenance.fetch(r, "fact", payload_filter=f)],
    }
    filters = [({"a": "b\u0000"}, r"\$\.a"), ({"a": [1, {"x y": "\u0000"}]}, r"\$\.a\[1\]\.\"x y\""),
               ({"k\u0000": 1}, r"the key \$\.\"k\\u0000\"")]
    for name, call in calls.items():
        for payload_filter, place in filters:
            with pytest.raises(rz.DataError, match=rf"^payload_filter cannot hold U\+0000: found in {place}$"):
                call("p", payload_filter)
        # A plaintext region still answers its other filters; an encrypted one may hold the character, and its
        # filter finds it; a region that does not exist is told as such.
        assert call("p", {"a": "b"}) == ([] if "limit 0" in name else ["plain"]), name
        assert call("e", {"a": "b\u0000"}) == ([] if "limit 0" in name else ["sealed"]), name
        with pytest.raises(rz.ProgrammingError, match="^region 'nosuch' not found"):
            call("nosuch", {"a": "b\u0000"})


@pytest.mark.parametrize("encrypted", [False, True])
def test_payload_filters_match_payloads_as_written(tmp_path, encrypted):
    db = rz.connect(str(tmp_path / "f.kdb"), key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    (memory.create_encrypted_region if encrypted else memory.create_region)("p", rz.MockEmbedder(8))
    a = memory.remember("p", {"kind": "fact", "text": "a", "payload": {"text_escape": "mine", "note": "50%"}})
    b = memory.remember("p", {"kind": "fact", "text": "b", "payload": {"note": "50%"}})
    graph = rz.BeliefGraph(memory, "p")
    goal = graph.add_goal(rz.Goal("g"))
    evidence = graph.add_evidence(rz.Evidence("100%", "nul \x00"), goal)
    cases = [
        ({"note": "50%"}, [a, b]),
        ({"text_escape": "mine"}, [a]),
        ({"%74ext_escape": "mine"}, []),
        ({"text_escape": "nul-percent-v2"}, []),
        ({"note": "50%25"}, []),
    ]
    for payload_filter, expected in cases:
        assert [h.id for h in memory.fetch("p", "fact", payload_filter=payload_filter)] == expected, payload_filter
        recalled = memory.recall("p", text="a", k=10, options=rz.RecallOptions(payload_filter=payload_filter))
        assert sorted(h.id for h in recalled) == expected, payload_filter
    assert [h.id for h in memory.fetch("p", "evidence", payload_filter={"source": "100%"})] == [evidence]
    assert memory.fetch("p", "evidence", payload_filter={"source": "100%25"}) == []
    # A filter holding NUL is refused in a plaintext region, as remember refuses such a payload; an encrypted one
    # holds it and finds it.
    if encrypted:
        assert [h.id for h in memory.fetch("p", "evidence", payload_filter={"content": "nul \x00"})] == [evidence]
    else:
        with pytest.raises(rz.DataError, match=r"^payload_filter cannot hold U\+0000: found in \$\.content$"):
            memory.fetch("p", "evidence", payload_filter={"content": "nul \x00"})
    assert memory.evict("p", rz.EvictionPolicy.predicate_match({"note": "50%"})) == 2
    assert memory.fetch("p", "fact") == []
    db.close()
