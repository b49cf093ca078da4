"""The audit log beside a database: what an open cuts off, and what stays on record."""

import os
import struct

import pytest

import rozaradiz as rz
from test_shell import shell


def recorded_log(path):
    """A database whose log holds three recorded entries (created, passphrase
    changed, closed); the log's path and bytes."""
    db = rz.connect(path, key="s3cret", create=True, options=rz.DatabaseOptions(argon2_profile="iot"))
    db.change_passphrase("s3cret", "s3cret")
    db.close()
    log = path + ".kestrix-audit"
    with open(log, "rb") as f:
        return log, bytearray(f.read())


def entry_offsets(seg):
    at, out = 64, []
    while at + 8 <= len(seg):
        out.append(at)
        at += 4 + struct.unpack_from("<I", seg, at + 4)[0]
    return out


def verify_in_the_shell(path):
    code, out, _ = shell("--passphrase", "s3cret", path, stdin=".audit verify\n")
    return code, out


def zero_last_100(seg, at):
    seg[-100:] = bytes(100)


def cut_inside_newest(seg, at):
    del seg[at[2] + 30:]


def remove_newest(seg, at):
    del seg[at[2]:]


def flip_kind_of_newest(seg, at):
    seg[at[2] + 24] ^= 0x40


def cut_inside_first(seg, at):
    del seg[at[0] + 30:]


def cut_to_the_header(seg, at):
    del seg[64:]


@pytest.mark.parametrize("damage, break_at, missing", [
    (zero_last_100, 2, 2),  # the "closed" entry and the end of "passphrase changed"
    (cut_inside_newest, 3, 1),
    (remove_newest, 3, 1),
    (flip_kind_of_newest, 3, 1),
    # The log's first segment must begin at 1, whatever the next open numbers on from.
    (cut_inside_first, 1, 3),
    (cut_to_the_header, 1, 3),
])
def test_a_cut_or_damaged_log_reports_its_loss_at_every_later_open(tmp_path, damage, break_at, missing):
    path = str(tmp_path / "x.db")
    log, seg = recorded_log(path)
    damage(seg, entry_offsets(seg))
    with open(log, "wb") as f:
        f.write(seg)

    # First open, by the shell: the header still counts the lost entries.
    code, out = verify_in_the_shell(path)
    assert code == 1
    assert "BROKEN\n" in out and f"chain break at sequence: {break_at}\n" in out
    assert f"Header-count consistency: short by {missing} entries" in out
    # Later opens: the header count was rewritten, the gap under a MAC stays.
    for _ in range(2):
        db = rz.connect(path, key="s3cret")
        report = db.verify_audit_log()
        assert (report["chain_valid"], report["chain_break_at"], report["missing_at_open"]) == (False, break_at, 0)
        assert report["entries_verified"] == break_at - 1
        db.close()
    code, out = verify_in_the_shell(path)
    assert code == 1 and f"chain break at sequence: {break_at}\n" in out


def test_the_open_that_finds_a_loss_reports_it(tmp_path):
    path = str(tmp_path / "x.db")
    log, seg = recorded_log(path)
    with open(log, "wb") as f:
        f.write(seg[:entry_offsets(seg)[2]])
    db = rz.connect(path, key="s3cret")
    assert db.verify_audit_log() == {
        "entries_verified": 2, "chain_valid": False, "chain_break_at": 3, "missing_at_open": 1}
    db.close()


def test_a_torn_append_is_cut_and_the_chain_goes_on(tmp_path):
    path = str(tmp_path / "x.db")
    log, seg = recorded_log(path)
    at = entry_offsets(seg)
    # A crash in the middle of the third append: its bytes cut short, the
    # header's count not yet raised for it.
    torn = seg[:at[2] + 30]
    struct.pack_into("<Q", torn, 24, 2)
    with open(log, "wb") as f:
        f.write(torn)
    db = rz.connect(path, key="s3cret")
    assert db.verify_audit_log() == {
        "entries_verified": 3, "chain_valid": True, "chain_break_at": None, "missing_at_open": 0}
    db.close()
    with open(log, "rb") as f:
        kept = f.read()
    assert kept[64:at[2]] == bytes(torn[64:at[2]]) and struct.unpack_from("<Q", kept, at[2] + 16)[0] == 3
    code, out = verify_in_the_shell(path)
    assert code == 0 and "HMAC chain: valid\n" in out and "no mismatch observed" in out


@pytest.mark.parametrize("count", [2**64 - 1, 2**64 - 2])
def test_a_header_count_that_cannot_be_true_is_a_shortfall_not_a_refusal(tmp_path, count):
    path = str(tmp_path / "x.db")
    log, seg = recorded_log(path)
    struct.pack_into("<Q", seg, 24, count)
    with open(log, "wb") as f:
        f.write(seg)
    # The open reports the shortfall, and leaves a gap of one number for
    # every later verification; the log goes on taking entries.
    db = rz.connect(path, key="s3cret")
    assert db.verify_audit_log() == {
        "entries_verified": 3, "chain_valid": False, "chain_break_at": 4, "missing_at_open": count - 3}
    for _ in range(3):
        assert db.integrity_check()["ok"]
    db.close()
    for _ in range(2):
        db = rz.connect(path, key="s3cret")
        report = db.verify_audit_log()
        assert (report["chain_valid"], report["chain_break_at"], report["missing_at_open"]) == (False, 4, 0)
        assert db.integrity_check()["ok"]
        db.close()


@pytest.mark.parametrize("damage, finding", [
    (lambda seg: seg.__setitem__(0, seg[0] ^ 1),
     "its header is damaged (invalid magic number: expected 0x41554454, found 0x41554455)"),
    (lambda seg: seg.__setitem__(4, 3), "its header is damaged (unsupported format version: 3)"),
    (lambda seg: seg.__setitem__(8, seg[8] ^ 1),
     "its file_id does not match the data file's (it belongs to another database, or its header is damaged)"),
    (lambda seg: seg.__setitem__(4, 1), "audit-log downgrade detected: this database requires a v2 audit header"),
    (lambda seg: seg.__delitem__(slice(30, None)), "shorter than its header: 30 of 64 bytes"),
])
def test_a_header_that_is_not_the_logs_refuses_the_open_with_the_way_out(tmp_path, damage, finding):
    path = str(tmp_path / "x.db")
    log, seg = recorded_log(path)
    damage(seg)
    with open(log, "wb") as f:
        f.write(seg)
    for _ in range(2):
        with pytest.raises(rz.IntegrityError) as info:
            rz.connect(path, key="s3cret")
        assert str(info.value) == (f"audit log {log}: {finding}; move this file aside and the database opens, "
                                   "starting a new audit log (the moved file keeps its entries)")
    os.rename(log, log + ".damaged")
    db = rz.connect(path, key="s3cret")
    assert db.verify_audit_log() == {
        "entries_verified": 1, "chain_valid": True, "chain_break_at": None, "missing_at_open": 0}
    db.close()
