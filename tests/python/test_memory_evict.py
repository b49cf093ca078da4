import math

import pytest

import rozaradiz as rz
from conftest import FAST

P = rz.EvictionPolicy


def _region(tmp_path, encrypted=False):
    db = rz.connect(str(tmp_path / "e.kdb"), key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    (memory.create_encrypted_region if encrypted else memory.create_region)("r", rz.MockEmbedder(4))
    atoms = {
        "old": {"kind": "fact", "text": "old", "created_at": 1},
        "lapsed": {"kind": "fact", "text": "lapsed", "created_at": 1, "expires_at": 2},
        "weak": {"kind": "fact", "text": "weak", "importance": 0.1, "confidence": 0.1, "payload": {"tag": "x"}},
        "kept": {"kind": "fact", "text": "kept", "immutable": True, "created_at": 1, "importance": 0.0,
                 "confidence": 0.0, "payload": {"tag": "x"}},
    }
    ids = {name: memory.remember("r", atom) for name, atom in atoms.items()}
    return db, memory, ids


def _alive(memory, ids):
    # A lapsed atom is never fetched, so the removed counts account for "lapsed".
    found = {hit.id for hit in memory.fetch_by_ids("r", list(ids.values())) if hit is not None}
    return sorted(name for name, atom_id in ids.items() if atom_id in found)


@pytest.mark.parametrize("encrypted", [False, True])
@pytest.mark.parametrize("policy, removed, alive", [
    (P.lru(0.5), 1, ["kept", "weak"]),  # floor(3 * 0.5) of the 3 mutable atoms; the lowest id first
    (P.lru(1.0), 0, ["kept", "old", "weak"]),
    (P.stale(1_000_000), 2, ["kept", "weak"]),
    (P.expired(), 1, ["kept", "old", "weak"]),
    (P.low_importance(0.5, 0.5), 1, ["kept", "old"]),
    (P.predicate_match({"tag": "x"}), 1, ["kept", "old"]),
    (P.purge_region(), 4, []),  # the only policy that reaches immutable atoms
])
def test_evict_removes_what_the_policy_selects(tmp_path, encrypted, policy, removed, alive):
    db, memory, ids = _region(tmp_path, encrypted)
    assert memory.evict("r", policy) == removed
    assert _alive(memory, ids) == alive


def test_a_policy_is_a_reusable_value(tmp_path):
    db, memory, ids = _region(tmp_path)
    policy = P.lru(0.5)
    assert [memory.evict("r", policy) for _ in range(3)] == [1, 1, 0]
    assert _alive(memory, ids) == ["kept", "weak"]
    assert P.__doc__ == "A selective-forgetting policy for `Memory.evict`."
    assert P.stale.__doc__ == "Never-accessed atoms older than `older_than_micros`."
    with pytest.raises(TypeError):
        P()


@pytest.mark.parametrize("policy, message", [
    (P.stale(0), "stale eviction age must be greater than zero"),
    (P.stale(-5), "stale eviction age must be greater than zero"),
    (P.lru(0.0), "LRU keep fraction must be finite and in (0, 1]"),
    (P.lru(2.0), "LRU keep fraction must be finite and in (0, 1]"),
    (P.lru(math.nan), "LRU keep fraction must be finite and in (0, 1]"),
    (P.low_importance(0.5, 1.5), "low-importance eviction thresholds must be finite and confidence must be "
                                 "between 0 and 1"),
    (P.low_importance(math.nan, 0.5), "low-importance eviction thresholds must be finite and confidence must be "
                                      "between 0 and 1"),
])
def test_evict_refuses_an_invalid_policy_and_removes_nothing(tmp_path, policy, message):
    db, memory, ids = _region(tmp_path)
    with pytest.raises(rz.DataError) as caught:
        memory.evict("r", policy)
    assert str(caught.value) == message
    assert _alive(memory, ids) == ["kept", "old", "weak"]
    assert memory.evict("r", P.low_importance(0.5, 1.0)) == 1


def test_evict_argument_errors_name_the_argument(tmp_path):
    db, memory, ids = _region(tmp_path)
    for call, name in [(lambda: memory.evict("r", "lru"), "policy"),
                       (lambda: memory.evict("r", rz.TraceEvictionPolicy.keep_last_n(1)), "policy"),
                       (lambda: P.stale("1"), "older_than_micros"), (lambda: P.lru("x"), "keep_fraction"),
                       (lambda: P.low_importance(0.5, None), "confidence_threshold")]:
        with pytest.raises(TypeError) as caught:
            call()
        assert caught.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(rz.KestrixError):
        memory.evict("absent", P.expired())
