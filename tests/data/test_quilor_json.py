import collections
import collections.abc
import copy
import dataclasses
import enum
import json
import math
import os
import pickle
import random
import re
import struct
from pathlib import Path

import numpy as np
import pytest

from ondrel_quilor.data import quilor_json as qj
from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage

NAN, INF = float("nan"), float("inf")


def ann(id=1, image_id=1, category_id=1, points=((0, 0), (10, 10)), **kw):
    return QuilorAnnotation(id, image_id, category_id, points, **kw)


@pytest.fixture
def doc():
    d = QuilorDoc.new([{"id": 1, "name": "road", "n_points": 4}, {"id": 2, "name": "river"}], source="unit")
    d.add_image(QuilorImage(1, "a/x.png", 100, 50))
    d.add_image(QuilorImage(2, "b.png", 64, 64, geo={"crs": "EPSG:4326"}))
    d.add_annotation(ann(1, 1, 1, [(1, 2), (3, 4.5)], score=0.9))
    d.add_annotation(ann(2, 2, 2, [(0, 0), (5, 5), (9, 1)], cut_ends=(True, False)))
    return d


def read_text(path):
    return Path(path).read_text(encoding="utf-8")


# ---- module top level -------------------------------------------------------


def test_module_top_level():
    assert qj.__doc__.startswith("QuilorJSON - the one on-disk annotation format every converter emits")
    assert qj.__doc__.endswith("supplied at load time, never stored.\n")
    assert qj.__doc__.count("\n\n") == 2 and len(qj.__doc__.splitlines()) == 11
    assert (qj.FORMAT, qj.FORMAT_VERSION) == ("quilor-json", "1.0")
    assert not hasattr(qj, "__all__")
    from collections import defaultdict
    from collections.abc import Iterable

    from ondrel_quilor import __version__, geometry

    assert qj.json is json and qj.np is np and qj.Path is Path and qj.__version__ == __version__
    assert qj.defaultdict is defaultdict and qj.Iterable is Iterable
    assert qj.dataclass is dataclasses.dataclass and qj.field is dataclasses.field
    assert qj.as_points is geometry.as_points and qj.dedupe is geometry.dedupe
    assert QuilorDoc.merge.__doc__ == (
        "Concatenate two docs with the same categories; ids of ``other`` are re-numbered.")
    assert QuilorDoc.validate.__doc__ == "Return a list of problems (empty list == valid)."
    assert QuilorDoc.subset.__doc__ is None


@pytest.mark.parametrize(
    "cls, fields",
    [
        (QuilorImage, ["id", "file_name", "width", "height", "source", "group", "parent", "geo", "extra"]),
        (QuilorAnnotation, ["id", "image_id", "category_id", "points", "iscrowd", "occluded", "attributes",
                            "parent_annotation_id", "cut_ends", "score"]),
        (QuilorDoc, ["categories", "images", "annotations", "info"]),
    ],
)
def test_records_are_data_classes(cls, fields):
    assert dataclasses.is_dataclass(cls)
    assert [f.name for f in dataclasses.fields(cls)] == fields
    assert cls.__module__ == "ondrel_quilor.data.quilor_json" and cls.__qualname__ == cls.__name__
    assert cls.__hash__ is None


def test_record_defaults_repr_equality_and_copies():
    a, b = QuilorImage(1, "a.png", 4, 3), QuilorImage(1, "a.png", 4, 3)
    assert a == b and a.extra is not b.extra and a != QuilorImage(2, "a.png", 4, 3)
    assert repr(a) == ("QuilorImage(id=1, file_name='a.png', width=4, height=3, source=None, group=None, "
                       "parent=None, geo=None, extra={})")
    with pytest.raises(TypeError):
        {a}
    d1, d2 = QuilorDoc([]), QuilorDoc([])
    assert d1.images is not d2.images and d1.info is not d2.info and d1.info == {}
    for obj in (a, QuilorDoc([{"id": 1}], [a], [], {"k": 1})):
        assert pickle.loads(pickle.dumps(obj)) == obj and copy.deepcopy(obj) == obj
    x = ann()
    assert pickle.loads(pickle.dumps(x)).points.tolist() == x.points.tolist()


def test_constructors_store_what_they_are_given():
    parent = {"x0": 1}
    im = QuilorImage("7", None, 1.5, -2, parent=parent)
    assert (im.id, im.file_name, im.width, im.height) == ("7", None, 1.5, -2) and im.parent is parent
    cats = [{"id": "x"}]
    d = QuilorDoc(cats)
    assert d.categories is cats


# ---- annotation initialisation ----------------------------------------------


@pytest.mark.parametrize(
    "cut_ends, expected",
    [((False, False), (False, False)), ([1, 0], (True, False)), ([0, "x", 7], (False, True)),
     ("ab", (True, True))],
)
def test_post_init_makes_points_and_a_bool_pair(cut_ends, expected):
    a = ann(points=[1, 2, 3, 4], cut_ends=cut_ends)
    assert a.cut_ends == expected and type(a.cut_ends) is tuple
    assert a.points.dtype == np.float64 and a.points.shape == (2, 2) and a.n_vertices == 2


