import os
import re

import pytest

import rozaradiz as rz
from conftest import BODIES, FAST, add_rewritable_rows

def test_stats_shape(mem):
    stats = mem.stats()
    assert list(stats) == ["tree_depth", "entry_count", "total_pages", "high_water_mark", "merkle_root"]
    assert type(stats["merkle_root"]) is bytes and len(stats["merkle_root"]) == 28


def test_integrity_check_and_its_audit_entry(filedb):
    before = filedb.verify_audit_log()["entries_verified"]
    report = filedb.integrity_check()
    assert report == {"ok": True, "pages_checked": report["pages_checked"], "error_count": 0, "tampered_count": 0,
                      "errors": []}
    assert filedb.verify_audit_log()["entries_verified"] == before + 1
    filedb.integrity_check(quiet=True)
    assert filedb.verify_audit_log() == {
        "entries_verified": before + 1, "chain_valid": True, "chain_break_at": None, "missing_at_open": 0}
    with pytest.raises(TypeError) as info:
        filedb.integrity_check(quiet="yes")
    assert info.value.__notes__ == ["while processing 'quiet'"]


def test_flipped_byte_in_a_copy_is_reported(filedb, tmp_path):
    copy = str(tmp_path / "copy.kdb")
    assert filedb.backup(copy) is None
    size = os.path.getsize(copy)
    with open(copy, "r+b") as f:
        f.seek(size - 100)  # inside the last page
        byte = f.read(1)
        f.seek(size - 100)
        f.write(bytes([byte[0] ^ 0x40]))
    damaged = rz.connect(copy, key="s3cret")
    report = damaged.integrity_check(quiet=True)
    assert (report["ok"], report["error_count"], report["tampered_count"]) == (False, 1, 1)
    finding = report["errors"][0]
    assert list(finding) == ["kind", "message", "tampered"]
    assert finding["kind"] == "page_tampered" and finding["tampered"] is True and "altered" in finding["message"]


def test_a_commit_slot_altered_under_its_checksum_is_refused(db_path):
    db = rz.connect(db_path, key="s3cret")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO t VALUES (1)")
    db.close()
    with open(db_path, "r+b") as f:
        f.seek(20)
        active = f.read(1)[0] & 1
        at = (32, 272)[active] + 100  # in the Merkle root: covered by the tag, not by the checksum
        f.seek(at)
        byte = f.read(1)[0]
        f.seek(at)
        f.write(bytes([byte ^ 0x80]))
    with pytest.raises(rz.IntegrityError) as info:
        rz.connect(db_path, key="s3cret")
    assert str(info.value) == (
        f"database file {db_path}: commit slot {active} failed MAC verification: the committed state has been tampered with"
    )


@pytest.mark.parametrize("mode", ["full", "normal", "off"])
@pytest.mark.parametrize("bit", [0, 1])
def test_a_flipped_selector_bit_never_loses_the_last_commit_unreported(db_path, mode, bit):
    options = rz.DatabaseOptions(sync_mode=mode)
    db = rz.connect(db_path, key="s3cret", options=options)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'first')")
    db.execute("UPDATE t SET v = 'second' WHERE id = 1")
    db.close()
    with open(db_path, "r+b") as f:
        f.seek(20)
        selector = f.read(1)[0]
        assert selector & 2 == 0
        f.seek(20)
        f.write(bytes([selector ^ (1 << bit)]))

    db = rz.connect(db_path, key="s3cret", options=options)
    seen = db.query("SELECT v FROM t").rows
    report = db.integrity_check(quiet=True)
    if bit == 1 or mode == "full":
        # A commit marked in progress over the newest commit is kept; so is
        # the newer commit in full mode, which checks it out whole first.
        assert seen == [("second",)] and report["ok"]
    else:
        # Normal and off, where a power loss leaves the selector naming the
        # older commit, keep it, and say so until a write settles it.
        assert seen == [("first",)]
        assert (report["ok"], report["error_count"], report["tampered_count"]) == (False, 1, 0)
        finding = report["errors"][0]
        assert finding["kind"] == "newer_commit_slot_not_selected"
        old, new = sorted(re.findall(r"txn:(\d+)", finding["message"])[:2], key=int)
        assert finding["message"] == (
            f"the database file's header selects commit slot {selector & 1 ^ 1} (txn:{old}), but commit slot "
            f"{selector & 1} holds a newer authentic commit (txn:{new}), as a damaged selector byte (header byte 20) "
            f"or a power loss after a commit in sync_mode normal or off leaves it; this open uses txn:{old}, and its "
            f"next write discards txn:{new} (an open in sync_mode full uses it instead)")
    db.execute("INSERT INTO t VALUES (2, 'third')")
    assert db.integrity_check(quiet=True)["ok"]
    db.close()


