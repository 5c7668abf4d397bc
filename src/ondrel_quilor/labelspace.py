"""Classes and vertex slots of a run."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Iterable, Mapping

import numpy as np


@dataclass(frozen=True)
class LabelSpace:
    """Category names, ids 1..K and the number of vertices each class keeps.

    ``n_points_table[k]`` is the vertex count of class id ``k + 1``;
    ``valid_slot_mask[k, p]`` is true for its first ``n_points`` slots.
    """

    names: tuple
    n_points: tuple
    ids: tuple = field(default=())

    def __post_init__(self):
        if len(self.names) != len(self.n_points):
            raise ValueError("names and n_points must have the same length")
        if not self.names:
            raise ValueError("a label space needs at least one class")
        if any(int(n) < 2 for n in self.n_points):
            raise ValueError("every class needs n_points >= 2")
        if not self.ids:
            object.__setattr__(self, "ids", tuple(range(1, len(self.names) + 1)))

    @classmethod
    def from_categories(cls, categories: Iterable[Mapping]) -> "LabelSpace":
        """Build from QuilorJSON-style category dicts with "name" and "n_points"."""
        cats = sorted(categories, key=lambda c: int(c["id"]) if "id" in c else 0)
        return cls(
            names=tuple(str(c["name"]) for c in cats),
            n_points=tuple(int(c["n_points"]) for c in cats),
            ids=tuple(int(c.get("id", i + 1)) for i, c in enumerate(cats)),
        )

    @property
    def num_classes(self) -> int:
        return len(self.names)

    @property
    def p_max(self) -> int:
        return max(int(n) for n in self.n_points)

    @property
    def n_points_table(self) -> np.ndarray:
        return np.asarray(self.n_points, dtype=np.int64)

    @property
    def valid_slot_mask(self) -> np.ndarray:
        slots = np.arange(self.p_max)[None, :]
        return slots < self.n_points_table[:, None]

    def name_of(self, category_id: int) -> str:
        return self.names[self.ids.index(int(category_id))]

    def n_points_of(self, category_id: int) -> int:
        return int(self.n_points[self.ids.index(int(category_id))])
