import pytest

import rozaradiz as rz


def test_mock_embedder_construction():
    for dim in [0, 65536, -1, True]:
        with pytest.raises(ValueError, match="^embedder dim must be a positive integer no greater than 65535$"):
            rz.MockEmbedder(dim)
    with pytest.raises(TypeError) as caught:
        rz.MockEmbedder(8.0)
    assert not getattr(caught.value, "__notes__", None)
    with pytest.raises(TypeError) as caught:
        rz.MockEmbedder(4, 3)
    assert caught.value.__notes__ == ["while processing 'metric'"]
    with pytest.raises(ValueError, match=r"^unknown embedding metric 'manhattan' \(cosine\|l2\|inner\)$"):
        rz.MockEmbedder(4, "Manhattan")
    wide = rz.MockEmbedder(65535, metric="Euclidean")
    assert (wide.dim, wide.metric, wide.model_id) == (65535, "l2", "mock-fnv1a-bow-v1")
    assert rz.MockEmbedder(4).metric == "cosine" and rz.MockEmbedder(4, "ip").metric == "inner"
    with pytest.raises(AttributeError):
        wide.dim = 3


def test_mock_embedder_vectors():
    model = rz.MockEmbedder(16)
    hello = model.embed(["hello world hello"])[0]
    assert hello[11] == 2.0 and hello[3] == 1.0 and sum(hello) == 3.0
    four = rz.MockEmbedder(4)
    assert four.embed([""]) == [[0.0, 0.0, 0.0, 0.0]] and four.embed([]) == []
    texts = ["a b", "b a", "a  b", "a\x1fb", "a\u00a0b", "a\u3000b", "the quick brown fox"]
    vectors = four.embed(texts)
    assert vectors[0] == vectors[1] == vectors[2] == vectors[4] == vectors[5]
    assert sum(vectors[3]) == 1.0 and sum(vectors[6]) == 4.0
    assert all(float(c).is_integer() for v in vectors for c in v)
    assert four.embed_queries(texts) == vectors == four.embed_with_cancel(texts, rz.CancelToken())
    assert four.embed_queries_with_cancel(texts=texts, cancel_token=None) == vectors
    with pytest.raises(TypeError) as caught:
        four.embed("abc")
    assert caught.value.__notes__ == ["while processing 'texts'"]
    with pytest.raises(TypeError) as caught:
        four.embed_with_cancel(["a"], 5)
    assert caught.value.__notes__ == ["while processing 'cancel_token'"]
    token = rz.CancelToken()
    token.cancel()
    for call in [four.embed_with_cancel, four.embed_queries_with_cancel]:
        with pytest.raises(rz.OperationalError, match="^embedding operation interrupted$"):
            call(["a"], token)


def test_mock_embedder_serves_a_region_without_python(mem):
    memory = mem.memory()
    model = rz.MockEmbedder(8, "cosine")
    memory.create_region("docs", model)
    assert memory.region("docs").model_id == "mock-fnv1a-bow-v1"
    memory.remember("docs", {"kind": "fact", "text": "same words here"})
    stored = mem.query("SELECT embedding FROM memory_atoms_d8_cosine").rows[0][0]
    assert list(stored) == model.embed(["same words here"])[0]


def test_mock_reranker():
    model = rz.MockReranker()
    assert model.model_id == "mock-reranker"
    assert model.rerank("red apple", ["apple pie", "Red apple apple", ""]) == [1.0, 2.0, 0.0]
    assert model.rerank("a\u3000b", ["b a c"]) == [2.0]
    assert model.rerank("", ["x y"]) == [0.0] and model.rerank("q", []) == []
    token = rz.CancelToken()
    assert model.rerank_with_cancel("a", ["a"], token) == [1.0]
    token.cancel()
    with pytest.raises(rz.OperationalError, match="^embedding operation interrupted$"):
        model.rerank_with_cancel("a", [], token)
    with pytest.raises(TypeError) as caught:
        model.rerank("a", "abc")
    assert caught.value.__notes__ == ["while processing 'passages'"]
    with pytest.raises(TypeError) as caught:
        model.rerank_with_cancel("a", ["b"], cancel_token="no")
    assert caught.value.__notes__ == ["while processing 'cancel_token'"]