def test_backup_and_compact_copies_open(filedb, tmp_path):
    for method in ["backup", "compact"]:
        dest = str(tmp_path / f"{method}.kdb")
        assert getattr(filedb, method)(dest) is None
        rz.connect(dest, key="s3cret").close()
        with pytest.raises(TypeError) as info:
            getattr(filedb, method)(tmp_path / "path-object.kdb")
        assert info.value.__notes__ == ["while processing 'dest'"]


def test_short_sessions_use_again_the_space_they_free(db_path):
    """Sessions that open the file, rewrite every row and close: the first
    write after an open takes the pages earlier sessions freed, so the file
    levels off instead of growing by what each session rewrote."""
    add_rewritable_rows(db_path)
    marks, sizes = [], []
    for gen in range(1, 9):
        db = rz.connect(db_path, key="s3cret")
        assert db.integrity_check(quiet=True)["ok"]
        db.execute("UPDATE b SET gen = gen + 1")
        assert db.query("SELECT id, gen, body FROM b ORDER BY id").rows == [(i, gen, b) for i, b in BODIES.items()]
        marks.append(db.stats()["high_water_mark"])
        db.close()
        sizes.append(os.path.getsize(db_path))
    assert marks[2:] == [marks[2]] * 6, marks
    assert sizes[2:] == [sizes[2]] * 6, sizes
    db = rz.connect(db_path, key="s3cret")
    assert db.integrity_check(quiet=True)["ok"]
    db.close()


def test_passphrases(filedb, mem):
    assert filedb.verify_passphrase("s3cret") is True and filedb.verify_passphrase("other") is False
    with pytest.raises(rz.EncryptionError, match="incorrect passphrase"):
        filedb.change_passphrase("wrong", "new")
    filedb.change_passphrase("s3cret", "new")
    assert filedb.verify_passphrase("s3cret") is False and filedb.verify_passphrase("new") is True
    with pytest.raises(rz.OperationalError, match="an in-memory database has no key file to verify against"):
        mem.verify_passphrase("s3cret")
    with pytest.raises(rz.OperationalError, match="^I/O error: audit logging is not enabled$"):
        mem.verify_audit_log()


def test_an_empty_new_passphrase_is_refused_before_anything_changes(db_path, tmp_path):
    """As `connect` refuses to create under one: the key file, a backup and the audit log stay as they were."""
    escrow, other = str(tmp_path / "escrow.key"), str(tmp_path / "other.key")
    db = rz.connect(db_path, key="s3cret")
    db.export_key_backup("s3cret", "escrow-pass", escrow)
    files = {path: open(path, "rb").read() for path in [db_path + ".kestrix-keys", escrow]}
    entries = db.verify_audit_log()["entries_verified"]
    for refuse in [lambda: db.change_passphrase("s3cret", ""),
                   lambda: db.change_passphrase("wrong", ""),
                   lambda: db.export_key_backup("s3cret", "", other)]:
        with pytest.raises(rz.EncryptionError, match="^passphrase is required$"):
            refuse()
        assert {path: open(path, "rb").read() for path in files} == files
        assert not os.path.exists(other)
        assert db.verify_audit_log()["entries_verified"] == entries
        assert db.verify_passphrase("s3cret") is True
    db.close()
    with pytest.raises(rz.EncryptionError, match="^passphrase is required$"):
        rz.Database.restore_key_from_backup(escrow, "escrow-pass", "", db_path)
    assert {path: open(path, "rb").read() for path in files} == files
    with pytest.raises(rz.EncryptionError, match="^passphrase is required$"):
        rz.connect(str(tmp_path / "new.kdb"), key="", create=True)
    rz.connect(db_path, key="s3cret").close()


def test_a_second_copy_to_one_destination_is_refused_as_an_existing_file(filedb, tmp_path):
    for method, role in [("backup", "backup"), ("compact", "compaction copy")]:
        dest = str(tmp_path / f"{method}.kdb")
        getattr(filedb, method)(dest)
        for opened in [False, True]:
            if opened:  # its audit log now stands beside it too
                rz.connect(dest, key="s3cret").close()
            before = sorted(os.listdir(tmp_path))
            with pytest.raises(rz.OperationalError, match=f"^{role} {dest}: I/O error: File exists$"):
                getattr(filedb, method)(dest)
            assert sorted(os.listdir(tmp_path)) == before
        rz.connect(dest, key="s3cret").close()


