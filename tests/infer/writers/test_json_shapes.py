import json
import os
from pathlib import Path, PurePosixPath

import numpy as np
import pytest

from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage
from ondrel_quilor.infer.writers import json_shapes
from ondrel_quilor.infer.writers.json_shapes import _image_path, write_json_shapes

NAN, INF = float("nan"), float("inf")


def expected_object(doc, image, json_dir, image_root=None, version="5.5.0", ndigits=3):
    """The LabelMe object, written out from the format's rules."""
    shapes = []
    for a in doc.anns_by_image().get(image.id, []):
        if len(a.points) < 2:
            continue
        pts = [[round(float(x), ndigits), round(float(y), ndigits)] for x, y in a.points]
        shapes.append({
            "label": doc.category_name(a.category_id),
            "points": pts,
            "group_id": None,
            "shape_type": "line" if len(pts) == 2 else "linestrip",
            "flags": {},
            "description": "" if a.score is None else f"score={float(a.score):.4f}",
        })
    if image_root is None:
        image_path = PurePosixPath(image.file_name).as_posix()
    else:
        target = Path(image.file_name)
        target = target if target.is_absolute() else Path(image_root) / image.file_name
        image_path = os.path.relpath(target, json_dir)
    return {"version": str(version), "flags": {}, "shapes": shapes, "imagePath": image_path, "imageData": None,
            "imageHeight": int(image.height), "imageWidth": int(image.width)}


@pytest.fixture
def doc():
    d = QuilorDoc.new([{"id": 1, "name": "Straße"}, {"id": 2, "name": "river\n\"x\" \U0001f600"}])
    d.add_image(QuilorImage(1, "scenes/a/img.png", 640, 480.9))
    d.add_image(QuilorImage(2, "b.jpg", "64", 32))
    rng = np.random.default_rng(1)
    specs = [(1, 1, 2, 0.5), (1, 2, 3, None), (1, 9, 5, 1), (1, 1, 1, 0.9), (1, 1, 0, None), (2, 2, 16, "0.25"),
             (7, 1, 4, 0.1)]
    for i, (image_id, cat, n, score) in enumerate(specs):
        d.add_annotation(QuilorAnnotation(i, image_id, cat, rng.uniform(-5, 700, size=(n, 2)), score=score))
    d.add_annotation(QuilorAnnotation(99, 1, 1, [[20, 1e-5], [NAN, INF], [-INF, 1e17], [2.25, -0.0004]],
                                      score=NAN))
    return d


def test_module_names():
    assert json_shapes.__all__ == ["write_json_shapes"]
    assert json_shapes.json is json and json_shapes.os is os and json_shapes.Path is Path
    assert json_shapes.QuilorDoc is QuilorDoc


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"ndigits": 1}, {"ndigits": 0}, {"ndigits": -1}, {"ndigits": 30}, {"version": 4.2},
     {"image_root": "data/images"}],
)
def test_files_equal_the_interpreter_writer(tmp_path, monkeypatch, doc, kwargs):
    monkeypatch.chdir(tmp_path)
    written = write_json_shapes(doc, "out", **kwargs)
    assert written == [Path("out/scenes/a/img.json"), Path("out/b.json")]
    for path, image in zip(written, doc.images):
        want = json.dumps(expected_object(doc, image, path.parent, **kwargs), indent=2)
        raw = path.read_bytes()
        assert raw.decode("ascii") == want and not raw.endswith(b"\n")


def test_shape_content(tmp_path, doc):
    write_json_shapes(doc, tmp_path, ndigits=1)
    obj = json.loads((tmp_path / "scenes" / "a" / "img.json").read_text())
    assert list(obj) == ["version", "flags", "shapes", "imagePath", "imageData", "imageHeight", "imageWidth"]
    assert [s["shape_type"] for s in obj["shapes"]] == ["line", "linestrip", "linestrip", "linestrip"]
    assert [s["label"] for s in obj["shapes"]] == ["Straße", "river\n\"x\" \U0001f600", "9", "Straße"]
    assert [s["description"] for s in obj["shapes"]] == ["score=0.5000", "", "score=1.0000", "score=nan"]
    assert obj["shapes"][3]["points"][0] == [20.0, 0.0] and obj["shapes"][3]["points"][3] == [2.2, -0.0]
    assert obj["imagePath"] == "scenes/a/img.png" and obj["imageHeight"] == 480
    text = (tmp_path / "scenes" / "a" / "img.json").read_text()
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        write_json_shapes(doc, tmp_path, ndigits=None)
    assert "Stra\\u00dfe" in text and "\\ud83d\\ude00" in text and "NaN" in text and "-Infinity" in text


