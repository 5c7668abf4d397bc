import numpy as np
import pytest

from ondrel_quilor.labelspace import LabelSpace


def test_tables(labelspace):
    assert labelspace.num_classes == 3 and labelspace.p_max == 8
    np.testing.assert_array_equal(labelspace.n_points_table, [2, 4, 8])
    mask = labelspace.valid_slot_mask
    assert mask.shape == (3, 8) and mask.dtype == bool
    np.testing.assert_array_equal(mask.sum(1), [2, 4, 8])
    assert mask[1, :4].all() and not mask[1, 4:].any()


def test_from_categories_orders_by_id():
    ls = LabelSpace.from_categories([{"id": 2, "name": "b", "n_points": 3}, {"id": 1, "name": "a", "n_points": 5}])
    assert ls.names == ("a", "b") and ls.n_points_of(2) == 3 and ls.name_of(1) == "a"


@pytest.mark.parametrize("kwargs", [dict(names=(), n_points=()), dict(names=("a",), n_points=(1,)),
                                    dict(names=("a", "b"), n_points=(2,))])
def test_rejects_bad_tables(kwargs):
    with pytest.raises(ValueError):
        LabelSpace(**kwargs)
