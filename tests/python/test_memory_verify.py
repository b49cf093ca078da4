import pytest

import rozaradiz as rz
from conftest import FAST


def test_verify_gives_one_verdict_per_id(tmp_path):
    db = rz.connect(str(tmp_path / "v.kdb"), key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_region("plain", rz.MockEmbedder(4))
    memory.create_encrypted_region("sealed", rz.MockEmbedder(4))
    plain = memory.remember("plain", {"kind": "fact", "text": "p"})
    sealed = memory.remember("sealed", {"kind": "fact", "text": "s"})
    verdicts = memory.verify("plain", [plain, 99, plain])
    assert [(a.atom_id, a.verdict, a.aad_bound, a.key_slot, a.key_gen) for a in verdicts] == [
        (plain, "plaintext_unattested", False, None, None), (99, "missing", False, None, None),
        (plain, "plaintext_unattested", False, None, None)]
    assert repr(verdicts[1]) == "AtomAttestation(atom_id=99, verdict=missing)"
    [authentic] = memory.verify("SEALED", [sealed])
    assert (authentic.verdict, authentic.aad_bound, isinstance(authentic.key_slot, int)) == ("authentic", True, True)
    assert memory.verify("never-created", []) == []
    with pytest.raises(TypeError) as caught:
        memory.verify("plain", "1")
    assert caught.value.__notes__ == ["while processing 'ids'"]
    with pytest.raises(TypeError):
        rz._core.AtomAttestation()


def test_maintenance_verifies_without_an_embedder(tmp_path):
    path = str(tmp_path / "m.kdb")
    db = rz.connect(path, key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_encrypted_region("sealed", rz.MockEmbedder(4))
    sealed = memory.remember("sealed", {"kind": "fact", "text": "s"})
    db.close()
    del memory
    db = rz.connect(path, key="k", region_keys=True)
    maintenance = db.memory_maintenance()
    db.close()
    assert [a.verdict for a in maintenance.verify("Sealed", [sealed, sealed, 99])] == ["authentic", "authentic",
                                                                                        "missing"]
    assert maintenance.verify("sealed", []) == []
    with pytest.raises(rz.ProgrammingError, match="^region 'gone' not found"):
        maintenance.verify("gone", [1])


def test_forget_receipts(tmp_path):
    db = rz.connect(str(tmp_path / "f.kdb"), key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_region("plain", rz.MockEmbedder(4))
    memory.create_encrypted_region("sealed", rz.MockEmbedder(4))
    a, b = memory.remember_batch("plain", [{"kind": "fact", "text": "a"}, {"kind": "fact", "text": "b",
                                                                           "immutable": True}])
    plain = memory.forget("plain", [a, b, 99])
    assert repr(plain) == "ErasureReceipt(cryptographic_erasure=false, erased_count=0, rows_deleted=1)"
    assert (plain.immutable_skipped, plain.algorithm, plain.wrapped_key_size, plain.fsync, plain.slots_erased) == (
        [b], "", 0, False, [])
    assert plain.scope_caveat.startswith("Cryptographic erasure destroys the per-atom AES-256 key")
    assert memory.forget("plain", [b], force=True).rows_deleted == 1

    s1, s2 = memory.remember_batch("sealed", [{"kind": "fact", "text": "s1"}, {"kind": "fact", "text": "s2"}])
    sealed = memory.forget("SEALED", [s1], cascade_dependents=True)
    assert (sealed.cryptographic_erasure, sealed.erased_count, sealed.rows_deleted, sealed.algorithm,
            sealed.wrapped_key_size, sealed.readback_confirmed, sealed.fsync) == (
        True, 1, 1, "AES-256-KW(RFC3394)", 40, True, True)
    [slot] = sealed.slots_erased
    assert slot.atom_id == s1 and slot.new_gen > slot.old_gen
    assert repr(slot) == f"SlotErasure(slot={slot.slot}, atom_id={s1}, old_gen={slot.old_gen}, new_gen={slot.new_gen})"
    assert sealed.slots_erased is not sealed.slots_erased
    maintenance = db.memory_maintenance()
    assert maintenance.forget("sealed", [s2]).erased_count == 1
    assert [v.verdict for v in memory.verify("sealed", [s1, s2])] == ["missing", "missing"]
    with pytest.raises(TypeError) as caught:
        memory.forget("plain", [1], force=1)
    assert caught.value.__notes__ == ["while processing 'force'"]


@pytest.mark.parametrize("kind, cls, cause", [("exception", "InternalError", "injected fault"),
                                              ("memory", "MemoryError",
                                               "out of memory while deleting the rows of erased atoms")])
def test_a_forget_whose_rows_cannot_be_deleted_names_the_erased_atoms(tmp_path, kind, cls, cause):
    path = str(tmp_path / "f.kdb")
    db = rz.connect(path, key="k", region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_encrypted_region("sealed", rz.MockEmbedder(4))
    a, b, c = memory.remember_batch("sealed", [{"kind": "fact", "text": t} for t in "abc"])
    # The keys are erased first (no commit), then the rows deletion's commit fails.
    rz._core._inject_fault("txn.commit", 0, kind)
    with pytest.raises(Exception) as info:
        memory.forget("sealed", [b, a, 99])
    assert rz._core._fault_fired()
    assert type(info.value).__name__ == cls
    assert str(info.value) == (f"{cause}; the keys of atoms {a}, {b} were erased first, so they can no longer be "
                               "read, but their rows were not deleted: forget them again to delete them")
    assert [v.verdict for v in memory.verify("sealed", [a, b, c])] == ["key_erased", "key_erased", "authentic"]
    assert [h and h.id for h in memory.fetch_by_ids("sealed", [a, b, c])] == [None, None, c]
    assert memory.count("sealed", "fact") == 1
    assert db.query("SELECT count(*) FROM memory_atoms_d4_cosine_enc").rows == [(3,)]
    # Forgetting them again deletes their rows, with the proof of their keys' erasure.
    receipt = memory.forget("sealed", [a, b])
    assert (receipt.rows_deleted, receipt.erased_count, sorted(s.atom_id for s in receipt.slots_erased)) == (2, 2, [a, b])
    assert db.query("SELECT count(*) FROM memory_atoms_d4_cosine_enc").rows == [(1,)]
    later = memory.remember("sealed", {"kind": "fact", "text": "d"})
    db.close()
    del memory
    db = rz.connect(path, key="k", region_keys=True)
    memory = db.memory()
    memory.attach_existing_region("sealed", rz.MockEmbedder(4))
    assert [h and h.id for h in memory.fetch_by_ids("sealed", [a, b, c, later])] == [None, None, c, later]
    db.close()
