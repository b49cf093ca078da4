import os
import pathlib
import re

import pytest

import rozaradiz as rz
from conftest import ROOT
from rozaradiz import _core


class PyTool:
    description = "echo"

    def __init__(self, name="echo", result=None, raises=None):
        self.name = name
        self.result = result
        self.raises = raises

    def call(self, arguments):
        if self.raises is not None:
            raise self.raises
        return arguments if self.result is None else self.result


def test_python_tools_register_and_answer():
    registry = rz.ToolRegistry()

    class Schema(PyTool):
        @property
        def input_schema(self):
            raise RuntimeError("no schema")
    registry.register(Schema())
    assert registry.specs() == [{"name": "echo", "description": "echo", "input_schema": {}}]
    registry.register(PyTool())
    assert registry.names() == ["echo"] and registry.contains("echo") and not registry.contains("Echo")
    assert registry.permissions("echo") == {"network": None, "filesystem": None, "exec": None}
    assert registry.permissions("nope") is None
    cases = [
        ({"b": 1, "a": [1, 2]}, None, '{"a":[1,2],"b":1}'),
        (None, "keep", "keep"),
        ({"x": "é"}, None, '{"x":"é"}'),
        (3, None, "3"),
    ]
    for arguments, result, text in cases:
        registry.register(PyTool(result=result))
        assert _core._tool_call(registry, "echo", arguments) == text
    registry.register(PyTool(result=object()))
    registry.register(PyTool("nothing", result=None))
    assert _core._tool_call(registry, "nothing", None) == "null"


def test_python_tool_failures():
    registry = rz.ToolRegistry()

    class NoDescription:
        name = "x"
    with pytest.raises(AttributeError):
        registry.register(NoDescription())

    class BadSchema(PyTool):
        input_schema = {1, 2}
    with pytest.raises(TypeError):
        registry.register(BadSchema())
    assert registry.names() == []
    registry.register(PyTool("raises", raises=ValueError("bad")))
    registry.register(PyTool("set", result={1, 2}))

    class NoCall:
        name = "nocall"
        description = ""
    registry.register(NoCall())
    for name, text in [("raises", "tool raises failed: ValueError: bad"),
                       ("set", "tool set failed: TypeError: Object of type set is not JSON serializable"),
                       ("nocall", "tool nocall failed: AttributeError: ")]:
        with pytest.raises(rz.OperationalError) as info:
            _core._tool_call(registry, name, {})
        assert str(info.value).startswith(text), name


def test_builtin_tools_and_permissions(tmp_path):
    registry = rz.ToolRegistry()
    target = tmp_path / "real"
    target.mkdir()
    link = tmp_path / "link"
    link.symlink_to(target)
    with pytest.raises(TypeError):
        registry.add_list_dir(str(target))
    registry.add_list_dir([link])
    assert registry.permissions("list_dir") == {"network": None,
                                                "filesystem": {"read": [str(target)], "write": []}, "exec": None}
    registry.add_file_read([str(target), str(target)])
    assert registry.permissions("file_read")["filesystem"]["read"] == [str(target), str(target)]
    missing = tmp_path / "missing"
    with pytest.raises(rz.OperationalError) as info:
        registry.add_file_write([str(target), str(missing)])
    assert str(info.value).startswith(f"tool file_write failed: allowed root {missing} is not resolvable: "
                                      f"{os.strerror(2)}")
    assert not registry.contains("file_write")
    with pytest.raises(TypeError):
        registry.add_file_read([b"/tmp"])
    registry.add_run_command(["ls", "ls", "git"], ".", 5000)
    assert registry.permissions("run_command")["exec"] == {"programs": ["ls", "git"],
                                                          "working_dir": os.path.realpath("."), "timeout_ms": 5000}
    for programs, text in [(["/bin/ls"], 'tool run_command failed: allowed program "/bin/ls" must be a bare basename'),
                           (["a\tb"], r'allowed program "a\tb" must be a bare basename'),
                           (["ls", "no-such-prog"],
                            'allowed program "no-such-prog" not found on the search path (PATH)')]:
        with pytest.raises(rz.OperationalError) as info:
            registry.add_run_command(programs, ".", 0)
        assert text in str(info.value)
    for programs in (["ls"], ["with space"]):
        with pytest.raises(rz.OperationalError, match="working dir .* is not resolvable"):
            registry.add_run_command(programs, str(missing), 0)
    with pytest.raises(OverflowError) as info:
        registry.add_run_command(["ls"], ".", -1)
    assert "while processing 'timeout_ms'" in info.value.__notes__
    registry.register(PyTool("run_command"))
    assert registry.permissions("run_command") == {"network": None, "filesystem": None, "exec": None}
    (target / "a.txt").write_text("hello")
    assert _core._tool_call(registry, "file_read", {"path": str(target / "a.txt")}) == "hello"


def test_reentrant_registry_use_is_refused():
    registry = rz.ToolRegistry()

    class Nosy(PyTool):
        @property
        def name(self):
            return str(registry.names())

        @name.setter
        def name(self, value):
            pass
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        registry.register(Nosy())
    assert registry.names() == []


def test_memory_tools(mem):
    memory = mem.memory()
    registry = rz.ToolRegistry()
    registry.add_mem_recall(memory, "not yet")
    registry.add_mem_remember(memory=memory, region="not yet")
    assert registry.names() == ["mem_recall", "mem_remember"]
    assert registry.permissions("mem_recall") == {"network": None, "filesystem": None, "exec": None}
    with pytest.raises(TypeError):
        registry.add_mem_recall(mem, "r")


def test_the_scrub_rules_read_alike_in_the_readme_the_docstring_and_the_header():
    first, last = "A variable is removed", "passes unchanged."

    def rules(text):
        return text[text.index(first):text.index(last) + len(last)]
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    block = rules(readme[readme.index("The environment scrub of `run_command`:"):])
    header = (ROOT / "src/ai/tools/environment_scrub.h").read_text(encoding="utf-8")
    comment = "\n".join(line[3:] if line.startswith("// ") else line[2:]
                        for line in header.splitlines() if line.startswith("//"))
    stated = rules(rz.ToolRegistry.add_run_command.__doc__)
    assert re.sub(r"^  ", "", block, flags=re.M) == stated
    assert rules(comment) == stated
