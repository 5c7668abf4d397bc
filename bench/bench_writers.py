"""Timing of the LabelMe writer beside the interpreter's json.dumps of the same objects.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_writers.py
"""

import json
import os
import tempfile
import time

from ondrel_quilor.infer.writers.json_shapes import _image_path, write_json_shapes
from ondrel_quilor.infer.writers.quilor import write_quilor
from synthetic import synthetic_doc

N_IMAGES = 2_000
N_PER_IMAGE = 50
N_VERTICES = 16


def labelme_objects(doc, out_dir, ndigits=3):
    """The same LabelMe objects, built in memory with plain Python."""
    groups = doc.anns_by_image()
    objs = []
    for image in doc.images:
        json_dir = os.path.join(out_dir, os.path.dirname(image.file_name))
        shapes = []
        for a in groups.get(image.id, []):
            points = [[round(float(x), ndigits), round(float(y), ndigits)] for x, y in a.points]
            shapes.append({"label": doc.category_name(a.category_id), "points": points, "group_id": None,
                           "shape_type": "line" if len(points) == 2 else "linestrip", "flags": {},
                           "description": "" if a.score is None else f"score={float(a.score):.4f}"})
        objs.append({"version": "5.5.0", "flags": {}, "shapes": shapes,
                     "imagePath": _image_path(image.file_name, json_dir, None), "imageData": None,
                     "imageHeight": int(image.height), "imageWidth": int(image.width)})
    return objs


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    doc = synthetic_doc(N_IMAGES, N_IMAGES * N_PER_IMAGE, N_VERTICES)
    with tempfile.TemporaryDirectory() as tmp:
        out_dir = os.path.join(tmp, "labelme")
        write_json_shapes(doc, out_dir)  # directories in place for every run below
        t_write, _ = timed(lambda: write_json_shapes(doc, out_dir))
        objs = labelme_objects(doc, out_dir)
        t_dumps2, _ = timed(lambda: [json.dumps(o, indent=2) for o in objs])
        t_dumps, _ = timed(lambda: [json.dumps(o) for o in objs])
        t_quilor, _ = timed(lambda: write_quilor(doc, os.path.join(tmp, "doc.json")))
    print(f"write_json_shapes: {t_write:.3f} s")
    print(f"json_dumps_indent_2: {t_dumps2:.3f} s")
    print(f"json_dumps_one_line: {t_dumps:.3f} s")
    print(f"write_quilor: {t_quilor:.3f} s")
    print(f"ratio write_json_shapes/json_dumps_one_line: {t_write / t_dumps:.2f} (aim <= 1.5)")
    print(f"ratio write_json_shapes/json_dumps_indent_2: {t_write / t_dumps2:.2f}")


if __name__ == "__main__":
    main()
