from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any, Protocol, SupportsFloat, SupportsIndex, SupportsInt, TypeVar

import numpy as np
from _typeshed import StrPath
from typing_extensions import Self, TypeAlias

_IntLike: TypeAlias = str | bytes | SupportsInt | SupportsIndex
# Pairs [[x, y], ...] or flat [x0, y0, ...], or anything NumPy converts. Not ArrayLike:
# beside it mypy takes a literal such as [[0, 0], [1, 0.5]] for a list[object].
_Points: TypeAlias = Iterable[float | Iterable[float]] | None
_ImageT = TypeVar("_ImageT", bound=QuilorImage)
_AnnotationT = TypeVar("_AnnotationT", bound=QuilorAnnotation)

class _HasArray(Protocol):
    def __array__(self) -> np.ndarray: ...

class _Pair(Protocol):
    def __getitem__(self, index: int, /) -> object: ...

FORMAT: str
FORMAT_VERSION: str

@dataclass
class QuilorImage:
    id: int
    file_name: str
    width: int
    height: int
    source: str | None = None
    group: str | None = None
    parent: dict[str, Any] | None = None
    geo: dict[str, Any] | None = None
    extra: dict[str, Any] = field(default_factory=dict)
    def to_dict(self) -> dict[str, Any]: ...
    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> Self: ...

@dataclass
class QuilorAnnotation:
    id: int
    image_id: int
    category_id: int
    points: np.ndarray
    iscrowd: int = 0
    occluded: bool = False
    attributes: dict[str, Any] | None = None
    parent_annotation_id: int | None = None
    cut_ends: tuple[bool, bool] = (False, False)
    score: float | None = None
    def __init__(
        self,
        id: int,
        image_id: int,
        category_id: int,
        points: _Points | _HasArray,
        iscrowd: SupportsIndex = 0,
        occluded: bool = False,
        attributes: dict[str, Any] | None = None,
        parent_annotation_id: int | None = None,
        cut_ends: _Pair = (False, False),
        score: SupportsFloat | SupportsIndex | None = None,
    ) -> None: ...
    def __post_init__(self) -> None: ...
    @property
    def n_vertices(self) -> int: ...
    def to_dict(self, ndigits: SupportsIndex | None = 3) -> dict[str, Any]: ...
    @classmethod
    def from_dict(cls, d: Mapping[str, Any]) -> Self: ...

@dataclass
class QuilorDoc:
    categories: list[dict[str, Any]]
    images: list[QuilorImage] = field(default_factory=list)
    annotations: list[QuilorAnnotation] = field(default_factory=list)
    info: dict[str, Any] = field(default_factory=dict)
    @classmethod
    def new(cls, categories: Iterable[Mapping[str, Any]], source: str = "", labelspace: str = "", **info: Any) -> Self: ...
    @classmethod
    def load(cls, path: StrPath) -> Self: ...
    def to_dict(self) -> dict[str, Any]: ...
    def save(self, path: StrPath, indent: SupportsIndex | str | None = None) -> None: ...
    def __len__(self) -> int: ...
    @property
    def category_ids(self) -> set[int]: ...
    def category_name(self, cid: object) -> str: ...
    def n_points_of(self, cid: object) -> int: ...
    def image_by_id(self) -> dict[int, QuilorImage]: ...
    def anns_by_image(self) -> dict[int, list[QuilorAnnotation]]: ...
    def next_image_id(self) -> int: ...
    def next_annotation_id(self) -> int: ...
    def add_image(self, image: _ImageT) -> _ImageT: ...
    def add_annotation(self, ann: _AnnotationT) -> _AnnotationT: ...
    def per_class_counts(self) -> dict[str, int]: ...
    def subset(self, image_ids: Iterable[_IntLike]) -> QuilorDoc: ...
    def merge(self, other: QuilorDoc) -> QuilorDoc: ...
    def validate(self, image_root: StrPath | None = None, check_files: object = False) -> list[str]: ...
