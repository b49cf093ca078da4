import math

import numpy as np
import pytest

import rozaradiz as rz
from rozaradiz import _core

roundtrip = _core._llm_request_roundtrip


def test_request_dicts_round_trip():
    full = {
        "messages": [
            {"role": "system", "content": "be brief"},
            {"role": "user", "content": "hi"},
            {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "search",
                                                                 "arguments": {"q": "x"}}]},
            {"role": "tool", "call_id": "c1", "content": "found", "is_error": True},
        ],
        "tools": [{"name": "search", "description": "look up", "input_schema": {"type": "object"}}],
        "tool_choice": {"type": "tool", "name": "search"},
        "max_tokens": 4294967295,
        "temperature": 0.5,
        "effort": "max",
        "output_schema": {"type": "string"},
        "stop": ["END"],
        "seed": 18446744073709551615,
    }
    assert roundtrip(full) == {**full, "model_id": "m"}
    empty = roundtrip({"messages": []})
    assert list(empty) == ["messages", "tools", "tool_choice", "max_tokens", "temperature", "effort",
                           "output_schema", "stop", "seed", "model_id"]
    assert empty == {"messages": [], "tools": [], "tool_choice": "auto", "max_tokens": None, "temperature": None,
                     "effort": None, "output_schema": None, "stop": [], "seed": None, "model_id": "m"}
    # Unset values come back as None, which the reader refuses at the first of them.
    with pytest.raises(TypeError):
        roundtrip(empty)
    for key in ("max_tokens", "temperature", "effort", "seed"):
        del empty[key]
    assert roundtrip(empty)["output_schema"] is None
    cases = [
        ({"tool_choice": "ANY"}, "tool_choice", "any"),
        ({"tool_choice": {"name": "s"}}, "tool_choice", {"type": "tool", "name": "s"}),
        ({"effort": "Med"}, "effort", "medium"),
        ({"temperature": 0.7}, "temperature", 0.699999988079071),
        ({"max_tokens": True}, "max_tokens", 1),
        ({"system": "x", "model_id": "other"}, "model_id", "m"),
        ({"messages": [{"role": "tool", "call_id": "c"}]}, "messages",
         [{"role": "tool", "call_id": "c", "content": "", "is_error": False}]),
        ({"messages": [{"role": "user", "tool_calls": 5}]}, "messages", [{"role": "user", "content": ""}]),
        ({"messages": [{"role": "tool", "call_id": "c", "is_error": np.bool_(True)}]}, "messages",
         [{"role": "tool", "call_id": "c", "content": "", "is_error": True}]),
        ({"tools": [{"name": "t"}]}, "tools", [{"name": "t", "description": "", "input_schema": {}}]),
    ]
    for extra, key, expected in cases:
        assert roundtrip({"messages": [], **extra})[key] == expected, extra


def test_request_dicts_refused():
    cases = [
        ([], ValueError, "request must be a dict"),
        ({}, ValueError, "request missing 'messages'"),
        ({"messages": "hi"}, TypeError, None),
        ({"messages": [{"content": "x"}]}, ValueError, "message missing 'role'"),
        ({"messages": [{"role": "User"}]}, ValueError,
         "unknown message role 'User' (system|user|assistant|tool)"),
        ({"messages": [{"role": 1}]}, TypeError, None),
        ({"messages": [{"role": "tool"}]}, ValueError, "tool message requires 'call_id'"),
        ({"messages": [{"role": "tool", "call_id": "c", "is_error": 1}]}, TypeError, None),
        ({"messages": [{"role": "user", "content": None}]}, TypeError, None),
        ({"messages": [{"role": "assistant", "tool_calls": [{"id": "x"}]}]}, ValueError,
         "tool call missing 'name'"),
        ({"messages": [{"role": "User"}, {"content": 1}]}, ValueError, "unknown message role 'User'"),
        ({"messages": [], "tools": [{}]}, ValueError, "tool spec missing 'name'"),
        ({"messages": [], "tools": [[]]}, ValueError, "tool spec must be a dict"),
        ({"messages": [], "tool_choice": "none"}, ValueError,
         "unknown tool_choice 'none' (auto|any|{type:tool,name})"),
        ({"messages": [], "tool_choice": {"type": "auto"}}, ValueError, "tool_choice tool requires 'name'"),
        ({"messages": [], "tool_choice": None}, ValueError, "tool_choice must be a dict"),
        ({"messages": [], "effort": "Extreme"}, ValueError, "unknown effort 'extreme' (low|medium|high|max)"),
        ({"messages": [], "max_tokens": -1}, OverflowError, None),
        ({"messages": [], "max_tokens": 4294967296}, OverflowError, None),
        ({"messages": [], "seed": -1}, OverflowError, None),
        ({"messages": [], "stop": "x"}, TypeError, None),
        ({"messages": [], "output_schema": {1, 2}}, TypeError, None),
    ]
    for request, cls, text in cases:
        with pytest.raises(cls) as info:
            roundtrip(request)
        if text is not None:
            assert str(info.value).startswith(text), request


