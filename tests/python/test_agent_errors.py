import pytest

import rozaradiz as rz
from rozaradiz import _core


def test_trace_persistence_failure_carries_the_recovery_record(mem):
    memory = mem.memory()
    with pytest.raises(rz.AgentError) as info:
        _core._agent_run_error("persist", memory, "absent")
    error = info.value
    assert str(error) == "failed to persist LLM traces (0 confirmed; 3 retained)"
    recovery = error.recovery
    assert list(recovery) == ["usage", "confirmed_persisted", "calls"]
    assert recovery["confirmed_persisted"] == 0 and len(recovery["calls"]) == 3
    # The first response has no token counts, so tokens and cost became unknown.
    assert recovery["usage"] == {"steps": 0, "tokens": None, "wall_secs": 0, "cost_usd": None, "proposals": 0,
                                 "checker_calls": 0}
    first, slow, reset = recovery["calls"]
    assert list(first) == ["request", "request_hash", "model_id", "client", "prompt", "attempt", "outcome"]
    assert first["request"]["messages"] == [{"role": "user", "content": "hi"}] and first["request"]["model_id"] == "m"
    assert first["request_hash"] == _core._llm_request_hash("m", {"messages": [{"role": "user", "content": "hi"}]})
    assert list(first["client"]) == ["endpoint_sha256", "provider", "wire_defaults_sha256"]
    assert first["client"]["provider"] == "in-process"
    assert list(first["prompt"]) == ["hash", "id", "source", "text", "version"]
    assert (first["prompt"]["id"], first["prompt"]["source"], first["prompt"]["version"]) == (
        "planner", "shipped_default", 1)
    assert first["prompt"]["text"] == rz.PromptLibrary().resolve("planner")
    assert first["outcome"] == {"kind": "response", "response": {"content": "ok", "tool_calls": [], "usage": None,
                                                                 "finish_reason": "stop"}}
    assert (first["attempt"], slow["attempt"], reset["attempt"]) == (1, 2, 3)
    assert slow["outcome"] == {"kind": "error", "error": {"status": 429, "retry_after": 7, "kind": "http",
                                                          "message": "slow down", "pre_dispatch": False,
                                                          "retryable": True}}
    assert reset["outcome"]["error"] == {"kind": "transport", "message": "reset", "pre_dispatch": False,
                                         "retryable": True}
    assert isinstance(error.storage_error, rz.ProgrammingError)
    assert "region 'absent' not found" in str(error.storage_error)
    assert rz.AgentError.recovery is None and rz.AgentError.storage_error is None


def test_other_run_errors():
    cases = [("llm", rz.LlmError, "llm http 400: bad"), ("budget", rz.AgentError, "budget exceeded: "),
             ("agent", rz.AgentError, "agent: run_discovery requires a verifier")]
    for kind, cls, text in cases:
        with pytest.raises(cls) as info:
            _core._agent_run_error(kind)
        assert str(info.value).startswith(text), kind
        assert getattr(info.value, "recovery", None) is None
