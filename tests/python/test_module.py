import importlib
import inspect
import subprocess
import sys
import weakref

import pytest

import rozaradiz as rz
from rozaradiz import _core

EXCEPTIONS = ["KestrixError", "EncryptionError", "IntegrityError", "OperationalError", "ProgrammingError",
              "DataError", "NotSupportedError", "LlmError", "AgentError", "InternalError"]
CLASSES = ["CancelToken", "Database", "QueryResult", "DatabaseOptions", "VectorIndex", "Filter"]
FUNCTIONS = ["vector_l2_squared", "vector_inner_product", "vector_cosine", "vector_distance", "vector_normalize"]
# The classes of registry entries 7 to 43 built so far, in registry order.
LATER_CLASSES = ["Memory", "RecallOptions", "MockEmbedder", "AtomHit", "RememberOutcome", "MemoryMaintenance",
                 "MemoryRegionInfo", "MemoryRegionInventory", "EvictionPolicy", "ErasureReceipt", "ReembedReport",
                 "RegionIdentity", "SlotErasure", "AtomAttestation", "MockReranker", "LLMClient", "BeliefGraph",
                 "Goal", "Task", "Hypothesis", "Evidence", "Reflection", "SelfModel", "CoInstantiationCheck", "ChainReport", "VerifiedExport",
                 "TraceEvictionPolicy", "ToolRegistry", "Agent", "AgentConfig", "AgentBudget", "LlmProposer",
                 "Completer", "PromptLibrary", "DiscoveryGoal", "AgentReport", "DiscoveryReport"]


def test_module_contents_in_export_order():
    assert _core.__version__ == "2.7.0" and rz.__version__ == "2.7.0"
    assert _core.__doc__ == ""
    assert _core.__all__ == ["__version__", *EXCEPTIONS, "cli_main", "mcp_main", "connect", *CLASSES, *FUNCTIONS,
                              *LATER_CLASSES]
    assert all(hasattr(_core, name) for name in _core.__all__)
    assert rz.__all__ == _core.__all__ and rz.connect is _core.connect


def test_classes_share_the_common_properties():
    for name in CLASSES + LATER_CLASSES:
        cls = getattr(_core, name)
        assert cls.__module__ == "builtins" and cls.__qualname__ == name
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for name in ["Database", "QueryResult", "Memory", "RegionIdentity", "AtomHit", "LLMClient", "ChainReport",
                 "VerifiedExport", "TraceEvictionPolicy"]:
        with pytest.raises(TypeError):
            getattr(_core, name)()
    for made in [_core.CancelToken(), _core.Goal("g"), _core.AgentConfig(), _core.ToolRegistry()]:
        assert not hasattr(made, "__dict__")
        with pytest.raises(AttributeError):
            made.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(made)


def test_exception_classes():
    base = _core.KestrixError
    assert base.__module__ == "rozaradiz" and base.__bases__ == (Exception,)
    for name in EXCEPTIONS[1:]:
        cls = getattr(_core, name)
        assert cls.__bases__ == (base,) and cls.__name__ == name and cls.__module__ == "rozaradiz"
    assert not issubclass(_core.IntegrityError, ValueError)
    assert _core.DataError.__doc__ == "Invalid value, type mismatch, overflow, or out-of-range data."
    assert _core.AgentError.recovery is None and _core.AgentError.storage_error is None
    err = _core.DataError("boom")
    assert err.args == ("boom",) and str(err) == "boom"


def test_text_signatures():
    cases = [
        (_core.connect, "(path=None, *, key, create=None, region_keys=False, options=None, busy_timeout=5.0)"),
        (_core.cli_main, "(argv)"),
        (_core.vector_distance, "(a, b, metric='l2')"),
        (_core.CancelToken, "()"),
        (_core.VectorIndex, "(vectors, ids, metric='l2', *, attrs=None)"),
        (_core.Filter, "(constraints=None)"),
        (_core.Filter.eq, "(attr, val)"),
        (_core.Database.execute, "(self, /, sql, params=None)"),
        (_core.Database.restore_key_from_backup, "(backup, backup_pass, new_db_pass, db_path)"),
        (_core.VectorIndex.search, "(self, /, query, k=10, *, ef=None, filter=None)"),
    ]
    for function, text in cases:
        assert str(inspect.signature(function)) == text, function
    assert _core.connect.__doc__.startswith("Open or create an encrypted database.")
    assert _core.connect.__self__ is _core


def test_reimport_exports_the_same_objects():
    first = sys.modules.pop("rozaradiz._core")
    try:
        again = importlib.import_module("rozaradiz._core")
        assert again is not first
        for name in ["Database", "CancelToken", "KestrixError", "AgentError"]:
            assert getattr(again, name) is getattr(first, name)
        assert again.AgentError.recovery is None
    finally:
        sys.modules["rozaradiz._core"] = first


def test_console_entries_refuse_a_str_argv():
    for entry in [_core.cli_main, _core.mcp_main]:
        with pytest.raises(TypeError) as info:
            entry("rozaradiz")
        assert "while processing 'argv'" in info.value.__notes__


def test_console_programs_are_installed():
    venv = __import__("conftest").ROOT / ".venv" / "bin"
    if not (venv / "rozaradiz").exists():
        pytest.skip("no .venv: run ./dev.sh build")
    done = subprocess.run([str(venv / "rozaradiz"), "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and "Interactive SQL shell" in done.stdout
    done = subprocess.run([str(venv / "rozaradiz-mcp"), "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and done.stderr == "rozaradiz-mcp: unknown argument: --help\n"


@pytest.mark.parametrize("unlocked", [False, True])
def test_internal_failures_are_caught_as_exception(unlocked):
    with pytest.raises(Exception) as info:
        _core._fail_internally("broken invariant", unlocked)
    assert type(info.value) is rz.InternalError and info.value.args == ("broken invariant",)
    assert isinstance(info.value, rz.KestrixError)
    # The lock and the thread's bookkeeping are intact afterwards.
    assert _core.CancelToken().is_cancelled is False


def test_reference_dropped_without_the_lock_is_released_at_the_next_entry():
    released = []

    class Probe:
        def __del__(self):
            released.append(True)

    _core._drop_on_engine_thread(Probe())
    assert released == []  # the engine thread's reference is still queued
    _core.CancelToken()
    assert released == [True]
