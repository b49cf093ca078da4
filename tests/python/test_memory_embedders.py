import threading

import numpy as np
import pytest

import rozaradiz as rz


class Protocol:
    """An embedder whose answer each case sets."""

    def __init__(self, dim=3, metric="cosine", model_id="m1", answer=None):
        self.dim, self.metric, self.model_id = dim, metric, model_id
        self.answer = answer or (lambda texts, token: [[1.0, 0.0, 0.0] for _ in texts])
        self.tokens = []

    def embed_with_cancel(self, texts, cancel_token):
        self.tokens.append(cancel_token)
        return self.answer(texts, cancel_token)


def attrs(**given):
    """A bare object with the given attributes."""
    obj = type("Bare", (), {})()
    for name, value in given.items():
        setattr(obj, name, value)
    return obj


def embed(texts, token):
    return [[1.0, 0.0, 0.0] for _ in texts]


@pytest.fixture
def memory(mem):
    return mem.memory()


def test_protocol_checks_at_conversion(memory):
    cases = [
        (attrs(metric="cosine", model_id="m", embed_with_cancel=embed), AttributeError, "dim"),
        (attrs(dim=True, metric="cosine", model_id="m", embed_with_cancel=embed), ValueError,
         "embedder dim must be a positive integer no greater than 65535"),
        (attrs(dim=0, metric="cosine", model_id="m", embed_with_cancel=embed), ValueError, "positive integer"),
        (attrs(dim=65536, metric="cosine", model_id="m", embed_with_cancel=embed), ValueError, "positive integer"),
        (attrs(dim=3.0, metric="cosine", model_id="m", embed_with_cancel=embed), TypeError, ""),
        (attrs(dim=3, metric="Manhattan", model_id="m", embed_with_cancel=embed), ValueError,
         r"unknown embedding metric 'manhattan' \(cosine\|l2\|inner\)"),
        (attrs(dim=3, metric=2, model_id="m", embed_with_cancel=embed), TypeError, ""),
        (attrs(dim=3, metric="l2", model_id=" Default ", embed_with_cancel=embed), ValueError,
         "embedder model_id must be a nonblank string other than 'unknown' or 'default'"),
        (attrs(dim=3, metric="l2", model_id="\u3000", embed_with_cancel=embed), ValueError, "nonblank"),
        (attrs(dim=3, metric="l2", model_id="m"), TypeError,
         r"embedder must provide a callable embed_with_cancel\(texts, cancel_token\) method"),
        (attrs(dim=3, metric="l2", model_id="m", embed_with_cancel=5), TypeError, "callable embed_with_cancel"),
        (attrs(dim=3, metric="l2", model_id="m", embed_with_cancel=embed, embed_queries_with_cancel=1), TypeError,
         "embedder embed_queries_with_cancel attribute must be callable"),
    ]
    for embedder, cls, text in cases:
        with pytest.raises(cls, match=text) as caught:
            memory.create_region("r", embedder)
        assert not getattr(caught.value, "__notes__", None)
    assert memory.regions() == []


def test_identity_is_read_once_and_normalised(memory):
    embedder = Protocol(dim=65535, metric="EuClidean", model_id="  m1\t")
    memory.create_region("wide", embedder)
    embedder.model_id, embedder.dim = "changed", 2
    identity = memory.region("wide")
    assert (identity.dim, identity.metric, identity.model_id) == (65535, "l2", "m1")
    for alias, metric in [("ip", "inner"), ("DOT", "inner"), ("inner_product", "inner"), ("cos", "cosine")]:
        memory.create_region("r_" + metric + alias, Protocol(metric=alias))
        assert memory.region("r_" + metric + alias).metric == metric


def test_embedding_protocol_violations(memory):
    def raises(error):
        def answer(texts, token):
            raise error
        return answer

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no")

    cases = [
        (lambda texts, token: [[1.0, 0.0, 0.0]] * 3, rz.OperationalError,
         "embedding backend error: embed_with_cancel returned 3 vectors for 1 texts"),
        (lambda texts, token: [[1.0, 0.0]], rz.OperationalError,
         "embedding backend error: embed_with_cancel returned dim 2 != declared dim 3"),
        (lambda texts, token: "abc", rz.OperationalError, "embedding backend error: TypeError: "),
        (lambda texts, token: [[1.0, "x", 0.0]], rz.OperationalError, "embedding backend error: TypeError: "),
        (lambda texts, token: [[float("nan"), 0.0, 0.0]], rz.DataError,
         "passage embedding for region 'r' has a non-finite component at index 0"),
        (raises(ValueError("bad model")), rz.OperationalError, "embedding backend error: ValueError: bad model"),
        (raises(Unprintable()), rz.OperationalError,
         "embedding backend error: test_embedding_protocol_violations.<locals>.Unprintable: <exception str() failed>"),
        (raises(InterruptedError("stop")), rz.OperationalError, "embedding operation interrupted"),
    ]
    embedder = Protocol()
    memory.create_region("r", embedder)
    for answer, cls, text in cases:
        embedder.answer = answer
        with pytest.raises(cls) as caught:
            memory.remember("r", {"kind": "fact", "text": "one"})
        assert str(caught.value).startswith(text), str(caught.value)
    assert memory.count("r", "fact") == 0
    # A 2-D array and a list of 1-D arrays both qualify.
    for answer in [lambda texts, token: np.ones((len(texts), 3), dtype=np.float32),
                   lambda texts, token: [np.array([0.5, 0.5, 0.0])] * len(texts)]:
        embedder.answer = answer
        memory.remember("r", {"kind": "fact", "text": "ok"})
    assert memory.count("r", "fact") == 2


def test_remember_releases_the_lock_and_passes_the_cancel_token(mem):
    memory = mem.memory()
    depths = []

    def answer(texts, token):
        depths.append((rz._core._lock_depth(), threading.get_ident()))
        return [[1.0, 0.0, 0.0] for _ in texts]

    embedder = Protocol(answer=answer)
    memory.create_region("r", embedder)
    mem.set_cancel(rz.CancelToken())
    worker = threading.Thread(target=lambda: memory.remember("r", {"kind": "fact", "text": "x"}))
    worker.start()
    worker.join(10)
    # The embedder ran on the calling thread after remember had let go of
    # the interpreter lock: only its own re-entry holds it.
    assert depths == [(1, worker.ident)]
    assert isinstance(embedder.tokens[-1], rz.CancelToken) and not embedder.tokens[-1].is_cancelled
    mem.set_cancel(None)
    memory.remember("r", {"kind": "fact", "text": "y"})
    assert embedder.tokens[-1] is None
