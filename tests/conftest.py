import pytest

from ondrel_quilor.labelspace import LabelSpace


@pytest.fixture
def labelspace():
    """Three classes: 2-, 4- and 8-vertex lines."""
    return LabelSpace(names=("fence", "road", "river"), n_points=(2, 4, 8))