@pytest.mark.parametrize("cut_ends, kind", [(None, TypeError), ([True], IndexError), ({}, KeyError), (3, TypeError)])
def test_post_init_indexing_errors(cut_ends, kind):
    with pytest.raises(kind):
        ann(cut_ends=cut_ends)


def test_post_init_calls_as_points_from_module_namespace(monkeypatch):
    seen = []
    monkeypatch.setattr(qj, "as_points", lambda p: seen.append(p) or "converted")
    a = QuilorAnnotation(1, 1, 1, [[1, 2]])
    assert a.points == "converted" and seen == [[[1, 2]]]


def test_points_assigned_later_are_used_unchanged():
    a = ann()
    a.points = [[0.25, 1], [2, 3], [4, 5]]
    assert a.n_vertices == 3
    assert a.to_dict(1)["points"] == [[0.2, 1.0], [2.0, 3.0], [4.0, 5.0]]


# ---- image dictionary form --------------------------------------------------


def test_image_from_dict_converts_and_keeps_extra():
    geo = {"crs": 1}
    entry = {"id": "7", "file_name": "a.png", "width": 64.9, "height": True, "source": None, "tile": 3, "geo": geo}
    im = QuilorImage.from_dict(entry)
    assert (im.id, im.width, im.height, im.source, im.extra) == (7, 64, 1, None, {"tile": 3})
    assert im.geo is geo
    assert list(im.to_dict()) == ["id", "file_name", "width", "height", "geo", "tile"]
    assert QuilorImage.from_dict({"id": 1, "file_name": None, "width": 1, "height": 1}).file_name == "None"


@pytest.mark.parametrize(
    "entry, kind, match",
    [
        ({"id": 1, "file_name": "a"}, KeyError, "'width'"),
        ({"file_name": "a"}, KeyError, "'id'"),
        ({"id": 1, "file_name": "a", "width": "64.5", "height": 1}, ValueError, "invalid literal"),
        ({"id": None, "file_name": "a", "width": 1, "height": 1}, TypeError, "NoneType"),
    ],
)
def test_image_from_dict_errors(entry, kind, match):
    with pytest.raises(kind, match=match):
        QuilorImage.from_dict(entry)


def test_image_to_dict_rules():
    parent = {"p": 1}
    im = QuilorImage(1, "a.png", 10, 20, source="", group=None, parent=parent, geo={},
                     extra={"width": 800, "z": None})
    d = im.to_dict()
    assert list(d.items()) == [("id", 1), ("file_name", "a.png"), ("width", 800), ("height", 20), ("source", ""),
                               ("parent", parent), ("geo", {}), ("z", None)]
    assert d["parent"] is parent and im.to_dict() is not d


def test_image_from_dict_reads_any_mapping():
    class Entry(collections.abc.Mapping):
        def __init__(self, d):
            self.d = d

        def __getitem__(self, key):
            return self.d[key]

        def __iter__(self):
            return iter(self.d)

        def __len__(self):
            return len(self.d)

        def items(self):
            return [[k, v] for k, v in self.d.items()]

    im = QuilorImage.from_dict(Entry({"id": 1, "file_name": "a", "width": 2, "height": 3, "tile": 4}))
    assert (im.id, im.width, im.height, im.extra) == (1, 2, 3, {"tile": 4})


def test_image_from_dict_on_a_class_builds_that_class():
    class Sub(QuilorImage):
        pass

    assert type(Sub.from_dict({"id": 1, "file_name": "a", "width": 1, "height": 1})) is Sub


# ---- annotation dictionary form ---------------------------------------------


@pytest.mark.parametrize(
    "points, expected",
    [
        ([1, 2, 3, 4], [[1, 2], [3, 4]]),
        ([[1, 2], [3, 4]], [[1, 2], [3, 4]]),
        ([[1, 2, 3], [4, 5, 6]], [[1, 2], [3, 4], [5, 6]]),
        ([], np.zeros((0, 2))),
        ([["1.5", 2]], [[1.5, 2]]),
        ([[2**70, 1]], [[float(2**70), 1]]),
        ((1.5, 2), [[1.5, 2]]),
    ],
)
def test_annotation_from_dict_points(points, expected):
    a = QuilorAnnotation.from_dict({"id": 1, "image_id": 2, "category_id": 3, "points": points})
    assert a.points.dtype == np.float64
    np.testing.assert_array_equal(a.points, np.asarray(expected, dtype=np.float64).reshape(-1, 2))


