"""`help()` on the memory, agent and tool classes shows how to call them: every public method has a text
signature and a docstring, every attribute of a record class says what it holds, and the methods that take
atoms name the atom dict's keys; and what a call raises, and what it writes, is what its docstring says."""

import inspect
import re

import numpy as np
import pytest

import rozaradiz as rz
from conftest import FAST
from rozaradiz import _core

CLASSES = [rz.Database, rz.Memory, rz.MemoryMaintenance, rz.BeliefGraph, rz.ToolRegistry, rz.Agent, rz.LLMClient,
           rz.MockEmbedder, rz.MockReranker, rz.CancelToken, rz.Completer, rz.PromptLibrary, rz.AgentConfig,
           rz.VectorIndex, rz.Filter, rz.QueryResult]
RECORDS = [rz.AtomHit, rz.AtomAttestation, rz.ErasureReceipt, rz.SlotErasure, rz.RememberOutcome,
           rz.RegionIdentity, rz.MemoryRegionInfo, rz.MemoryRegionInventory, rz.ReembedReport, rz.AgentReport,
           rz.DiscoveryReport, rz.AgentBudget, rz.DiscoveryGoal, rz.Goal, rz.Task, rz.Hypothesis, rz.Evidence,
           rz.Reflection, rz.SelfModel, rz.CoInstantiationCheck, rz.ChainReport, rz.VerifiedExport,
           rz.AgentConfig, rz.CancelToken, rz.QueryResult, rz.VectorIndex]
ATOM_KEYS = ["kind", "text", "payload", "importance", "confidence", "created_at", "expires_at", "immutable",
             "embedding"]
ATOM_METHODS = {"remember": ["region", "atom"], "remember_batch": ["atoms"],
                "remember_if_absent_keyed": ["region", "atom", "key"], "remember_if_absent_keyed_batch": ["entries"],
                "remember_replacing_keyed": ["region", "atom", "key"],
                "remember_replacing_keyed_batch": ["entries"]}


def public(cls):
    return [(name, getattr(cls, name)) for name in sorted(vars(cls)) if not name.startswith("_")]


def test_every_method_has_a_signature_and_a_docstring():
    bare = []
    for cls in CLASSES:
        for name, member in public(cls):
            if isinstance(member, property) or not callable(member):
                continue
            inspect.signature(member)  # raises without a valid text signature
            if not (member.__doc__ or "").strip():
                bare.append(f"{cls.__name__}.{name}")
    assert bare == []


def test_every_record_attribute_says_what_it_holds():
    bare = [f"{cls.__name__}.{name}" for cls in RECORDS for name, member in vars(cls).items()
            if not name.startswith("_") and type(member).__name__ == "getset_descriptor"
            and not (member.__doc__ or "").strip()]
    assert bare == []


def test_methods_documented_here_name_their_arguments():
    # Each entry: the method and the arguments its docstring must name.
    cases = [(getattr(rz.Memory, name), args) for name, args in ATOM_METHODS.items()] + [
        (rz.BeliefGraph.add_task, ["task", "deps", "goal_id"]),
        (rz.BeliefGraph.set_task_status, ["id", "status"]),
        (rz.ToolRegistry.add_run_command, ["allowed", "workdir", "timeout_ms"]),
        (rz.ToolRegistry.register, ["tool"]),
        (rz.Agent.run_discovery, ["goal"]),
    ]
    for method, args in cases:
        doc = method.__doc__
        assert [a for a in args if f"`{a}`" not in doc] == [], method.__name__
        assert set(args) <= set(inspect.signature(method).parameters), method.__name__
    for name in ATOM_METHODS:
        doc = getattr(rz.Memory, name).__doc__
        assert [k for k in ATOM_KEYS if f"  {k} (" not in doc and f"  {k} " not in doc] == [], name


def test_memory_says_it_holds_the_file_lock():
    assert "open and locked" in rz.Memory.__doc__


