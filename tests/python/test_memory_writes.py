import re
import time

import numpy as np
import pytest

import rozaradiz as rz


class Embedder:
    dim, metric, model_id = 3, "cosine", "m1"

    def embed_with_cancel(self, texts, cancel_token):
        return [[1.0, float(len(t)), 0.0] for t in texts]


@pytest.fixture
def memory(mem):
    memory = mem.memory()
    memory.create_region("notes", Embedder())
    return memory


def test_atom_dict_conversion_errors(memory):
    ok = {"kind": "fact", "text": "x"}
    cases = [
        ({"text": "x"}, ValueError, "^atom dict missing 'kind'$"),
        ({}, ValueError, "^atom dict missing 'kind'$"),
        ({"kind": "fact"}, ValueError, "^atom dict missing 'text'$"),
        ({"kind": None, "text": "x"}, TypeError, "str"),
        ({**ok, "created_at": 1.5}, TypeError, ""),
        ({**ok, "created_at": 2**63}, OverflowError, ""),
        ({**ok, "immutable": 1}, TypeError, "bool"),
        ({**ok, "embedding": "abc"}, TypeError, "str"),
        ({**ok, "embedding": {1.0, 2.0, 3.0}}, TypeError, "Sequence"),
        ({**ok, "payload": {"a": object()}}, TypeError, "JSON serializable"),
        ({**ok, "payload": float("nan")}, rz.DataError, ""),
        ({**ok, "confidence": 2}, rz.DataError, "^atom confidence must be between 0 and 1$"),
        ({**ok, "importance": 1e39}, rz.DataError, "^atom importance must be finite$"),
        ({**ok, "embedding": []}, rz.DataError, "^the atom's embedding has dim 0, region 'notes' has dim 3$"),
        ({**ok, "payload": {"k": "a\u0000b"}}, rz.DataError, r"^a payload cannot hold U\+0000: found in \$\.k$"),
        ({**ok, "payload": {"a": [1, {"x y": "\u0000"}]}}, rz.DataError,
         r"^a payload cannot hold U\+0000: found in \$\.a\[1\]\.\"x y\"$"),
        ({**ok, "payload": {"b": 1, "k\u0000": {"z": "\u0000"}}}, rz.DataError,
         r"^a payload cannot hold U\+0000: found in the key \$\.\"k\\u0000\"$"),
        ({**ok, "embedding": [1.0, float("inf"), 0.0]}, rz.DataError, "non-finite component at index 1"),
        # The kind as the MCP tools refuse it: blank, or past the index keys' room.
        ({**ok, "kind": ""}, ValueError, "^kind must not be empty$"),
        ({**ok, "kind": " \u3000\t"}, ValueError, "^kind must not be empty$"),
        ({**ok, "kind": "k" * 513}, ValueError, "^kind must be at most 512 bytes$"),
        ({**ok, "kind": "\u00e9" * 257}, ValueError, "^kind must be at most 512 bytes$"),
    ]
    # Where a lone surrogate is, and what: no JSON text the caller never wrote.
    surrogate = "^string holds a lone surrogate at index {} and cannot be encoded as UTF-8: found in payload {}$"
    cases += [
        ({**ok, "payload": "bad\udcff"}, ValueError, surrogate.format(3, re.escape("$"))),
        ({**ok, "payload": {"a": [1, {"x y": "ok", "b": "bad\ud800"}]}}, ValueError,
         surrogate.format(3, re.escape('$.a[1].b'))),
        ({**ok, "payload": {"k": {"\udcffkey": 1}}}, ValueError,
         surrogate.format(0, re.escape('key $.k."\\udcffkey"'))),
    ]
    for atom, cls, text in cases:
        with pytest.raises(cls, match=text) as caught:
            memory.remember("notes", atom)
        assert not getattr(caught.value, "__notes__", None), atom
    with pytest.raises(ValueError, match=surrogate.format(1, re.escape("$.a"))):
        memory.update_atom_payload("notes", 1, {"a": "x\udcff"})
    with pytest.raises(TypeError) as caught:
        memory.remember("notes", [("kind", "fact"), ("text", "x")])
    assert caught.value.__notes__ == ["while processing 'atom'"]
    assert memory.count("notes", "fact") == 0


