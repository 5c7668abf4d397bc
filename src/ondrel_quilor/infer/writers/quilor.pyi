from pathlib import Path

from ondrel_quilor.data.quilor_json import QuilorDoc

__all__ = ["write_quilor"]

def write_quilor(doc: QuilorDoc, out_path: str | Path, indent: int | None = None) -> Path: ...
