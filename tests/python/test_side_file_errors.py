"""Errors about a database's files name the file and what was found in it, and keep their kind.

Each damage is made to one file of a database with an encrypted region (the database file, its key
file, audit log, atom and region key stores), then the database is opened and its memory used.
Tests run as root, where permission bits do not stop a read, so "unreadable" is a directory
standing where the file should be: the open or read of it fails the way an unreadable file does.
"""

import os
import re
import subprocess
import sys

import pytest

import rozaradiz as rz
from conftest import FAST, ROOT

OPTIONS = rz.DatabaseOptions(**FAST)
STORE_BLOCK = 512  # a key store keeps two header copies, one block each


def make(tmp_path):
    path = str(tmp_path / "a.db")
    db = rz.connect(path, key="k", region_keys=True, options=OPTIONS)
    memory = db.memory()
    memory.create_encrypted_region("secret", rz.MockEmbedder(4))
    memory.remember("secret", {"kind": "fact", "text": "hello there"})
    db.close()
    return path


def flip(path, offsets, mask):
    with open(path, "r+b") as f:
        for offset in offsets:
            f.seek(offset)
            byte = f.read(1)[0]
            f.seek(offset)
            f.write(bytes([byte ^ mask]))


def damage(path, how):
    if how == "missing":
        os.remove(path)
    elif how == "empty":
        open(path, "wb").close()
    elif how == "truncated":
        with open(path, "r+b") as f:
            f.truncate(40)
    elif how == "header":  # bit 7 of byte 8: inside the file_id of every header here
        two_copies = path.endswith(("-atomkeys", "-regions"))
        flip(path, [8, STORE_BLOCK + 8] if two_copies else [8], 0x80)
    elif how == "magic":
        flip(path, [0, STORE_BLOCK] if path.endswith(("-atomkeys", "-regions")) else [0], 0x01)
    elif how == "unreadable":
        os.remove(path)
        os.mkdir(path)
    elif how == "kdf":  # a key file's Argon2 time cost no key file holds
        with open(path, "r+b") as f:
            f.seek(36)
            f.write((262146).to_bytes(4, "little"))


def use(path):
    db = rz.connect(path, key="k", region_keys=True, options=OPTIONS)
    try:
        memory = db.memory()
        memory.attach_existing_region("secret", rz.MockEmbedder(4))
        memory.remember("secret", {"kind": "fact", "text": "more"})
    finally:
        db.close()