def test_calls_say_what_they_take_return_and_raise():
    # Each entry: what the docstring must name (arguments, result, exception classes).
    cases = [
        (rz.Agent, ["`memory`", "`region`", "`llm`", "`tools`", "`budget`", "`config`", "TypeError"]),
        (rz.Agent.run, ["`prompt`", "`AgentReport`", "LlmError", "AgentError", "InternalError", "KeyboardInterrupt"]),
        (rz.Agent.graph, ["`BeliefGraph`"]),
        (rz.LLMClient, ["LlmError", "`complete`"]),
        (rz.LLMClient.complete, ["LlmError", "`request`"]),
        (rz.Memory.link, ["`src`", "`dst`", "`kind`", "`weight`", "Returns None", "IntegrityError",
                          "ProgrammingError"]),
        (rz.Memory.forget, ["`ids`", "`force`", "`ErasureReceipt`", "ProgrammingError", "OperationalError"]),
        (rz.Memory.recall, ["`text`", "`embedding`", "`k`", "`AtomHit`", "DataError", "OperationalError"]),
        (rz.Memory.evict, ["`policy`", "`EvictionPolicy`", "Returns the number", "ProgrammingError"]),
        (rz.Database.integrity_check, ["every page", "every stored row", "\"row_decode_failed\"", "`busy_timeout`",
                                       "the database is busy", "a write transaction is\n    already active",
                                       "the operation was cancelled"]),
        (rz.Database.change_passphrase, ["`new` is empty (\"passphrase is required\")"]),
        (rz.Database.set_cancel, ["(\"the operation was cancelled\")"]),
    ] + [(getattr(rz.Memory, name), ["waits without a limit", "`Database.set_cancel`", "the operation was cancelled",
                                     "a write transaction is already active"])
         for name in ATOM_METHODS if name != "remember_if_absent_keyed_batch"]
    for member, names in cases:
        assert [n for n in names if n not in member.__doc__] == [], member.__qualname__
    # A memory write never gives up on a busy writer, so no docstring may say it does.
    assert [name for name, member in public(rz.Memory) if "waited too long" in (member.__doc__ or "")] == []
    assert "storage error" not in rz.Database.set_cancel.__doc__


def test_a_docstring_that_says_raises_names_the_class():
    classes = {"TypeError", "ValueError", "AttributeError", "KeyboardInterrupt", "InterruptedError", "OverflowError",
               "RuntimeError"}
    classes |= {name for name in dir(rz) if name.endswith("Error")}
    vague = []
    for cls in CLASSES:
        for name, member in [(cls.__name__, cls)] + public(cls):
            doc = member.__doc__ or ""
            for found in re.finditer(r"\braises?\b", doc, re.I):
                if not any(c in doc[found.end():found.end() + 80] for c in classes):
                    vague.append(f"{cls.__name__}.{name}: ...{doc[found.start():found.end() + 40]!r}")
    assert vague == []


def test_the_database_memory_and_graph_say_what_they_raise():
    # Each public call names the classes it raises (or that it raises none).
    silent = [f"{cls.__name__}.{name}" for cls in [rz.Database, rz.Memory, rz.BeliefGraph]
              for name, member in public(cls) if callable(member) and "aises" not in (member.__doc__ or "")]
    assert silent == []
    cases = [(rz.connect, {"EncryptionError", "OperationalError", "ProgrammingError", "IntegrityError"}),
             (rz.Database.execute, {"ProgrammingError", "DataError", "IntegrityError", "NotSupportedError",
                                    "OperationalError"}),
             (rz.Memory.recall, {"ProgrammingError", "ValueError", "DataError", "OperationalError"})]
    for documented, classes in cases:
        assert classes - set(re.findall(r"\b[A-Z]\w*Error\b", documented.__doc__)) == set(), documented.__name__



