import math
import threading

import pytest

import rozaradiz as rz
from rozaradiz import _core


@pytest.fixture
def memory(mem):
    memory = mem.memory()
    memory.create_region("notes", rz.MockEmbedder(16))
    memory.remember_batch("notes", [
        {"kind": "fact", "text": "red apple pie", "importance": 0.5},
        {"kind": "fact", "text": "green pear"},
        {"kind": "note", "text": "apple orchard tour"},
    ])
    return memory


def test_recall_returns_atom_hits(memory):
    hits = memory.recall("NOTES", text="red apple pie", k=2)
    assert [h.text for h in hits][0] == "red apple pie" and len(hits) == 2
    best = hits[0]
    assert (best.id, best.kind, best.importance, best.confidence, best.payload) == (1, "fact", 0.5, 1.0, None)
    assert best.relevance is not None and best.distance is not None and best.graph_depth is None
    assert best.expires_at is None and best.immutable is False and best.created_at > 0
    assert repr(best).startswith("AtomHit(id=1, kind=fact, importance=0.5000, relevance=Some(")
    with pytest.raises(AttributeError):
        best.text = "x"
    with pytest.raises(TypeError):
        _core.AtomHit()
    assert [h.kind for h in memory.recall("notes", text="apple", kinds=["note"])] == ["note"]
    vector = rz.MockEmbedder(16).embed(["green pear"])[0]
    assert memory.recall("notes", embedding=vector, k=1)[0].text == "green pear"
    assert memory.recall("notes", text="apple", k=0) == []


def test_recall_argument_checks(memory):
    options = rz.RecallOptions()
    cases = [
        (dict(), ValueError, "^text= or embedding= is required$"),
        (dict(options=options), ValueError, "^text= or embedding= is required$"),
        (dict(embedding=[math.nan] + [0.0] * 15), ValueError,
         r"^embedding contains non-finite values \(NaN or inf\)$"),
        (dict(embedding=[1e39] + [0.0] * 15), ValueError, "non-finite"),
        (dict(embedding=[1.0] * 3), rz.DataError, "^the query embedding has dim 3, region 'notes' has dim 16$"),
        (dict(text="x", options=rz.RecallOptions(weights=(math.nan, 0.2, 0.2, 0.15))), rz.DataError,
         "^recall fusion weight 'semantic' must be finite$"),
        (dict(text="x", k=-1), ValueError, "^k must not be negative, got -1$"),
        (dict(text="x", k=-2**70), ValueError, f"^k must not be negative, got {-2**70}$"),
    ]
    for kwargs, cls, text in cases:
        with pytest.raises(cls, match=text):
            memory.recall("notes", **kwargs)
    for kwargs, name in [(dict(text=3), "text"), (dict(text="x", k=2**64), "k"), (dict(text="x", kinds="fact"), "kinds"),
                         (dict(text="x", options={}), "options")]:
        with pytest.raises((TypeError, OverflowError)) as caught:
            memory.recall("notes", **kwargs)
        assert caught.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(rz.ProgrammingError, match="^region 'gone' not found"):
        memory.recall("Gone", text="x")


def test_recall_options():
    with pytest.raises(TypeError):
        rz.RecallOptions(weights=[0.1, 0.2, 0.3, 0.4])
    with pytest.raises(TypeError, match="4"):
        rz.RecallOptions(weights=(0.1, 0.2, 0.3))
    with pytest.raises(TypeError):
        rz.RecallOptions(graph_expand=(1, "causes"))
    with pytest.raises(ValueError, match="unknown edge kind 'cause'"):
        rz.RecallOptions(graph_expand=(1, ["CAUSES", "cause"]))
    with pytest.raises(TypeError) as caught:
        rz.RecallOptions(include_superseded=1)
    assert caught.value.__notes__ == ["while processing 'include_superseded'"]
    with pytest.raises(TypeError):
        rz.RecallOptions(payload_filter={"a": object()})
    rz.RecallOptions(graph_expand=(2, ["CAUSES", "Refines"]), include_superseded=True, as_of_micros=5,
                     payload_filter={"a": 1}, weights=(1, 0, 0, 0))
    with pytest.raises(TypeError):
        rz.RecallOptions(None)