SHORT = "I/O error: shorter than its header: {} of {} bytes"
FOREIGN = "its file_id does not match the data file's (it belongs to another database, or its header is damaged)"
MOVE_ASIDE = "; move this file aside and the database opens, starting a new audit log (the moved file keeps its entries)"
# (file suffix, damage, error class, message after "{role} {path}"); None: opens.
CASES = [
    ("", "empty", rz.OperationalError, ": " + SHORT.format(0, 512)),
    ("", "truncated", rz.OperationalError, ": " + SHORT.format(40, 512)),
    ("", "header", rz.IntegrityError, ": database file is corrupted"),
    ("", "magic", rz.IntegrityError, ": invalid magic number: expected 0x9D3E6A52, found 0x9D3E6A53"),
    ("", "unreadable", rz.OperationalError, ": I/O error: Is a directory"),
    (".kestrix-keys", "missing", rz.OperationalError, ": I/O error: No such file or directory"),
    (".kestrix-keys", "empty", rz.OperationalError, ": I/O error: incorrect size: expected 172 bytes, found 0"),
    (".kestrix-keys", "truncated", rz.OperationalError, ": I/O error: incorrect size: expected 172 bytes, found 40"),
    (".kestrix-keys", "header", rz.EncryptionError, ": key file integrity check failed (HMAC mismatch)"),
    (".kestrix-keys", "magic", rz.EncryptionError, ": invalid key file magic"),
    (".kestrix-keys", "unreadable", rz.OperationalError, ": I/O error: {path} is not a regular file"),
    (".kestrix-keys", "kdf", rz.EncryptionError,
     ": it holds an invalid KDF parameter: Argon2 time cost too high: 262146 (maximum 16)"),
    (".kestrix-audit", "missing", None, None),  # a new log is started, as before
    # A header that is not the log's: one class, and the way out.
    (".kestrix-audit", "empty", rz.IntegrityError, ": shorter than its header: 0 of 64 bytes" + MOVE_ASIDE),
    (".kestrix-audit", "truncated", rz.IntegrityError, ": shorter than its header: 40 of 64 bytes" + MOVE_ASIDE),
    (".kestrix-audit", "header", rz.IntegrityError, ": " + FOREIGN + MOVE_ASIDE),
    (".kestrix-audit", "magic", rz.IntegrityError,
     ": its header is damaged (invalid magic number: expected 0x41554454, found 0x41554455)" + MOVE_ASIDE),
    (".kestrix-audit", "unreadable", rz.OperationalError, ": I/O error: Is a directory"),
    (".kestrix-atomkeys", "empty", rz.IntegrityError, " is corrupt: atom store smaller than header"),
    (".kestrix-atomkeys", "truncated", rz.IntegrityError, " is corrupt: atom store smaller than header"),
    (".kestrix-atomkeys", "header", rz.IntegrityError,
     " is corrupt: no valid atom-store header copy (wrong key or corrupt store)"),
    (".kestrix-atomkeys", "magic", rz.IntegrityError,
     " is corrupt: no valid atom-store header copy (wrong key or corrupt store)"),
    (".kestrix-atomkeys", "unreadable", rz.OperationalError, ": I/O error: {path} is not a regular file"),
    (".kestrix-regions", "empty", rz.IntegrityError, " is corrupt: store smaller than header"),
    (".kestrix-regions", "truncated", rz.IntegrityError, " is corrupt: store smaller than header"),
    (".kestrix-regions", "header", rz.IntegrityError, " is corrupt: no valid header copy (wrong key or corrupt store)"),
    (".kestrix-regions", "magic", rz.IntegrityError, " is corrupt: no valid header copy (wrong key or corrupt store)"),
    (".kestrix-regions", "unreadable", rz.OperationalError, ": I/O error: {path} is not a regular file"),
]
ROLES = {"": "database file", ".kestrix-keys": "key file", ".kestrix-audit": "audit log",
         ".kestrix-atomkeys": "atom key store", ".kestrix-regions": "region key store"}


@pytest.mark.parametrize("suffix,how,cls,tail", CASES, ids=[f"{s or 'db'}-{h}" for s, h, _, _ in CASES])
def test_each_damage_names_its_file(tmp_path, suffix, how, cls, tail):
    path = make(tmp_path)
    damaged = path + suffix
    damage(damaged, how)
    if cls is None:
        use(path)
        return
    with pytest.raises(cls) as caught:
        use(path)
    assert str(caught.value) == ROLES[suffix] + " " + damaged + tail.format(path=damaged)


def test_a_flipped_byte_in_a_key_store_slot_names_the_store(tmp_path):
    # The byte is in the owner id of the copy that holds the key of atom 1 or of region 1 (slot 0 of each).
    for suffix, row in [(".kestrix-atomkeys", "atom 1's row in memory_atoms_d4_cosine_enc"),
                        (".kestrix-regions", "region 1's row")]:
        (tmp_path / suffix[1:]).mkdir()
        path = make(tmp_path / suffix[1:])
        store = path + suffix
        flip(store, [2 * STORE_BLOCK + STORE_BLOCK + 4], 0x01)
        for _ in range(2):  # every use is refused alike, and changes nothing
            with pytest.raises(rz.IntegrityError) as caught:
                use(path)
            assert str(caught.value) == (f"{ROLES[suffix]} {store} is corrupt: copy B of slot 0 fails authentication "
                                         f"and copy A holds a free slot at generation 0; {row} names its live key "
                                         "there at generation 1")
        flip(store, [2 * STORE_BLOCK + STORE_BLOCK + 4], 0x01)
        use(path)


def test_a_database_file_cut_short_or_altered_is_named(tmp_path):
    path = make(tmp_path)
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        original = f.read()
    # Cut short before its commit's high-water mark: said as such, and the file is left as it was.
    os.truncate(path, 4000)
    with pytest.raises(rz.OperationalError) as caught:
        use(path)
    found = re.fullmatch(r"database file (.*): I/O error: truncated: 4000 bytes, but its last commit's high-water "
                         r"mark of (\d+) pages needs (\d+) bytes", str(caught.value))
    assert found and found[1] == path, str(caught.value)
    assert int(found[3]) == 512 + int(found[2]) * 8208
    assert os.path.getsize(path) == 4000
    # Every page altered: the first page the open reads names the file.
    with open(path, "wb") as f:
        f.write(original)
    frames = (size - 512) // 8208
    flip(path, [512 + n * 8208 + 100 for n in range(frames)], 0x01)
    with pytest.raises(rz.IntegrityError, match=rf"^storage error: database file {re.escape(path)}: page:\d+ "
                                                r"failed MAC verification: data has been tampered with$"):
        use(path)