@pytest.mark.parametrize(
    "entry, kind",
    [
        ({"id": 1, "image_id": 1, "category_id": 1, "points": [1, 2, 3]}, ValueError),
        ({"id": 1, "image_id": 1, "category_id": 1, "points": [[1, 2], [3]]}, ValueError),
        ({"id": 1, "image_id": 1, "category_id": 1, "points": ["ab", 1]}, ValueError),
        ({"id": 1, "image_id": 1, "category_id": 1}, KeyError),
        ({"id": 1, "category_id": 1, "points": []}, KeyError),
        ({"id": 1, "image_id": 1, "category_id": 1, "points": [], "iscrowd": None}, TypeError),
        ({"id": 1, "image_id": 1, "category_id": 1, "points": [], "cut_ends": [True]}, IndexError),
        ({"id": 1, "image_id": 1, "category_id": 1, "points": [], "cut_ends": 5}, TypeError),
        ({"id": 1, "image_id": 1, "category_id": 1, "points": [], "cut_ends": {"a": 1}}, KeyError),
    ],
)
def test_annotation_from_dict_errors(entry, kind):
    with pytest.raises(kind):
        QuilorAnnotation.from_dict(entry)


def test_annotation_from_dict_fields_and_sharing():
    attrs = {"k": [1]}
    entry = {"id": "4", "image_id": 2.9, "category_id": True, "points": [], "iscrowd": 2.7, "occluded": "false",
             "attributes": attrs, "parent_annotation_id": 0, "cut_ends": [0, 1, 1], "score": "0.5", "bbox": [1]}
    a = QuilorAnnotation.from_dict(entry)
    assert (a.id, a.image_id, a.category_id, a.iscrowd, a.occluded) == (4, 2, 1, 2, True)
    assert a.attributes is attrs and a.cut_ends == (False, True) and a.score == "0.5" and a.n_vertices == 0
    d = a.to_dict()
    assert list(d) == ["id", "image_id", "category_id", "iscrowd", "points", "occluded", "attributes",
                       "parent_annotation_id", "cut_ends", "score"]
    assert d["points"] == [] and d["attributes"] is attrs and d["cut_ends"] == [False, True] and d["score"] == 0.5
    for ce in (None, False, []):
        b = QuilorAnnotation.from_dict({"id": 1, "image_id": 1, "category_id": 1, "points": [], "cut_ends": ce})
        assert b.cut_ends == (False, False) and "cut_ends" not in b.to_dict()


@pytest.mark.parametrize(
    "kw, present",
    [
        (dict(attributes={}, parent_annotation_id=None, score=None, occluded=0), []),
        (dict(parent_annotation_id=0, score=0.0, occluded=[1]), ["occluded", "parent_annotation_id", "score"]),
        (dict(attributes={"a": 1}), ["attributes"]),
    ],
)
def test_annotation_to_dict_optional_members(kw, present):
    d = ann(**kw).to_dict()
    assert list(d)[5:] == present
    if "occluded" in d:
        assert d["occluded"] is True


def test_annotation_to_dict_rounding_and_score():
    a = ann(points=[(0.25, 0.35), (0.45, -0.04), (2.5, 10), (NAN, INF)], score=0.123456789, iscrowd="3")
    d = a.to_dict(1)
    assert d["points"][:3] == [[0.2, 0.3], [0.5, -0.0], [2.5, 10.0]]
    assert math.copysign(1, d["points"][1][1]) == -1 and math.isnan(d["points"][3][0])
    assert d["score"] == 0.12346 and d["iscrowd"] == 3
    assert a.to_dict(0)["points"][2] == [2.0, 10.0] and a.to_dict(ndigits=-1)["points"][2] == [0.0, 10.0]
    assert all(type(v) is float for row in a.to_dict()["points"] for v in row)


