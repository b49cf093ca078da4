"""Embedded, encrypted database engine for AI agents.

Everything lives in the extension module `rozaradiz._core`; this package
re-exports its public names.
"""

from . import _core
from ._core import *  # noqa: F401,F403

__all__ = list(_core.__all__)
__version__ = _core.__version__