def test_recall_with_options(memory):
    memory.remember("notes", {"kind": "fact", "text": "tagged apple", "payload": {"tag": "x"}})
    hits = memory.recall("notes", text="apple", options=rz.RecallOptions(payload_filter={"tag": "x"}))
    assert [h.text for h in hits] == ["tagged apple"] and hits[0].payload == {"tag": "x"}
    memory.link("notes", 1, 2, "causes")
    expand = rz.RecallOptions(graph_expand=(1, ["causes"]), weights=(1.0, 0.0, 0.0, 0.0))
    hits = memory.recall("notes", text="red apple pie", k=1, kinds=["fact"], options=expand)
    assert [(h.id, h.graph_depth) for h in hits][:2] == [(1, None), (2, 1)]


def test_mmr_limits(memory):
    for call in [lambda **kw: memory.recall_mmr("never", text="x", **kw),
                 lambda **kw: memory.preflight_mmr("never", **kw)]:
        assert call(k=0) in ([], None) and call(fetch_k=0) in ([], None)
        for lam in [1.0000001, -0.1, math.nan]:
            with pytest.raises(rz.DataError, match="^MMR lambda must be finite and between 0 and 1$"):
                call(lambda_mult=lam)
        with pytest.raises(rz.DataError, match="^MMR candidate count exceeds the work limit of 4096$"):
            call(fetch_k=4097)
    with pytest.raises(rz.DataError, match="^MMR recall does not support graph expansion$"):
        memory.recall_mmr("never", text="x", options=rz.RecallOptions(graph_expand=(1, ["causes"])))
    memory.preflight_mmr("notes", fetch_k=4096, k=4, lambda_mult=0.0)
    memory.create_region("euclid", rz.MockEmbedder(4, "l2"))
    with pytest.raises(rz.DataError, match="^MMR recall currently requires a cosine region$"):
        memory.preflight_mmr("euclid")
    memory.create_region("wide", rz.MockEmbedder(4096))
    memory.preflight_mmr("wide", fetch_k=1024, k=1)
    memory.create_region("wider", rz.MockEmbedder(4097))
    with pytest.raises(rz.DataError, match="^MMR candidate-vector bytes exceeds the work limit of 16777216$"):
        memory.preflight_mmr("wider", fetch_k=1024, k=1)
    memory.create_region("square", rz.MockEmbedder(1024))
    with pytest.raises(rz.DataError, match="^MMR similarity components exceeds the work limit of 67108864$"):
        memory.preflight_mmr("square", fetch_k=257, k=257)
    hits = memory.recall_mmr("notes", text="apple", k=2, fetch_k=3, lambda_mult=1.0)
    assert len(hits) == 2


class Reranker:
    def __init__(self, model_id="m", scores=None):
        self.model_id = model_id
        self.scores = scores or (lambda query, passages, token: [float(len(p)) for p in passages])
        self.calls = []

    def rerank_with_cancel(self, query, passages, cancel_token):
        self.calls.append((query, list(passages), _core._lock_depth()))
        return self.scores(query, passages, cancel_token)


def test_set_reranker_checks(memory):
    cases = [
        (Reranker(model_id="  "), {}, ValueError, "^reranker model_id must be a nonblank string$"),
        (Reranker(model_id=3), {}, TypeError, ""),
        (type("NoMethod", (), {"model_id": "m"})(), {"strategy": "nonsense"}, TypeError,
         r"^reranker must provide a callable rerank_with_cancel\(query, passages, cancel_token\) method$"),
        (rz.MockReranker(), {"strategy": "Fancy"}, ValueError, r"^unknown rerank strategy 'fancy' \(replace\|rrf\)$"),
    ]
    for rrf_k in [0, -1, math.nan, 1e39]:
        cases.append((rz.MockReranker(), {"rrf_k": rrf_k}, ValueError, "^rrf_k must be finite and greater than zero$"))
    for reranker, kwargs, cls, text in cases:
        with pytest.raises(cls, match=text):
            memory.set_reranker(reranker, **kwargs)
    memory.set_reranker(rz.MockReranker(), strategy="RRF")
    memory.set_reranker(rz.MockReranker(), strategy="replace", rrf_k=-1)
    assert memory.clear_reranker() is None and memory.clear_reranker() is None


