"""write_json_shapes beside symbolic links: nothing outside out_dir is created or changed."""

import json
import os
import re

import pytest

from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage
from ondrel_quilor.infer.writers.json_shapes import write_json_shapes


def snapshot(root):
    """Every path below root with the content of each regular file."""
    return {p: (p.read_bytes() if p.is_file() and not p.is_symlink() else None) for p in sorted(root.rglob("*"))}


def one_image_doc(file_name):
    d = QuilorDoc([{"id": 1, "name": "a"}], [QuilorImage(1, file_name, 4, 3)])
    d.add_annotation(QuilorAnnotation(1, 1, 1, [[0, 0], [1, 1]]))
    return d


@pytest.fixture
def place(tmp_path):
    """out_dir and a folder beside it that holds one file."""
    out, outside = tmp_path / "out", tmp_path / "outside"
    out.mkdir()
    outside.mkdir()
    (outside / "victim.json").write_text("keep")
    return out, outside


# (link inside out_dir -> where it points, relative to tmp_path, file name of the image)
REFUSED = [
    ("out/scenes", "outside", "scenes/a.png"),
    ("out/scenes", "outside", "scenes/deeper/a.png"),
    ("out/scenes", "outside/missing", "scenes/a.png"),
    ("out/x/y", "outside", "x/y/z/a.png"),
    ("out/up", "..", "up/outside/a.png"),
]


@pytest.mark.parametrize("link, points_to, file_name", REFUSED)
def test_a_directory_link_leading_outside_is_refused(place, link, points_to, file_name):
    out, outside = place
    root = out.parent
    (root / link).parent.mkdir(parents=True, exist_ok=True)
    (root / link).symlink_to(root / points_to, target_is_directory=True)
    before = snapshot(outside)
    with pytest.raises(ValueError, match=re.escape(" resolves outside ") + ".*" + re.escape("through a symbolic link")):
        write_json_shapes(one_image_doc(file_name), out)
    assert snapshot(outside) == before


@pytest.mark.parametrize("name", ["a.json", "a.json.tmp"])
def test_a_file_link_in_out_dir_is_replaced_not_followed(place, name):
    out, outside = place
    (out / name).symlink_to(outside / "victim.json")
    (path,) = write_json_shapes(one_image_doc("a.png"), out)
    assert (outside / "victim.json").read_text() == "keep"
    assert not path.is_symlink() and json.loads(path.read_text())["imageWidth"] == 4
    assert sorted(os.listdir(out)) == ["a.json"]


@pytest.mark.parametrize(
    "out_name, link, points_to, lands",
    [("out", "out/same", "out/real", "out/real/b.json"), ("alias", "alias", "out", "out/same/b.json")],
)
def test_links_that_stay_inside_out_dir_are_followed(place, out_name, link, points_to, lands):
    out, _ = place
    root = out.parent
    (root / points_to).mkdir(exist_ok=True)
    (root / link).symlink_to(root / points_to, target_is_directory=True)
    (path,) = write_json_shapes(one_image_doc("same/b.png"), root / out_name)
    assert path == root / out_name / "same/b.json" and (root / lands).is_file()


@pytest.mark.parametrize("swap", ["move", "remove"])
def test_a_folder_swapped_for_a_link_during_the_call_gets_nothing(place, swap):
    out, outside = place
    (out / "scenes").mkdir()

    class Doc(QuilorDoc):
        def category_name(self, category_id):
            if not (out / "scenes").is_symlink():
                if swap == "move":
                    (out / "scenes").rename(out.parent / "moved")
                else:
                    (out / "scenes").rmdir()
                (out / "scenes").symlink_to(outside, target_is_directory=True)
            return super().category_name(category_id)

    doc = Doc([{"id": 1, "name": "a"}], [QuilorImage(1, "scenes/a.png", 4, 3)])
    doc.add_annotation(QuilorAnnotation(1, 1, 1, [[0, 0], [1, 1]]))
    before = snapshot(outside)
    with pytest.raises(ValueError, match=re.escape(" resolves outside ") + ".*" + re.escape("through a symbolic link")):
        write_json_shapes(doc, out)
    assert snapshot(outside) == before
