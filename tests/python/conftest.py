import os
import pathlib
import sys

import pytest

# The build writes the extension module into python/rozaradiz/, so the
# source tree's python/ directory is the package root for the tests. The
# test hooks (functions outside __all__) are exported only on request.
os.environ["ROZARADIZ_TEST_HOOKS"] = "1"
ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import rozaradiz as rz  # noqa: E402

# The lightest key derivation keeps tests fast; what is derived is the same.
FAST = dict(argon2_profile="iot")


@pytest.fixture
def mem():
    return rz.connect(key="s3cret", options=rz.DatabaseOptions(**FAST))


@pytest.fixture
def db_path(tmp_path):
    """A new file database, closed again; its path."""
    path = str(tmp_path / "notes.kdb")
    rz.connect(path, key="s3cret", options=rz.DatabaseOptions(**FAST)).close()
    return path


@pytest.fixture
def filedb(db_path):
    db = rz.connect(db_path, key="s3cret")
    yield db
    db.close()
