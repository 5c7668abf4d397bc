from pathlib import Path
from typing import SupportsIndex

from _typeshed import StrPath

from ondrel_quilor.data.quilor_json import QuilorDoc

__all__ = ["write_json_shapes"]

def write_json_shapes(
    doc: QuilorDoc,
    out_dir: StrPath,
    image_root: StrPath | None = None,
    version: object = "5.5.0",
    ndigits: SupportsIndex | None = 3,
) -> list[Path]: ...
def _image_path(file_name: str, json_dir: Path, image_root: StrPath | None) -> str: ...