def test_score_text_and_integer_coordinates(tmp_path):
    d = QuilorDoc([{"id": 1, "name": "a"}], [QuilorImage(1, "x.png", 1, 1)])
    for i, score in enumerate([1, "0.5", 0.00005, 1e20, -INF, 2.675]):
        d.add_annotation(QuilorAnnotation(i, 1, 1, [[2.5, 3.5], [20, 1]], score=score))
    write_json_shapes(d, tmp_path, ndigits=None)
    shapes = json.loads((tmp_path / "x.json").read_text())["shapes"]
    assert [s["description"] for s in shapes] == [
        "score=1.0000", "score=0.5000", "score=0.0001", "score=100000000000000000000.0000", "score=-inf",
        "score=2.6750"]
    assert shapes[0]["points"] == [[2, 4], [20, 1]] and '"points": [\n        [\n          2,' in (
        tmp_path / "x.json").read_text()


@pytest.mark.parametrize(
    "file_name, rel",
    [
        ("scenes/a/img.png", "scenes/a/img.json"),
        ("/data/img.png", "img.json"),
        ("../img.png", "img.json"),
        ("a/../../img.png", "img.json"),
        ("..hidden/x.png", "x.json"),
        ("a/b/../c.png", "c.json"),
        ("./a//b.png", "a/b.json"),
        ("a/b/", "a/b.json"),
        ("a.b.png", "a.b.json"),
        ("a", "a.json"),
        (".hidden", ".hidden.json"),
        ("a.", "a..json"),
        ("a/..", "...json"),
        ("\\..\\x.png", "\\..\\x.json"),
        ("a\\..\\b.png", "a\\..\\b.json"),
    ],
)
def test_json_path_rules(tmp_path, file_name, rel):
    d = QuilorDoc([], [QuilorImage(1, file_name, 1, 1)])
    out = tmp_path / "out"
    assert write_json_shapes(d, out) == [out / rel]
    assert (out / rel).is_file()


HOSTILE = ["../../etc/passwd", "/etc/passwd", "a/../../../x", "..", "../..", "../../", "./../x", "....//x",
           "\\..\\..\\x", "a/./../b", "x/" + "../" * 6 + "y", "//server/share/x", "/..", "", ".", "./", "/", "//",
           "a/b/c/../../../..", "~/x", "..\\/x", "x\0.png", "\0/x.png", "../\0", "a/b\0/../../../x"]


@pytest.mark.parametrize("file_name", HOSTILE)
def test_no_file_name_writes_outside_out_dir(tmp_path, file_name):
    out = tmp_path / "deep" / "out"
    d = QuilorDoc([], [QuilorImage(1, file_name, 1, 1)])
    try:
        written = write_json_shapes(d, out)
    except ValueError as err:
        assert "has an empty name" in str(err) or "embedded null byte" in str(err)
        written = []
    for path in written:
        assert out.resolve() in path.resolve().parents
    outside = [p for p in tmp_path.rglob("*") if out not in p.parents and p != out and p not in out.parents]
    assert outside == []


@pytest.mark.parametrize("file_name", ["x\0.png", "sub/x\0y.png"])
def test_an_embedded_nul_writes_no_file(tmp_path, file_name):
    d = QuilorDoc([], [QuilorImage(1, file_name, 1, 1)])
    with pytest.raises(ValueError, match="embedded null byte"):
        write_json_shapes(d, tmp_path)
    assert [p for p in tmp_path.rglob("*") if p.is_file()] == []


def test_undecodable_file_names(tmp_path):
    name = os.fsdecode(b"sub\xff/caf\xe9.png")
    d = QuilorDoc([], [QuilorImage(1, name, 1, 1)])
    (path,) = write_json_shapes(d, tmp_path)
    assert path == tmp_path / os.fsdecode(b"sub\xff/caf\xe9.json") and path.is_file()
    assert path.read_bytes().decode("ascii") == json.dumps(expected_object(d, d.images[0], path.parent), indent=2)


