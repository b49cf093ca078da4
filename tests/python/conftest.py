import os
import pathlib
import subprocess
import sys
import textwrap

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

# The head of every script run_child runs: the package on the path, and
# `limited(headroom, call)`, which runs call() under an address-space limit
# `headroom` bytes above what the process holds, prints the MemoryError it
# raised, and lifts the limit again.
CHILD = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, sys.argv[2])
    import rozaradiz as rz


    def limited(headroom, call):
        with open("/proc/self/status") as status:
            held = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (held + headroom, hard))
        try:
            call()
            print("no failure")
        except MemoryError as e:
            print("MemoryError:", e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
""")


def run_child(script, db_path):
    """What `script` prints, run after CHILD in a process of its own with
    the database's path as its first argument; the process must end well."""
    done = subprocess.run([sys.executable, "-c", CHILD + textwrap.dedent(script), db_path, str(ROOT / "python")],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# The rows the short-session tests rewrite: six of 100 KB, each beyond one
# page, so that a rewrite frees and needs whole overflow chains.
BODIES = {i: bytes([i]) * 100_000 for i in range(6)}


def add_rewritable_rows(path):
    """Table b of `path` with the BODIES rows at generation 0."""
    db = rz.connect(path, key="s3cret")
    db.execute("CREATE TABLE b (id INTEGER PRIMARY KEY, gen INTEGER, body BLOB)")
    for i, body in BODIES.items():
        db.execute("INSERT INTO b VALUES ($1, 0, $2)", [i, body])
    db.close()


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