@pytest.mark.parametrize(
    "points, kind, match",
    [
        ([[1, 2, 3]], ValueError, "too many values to unpack (expected 2)"),
        ([[1]], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ([5], TypeError, "cannot unpack non-iterable int object"),
        ([[None, 1]], TypeError, "NoneType"),
    ],
)
def test_annotation_to_dict_row_errors(points, kind, match):
    a = ann()
    a.points = points
    with pytest.raises(kind, match=re.escape(match)):
        a.to_dict()


def _random_doubles(rng, n):
    out = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(n)]
    out += [rng.uniform(-1e4, 1e4) for _ in range(n)]
    out += [round(rng.uniform(-600, 600), rng.randint(0, 6)) + k * 5e-7 for k in (-1, 0, 1) for _ in range(n // 3)]
    out += [k / 2**rng.randint(1, 12) for k in range(-200, 200)]
    return [v for v in out if math.isfinite(v)]


@pytest.mark.parametrize("ndigits", [-400, -23, -5, -1, 0, 1, 2, 3, 5, 8, 15, 17, 22, 23, 400])
def test_coordinate_rounding_equals_builtin_round(ndigits):
    rng = random.Random(ndigits)
    values = _random_doubles(rng, 600) + [0.25, 0.35, 0.45, 2.5, 3.5, 25.0, 35.0, -0.0, 1e300, 5e-324]
    a = ann()
    a.points = [(v, -v) for v in values]
    got = a.to_dict(ndigits)["points"]
    for v, (x, y) in zip(values, got):
        for value, out in ((v, x), (-v, y)):
            want = round(value, ndigits)
            assert struct.pack("<d", out) == struct.pack("<d", want), (value, ndigits, out, want)


def _unaligned(values):
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    raw[1:] = np.frombuffer(values.tobytes(), dtype=np.uint8)
    return np.frombuffer(raw.data, dtype=np.float64, offset=1).reshape(values.shape)


@pytest.mark.parametrize(
    "view",
    [lambda v: v[:, ::-1], lambda v: v[::-2], lambda v: np.asfortranarray(v), _unaligned,
     lambda v: v.astype(">f8"), lambda v: v.astype(np.float32)],
)
def test_to_dict_reads_any_array_layout(view):
    values = np.arange(12, dtype=np.float64).reshape(6, 2) * 1.05 - 3.3
    a = ann()
    a.points = view(values)
    assert a.to_dict(1)["points"] == [[round(float(x), 1), round(float(y), 1)] for x, y in a.points]


def test_rounding_ndigits_none_and_bad_ndigits():
    a = ann(points=[(2.5, 3.5)])
    assert a.to_dict(None)["points"] == [[2, 4]] and type(a.to_dict(None)["points"][0][0]) is int
    with pytest.raises(TypeError):
        a.to_dict("3")
    empty = ann(points=[])
    assert empty.to_dict("3")["points"] == []


# ---- new ----------------------------------------------------------------------


def test_new_header_and_categories():
    src = [{"id": "3", "name": 7, "extra": 1}]
    d = QuilorDoc.new(src)
    assert d.categories == [{"id": 3, "name": "7", "n_points": 2}] and src[0] == {"id": "3", "name": 7, "extra": 1}
    assert list(d.info) == ["format", "version", "source", "labelspace", "generator"] and len(d) == 0
    assert d.info["generator"] == "ondrel_quilor " + qj.__version__
    d = QuilorDoc.new(categories=(c for c in [{"id": 1.9, "name": "a", "n_points": "4"}]), source=None,
                      labelspace="ls", zz=1, version="2.0")
    assert d.categories == [{"id": 1, "name": "a", "n_points": 4}]
    assert list(d.info.items()) == [("format", "quilor-json"), ("version", "2.0"), ("source", None),
                                    ("labelspace", "ls"), ("generator", d.info["generator"]), ("zz", 1)]


@pytest.mark.parametrize(
    "cats, kind",
    [([None], TypeError), ([[("id", 1)]], TypeError), ([{"name": "a"}], KeyError), ([{"id": 1}], KeyError),
     ([{"id": "x", "name": "a"}], ValueError), ([{"id": 1, "name": "a", "n_points": None}], TypeError), (5, TypeError)],
)
def test_new_errors(cats, kind):
    with pytest.raises(kind):
        QuilorDoc.new(cats)


# ---- save / load ----------------------------------------------------------------

TRICKY = {
    "text": "q\"b\\s/\b\f\n\r\t\x00\x1f\x7f~ é\u00dfΩ\u2028\ud800\U0001f600",
    "ints": [0, -1, 2**63, -(2**70), True, False, None],
    "floats": [0.0, -0.0, 0.5, 3.0, 1e-4, 9.99e-5, 1e16, 9999999999999998.0, 1.5e16, 5e-324, 1.7976931348623157e308,
               NAN, INF, -INF, 0.1 + 0.2, 123456.789e-300],
    "nested": [[], {}, [[]], {"a": {}}, (1, (2, [3])), [{"b": [None]}]],
    1: "int key", 2.5: "float key", True: "bool key", None: "none key", "": "empty", NAN: "nan key",
    "subclasses": [enum.IntEnum("Level", "LOW HIGH").HIGH, type("Text", (str,), {})("t\u00e9"),
                   type("Real", (float,), {})(0.1), type("Row", (list,), {})([1]),
                   collections.OrderedDict([("b", 1), ("a", 2)])],
}


@pytest.mark.parametrize("indent", [None, 0, 2, 4, "\t", True, -3])
def test_saved_text_equals_the_interpreter_json_writer(tmp_path, doc, indent):
    doc.info.update(TRICKY)
    rng = random.Random(7)
    doc.info["random"] = _random_doubles(rng, 300)
    path = tmp_path / "out.json"
    doc.save(path, indent)
    raw = path.read_bytes()
    assert raw.decode("ascii") == json.dumps(doc.to_dict(), indent=indent)
    assert not raw.endswith(b"\n")


class ListItems(dict):
    def items(self):
        return [[k, v] for k, v in dict.items(self)]


@pytest.mark.parametrize("indent", [None, 2])
def test_saved_text_of_a_mapping_whose_items_are_lists(tmp_path, doc, indent):
    doc.info["odd"] = ListItems(a=1, b=[2])
    path = tmp_path / "out.json"
    try:
        want = json.dumps(doc.to_dict(), indent=indent)
    except ValueError as err:
        with pytest.raises(ValueError, match=re.escape(str(err))):
            doc.save(path, indent)
        return
    doc.save(path, indent)
    assert read_text(path) == want


def test_save_layout_and_round_trip(tmp_path, doc):
    doc.info["nan"] = NAN
    doc.categories[1]["name"] = "Straße"
    doc.save(tmp_path / "one.json")
    text = read_text(tmp_path / "one.json")
    assert "\n" not in text and "NaN" in text and "Stra\\u00dfe" in text
    doc.save(tmp_path / "two.json", indent=2)
    lines = read_text(tmp_path / "two.json").split("\n")
    assert lines[:3] == ["{", '  "info": {', '    "format": "quilor-json",']
    back = QuilorDoc.load(tmp_path / "one.json")
    assert back.categories[1]["name"] == "Straße" and math.isnan(back.info["nan"])
    assert [im.to_dict() for im in back.images] == [im.to_dict() for im in doc.images]
    assert [a.to_dict() for a in back.annotations] == [a.to_dict() for a in doc.annotations]
    back.save(tmp_path / "three.json")
    assert read_text(tmp_path / "three.json") == text


def test_save_creates_parents_and_leaves_no_temporary(tmp_path, doc):
    target = tmp_path / "a" / "b" / "c.json"
    assert doc.save(str(target)) is None
    assert target.is_file() and sorted(os.listdir(target.parent)) == ["c.json"]
    doc.save(tmp_path / "plain")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a", "plain"]


def test_save_flushes_and_syncs_before_the_rename(tmp_path, doc, monkeypatch):
    target = tmp_path / "doc.json"
    target.write_text("old")
    seen = []
    real_fsync = os.fsync

    def spy(fd):
        seen.append((os.fstat(fd).st_size, target.read_text()))
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", spy)
    doc.save(target)
    size = len(target.read_bytes())
    assert seen == [(size, "old")]


@pytest.mark.parametrize("bad", [{1, 2}, np.int64(3), object()])
def test_save_failure_keeps_target_and_leaves_temporary(tmp_path, doc, bad):
    target = tmp_path / "doc.json"
    target.write_text("old")
    (tmp_path / "doc.json.tmp").write_text("stale content")
    doc.info["bad"] = bad
    with pytest.raises(TypeError, match=f"Object of type {type(bad).__name__} is not JSON serializable"):
        doc.save(target)
    assert target.read_text() == "old" and (tmp_path / "doc.json.tmp").read_text() == ""
    del doc.info["bad"]
    doc.save(target)
    assert not (tmp_path / "doc.json.tmp").exists() and QuilorDoc.load(target).info == doc.info


@pytest.mark.parametrize(
    "value, kind, match",
    [
        ({"k": "keys"}, None, None),
        ({(1, 2): 1}, TypeError, "keys must be str, int, float, bool or None, not tuple"),
        (1.5, TypeError, "can't multiply sequence by non-int of type 'float'"),
        ("\ud800", UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_save_writer_errors(tmp_path, doc, value, kind, match):
    if kind is None:
        doc.info.update(value)
        doc.save(tmp_path / "x.json")
        return
    if isinstance(value, dict):
        doc.info.update(value)
        indent = None
    else:
        indent = value
    with pytest.raises(kind, match=re.escape(match)):
        doc.save(tmp_path / "x.json", indent=indent)


def test_save_rejects_circular_data_and_bad_paths(tmp_path, doc):
    doc.info["self"] = doc.info
    with pytest.raises(ValueError, match="Circular reference detected"):
        doc.save(tmp_path / "x.json")
    del doc.info["self"]
    with pytest.raises(ValueError, match="empty name"):
        doc.save(".")
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        doc.save(tmp_path / "file" / "x.json")


@pytest.mark.parametrize("name", ["t\0u.json", "\0", "a\0/../b.json"])
def test_save_refuses_an_embedded_nul_before_writing(tmp_path, monkeypatch, doc, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="embedded null byte"):
        doc.save(name)
    assert list(tmp_path.rglob("*")) == []


def write(tmp_path, text, name="in.json"):
    p = tmp_path / name
    p.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
    return p


@pytest.mark.parametrize(
    "info, header",
    [("", {}), (', "info": null', {}), (', "info": {}', {}), (', "info": false', {}), (', "info": 0', {}),
     (', "info": {"format": "quilor-json", "version": 9.9}', {"format": "quilor-json", "version": 9.9}),
     (', "info": {"a": 1}', {"a": 1})],
)
def test_load_headers(tmp_path, info, header):
    d = QuilorDoc.load(write(tmp_path, '{"images": null' + info + "}"))
    assert d.info == header and d.images == [] and d.annotations == [] and d.categories == []
    d.save(tmp_path / "back.json")
    assert json.loads(read_text(tmp_path / "back.json"))["info"] == header


@pytest.mark.parametrize(
    "fmt, shown", [('"coco"', "'coco'"), ("null", "None"), ("2", "2"), ('"Quilor-JSON"', "'Quilor-JSON'")]
)
def test_load_refuses_foreign_format(tmp_path, monkeypatch, fmt, shown):
    monkeypatch.chdir(tmp_path)
    os.mkdir("data")
    write(tmp_path, '{"info": {"format": %s}}' % fmt, "data/a.json")
    with pytest.raises(ValueError, match=re.escape(f"data/a.json: not a quilor-json file (format={shown})")):
        QuilorDoc.load("data/a.json")


@pytest.mark.parametrize(
    "raw, kind, match",
    [
        (b"\xef\xbb\xbf{}", ValueError, "Unexpected UTF-8 BOM"),
        (b"{} x", ValueError, "Extra data"),
        (b'{"a": "\xff"}', ValueError, "can't decode byte 0xff"),
        (b"{", ValueError, "Expecting property name"),
        (b"[1, 2]", AttributeError, "'list' object has no attribute 'get'"),
        (b'{"info": "text"}', AttributeError, "'str' object has no attribute 'get'"),
        (b'{"images": [{"id": 1}]}', KeyError, "file_name"),
    ],
)
def test_load_failures(tmp_path, raw, kind, match):
    with pytest.raises(kind, match=re.escape(match)):
        QuilorDoc.load(write(tmp_path, raw))


def test_load_refusal_names_an_undecodable_path(tmp_path):
    path = write(tmp_path, '{"info": {"format": "x"}}', UNDECODABLE)
    with pytest.raises(ValueError, match=re.escape(f"{path}: not a quilor-json file (format='x')")):
        QuilorDoc.load(path)


def test_load_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        QuilorDoc.load(tmp_path / "nope.json")


def test_load_keeps_the_reader_values(tmp_path):
    text = ('{"info": {"format": "quilor-json", "big": 123456789012345678901234567890, "dup": 1, "dup": 2},'
            ' "categories": [{"name": "a", "id": "3", "x": [1]}], "images": [],'
            ' "annotations": [{"id": 1, "image_id": 1, "category_id": 3, "points": [1, 2, 3, 4], "score": Infinity}]}')
    d = QuilorDoc.load(write(tmp_path, text))
    assert d.info == {"format": "quilor-json", "big": 123456789012345678901234567890, "dup": 2}
    assert list(d.categories[0]) == ["name", "id", "x"] and d.annotations[0].score == INF
    d.save(tmp_path / "out.json")
    assert '"big": 123456789012345678901234567890' in read_text(tmp_path / "out.json")
    assert '{"name": "a", "id": "3", "x": [1]}' in read_text(tmp_path / "out.json")


def test_new_format_override_is_refused_on_load(tmp_path):
    d = QuilorDoc.new([], format="other")
    assert list(d.info)[0] == "format" and d.info["format"] == "other"
    d.save(tmp_path / "x.json")
    with pytest.raises(ValueError, match=re.escape("not a quilor-json file (format='other')")):
        QuilorDoc.load(tmp_path / "x.json")


def test_to_dict_sharing(doc):
    d = doc.to_dict()
    assert list(d) == ["info", "categories", "images", "annotations"]
    assert d["info"] is doc.info and d["categories"] is doc.categories
    d["info"]["new"] = 1
    d["images"].clear()
    assert doc.info["new"] == 1 and len(doc.images) == 2 and len(doc) == 2


def test_to_dict_calls_overridden_record_methods(doc):
    class Marked(QuilorImage):
        def to_dict(self):
            return {"marked": self.id}

    doc.images[0] = Marked(9, "m.png", 1, 1)
    assert doc.to_dict()["images"][0] == {"marked": 9}


# ---- lookups ----------------------------------------------------------------------


def test_lookups_on_an_empty_document():
    d = QuilorDoc([])
    assert d.category_ids == set() and d.category_name(1) == "1" and d.image_by_id() == {}
    assert d.anns_by_image() == {} and d.next_image_id() == 0 and d.next_annotation_id() == 0
    assert d.per_class_counts() == {}
    with pytest.raises(KeyError) as err:
        d.n_points_of(1)
    assert err.value.args == (1,)


def test_category_lookups():
    d = QuilorDoc([{"id": "3", "name": "c"}, {"id": 1, "name": "A", "n_points": 4}, {"id": 1, "name": "B"}])
    assert d.category_ids == {1, 3}
    assert d.category_name(3) == "c" and d.category_name(3.0) == "c" and d.category_name("3") == "3"
    assert d.category_name(cid=1) == "A" and d.n_points_of(3) == 2 and d.n_points_of(1) == 4
    with pytest.raises(KeyError) as err:
        d.n_points_of((1, 2))
    assert err.value.args == ((1, 2),)
    with pytest.raises(KeyError, match="'id'"):
        QuilorDoc([{"name": "x"}]).category_name(5)
    with pytest.raises(KeyError, match="'name'"):
        QuilorDoc([{"id": 5}]).category_name(5)


def test_image_and_annotation_grouping():
    d = QuilorDoc([], [QuilorImage(i, "f", 1, 1) for i in (1, 2, 3)])
    anns = [ann(i, image_id) for i, image_id in enumerate([3, 1, 3, 9])]
    for a in anns:
        assert d.add_annotation(a) is a
    groups = d.anns_by_image()
    assert list(groups) == [3, 1, 9, 2]
    assert groups[3][0] is anns[0] and groups[3][1] is anns[2] and groups[1] == [anns[1]] and groups[2] == []
    assert d.anns_by_image()[2] is not groups[2]
    dup = QuilorDoc([], [QuilorImage(i, str(k), 1, 1) for k, i in enumerate((5, 6, 5))])
    by_id = dup.image_by_id()
    assert list(by_id) == [5, 6] and by_id[5] is dup.images[2]


@pytest.mark.parametrize("ids, expected", [([4, 9], 10), ([-7, -5], -4), ([2.5, 1], 3.5), ([], 0)])
def test_next_ids(ids, expected):
    d = QuilorDoc([], [QuilorImage(i, "f", 1, 1) for i in ids], [ann(i) for i in ids])
    assert d.next_image_id() == expected and d.next_annotation_id() == expected


def test_next_id_with_incomparable_ids():
    with pytest.raises(TypeError):
        QuilorDoc([], [QuilorImage(1, "f", 1, 1), QuilorImage("2", "f", 1, 1)]).next_image_id()


def test_add_image_and_per_class_counts():
    d = QuilorDoc([{"id": 1, "name": "A"}, {"id": 2, "name": "B"}, {"id": 3, "name": "7"}])
    im = QuilorImage(1, "f", 1, 1)
    assert d.add_image(image=im) is im and d.add_image(im) is im and len(d) == 2
    for cid in (2, 7, 2, 3):
        d.add_annotation(ann(category_id=cid))
    assert list(d.per_class_counts().items()) == [("A", 0), ("B", 2), ("7", 2)]


# ---- subset / merge ----------------------------------------------------------------


def test_subset(doc):
    doc.add_annotation(ann(3, 1, 1))
    doc.add_annotation(ann(4, 5, 1))
    sub = doc.subset(x for x in ["2", 1.7, 5])
    assert [im.id for im in sub.images] == [1, 2] and [a.id for a in sub.annotations] == [1, 2, 3, 4]
    assert sub.images[0] is doc.images[0] and sub.categories[0] is doc.categories[0]
    assert sub.info == doc.info and sub.info is not doc.info and sub.categories is not doc.categories
    empty = doc.subset(image_ids=[])
    assert empty.images == [] and empty.annotations == [] and empty.categories == doc.categories
    with pytest.raises(ValueError):
        doc.subset(["x"])
    with pytest.raises(TypeError):
        doc.subset(3)


def test_merge_renumbers_the_other_document():
    cats = [{"id": 1, "name": "A"}]
    a = QuilorDoc(cats, [QuilorImage(9, "a", 1, 1)], [ann(99, 9)], {"h": 1})
    geo = {"g": 1}
    other = QuilorDoc([{"id": 5, "name": "A", "n_points": 3}],
                      [QuilorImage(5, "x", 2, 2, geo=geo), QuilorImage(2, "y", 3, 3)],
                      [ann(0, 5, 5, parent_annotation_id=4, attributes={"k": 1}), ann(7, 2, 5)], {"o": 2})
    m = a.merge(other=other)
    assert [im.id for im in m.images] == [9, 10, 11] and m.images[1].geo is geo
    assert [(x.id, x.image_id, x.category_id) for x in m.annotations] == [(99, 9, 1), (100, 10, 5), (101, 11, 5)]
    assert m.annotations[1].parent_annotation_id == 4 and m.annotations[1].attributes is other.annotations[0].attributes
    assert m.annotations[0] is a.annotations[0] and m.categories == cats and m.info == {"h": 1}
    assert [im.id for im in other.images] == [5, 2] and len(a.images) == 1
    fresh = QuilorDoc(cats).merge(other)
    assert [im.id for im in fresh.images] == [0, 1] and [x.id for x in fresh.annotations] == [0, 1]


def test_merge_with_itself_and_repeated_ids(doc):
    m = doc.merge(doc)
    assert [im.id for im in m.images] == [1, 2, 3, 4] and [x.image_id for x in m.annotations] == [1, 2, 3, 4]
    twice = QuilorDoc(doc.categories, [QuilorImage(1, "a", 1, 1), QuilorImage(1, "b", 1, 1)], [ann(1, 1)])
    assert [x.image_id for x in doc.merge(twice).annotations][-1] == 4


@pytest.mark.parametrize(
    "names", [["river", "road"], ["road"], ["road", "river", "x"]]
)
def test_merge_refuses_other_categories(doc, names):
    with pytest.raises(ValueError, match="^cannot merge docs with different categories$"):
        doc.merge(QuilorDoc([{"id": i, "name": n} for i, n in enumerate(names)]))


def test_merge_dangling_annotation(doc):
    other = QuilorDoc(doc.categories, [QuilorImage(1, "a", 1, 1)], [ann(1, 8)])
    with pytest.raises(KeyError) as err:
        doc.merge(other)
    assert err.value.args == (8,) and len(doc.images) == 2


# ---- validate ----------------------------------------------------------------------


def test_validate_empty_documents():
    assert QuilorDoc([]).validate() == ["no categories"]
    assert QuilorDoc([{"id": 1, "name": "a"}]).validate() == []


def test_validate_line_order():
    d = QuilorDoc([{"id": 1, "name": "a"}])
    d.images = [QuilorImage(1, "a", 100, 50), QuilorImage(2, "b", 0, 480), QuilorImage(2, "c", 640.0, -1),
                QuilorImage(3, "d", -1, -1)]
    d.annotations = [
        ann(1, 1, 1, [(-1, -1), (101, 51)]),
        ann(1, 1, 1, [(-1.5, 0), (5, 5)]),
        ann(2, 1, 1, [(0, 0), (101.01, 0)]),
        ann(3, 1, 1, [(0, 0), (0, 51.2)]),
        ann(4, 7, 9, [(0, 0)]),
        ann(5, 1, 9, [(1, 1)]),
        ann(6, 1, 1, []),
        ann(7, 1, 1, [(NAN, 1), (2, 2)]),
        ann(8, 1, 1, [(INF, 1), (2, 2)]),
        ann(9, 2, 1, [(1.5, 1), (2, 2)]),
    ]
    assert d.validate() == [
        "duplicate image ids",
        "duplicate annotation ids",
        "image 2: non-positive size 0x480",
        "image 2: non-positive size 640.0x-1",
        "image 3: non-positive size -1x-1",
        "annotation 1: coordinates outside image 1 (100x50)",
        "annotation 2: coordinates outside image 1 (100x50)",
        "annotation 3: coordinates outside image 1 (100x50)",
        "annotation 4: unknown image_id 7",
        "annotation 5: unknown category_id 9",
        "annotation 5: fewer than 2 distinct vertices",
        "annotation 6: fewer than 2 distinct vertices",
        "annotation 7: non-finite coordinates",
        "annotation 8: non-finite coordinates",
        "annotation 8: coordinates outside image 1 (100x50)",
        "annotation 9: coordinates outside image 2 (640.0x-1)",
    ]


def test_validate_reads_no_bounds_for_a_path_without_vertices():
    class Width(int):
        def __add__(self, other):
            raise TypeError("no sum")

    d = QuilorDoc([{"id": 1, "name": "a"}], [QuilorImage(1, "a", Width(5), 5)], [ann(1, 1, 1, [])])
    assert d.validate() == ["annotation 1: fewer than 2 distinct vertices"]
    d.add_annotation(ann(2, 1, 1, [(0, 0), (1, 1)]))
    with pytest.raises(TypeError, match="no sum"):
        d.validate()


def test_validate_files(tmp_path, doc):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "x.png").write_bytes(b"")
    assert doc.validate(tmp_path, True) == ["image 2: file not found b.png"]
    assert doc.validate(image_root=str(tmp_path), check_files=1) == ["image 2: file not found b.png"]
    assert doc.validate(None, True) == [] and doc.validate(tmp_path) == []
    doc.images[1].file_name = str(tmp_path / "a")
    assert doc.validate(tmp_path / "elsewhere", True) == ["image 1: file not found a/x.png"]


def test_validate_joins_file_names_as_the_platform_does(tmp_path, doc):
    (tmp_path / "x.png").write_bytes(b"")
    doc.images[0].file_name, doc.images[1].file_name = "x.png", "x.png/"
    assert doc.validate(tmp_path, True) == ["image 2: file not found x.png/"]


def test_validate_compares_huge_sizes_exactly():
    d = QuilorDoc([{"id": 1, "name": "a"}], [QuilorImage(1, "a", 10**400, 10**400), QuilorImage(2, "b", 2**54 + 2, 1)],
                  [ann(1, 1, 1, [(0, 0), (1e300, INF)]), ann(2, 2, 1, [(0, 0), (2.0**54 + 4, 0)])])
    assert d.validate() == ["annotation 1: non-finite coordinates",
                            f"annotation 1: coordinates outside image 1 ({10**400}x{10**400})",
                            f"annotation 2: coordinates outside image 2 ({2**54 + 2}x1)"]


UNDECODABLE = os.fsdecode(b"caf\xe9.png")  # a file name that is not UTF-8, as os.listdir gives it


def test_validate_lines_hold_undecodable_file_names(tmp_path):
    d = QuilorDoc([{"id": 1, "name": "a"}], [QuilorImage(UNDECODABLE, UNDECODABLE, 0, 4)],
                  [ann(UNDECODABLE, 7)])
    assert d.validate(tmp_path, True) == [f"image {UNDECODABLE}: non-positive size 0x4",
                                          f"image {UNDECODABLE}: file not found {UNDECODABLE}",
                                          f"annotation {UNDECODABLE}: unknown image_id 7"]
    (tmp_path / UNDECODABLE).write_bytes(b"")
    assert d.validate(tmp_path, True) == [f"image {UNDECODABLE}: non-positive size 0x4",
                                          f"annotation {UNDECODABLE}: unknown image_id 7"]


def test_validate_uses_dedupe_and_raises_reading_errors(doc, monkeypatch):
    monkeypatch.setattr(qj, "dedupe", lambda p: [])
    assert doc.validate() == ["annotation 1: fewer than 2 distinct vertices",
                              "annotation 2: fewer than 2 distinct vertices"]
    monkeypatch.undo()
    doc.images[0].width = None
    with pytest.raises(TypeError):
        doc.validate()
    doc.images[0].width = 1
    doc.images[0].id = [1]
    with pytest.raises(TypeError):
        doc.validate()