def test_an_empty_name_fails_before_writing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    d = QuilorDoc([], [QuilorImage(1, "", 1, 1)])
    with pytest.raises(ValueError, match=r"^PosixPath\('\.'\) has an empty name$"):
        write_json_shapes(d, ".")
    with pytest.raises(ValueError, match=r"^PosixPath\('\.'\) has an empty name$"):
        write_json_shapes(d, "out")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "file_name, json_dir, image_root, expected",
    [
        ("a/b.png", "out/a", "data/images", "../../data/images/a/b.png"),
        ("./a//b.png", "x", None, "a/b.png"),
        ("", "x", None, "."),
        ("/abs/img.png", "x", None, "/abs/img.png"),
        ("/abs/img.png", "/abs/j", "ignored", "../img.png"),
        ("b.png", "out", "out", "b.png"),
        ("a/../b.png", "out", "r/./s//", "../r/s/b.png"),
        (".", "out", "out", "."),
    ],
)
def test_image_path(tmp_path, monkeypatch, file_name, json_dir, image_root, expected):
    monkeypatch.chdir(tmp_path)
    assert _image_path(file_name, Path(json_dir), image_root) == expected
    assert _image_path(file_name=file_name, json_dir=Path(json_dir), image_root=image_root) == expected
    assert not (tmp_path / "out").exists()


def test_image_path_relative_to_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    absolute_root = tmp_path / "data"
    assert _image_path("a.png", Path("out"), absolute_root) == "../data/a.png"
    with pytest.raises(TypeError):
        _image_path("a.png", Path("out"))


def test_collisions_repeated_ids_and_untouched_files(tmp_path):
    d = QuilorDoc([{"id": 1, "name": "a"}], [QuilorImage(1, "a.png", 1, 1), QuilorImage(1, "a.jpg", 2, 2)])
    d.add_annotation(QuilorAnnotation(1, 1, 1, [[0, 0], [1, 1]]))
    (tmp_path / "other.json").write_text("keep")
    written = write_json_shapes(d, str(tmp_path))
    assert written == [tmp_path / "a.json"] * 2 and (tmp_path / "other.json").read_text() == "keep"
    obj = json.loads((tmp_path / "a.json").read_text())
    assert obj["imageWidth"] == 2 and len(obj["shapes"]) == 1


def test_no_images_writes_nothing(tmp_path):
    assert write_json_shapes(QuilorDoc([]), tmp_path / "out") == []
    assert not (tmp_path / "out").exists()


def test_reads_only_the_document_interface(tmp_path):
    class Doc:
        images = [QuilorImage(3, "x.png", 5, 6)]
        calls = 0

        def anns_by_image(self):
            Doc.calls += 1
            return {3: [QuilorAnnotation(1, 3, 1, [[0, 0], [1, 1]])]}

        def category_name(self, cid):
            return f"cat{cid}"

    assert write_json_shapes(Doc(), tmp_path) == [tmp_path / "x.json"] and Doc.calls == 1
    assert json.loads((tmp_path / "x.json").read_text())["shapes"][0]["label"] == "cat1"


@pytest.mark.parametrize(
    "image, ann_points, kind",
    [
        (QuilorImage(1, "x/y.png", "wide", 1), [[0, 0], [1, 1]], ValueError),
        (QuilorImage(1, "x/y.png", 1, None), [[0, 0], [1, 1]], TypeError),
        (QuilorImage(1, "x/y.png", 1, 1), [[0, 0, 0], [1, 1, 1]], ValueError),
    ],
)
def test_build_errors_leave_the_directory_but_no_file(tmp_path, image, ann_points, kind):
    d = QuilorDoc([], [image])
    a = QuilorAnnotation(1, 1, 1, [[0, 0], [1, 1]])
    a.points = ann_points
    d.add_annotation(a)
    with pytest.raises(kind):
        write_json_shapes(d, tmp_path)
    assert (tmp_path / "x").is_dir() and os.listdir(tmp_path / "x") == []


def test_file_in_the_way(tmp_path):
    (tmp_path / "x").write_text("")
    d = QuilorDoc([], [QuilorImage(1, "x/y.png", 1, 1)])
    with pytest.raises(OSError):
        write_json_shapes(d, tmp_path)