def test_blank_kinds_and_region_names_are_refused_before_anything_is_written(mem, memory):
    """Every remember method refuses the kind the MCP tools refuse, and so do the kind lookups and a new region's
    name; the limits themselves are taken, and what no limit bounds is stored as given."""
    blank = {"kind": "  ", "text": "x"}
    calls = [
        lambda: memory.remember_batch("notes", [{"kind": "fact", "text": "y"}, blank]),
        lambda: memory.remember_if_absent_keyed("notes", blank, "k1"),
        lambda: memory.remember_if_absent_keyed_batch("notes", [({"kind": "fact", "text": "y"}, "k2"), (blank, "k3")]),
        lambda: memory.remember_replacing_keyed("notes", blank, "k4"),
        lambda: memory.remember_replacing_keyed_batch("notes", [(blank, "k5")]),
        lambda: memory.fetch("notes", ""),
        lambda: memory.fetch_last("notes", "\t"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^kind must not be empty$"):
            call()
    for create in [memory.create_region, memory.create_encrypted_region]:
        with pytest.raises(ValueError, match="^name must not be empty$"):
            create(" ", Embedder())
    assert [r.name for r in memory.regions()] == ["notes"]
    assert memory.summarize("notes", -2**62)["total"] == 0
    kept = memory.remember("notes", {"kind": "k" * 512, "text": "x", "importance": -7.5})
    hit = memory.fetch_one("notes", kept)
    assert hit.kind == "k" * 512 and hit.importance == -7.5
    # An expiry before the atom's own time is taken; the atom is then never found.
    gone = memory.remember("notes", {"kind": "fact", "text": "x", "created_at": 10, "expires_at": 5})
    assert gone > kept and memory.fetch_one("notes", gone) is None


def test_remember_accepts_the_optional_keys(mem, memory):
    class Strict(dict):
        def __getitem__(self, key):
            raise AssertionError("read as a plain dict")

    before = int(time.time() * 1e6)
    plain = memory.remember("notes", Strict(kind="fact", text="x", importance=None, payload=None, other=1))
    full = memory.remember("notes", {
        "kind": "fact", "text": "y", "payload": {"b": [1, 2], "a": None}, "importance": True, "confidence": 0.1,
        "created_at": 5, "expires_at": 2**62, "immutable": np.bool_(True),
        "embedding": np.array([0.5, 0.5, 0.0], dtype=np.float32)})
    assert 0 < plain < full
    rows = mem.query("SELECT id, score, confidence, created_at, expires_at, immutable, CAST(payload AS TEXT) "
                     "FROM memory_atoms_d3_cosine ORDER BY id").rows
    (_, score, confidence, created, expires, immutable, payload), second = rows
    assert (score, confidence, expires, immutable, payload) == (0.0, 1.0, None, 0, "null")
    assert created.timestamp() * 1e6 >= before - 1e6
    assert second[1:3] == (1.0, pytest.approx(0.10000000149011612)) and second[5] == 1
    assert second[6] == '{"a":null,"b":[1,2]}'


def test_links(memory):
    a, b, c = (memory.remember("notes", {"kind": "fact", "text": t}) for t in "abc")
    memory.link("notes", a, b, "Causes")
    memory.link(region="notes", src=b, dst=a, kind="CAUSES", weight=0.5)
    memory.link("notes", a, b, "depends_on")
    with pytest.raises(rz.IntegrityError, match=f"^link {b}->{a} would create a cycle$"):
        memory.link("notes", b, a, "depends_on")
    with pytest.raises(rz.IntegrityError, match=f"^link {c}->{c} would create a cycle$"):
        memory.link("notes", c, c, "similar_to")
    with pytest.raises(ValueError, match=r"^unknown edge kind 'cause' \(causes\|contradicts\|refines\|precedes\|"
                                         r"supersedes\|derived_from\|depends_on\|similar_to\)$"):
        memory.link("notes", a, b, "Cause")
    with pytest.raises(rz.DataError, match="^edge weight must be finite$"):
        memory.link("notes", a, c, "causes", float("nan"))
    with pytest.raises(rz.DataError, match=f"^atom 999 is not live in region 'notes'$"):
        memory.link("notes", a, 999, "causes")
    with pytest.raises(OverflowError) as caught:
        memory.link("notes", 2**63, a, "causes")
    assert caught.value.__notes__ == ["while processing 'src'"]
    assert memory.unlink("notes", a, b, "causes") is True
    assert memory.unlink("notes", a, b, "causes") is False
    assert memory.unlink("NOTES", b, a, "causes") is True


def test_unknown_regions_and_counts(mem, memory):
    for call in [lambda: memory.remember("Gone", {"kind": "fact", "text": "x"}),
                 lambda: memory.link("gone", 1, 2, "causes"),
                 lambda: memory.count("GONE", "fact")]:
        with pytest.raises(rz.ProgrammingError, match=r"^region 'gone' not found \(call create_region first\)$"):
            call()
    assert memory.count("notes", "fact") == 0
    now = int(time.time() * 1e6)
    memory.remember("notes", {"kind": "fact", "text": "live"})
    memory.remember("notes", {"kind": "fact", "text": "later", "expires_at": now + 3600 * 10**6})
    memory.remember("notes", {"kind": "fact", "text": "gone", "expires_at": now})
    memory.remember("notes", {"kind": "note", "text": "other kind"})
    assert memory.count("NOTES", "fact") == 2 and memory.count("notes", "note") == 1
    assert memory.count("notes", "Fact") == 0


def test_remember_batch_is_atomic(memory):
    assert memory.remember_batch("never-created", []) == []
    ids = memory.remember_batch("notes", [{"kind": "fact", "text": t} for t in ["a", "b", "c"]])
    assert ids == [ids[0], ids[0] + 1, ids[0] + 2]
    with pytest.raises(TypeError) as caught:
        memory.remember_batch("notes", "abc")
    assert caught.value.__notes__ == ["while processing 'atoms'"]
    with pytest.raises(TypeError) as caught:
        memory.remember_batch("notes", [{"kind": "fact", "text": "x"}, ("kind", "fact")])
    assert caught.value.__notes__ == ["while processing 'atoms'"]
    bad = [{"kind": "fact", "text": "d"}, {"kind": "fact", "text": "e"}, {"kind": "fact"}]
    with pytest.raises(ValueError, match="^atom dict missing 'text'$"):
        memory.remember_batch("notes", bad)
    bad[2] = {"kind": "fact", "text": "f", "confidence": -1}
    with pytest.raises(rz.DataError, match="^atom confidence must be between 0 and 1$"):
        memory.remember_batch("notes", bad)
    # A payload refused before the engine sees it names the atom as the engine's refusals do.
    bad[1:] = [{"kind": "fact", "text": "e", "payload": {"a": "x\udcff"}}, {"kind": "fact", "text": "f"}]
    with pytest.raises(ValueError, match=re.escape("found in payload $.a of atom 2 of 3 in the batch") + "$"):
        memory.remember_batch("notes", bad)
    assert memory.count("notes", "fact") == 3


def test_a_payload_holding_nul_is_refused_by_every_plaintext_write(tmp_path, memory):
    kept = memory.remember("notes", {"kind": "fact", "text": "kept"})
    payload = {"k": "a\u0000b"}
    atom = {"kind": "fact", "text": "x", "payload": payload}
    for write in [lambda: memory.remember_batch("notes", [{"kind": "fact", "text": "y"}, atom]),
                  lambda: memory.remember_if_absent_keyed("notes", atom, "k1"),
                  lambda: memory.remember_replacing_keyed("notes", atom, "k2"),
                  lambda: memory.update_atom_payload("notes", kept, payload)]:
        with pytest.raises(rz.DataError, match=r"^a payload cannot hold U\+0000: found in \$\.k$"):
            write()
    assert memory.count("notes", "fact") == 1 and memory.fetch_one("notes", kept).payload is None
    # A sealed payload is no SQL value: an encrypted region keeps the character.
    db = rz.connect(str(tmp_path / "e.db"), key="k", region_keys=True, options=rz.DatabaseOptions(argon2_profile="iot"))
    sealed = db.memory()
    sealed.create_encrypted_region("secret", Embedder())
    atom_id = sealed.remember("secret", atom)
    assert sealed.fetch_one("secret", atom_id).payload == payload
    db.close()


def test_keyed_remembers_replay_and_refuse_changes(memory):
    atom = {"kind": "fact", "text": "once", "payload": {"a": 1}}
    first = memory.remember_if_absent_keyed("notes", atom, "k1")
    assert repr(first) == f"RememberOutcome(id={first.id}, inserted=true)" and first.inserted is True
    again = memory.remember_if_absent_keyed(region="NOTES", atom=dict(atom), key="k1")
    assert (again.id, again.inserted, repr(again)) == (first.id, False, f"RememberOutcome(id={first.id}, inserted=false)")
    with pytest.raises(rz.DataError, match=f"^idempotency key is already bound to atom {first.id} with a different "
                                           "request$"):
        memory.remember_if_absent_keyed("notes", {"kind": "fact", "text": "changed"}, "k1")
    assert memory.fetch_one("notes", first.id).text == "once"
    with pytest.raises(TypeError) as caught:
        memory.remember_if_absent_keyed("notes", [("kind", "fact")], "k1")
    assert caught.value.__notes__ == ["while processing 'atom'"]
    with pytest.raises(TypeError) as caught:
        memory.remember_if_absent_keyed("notes", {"kind": "fact"}, 5)
    assert caught.value.__notes__ == ["while processing 'key'"]

    assert memory.remember_if_absent_keyed_batch("never-created", []) == []
    outcomes = memory.remember_if_absent_keyed_batch("notes", [(atom, "k1"), ({"kind": "fact", "text": "b"}, "k2")])
    assert [(o.id == first.id, o.inserted) for o in outcomes] == [(True, False), (False, True)]
    shapes = [
        ("abc", None),
        ([[atom, "k3"]], None),
        ([(atom, "k3", 1)], "expected tuple of length 2, but got tuple of length 3"),
        ([("not a dict", "k3")], None),
        ([(atom, 3)], None),
    ]
    for entries, message in shapes:
        with pytest.raises(TypeError, match=message and f"^{message}$") as caught:
            memory.remember_if_absent_keyed_batch("notes", entries)
        assert caught.value.__notes__ == ["while processing 'entries'"], entries
    before = memory.count("notes", "fact")
    refusals = [
        ([({"kind": "fact", "text": "c"}, "k3"), ({"kind": "fact"}, "k4")], ValueError, "^atom dict missing 'text'$"),
        ([({"kind": "fact", "text": "c"}, "")], rz.DataError, "^empty idempotency key$"),
        ([({"kind": "fact", "text": "c"}, "k5"), ({"kind": "note", "text": "d"}, "k5")], rz.DataError,
         "^idempotency key \"?k5\"? appears twice in one batch$"),
        ([({"kind": "fact", "text": "c"}, "k6"), ({"kind": "fact", "text": "changed"}, "k2")], rz.DataError,
         "^idempotency key is already bound to atom"),
    ]
    for entries, error, message in refusals:
        with pytest.raises(error, match=message):
            memory.remember_if_absent_keyed_batch("notes", entries)
    assert memory.count("notes", "fact") == before


def test_replacing_keyed_remembers_supersede_the_atom_a_key_named(memory):
    old = memory.remember_replacing_keyed("notes", {"kind": "fact", "text": "v1"}, "k1")
    assert type(old) is int
    new = memory.remember_replacing_keyed("notes", {"kind": "fact", "text": "v2"}, "k1")
    assert new != old and memory.fetch_by_ids("notes", [old]) == [None]
    assert memory.remember_replacing_keyed("notes", {"kind": "fact", "text": "v2"}, "k1") == new
    assert memory.fetch_one("notes", new).text == "v2"

    assert memory.remember_replacing_keyed_batch("never-created", []) == []
    ids = memory.remember_replacing_keyed_batch(
        "notes", [({"kind": "fact", "text": "v3"}, "k1"), ({"kind": "fact", "text": "b"}, "k2")])
    assert len(ids) == 2 and new not in ids and memory.fetch_by_ids("notes", [new]) == [None]
    assert [a.text for a in memory.fetch_by_ids("notes", ids)] == ["v3", "b"]
    assert memory.remember_replacing_keyed_batch(
        "notes", [({"kind": "fact", "text": "v3"}, "k1"), ({"kind": "fact", "text": "b"}, "k2")]) == ids
    with pytest.raises(rz.DataError, match="^idempotency key \"?k9\"? appears twice in one batch$"):
        memory.remember_replacing_keyed_batch(
            "notes", [({"kind": "fact", "text": "c"}, "k9"), ({"kind": "fact", "text": "d"}, "k9")])
    with pytest.raises(TypeError) as caught:
        memory.remember_replacing_keyed_batch("notes", [[{"kind": "fact", "text": "c"}, "k9"]])
    assert caught.value.__notes__ == ["while processing 'entries'"]
    assert memory.count("notes", "fact") == 2


def test_evolve_relinks_similar_atoms(memory):
    ids = memory.remember_batch("notes", [{"kind": "fact", "text": t} for t in ["pear tart", "pear pie", "pear jam"]])
    evolved = memory.evolve("notes", ids[0], 2, 2.0)
    assert list(evolved) == ["links_added", "importance"] and evolved["links_added"] == 2
    assert isinstance(evolved["importance"], float)
    assert memory.evolve("notes", ids[0], 0, -0.0)["links_added"] == 0
    # A count: negative is a ValueError as for every count, too large an OverflowError naming it.
    with pytest.raises(ValueError, match="^neighbors must not be negative, got -1$"):
        memory.evolve("notes", ids[0], -1, 1.0)
    with pytest.raises(OverflowError) as caught:
        memory.evolve("notes", ids[0], 2**64, 1.0)
    assert caught.value.__notes__ == ["while processing 'neighbors'"]
    with pytest.raises(rz.DataError, match="^similarity distance ceiling must be finite and non-negative$"):
        memory.evolve("notes", ids[0], 2, -0.1)
