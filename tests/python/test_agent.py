import pytest

import rozaradiz as rz


class ModelOnly:
    model_id = "py"


def test_agent_construction_takes_the_tools(mem):
    memory = mem.memory()
    memory.create_region("a", rz.MockEmbedder(8))
    tools = rz.ToolRegistry()
    tools.add_run_command(["ls"], ".", 100)
    config = rz.AgentConfig()
    agent = rz.Agent(memory, "a", rz.LLMClient.mock(), tools=tools, budget=rz.AgentBudget(max_steps=3),
                     config=config)
    assert tools.names() == []
    tools.add_run_command(["git"], ".", 100)
    assert tools.names() == ["run_command"]
    config.seed = 9
    rz.Agent(memory, "a", ModelOnly())
    first, second = agent.graph(), agent.graph()
    assert first is not second and first.tasks() == []
    goal = first.add_goal(rz.Goal("g"))
    assert second.get_goal(goal).prompt == "g"


def test_agent_arguments_are_checked(mem):
    memory = mem.memory()
    mock = rz.LLMClient.mock()
    cases = [
        (lambda: rz.Agent(mem, "a", mock), TypeError, "memory"),
        (lambda: rz.Agent(memory, 1, mock), TypeError, "region"),
        (lambda: rz.Agent(memory, "a", mock, tools=[]), TypeError, "tools"),
        (lambda: rz.Agent(memory, "a", mock, budget={}), TypeError, "budget"),
        (lambda: rz.Agent(memory, "a", mock, config=rz.AgentBudget()), TypeError, "config"),
    ]
    for build, cls, name in cases:
        with pytest.raises(cls) as info:
            build()
        assert f"while processing '{name}'" in info.value.__notes__
    with pytest.raises(AttributeError):
        rz.Agent(memory, "a", object())

    class BadModel:
        model_id = 3
    with pytest.raises(TypeError):
        rz.Agent(memory, "a", BadModel())
    with pytest.raises(TypeError):
        rz.Agent(memory, "a", mock, rz.ToolRegistry())
