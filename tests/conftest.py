import re
from pathlib import Path

import pytest

from ondrel_quilor.labelspace import LabelSpace

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture
def labelspace():
    """Three classes: 2-, 4- and 8-vertex lines."""
    return LabelSpace(names=("fence", "road", "river"), n_points=(2, 4, 8))


@pytest.fixture(scope="session")
def readme_text():
    return (ROOT / "README.md").read_text(encoding="utf-8")


@pytest.fixture(scope="session")
def readme_blocks(readme_text):
    """The README's ```python code blocks, in order."""
    return re.findall(r"^```python\n(.*?)^```$", readme_text, flags=re.S | re.M)
