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