def test_a_damaged_key_backup_is_named(tmp_path):
    path = make(tmp_path)
    backup = str(tmp_path / "escrow.key")
    with rz.connect(path, key="k", region_keys=True, options=OPTIONS) as db:
        db.export_key_backup("k", "escrow", backup)
    # A wrong passphrase and a changed byte (inside the wrapped key, which the tag covers) fail alike.
    for passphrase, changed in [("wrong", False), ("escrow", True)]:
        if changed:
            flip(backup, [60], 0x01)
        with pytest.raises(rz.EncryptionError) as caught:
            rz.Database.restore_key_from_backup(backup, passphrase, "new", path)
        assert str(caught.value) == (f"key backup {backup}: it is damaged, or was not made with this backup "
                                     "passphrase (integrity check failed)")
    rz.connect(path, key="k", region_keys=True, options=OPTIONS).close()  # the key file is unchanged


def test_missing_files_are_named(tmp_path):
    for suffix, text in [(".kestrix-atomkeys", "the atom key store is missing"),
                         (".kestrix-regions", "the region key store is missing")]:
        (tmp_path / suffix[1:]).mkdir()
        path = make(tmp_path / suffix[1:])
        os.remove(path + suffix)
        with pytest.raises(rz.DataError, match=text):
            use(path)
    # Without its database file, opening creates one, which the old side files refuse, each by name; so do
    # the key stores left when the key file and audit log went too, which are never called corrupt.
    (tmp_path / "db").mkdir()
    path = make(tmp_path / "db")
    os.remove(path)
    tail = (" already exist, but their database does not. They belong to a database that was deleted without them; "
            "move them aside to create a new one here.")
    with pytest.raises(rz.OperationalError) as caught:
        use(path)
    assert str(caught.value) == (f"I/O error: key file at {path}.kestrix-keys, region key store at "
                                 f"{path}.kestrix-regions, atom key store at {path}.kestrix-atomkeys and audit log at "
                                 f"{path}.kestrix-audit" + tail)
    os.remove(path + ".kestrix-keys")
    os.remove(path + ".kestrix-audit")
    with pytest.raises(rz.OperationalError) as caught:
        rz.connect(path, key="k", create=True, region_keys=True, options=OPTIONS)
    assert str(caught.value) == (f"I/O error: region key store at {path}.kestrix-regions and atom key store at "
                                 f"{path}.kestrix-atomkeys" + tail)
    assert not os.path.exists(path)


def test_checks_after_open_and_copies_name_their_file(tmp_path):
    path = str(tmp_path / "a.db")
    db = rz.connect(path, key="k", options=OPTIONS)
    db.execute("CREATE TABLE t (x INTEGER PRIMARY KEY)")
    log, keys = path + ".kestrix-audit", path + ".kestrix-keys"
    with open(log, "r+b") as f:
        f.truncate(30)
    with pytest.raises(rz.OperationalError, match=f"^audit log {log}: I/O error: shorter than its header: 30 of 64 bytes$"):
        db.verify_audit_log()
    os.mkdir(str(tmp_path / "b.db"))
    with pytest.raises(rz.OperationalError, match=f"^backup {tmp_path / 'b.db'}: I/O error: Is a directory$"):
        db.backup(str(tmp_path / "b.db"))
    flip(keys, [3], 0x01)
    with pytest.raises(rz.EncryptionError, match=f"^key file {keys}: invalid key file magic$"):
        db.compact(str(tmp_path / "c.db"))
    os.remove(keys)
    with pytest.raises(rz.OperationalError, match=f"^key file {keys}: I/O error: No such file or directory$"):
        db.backup(str(tmp_path / "d.db"))
    del db  # its audit log was cut short above: closing may not write to it


