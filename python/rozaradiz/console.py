"""Entry points of the console programs `rozaradiz` and `rozaradiz-mcp`."""

import os
import sys

from . import _core


def _invalid_argument(argv):
    """The first argument that is not UTF-8, as (its position, the offset of its first bad byte), or None.

    Python keeps the bytes of such an argument as lone surrogates, which no text the shell takes can hold.
    """
    for position, arg in enumerate(argv[1:], 1):
        try:
            os.fsencode(arg).decode("utf-8")
        except UnicodeDecodeError as bad:
            return position, bad.start
    return None


def _refuse_invalid_arguments(error_prefix):
    """Ends the program with a one-line error naming the first argument that is not UTF-8, if there is one."""
    invalid = _invalid_argument(sys.argv)
    if invalid is not None:
        sys.stderr.write(error_prefix + "invalid UTF-8 in command-line argument %d at byte %d\n" % invalid)
        sys.exit(1)


def cli_main():
    """The interactive shell; its command line is the whole argument vector."""
    _refuse_invalid_arguments("Error: ")
    sys.exit(_core.cli_main(sys.argv))


def mcp_main():
    """The MCP server; its command line is the argument vector without the program."""
    _refuse_invalid_arguments("rozaradiz-mcp: ")
    sys.exit(_core.mcp_main(sys.argv[1:]))