def test_python_reranker_in_recall(memory):
    reranker = Reranker(model_id=" m ")
    memory.set_reranker(reranker, strategy="replace")
    hits = memory.recall("notes", text="apple", k=3)
    assert [h.text for h in hits] == ["apple orchard tour", "red apple pie", "green pear"]
    query, passages, depth = reranker.calls[-1]
    assert query == "apple" and sorted(passages) == sorted(h.text for h in hits) and depth == 1
    vector = rz.MockEmbedder(16).embed(["apple"])[0]
    memory.recall("notes", embedding=vector)
    assert len(reranker.calls) == 1
    cases = [
        (lambda q, p, t: [1.0] * (len(p) - 1), "^embedding backend error: rerank returned 2 scores for 3 passages$"),
        (lambda q, p, t: [0.0, math.nan, 0.0], r"^embedding backend error: rerank returned non-finite score NaN at index 1$"),
        (lambda q, p, t: (_ for _ in ()).throw(KeyError("k")), "^embedding backend error: KeyError: 'k'$"),
        (lambda q, p, t: (_ for _ in ()).throw(InterruptedError()), "^embedding operation interrupted$"),
    ]
    for scores, text in cases:
        reranker.scores = scores
        with pytest.raises(rz.OperationalError, match=text):
            memory.recall("notes", text="apple", k=3)
    memory.clear_reranker()
    assert len(memory.recall("notes", text="apple", k=3)) == 3


def test_query_side_of_a_python_embedder(mem):
    memory = mem.memory()
    seen = []

    class Asymmetric:
        dim, metric, model_id = 2, "cosine", "asym"

        def embed_with_cancel(self, texts, cancel_token):
            seen.append(("passage", list(texts)))
            return [[1.0, 0.0] for _ in texts]

        def embed_queries_with_cancel(self, texts, cancel_token):
            seen.append(("query", list(texts)))
            return [[1.0, 0.0] for _ in texts]

    memory.create_region("r", Asymmetric())
    memory.remember("r", {"kind": "fact", "text": "stored"})
    assert memory.recall("r", text="asked")[0].text == "stored"
    assert seen == [("passage", ["stored"]), ("query", ["asked"])]


def test_recall_releases_the_lock(mem):
    memory = mem.memory()
    depths = []

    class Recording:
        dim, metric, model_id = 2, "cosine", "rec"

        def embed_with_cancel(self, texts, cancel_token):
            depths.append(_core._lock_depth())
            return [[1.0, 0.0] for _ in texts]

    memory.create_region("r", Recording())
    memory.remember("r", {"kind": "fact", "text": "stored"})
    worker = threading.Thread(target=lambda: memory.recall("r", text="q"))
    worker.start()
    worker.join(10)
    assert depths == [1, 1]


def test_relevance_text_in_the_atom_hit_repr(memory):
    # With "replace" the reranker's scores become the relevance outright.
    for score, text in [(0.61, "0.61"), (1.0, "1.0"), (0.25, "0.25"), (0.0, "0.0"), (1e-5, "1e-5"),
                        (2.5e-7, "2.5e-7"), (1e16, "1e16"), (123456.5, "123456.5"), (0.0001, "0.0001"),
                        (-3.0, "-3.0")]:
        memory.set_reranker(Reranker(scores=lambda q, p, t: [score] * len(p)), strategy="replace")
        hit = memory.recall("notes", text="apple", k=1)[0]
        assert repr(hit).endswith(f"relevance=Some({text}))"), repr(hit)
        assert hit.relevance == pytest.approx(score, rel=1e-6)


def test_profile_returns_the_edges_among_its_atoms(memory):
    memory.link("notes", 1, 3, "refines", 0.5)
    memory.link("notes", 1, 3, "causes")
    memory.link("notes", 1, 2, "causes")
    profile = memory.profile("notes", text="apple", k=2, kinds=["fact", "note"])
    assert list(profile) == ["atoms", "edges", "edges_truncated"]
    assert sorted(h.id for h in profile["atoms"]) == [1, 3]
    assert [(e["src"], e["dst"], e["kind"]) for e in profile["edges"]] == [(1, 3, "causes"), (1, 3, "refines")]
    assert profile["edges_truncated"] is False
    cut = memory.profile("notes", text="apple", k=2, kinds=["fact", "note"], edge_limit=1)
    assert (len(cut["edges"]), cut["edges_truncated"]) == (1, True)
    none = memory.profile("notes", text="apple", k=2, kinds=["fact", "note"], edge_limit=0)
    assert (none["edges"], none["edges_truncated"]) == ([], True)
    with pytest.raises(ValueError, match="^edge_limit must not be negative, got -1$"):
        memory.profile("notes", text="apple", edge_limit=-1)
    with pytest.raises(rz.DataError, match="^profile edge limit out of range$"):
        memory.profile("notes", text="apple", edge_limit=2**64 - 1)
