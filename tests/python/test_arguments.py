import os

import numpy as np
import pytest

import rozaradiz as rz
from conftest import FAST

V = np.array([1, 2], np.float32)


@pytest.mark.parametrize("call, message", [
    (lambda: rz.vector_cosine(V), "vector_cosine() missing 1 required positional argument: 'b'"),
    (lambda: rz.vector_cosine(), "vector_cosine() missing 2 required positional arguments: 'a' and 'b'"),
    (lambda: rz.Database.restore_key_from_backup(),
     "Database.restore_key_from_backup() missing 4 required positional arguments: "
     "'backup', 'backup_pass', 'new_db_pass', and 'db_path'"),
    (lambda: rz.connect(), "connect() missing 1 required keyword argument: 'key'"),
    (lambda: rz.vector_cosine(V, V, V), "vector_cosine() takes 2 positional arguments but 3 were given"),
    (lambda: rz.vector_distance(V, V, "l2", 4), "vector_distance() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: rz.CancelToken(1), "CancelToken.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: rz.vector_cosine(V, b=V, c=V), "vector_cosine() got an unexpected keyword argument 'c'"),
    (lambda: rz.vector_cosine(V, a=V), "vector_cosine() got multiple values for argument 'a'"),
    (lambda: rz.DatabaseOptions(True), "DatabaseOptions.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: rz.connect("x", "k"), "connect() takes from 0 to 1 positional arguments but 2 were given"),
])
def test_binding_refusals(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, wanted, name", [
    (dict(key=b"bytes"), "'bytes' object is not an instance of 'str'", "key"),
    (dict(key="k", path=b"x.kdb"), "'bytes' object is not an instance of 'str'", "path"),
    (dict(key="k", region_keys=None), "'None' is not an instance of 'bool'", "region_keys"),
    (dict(key="k", create=1), "'int' object is not an instance of 'bool'", "create"),
    (dict(key="k", options=rz.CancelToken()), "'CancelToken' object is not an instance of 'DatabaseOptions'", "options"),
])
def test_conversion_refusals_name_the_argument(kwargs, wanted, name):
    with pytest.raises(TypeError) as info:
        rz.connect(**kwargs)
    assert str(info.value) == wanted
    assert info.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("value, error, message", [
    (-1, ValueError, "busy_timeout must be a non-negative finite number of seconds, not -1"),
    (float("nan"), ValueError, "busy_timeout must be a non-negative finite number of seconds, not nan"),
    (float("inf"), ValueError, "busy_timeout must be a non-negative finite number of seconds, not inf"),
    ("5", TypeError, "must be real number, not str"),
])
def test_busy_timeout_is_a_non_negative_finite_number(value, error, message):
    with pytest.raises(error) as info:
        rz.connect(key="k", busy_timeout=value)
    assert str(info.value) == message
    if error is TypeError:
        assert info.value.__notes__ == ["while processing 'busy_timeout'"]
    rz.connect(key="k", busy_timeout=0).close()


def test_a_nul_in_a_path_is_refused_before_anything_is_made(tmp_path, monkeypatch):
    """The system reads a path up to its first NUL: each path argument refuses one, so that nothing is written,
    opened or granted under the cut name, which every call here would take."""
    monkeypatch.chdir(tmp_path)
    source, escrow = str(tmp_path / "src.kdb"), str(tmp_path / "escrow.key")
    db = rz.connect(source, key="s3cret", options=rz.DatabaseOptions(**FAST))
    db.export_key_backup("s3cret", "escrow-pass", escrow)
    os.mkdir("data")
    registry = rz.ToolRegistry()
    # (the call, the path whose cut form it would take)
    calls = [
        (lambda p: rz.connect(p, key="s3cret", create=True), "new.kdb"),
        (lambda p: rz.connect(p, key="s3cret"), source),
        (lambda p: db.backup(p), "copy.kdb"),
        (lambda p: db.compact(p), "compact.kdb"),
        (lambda p: db.export_key_backup("s3cret", "escrow-pass", p), "kb"),
        (lambda p: rz.Database.restore_key_from_backup(p, "escrow-pass", "new", source), escrow),
        (lambda p: rz.Database.restore_key_from_backup(escrow, "escrow-pass", "new", p), source),
        (lambda p: registry.add_file_read([p]), "data"),
        (lambda p: registry.add_file_write(["data", p]), "data"),
        (lambda p: registry.add_list_dir([p]), "data"),
        (lambda p: registry.add_run_command(["ls"], p, 1000), "data"),
    ]
    files, entries = sorted(str(p) for p in tmp_path.rglob("*")), db.verify_audit_log()["entries_verified"]
    for call, cut in calls:
        for path in [cut + "\0", cut + "\0" + str(tmp_path)]:
            with pytest.raises(ValueError) as info:
                call(path)
            assert str(info.value) == "embedded null character in path", path
            assert sorted(str(p) for p in tmp_path.rglob("*")) == files, path
    assert registry.names() == []
    assert db.verify_audit_log()["entries_verified"] == entries
    db.close()
    rz.connect(source, key="s3cret").close()


def test_path_like_is_refused(tmp_path):
    with pytest.raises(TypeError, match="'PosixPath' object is not an instance of 'str'"):
        rz.connect(tmp_path / "x.kdb", key="k")


def test_params_sequence_rules(mem):
    for params in [(7,), [7]]:
        assert mem.query("SELECT $1 AS v", params).rows == [(7,)]
    with pytest.raises(TypeError) as info:
        mem.execute("SELECT $1", "7")
    assert "str" in str(info.value) and info.value.__notes__ == ["while processing 'params'"]
    with pytest.raises(TypeError) as info:
        mem.query("SELECT 1", 5)
    assert str(info.value) == "'int' object is not an instance of 'Sequence'"
    assert info.value.__notes__ == ["while processing 'params'"]

    class Broken:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i < 1:
                return 5
            raise IndexError

    # A failing length is ignored; the items come from iteration.
    assert mem.query("SELECT $1 AS v", Broken()).rows == [(5,)]


def test_numpy_bools_pass_for_bool_parameters(tmp_path):
    db = rz.connect(key="k", region_keys=np.bool_(False), options=rz.DatabaseOptions(argon2_profile="iot"))
    assert not db.is_closed
