"""Entry points of the console programs `rozaradiz` and `rozaradiz-mcp`."""

import sys

from . import _core


def cli_main():
    """The interactive shell; its command line is the whole argument vector."""
    sys.exit(_core.cli_main(sys.argv))


def mcp_main():
    """The MCP server; its command line is the argument vector without the program."""
    sys.exit(_core.mcp_main(sys.argv[1:]))