def test_creating_in_a_directory_that_does_not_exist_names_the_file(tmp_path):
    gone = tmp_path / "nodir"
    path = str(tmp_path / "a.db")
    db = rz.connect(path, key="k", options=OPTIONS)
    for role, file, call in [
        ("database file", "x.db", lambda f: rz.connect(f, key="k", create=True, options=OPTIONS)),
        ("database file", "y.db", lambda f: rz.connect(f, key="k", create=False, options=OPTIONS)),  # as opening
        ("backup", "b.db", db.backup),
        ("compaction copy", "c.db", db.compact),
        ("key backup", "k.bk", lambda f: db.export_key_backup("k", "bk", f)),
    ]:
        target = str(gone / file)
        with pytest.raises(rz.OperationalError) as caught:
            call(target)
        assert str(caught.value) == f"{role} {target}: I/O error: No such file or directory"
    assert not gone.exists()
    db.close()


def test_a_key_file_that_does_not_open_the_database_is_named(tmp_path):
    """A wrong passphrase and a damaged salt, KDF field or wrapped key cannot be told apart; both name the file."""
    path = str(tmp_path / "a.db")
    rz.connect(path, key="k", options=OPTIONS).close()
    keys = path + ".kestrix-keys"
    expected = f"key file {keys}: incorrect passphrase or wrong key file"
    with pytest.raises(rz.EncryptionError) as caught:
        rz.connect(path, key="wrong")
    assert str(caught.value) == expected
    with open(keys, "rb") as f:
        original = f.read()
    for offset in [16, 31, 33, 48, 87]:  # salt, Argon2 memory, wrapped key
        flip(keys, [offset], 0x01)
        with pytest.raises(rz.EncryptionError) as caught:
            rz.connect(path, key="k")
        assert str(caught.value) == expected, offset
        with open(keys, "wb") as f:
            f.write(original)
    rz.connect(path, key="k").close()


def test_a_restore_onto_a_database_in_use_names_it(tmp_path):
    path = str(tmp_path / "a.db")
    backup = str(tmp_path / "escrow.key")
    with rz.connect(path, key="k", options=OPTIONS) as db:
        db.export_key_backup("k", "escrow", backup)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); import rozaradiz as rz; "
         "db = rz.connect(sys.argv[2], key='k'); print('open', flush=True); sys.stdin.read()",
         str(ROOT / "python"), path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "open\n"
        with pytest.raises(rz.OperationalError) as caught:
            rz.Database.restore_key_from_backup(backup, "escrow", "new", path)
        assert str(caught.value) == f"database file {path}: database file is locked by another process"
    finally:
        holder.communicate("", timeout=60)
    rz.connect(path, key="k").close()  # the key file is unchanged


def test_a_page_that_fails_its_mac_during_a_query_or_a_copy_names_the_file(tmp_path):
    path = str(tmp_path / "a.db")
    with rz.connect(path, key="k", options=OPTIONS) as db:
        db.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)")
        db.execute("BEGIN")
        for i in range(600):
            db.execute("INSERT INTO t VALUES ($1, $2)", [i, "x" * 200])
        db.execute("COMMIT")
    with open(path, "rb") as f:
        original = f.read()
    # A backup or a compaction involves two files: the source is the one named.
    # (A query's error is an SQL error that carries the storage error.)
    expected = re.compile(rf"(storage error: )?database file {re.escape(path)}: page:\d+ failed MAC "
                          "verification: data has been tampered with")
    copy = str(tmp_path / "copy.db")
    uses = {"query": lambda db: db.execute("SELECT sum(length(b)) FROM t"),
            "backup": lambda db: db.backup(copy), "compact": lambda db: db.compact(copy)}
    met = dict.fromkeys(uses, 0)
    for frame in range((len(original) - 512) // 8208):
        flip(path, [512 + frame * 8208 + 100], 0x01)
        try:
            db = rz.connect(path, key="k")
        except rz.IntegrityError:  # a page the open reads: named as before
            pass
        else:
            with db:
                for name, use_it in uses.items():
                    try:
                        use_it(db)
                    except rz.IntegrityError as caught:
                        assert expected.fullmatch(str(caught)), (name, str(caught))
                        met[name] += 1
                    # else: a page it does not read (a free one)
                    for made in (copy, copy + ".kestrix-keys"):
                        if os.path.exists(made):
                            os.remove(made)
        with open(path, "wb") as f:
            f.write(original)
    assert all(met.values()), met
