"""Embedded, encrypted database engine for AI agents."""

from ._core import __version__

__all__ = ["__version__"]
