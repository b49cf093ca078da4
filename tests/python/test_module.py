import rozaradiz
from rozaradiz import _core


def test_version_is_exported():
    assert _core.__version__ == "2.7.0"
    assert rozaradiz.__version__ == _core.__version__