def test_usage_is_read_leniently():
    usage = _core._llm_usage
    assert usage({"input_tokens": 3, "output_tokens": 2, "cost_usd": 0.25}) == {
        "input_tokens": 3, "output_tokens": 2, "cost_usd": 0.25}
    for bad in [None, [], {"input_tokens": 3}, {"input_tokens": True, "output_tokens": 2},
                {"input_tokens": -1, "output_tokens": 2}, {"input_tokens": 2**32, "output_tokens": 2}]:
        assert usage(bad) is None, bad
    for cost in [-0.5, math.nan, math.inf, "x", True]:
        assert usage({"input_tokens": 3, "output_tokens": 2, "cost_usd": cost})["cost_usd"] is None, cost
    assert usage({"input_tokens": 3, "output_tokens": 2, "cost_usd": -0.0})["cost_usd"] == 0.0


class Scripted:
    model_id = "py-model"

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def complete(self, request):
        self.seen.append(request)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def bridge(answer, request=None):
    return _core._llm_bridge_complete(Scripted(answer), request or {"messages": [{"role": "user", "content": "q"}]})


def test_python_client_bridge_answers():
    call = {"id": "1", "name": "t", "arguments": {}}
    cases = [
        ("ok", {"content": "ok", "tool_calls": [], "usage": None, "finish_reason": "stop"}),
        ({"tool_calls": [call]}, {"content": "", "tool_calls": [call], "usage": None, "finish_reason": "tool_use"}),
        ({"tool_calls": []}, {"content": "", "tool_calls": [], "usage": None, "finish_reason": "stop"}),
        ({"content": "x", "finish_reason": "CONTENT_FILTER"}, {"finish_reason": "content_filter"}),
        ({"usage": {"input_tokens": 1}}, {"usage": None}),
        ({"usage": None}, {"usage": None}),
        ({"usage": {"input_tokens": 1, "output_tokens": 2}},
         {"usage": {"input_tokens": 1, "output_tokens": 2, "cost_usd": None}}),
    ]
    for answer, expected in cases:
        got = bridge(answer)
        assert {k: got[k] for k in expected} == expected, answer
    client = Scripted("ok")
    _core._llm_bridge_complete(client, {"messages": [], "seed": 3})
    assert client.seen[0]["model_id"] == "py-model" and client.seen[0]["seed"] == 3


def test_python_client_bridge_failures():
    cases = [
        (["x"], "llm backend error: ValueError: complete() result (str or dict) must be a dict"),
        (RuntimeError("boom"), "llm backend error: RuntimeError: boom"),
        ({"finish_reason": "done"}, "llm backend error: ValueError: unknown finish_reason 'done'"),
        ({"finish_reason": None}, "llm backend error: TypeError: "),
        ({"content": None}, "llm backend error: TypeError: "),
        ({"tool_calls": None}, "llm backend error: TypeError: "),
    ]
    for answer, text in cases:
        with pytest.raises(rz.LlmError) as info:
            bridge(answer)
        assert str(info.value).startswith(text), answer

    class NoComplete:
        model_id = "m"
    with pytest.raises(rz.LlmError, match="llm backend error: AttributeError: "):
        _core._llm_bridge_complete(NoComplete(), {"messages": []})


def test_python_client_token_counts_fall_back_to_the_estimate():
    count = _core._llm_bridge_count_tokens
    twelve = [{"role": "user", "content": "abcdefghijkl"}]
    two = [{"role": "user", "content": "hi"}, {"role": "user", "content": "yo"}]
    assert count(Scripted("x"), twelve) == 3 and count(Scripted("x"), two) == 2 and count(Scripted("x"), []) == 0

    class Counting(Scripted):
        def __init__(self, answer):
            super().__init__("x")
            self.count_answer = answer

        def count_tokens(self, messages):
            if isinstance(self.count_answer, BaseException):
                raise self.count_answer
            return self.count_answer
    assert count(Counting(True), twelve) == 1 and count(Counting(40), twelve) == 40
    for fallback in [-1, "7", RuntimeError("x"), 2**64]:
        assert count(Counting(fallback), twelve) == 3, fallback


def test_llm_client_class(monkeypatch):
    mock = rz.LLMClient.mock()
    assert mock.model_id == "mock" and mock.replay_misses is None
    assert mock.count_tokens([]) == 0
    assert mock.complete({"messages": [{"role": "user", "content": "hi"}]})["finish_reason"] == "stop"
    with pytest.raises(ValueError, match="request missing 'messages'"):
        mock.complete({})
    with pytest.raises(TypeError):
        rz.LLMClient()
    with pytest.raises(TypeError):
        mock.count_tokens("hi")
    with pytest.raises(rz.LlmError, match=r"unknown llm provider 'Claude' \(valid: mock, claude, openai, "
                                          r"ollama, gemini\)"):
        rz.LLMClient.provider("Claude", "m")
    monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
    with pytest.raises(rz.LlmError, match="llm provider 'claude' requires ANTHROPIC_API_KEY to be set"):
        rz.LLMClient.provider("claude", "m")
    assert rz.LLMClient.provider("ollama", "llama3").model_id == "llama3"
    monkeypatch.delenv("APP_PROVIDER", raising=False)
    monkeypatch.setenv("APP_MODEL", "chosen")
    assert rz.LLMClient.from_env("APP", "mock", "default").model_id == "mock"
    assert rz.LLMClient.from_env("APP", "ollama", "default").model_id == "chosen"
    monkeypatch.setenv("APP_PROVIDER", "")
    with pytest.raises(rz.LlmError, match="unknown llm provider ''"):
        rz.LLMClient.from_env("APP", "mock", "mock")
