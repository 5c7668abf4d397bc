from pathlib import Path
from typing import SupportsIndex

from _typeshed import StrPath

from ondrel_quilor.data.quilor_json import QuilorDoc

__all__ = ["write_quilor"]

def write_quilor(doc: QuilorDoc, out_path: StrPath, indent: SupportsIndex | str | None = None) -> Path: ...