def test_what_a_call_raises_and_does_is_what_its_docstring_says(tmp_path):
    db = rz.connect(str(tmp_path / "a.db"), key="s3cret", create=True, region_keys=True,
                    options=rz.DatabaseOptions(**FAST))
    memory = db.memory()
    memory.create_encrypted_region("r", rz.MockEmbedder(8))
    memory.create_region("p", rz.MockEmbedder(8))
    atom = memory.remember("r", {"kind": "fact", "text": "x"})
    graph = rz.BeliefGraph(memory, "r")
    taken = tmp_path / "taken"
    taken.write_text("someone else's")
    db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(2));"
                      "CREATE TABLE j (id INTEGER PRIMARY KEY, a INTEGER); INSERT INTO j VALUES (1, 1), (2, 1)")
    index = rz.VectorIndex(np.eye(2, dtype=np.float32), np.array([1, 2], dtype=np.int64))

    def out_of_memory_in_a_join():
        _core._inject_fault("sql.join", 0, "memory")
        try:
            db.execute("SELECT x.id FROM j x JOIN j y ON x.a = y.a")
        finally:
            assert _core._fault_fired()

    def tripped():
        token = rz.CancelToken()
        token.cancel()
        return token

    keyless = tmp_path / "keyless.db"
    rz.connect(str(keyless), key="s3cret", create=True, options=rz.DatabaseOptions(**FAST)).close()
    (tmp_path / "keyless.db.kestrix-keys").unlink()

    nul_filter = {"a": "\x00"}
    # Each case: the documented method, a call of it, the class it raises, a text of the message. The docstring's
    # "Raises:" names the class, and quotes a ValueError's message.
    cases = [
        (rz.Memory.evolve, lambda: memory.evolve("r", atom, -1, 0.5), ValueError,
         "neighbors must not be negative, got -1"),
        (rz.BeliefGraph.top_scored, lambda: graph.top_scored(["fact"], -1), ValueError, "k must not be negative, got -1"),
        (rz.BeliefGraph.recall_relevant, lambda: graph.recall_relevant("x", -1), ValueError,
         "k must not be negative, got -1"),
        (rz.Database.backup, lambda: db.backup(5), TypeError, "'int' object is not an instance of 'str'"),
        (rz.Database.compact, lambda: db.compact(5), TypeError, "'int' object is not an instance of 'str'"),
        (rz.Database.execute_script, lambda: db.execute_script(3), TypeError, "'int' object is not an instance of 'str'"),
        (rz.Database.backup, lambda: db.backup(str(taken)), rz.OperationalError, "File exists"),
        (rz.Database.compact, lambda: db.compact(str(taken)), rz.OperationalError, "File exists"),
        (rz.Database.persist_ann_index, lambda: db.persist_ann_index("t", "v"), rz.DataError,
         "no ANN index declared on `v`"),
        (rz.Database.execute, out_of_memory_in_a_join, MemoryError, "out of memory while building a join result"),
        (rz.Database.execute, lambda: db.execute("SELECT $1", ["bad\udcff"]), ValueError,
         "string holds a lone surrogate at index 3 and cannot be encoded as UTF-8"),
        (rz.Memory.fetch, lambda: memory.fetch("p", "fact", payload_filter=nul_filter), rz.DataError,
         "payload_filter cannot hold U+0000: found in $.a"),
        (rz.MemoryMaintenance.fetch, lambda: db.memory_maintenance().fetch("p", "fact", payload_filter=nul_filter),
         rz.DataError, "payload_filter cannot hold U+0000: found in $.a"),
        (rz.BeliefGraph.set_goal_status, lambda: graph.set_goal_status(atom, "active"), rz.DataError,
         f"atom {atom} in region 'r' is not a goal: its kind is 'fact'"),
        (rz.AgentBudget, lambda: rz.AgentBudget(max_steps=-1), ValueError, "max_steps must not be negative, got -1"),
        (rz.DatabaseOptions, lambda: rz.DatabaseOptions(cache_size=0), ValueError, "cache_size must be at least 1 page"),
        (rz.DatabaseOptions, lambda: rz.DatabaseOptions(pbkdf2_iterations=0), ValueError,
         "pbkdf2_iterations must be from 600000 to 10000000, not 0"),
        (rz.Memory.create_region, lambda: memory.create_region("", rz.MockEmbedder(8)), ValueError,
         "name must not be empty"),
        (rz.Memory.fetch, lambda: memory.fetch("p", " "), ValueError, "kind must not be empty"),
        (rz.Memory.fetch_last, lambda: memory.fetch_last("p", ""), ValueError, "kind must not be empty"),
        (rz.Memory.count, lambda: memory.count("p", ""), ValueError, "kind must not be empty"),
        (rz.MemoryMaintenance.fetch, lambda: db.memory_maintenance().fetch("p", " "), ValueError,
         "kind must not be empty"),
        (rz.connect, lambda: rz.connect("x\0y", key="s3cret"), ValueError, "embedded null character in path"),
        (rz.Database.backup, lambda: db.backup("x\0y"), ValueError, "embedded null character in path"),
        (rz.Database.compact, lambda: db.compact("x\0y"), ValueError, "embedded null character in path"),
        (rz.Database.export_key_backup, lambda: db.export_key_backup("s3cret", "k", "x\0y"), ValueError,
         "embedded null character in path"),
        (rz.Database.restore_key_from_backup, lambda: rz.Database.restore_key_from_backup("x\0y", "k", "n", "d"),
         ValueError, "embedded null character in path"),
        (rz.DiscoveryGoal, lambda: rz.DiscoveryGoal(rz.Goal("g"), archive_width=-1), ValueError,
         "archive_width must not be negative, got -1"),
        (rz.TraceEvictionPolicy.keep_last_n, lambda: rz.TraceEvictionPolicy.keep_last_n(-1), ValueError,
         "n must not be negative, got -1"),
        (rz.VectorIndex.search, lambda: index.search(np.ones(2, np.float32), k=-1), ValueError,
         "k must not be negative, got -1"),
        (rz.PromptLibrary.set, lambda: rz.PromptLibrary().set("x", -1, "t"), ValueError,
         "version must not be negative, got -1"),
        (rz.Task, lambda: rz.Task("t", attempts=-1), ValueError, "attempts must not be negative, got -1"),
        (rz.LlmProposer, lambda: rz.LlmProposer(max_tokens=-1), ValueError,
         "max_tokens must not be negative, got -1"),
        (rz.AgentConfig, lambda: setattr(rz.AgentConfig(), "max_replans", -1), ValueError,
         "max_replans must not be negative, got -1"),
        (rz.AgentConfig.set_recall_context_graph_expand,
         lambda: rz.AgentConfig().set_recall_context_graph_expand(-1, ["causes"]), ValueError,
         "depth must not be negative, got -1"),
        (rz.RecallOptions, lambda: rz.RecallOptions(graph_expand=(-1, ["causes"])), ValueError,
         "depth must not be negative, got -1"),
        (rz.RecallOptions, lambda: rz.RecallOptions(weights=(1.0, 1.0, 1.0)), TypeError,
         "expected tuple of length 4, but got tuple of length 3"),
        (rz.TraceEvictionPolicy.by_age, lambda: rz.TraceEvictionPolicy.by_age(-5), ValueError,
         "older_than_micros must not be negative, got -5"),
        (rz.CancelToken.check, lambda: tripped().check(), InterruptedError, "operation interrupted"),
        (rz.Database.export_key_backup, lambda: db.export_key_backup("s3cret", "", str(tmp_path / "bk")),
         rz.EncryptionError, "passphrase is required"),
        (rz.connect, lambda: rz.connect(str(keyless), key="s3cret"), rz.OperationalError,
         "key file " + str(keyless) + ".kestrix-keys: I/O error: No such file or directory"),
    ]
    for method, call, raised, text in cases:
        with pytest.raises(raised) as info:
            call()
        assert text in str(info.value), method.__qualname__
        raises = " ".join(method.__doc__.split("Raises", 1)[1].split())
        assert raised.__name__ in raises, method.__qualname__
        assert raised is not ValueError or text in raises, method.__qualname__
    assert taken.read_text() == "someone else's"

    # export_key_backup replaces whatever file is at `dest`, and says so.
    assert "is replaced, whatever it holds" in " ".join(rz.Database.export_key_backup.__doc__.split())
    db.export_key_backup("s3cret", "b4ckup", str(taken))
    assert taken.stat().st_size == 124 and taken.read_bytes()[:4] == b"BYEK"
    # backup writes the key file and this database's key stores beside the copy, each named in its docstring, so
    # the copy opens with the same passphrase; compact says it writes them as backup does.
    db.backup(str(tmp_path / "copy.db"))
    beside = {p.name[len("copy.db"):] for p in tmp_path.glob("copy.db.*")}
    assert beside == {".kestrix-keys", ".kestrix-regions", ".kestrix-atomkeys"}
    assert [s for s in beside if f'"{s}"' not in rz.Database.backup.__doc__] == []
    assert "written beside the copy as `backup`" in " ".join(rz.Database.compact.__doc__.split())
    db.close()
    copy = rz.connect(str(tmp_path / "copy.db"), key="s3cret", region_keys=True)
    assert [h.text for h in copy.memory_maintenance().fetch("r", "fact")] == ["x"]
    copy.close()
    # timeout_ms=0 is no time at all, not "no limit" (a run shows it: see test_agent_runs).
    assert "with 0 every call times out at once" in " ".join(rz.ToolRegistry.add_run_command.__doc__.split())
