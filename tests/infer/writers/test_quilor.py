import json
import os
from pathlib import Path

import pytest

from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage
from ondrel_quilor.infer.writers import quilor
from ondrel_quilor.infer.writers.quilor import write_quilor


@pytest.fixture
def doc():
    d = QuilorDoc.new([{"id": 1, "name": "road"}])
    d.add_image(QuilorImage(1, "a.png", 10, 10))
    d.add_annotation(QuilorAnnotation(1, 1, 1, [[1, 2], [3, 4]], score=0.123456789))
    return d


def test_module_names():
    assert quilor.__all__ == ["write_quilor"]
    assert quilor.Path is Path and quilor.QuilorDoc is QuilorDoc


@pytest.mark.parametrize("as_text", [True, False])
def test_writes_through_save_and_returns_the_path(tmp_path, doc, as_text):
    target = tmp_path / "out" / "a" / "b" / "val.json"
    result = write_quilor(doc, str(target) if as_text else target)
    assert isinstance(result, Path) and result == target
    assert target.read_text() == json.dumps(doc.to_dict())
    assert sorted(os.listdir(target.parent)) == ["val.json"]
    assert json.loads(target.read_text())["annotations"][0]["score"] == 0.12346


@pytest.mark.parametrize("indent, lines", [(None, 1), (2, None)])
def test_indent_is_passed_on(tmp_path, doc, indent, lines):
    target = write_quilor(doc=doc, out_path=tmp_path / "v.json", indent=indent)
    text = target.read_text()
    assert text == json.dumps(doc.to_dict(), indent=indent) and not text.endswith("\n")
    assert (len(text.splitlines()) == 1) == (lines == 1)


def test_calls_save_with_the_path_and_indent_keyword(tmp_path):
    calls = []

    class Stub:
        def save(self, *args, **kwargs):
            calls.append((args, kwargs))

    result = write_quilor(Stub(), str(tmp_path / "x" / "y.json"), 4)
    assert calls == [((tmp_path / "x" / "y.json",), {"indent": 4})] and type(calls[0][0][0]) is type(result)
    assert (tmp_path / "x").is_dir()


def test_replaces_an_existing_file_and_a_stale_temporary(tmp_path, doc):
    target = tmp_path / "val"
    target.write_text("x" * 100000)
    (tmp_path / "val.tmp").write_text("stale")
    write_quilor(doc, target)
    assert target.read_text() == json.dumps(doc.to_dict()) and not (tmp_path / "val.tmp").exists()


def test_empty_document_and_bare_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = write_quilor(QuilorDoc([]), "val.json")
    assert result == Path("val.json")
    assert list(json.loads(Path("val.json").read_text())) == ["info", "categories", "images", "annotations"]


def test_failures(tmp_path, doc, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="empty name"):
        write_quilor(doc, ".")
    assert os.listdir(tmp_path) == []
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        write_quilor(doc, "file/val.json")
    with pytest.raises(TypeError):
        write_quilor(doc, None)
    target = tmp_path / "keep.json"
    target.write_text("old")
    doc.info["bad"] = {1, 2}
    with pytest.raises(TypeError, match="Object of type set is not JSON serializable"):
        write_quilor(doc, target)
    assert target.read_text() == "old" and (tmp_path / "keep.json.tmp").exists()