def test_a_copy_never_lands_on_a_side_file_of_its_database(db_path, tmp_path, monkeypatch):
    """A backup or compacted copy at a name the source's own side files take (none of them there yet) would put
    a file where the source expects its audit rotation, upgrade image, rotated log or key store; each is refused
    with nothing made, and the source reopens clean: its audit log verifies, its key stores are made anew."""
    monkeypatch.chdir(tmp_path)
    log = db_path + ".kestrix-audit"
    name = os.path.basename(db_path)
    cases = [(log + ".rotation-work", "this database's audit rotation journal"),
             (log + ".upgrade", "this database's audit upgrade image"),
             (log + ".1", "this database's rotated audit log generation"),
             (db_path + ".kestrix-regions", "this database's region key store"),
             (db_path + ".kestrix-atomkeys", "this database's atom key store"),
             (f"./{name}.kestrix-audit.rotation-work", f"this database's audit rotation journal ({log}.rotation-work)")]
    db = rz.connect(db_path, key="s3cret")
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    before, entries = sorted(os.listdir(tmp_path)), db.verify_audit_log()["entries_verified"]
    for method, copy in [("backup", "a backup"), ("compact", "a compacted copy")]:
        for dest, what in cases:
            with pytest.raises(rz.OperationalError) as info:
                getattr(db, method)(dest)
            assert str(info.value) == f"I/O error: {dest} is {what}; {copy} there would replace it: choose a path of its own"
            assert sorted(os.listdir(tmp_path)) == before, (method, dest)
        # A directory is not taken for a file that exists.
        with pytest.raises(rz.OperationalError) as info:
            getattr(db, method)(str(tmp_path))
        role = "backup" if method == "backup" else "compaction copy"
        assert str(info.value) == f"{role} {tmp_path}: I/O error: Is a directory"
    assert db.verify_audit_log() == {"entries_verified": entries, "chain_valid": True, "chain_break_at": None,
                                     "missing_at_open": 0}
    db.close()
    db = rz.connect(db_path, key="s3cret", region_keys=True)
    db.memory().create_encrypted_region("r", rz.MockEmbedder(4))
    assert db.integrity_check()["ok"] and db.verify_audit_log()["chain_valid"]
    db.close()


def test_key_file_temporaries_left_by_a_killed_change_are_removed(db_path, tmp_path):
    """What a passphrase change or restore killed part-way leaves beside the key file goes at the next open or
    restore; nothing else of a like name does."""
    escrow = str(tmp_path / "escrow.key")
    with rz.connect(db_path, key="s3cret") as db:
        db.export_key_backup("s3cret", "escrow-pass", escrow)
    keys = db_path + ".kestrix-keys"
    target = str(tmp_path / "target")
    with open(target, "wb") as f:
        f.write(b"kept")
    for open_it in [lambda: rz.connect(db_path, key="s3cret").close(),
                    lambda: rz.Database.restore_key_from_backup(escrow, "escrow-pass", "s3cret", db_path)]:
        leftovers = [keys + ".tmp.4711.0", keys + ".tmp.4711.12"]
        kept = [keys + ".tmp.4711", keys + ".tmp.47x1.0", keys + ".tmp.4711.0.1", keys + ".tmp..0", keys + ".tmp"]
        for name in leftovers + kept:
            with open(name, "wb") as f:
                f.write(bytes(172))
        os.symlink(target, keys + ".tmp.1.1")
        os.mkdir(keys + ".tmp.2.2")
        open_it()
        assert [os.path.exists(p) for p in leftovers] == [False, False]
        assert all(os.path.exists(p) for p in kept)
        assert os.path.islink(keys + ".tmp.1.1") and open(target, "rb").read() == b"kept"
        assert os.path.isdir(keys + ".tmp.2.2")
        for name in kept + [keys + ".tmp.1.1"]:
            os.remove(name)
        os.rmdir(keys + ".tmp.2.2")
    rz.connect(db_path, key="s3cret").close()


