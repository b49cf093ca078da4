import pathlib
import sys

# The build writes the extension module into python/rozaradiz/, so the
# source tree's python/ directory is the package root for the tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