def test_key_backup_export_and_restore(db_path, tmp_path):
    escrow = str(tmp_path / "escrow.key")
    db = rz.connect(db_path, key="s3cret")
    with pytest.raises(rz.EncryptionError, match="^incorrect passphrase or wrong key file$"):
        db.export_key_backup("wrong", "escrow-pass", escrow)
    db.export_key_backup("s3cret", "escrow-pass", escrow)
    assert os.path.getsize(escrow) == 124
    with pytest.raises(rz.OperationalError, match="database file is locked by this process, which has it open already"):
        rz.Database.restore_key_from_backup(escrow, "escrow-pass", "new-pass", db_path)
    db.close()
    keys = open(db_path + ".kestrix-keys", "rb").read()
    with pytest.raises(rz.EncryptionError):
        rz.Database.restore_key_from_backup(escrow, "wrong-pass", "new-pass", db_path)
    assert open(db_path + ".kestrix-keys", "rb").read() == keys
    for size in [123, 125]:
        bad = str(tmp_path / f"bad{size}.key")
        open(bad, "wb").write(open(escrow, "rb").read().ljust(size, b"\0")[:size])
        with pytest.raises(rz.OperationalError,
                           match=f"^key backup {bad}: I/O error: incorrect size: expected 124 bytes, found {size}$"):
            rz.Database.restore_key_from_backup(bad, "escrow-pass", "new-pass", db_path)
    rz.Database.restore_key_from_backup(escrow, "escrow-pass", "new-pass", db_path)
    rz.connect(db_path, key="new-pass").close()
    with pytest.raises(rz.EncryptionError):
        rz.connect(db_path, key="s3cret")


def test_a_key_backup_never_replaces_a_file_of_its_database(tmp_path, monkeypatch):
    """However `dest` names the database file or one of its side files, nothing is written and the database opens."""
    folder = tmp_path / "d"
    folder.mkdir()
    path = str(folder / "x.db")
    db = rz.connect(path, key="s3cret", create=True, region_keys=True, options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_encrypted_region("r", rz.MockEmbedder(4))
    memory.remember("r", {"kind": "fact", "text": "kept"})
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    db.execute("INSERT INTO t VALUES (1)")
    os.symlink(path, str(tmp_path / "link.db"))
    os.symlink(str(folder), str(tmp_path / "dirlink"))
    os.link(path + ".kestrix-keys", str(tmp_path / "hard"))
    monkeypatch.chdir(tmp_path)
    log = path + ".kestrix-audit"
    # (dest, what it is, the file it names when that is not `dest`); the last four are not there yet.
    cases = [
        (path, "this database", None),
        ("d/x.db", "this database", path),
        ("d/../d/./x.db", "this database", path),
        ("link.db", "this database", path),
        (path + ".kestrix-keys", "this database's key file", None),
        ("dirlink/x.db.kestrix-keys", "this database's key file", path + ".kestrix-keys"),
        ("hard", "this database's key file", path + ".kestrix-keys"),
        (path + ".kestrix-regions", "this database's region key store", None),
        (path + ".kestrix-atomkeys", "this database's atom key store", None),
        (log, "this database's audit log", None),
        ("d/x.db.kestrix-audit.1", "this database's rotated audit log generation", log + ".1"),
        (log + ".07", "this database's rotated audit log generation", None),
        (log + ".rotation-work", "this database's audit rotation journal", None),
        (log + ".upgrade", "this database's audit upgrade image", None),
    ]

    def files():
        return {str(p): p.read_bytes() for p in tmp_path.rglob("*") if p.is_file() and not p.is_symlink()}

    before, entries = files(), db.verify_audit_log()["entries_verified"]
    for dest, what, named in cases:
        with pytest.raises(rz.OperationalError) as caught:
            db.export_key_backup("s3cret", "escrow-pass", dest)
        shown = f" ({named})" if named else ""
        assert str(caught.value) == (f"I/O error: {dest} is {what}{shown}; a key backup there would replace it: "
                                     "choose a path of its own")
        assert files() == before, dest
    assert db.verify_audit_log()["entries_verified"] == entries
    db.export_key_backup("s3cret", "escrow-pass", "d/x.db.escrow")
    assert os.path.getsize(folder / "x.db.escrow") == 124
    db.close()
    db = rz.connect(path, key="s3cret", region_keys=True)
    assert db.query("SELECT x FROM t").rows == [(1,)]
    assert [h.text for h in db.memory_maintenance().fetch("r", "fact")] == ["kept"]
    db.close()


def test_restore_refuses_another_databases_backup(db_path, tmp_path):
    other = str(tmp_path / "other.kdb")
    escrow = str(tmp_path / "other.key")
    with rz.connect(other, key="k", options=rz.DatabaseOptions(argon2_profile="iot")) as db:
        db.export_key_backup("k", "escrow-pass", escrow)
    with pytest.raises(rz.EncryptionError) as caught:
        rz.Database.restore_key_from_backup(escrow, "escrow-pass", "new-pass", db_path)
    assert str(caught.value) == (f"key backup {escrow} does not match database file {db_path} (their file_ids "
                                 "differ): either the database file's header is damaged or the key backup belongs "
                                 "to another database")


def test_ann_methods_name_unknown_tables(mem):
    for method in [mem.ann_cache_status, mem.persist_ann_index]:
        with pytest.raises(rz.ProgrammingError, match="^table 'docs' not found$"):
            method("docs", "emb")
