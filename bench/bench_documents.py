"""Timing of the QuilorJSON document operations beside the interpreter's json.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_documents.py
"""

import gc
import json
import os
import tempfile
import time

from ondrel_quilor.data.quilor_json import QuilorDoc
from synthetic import synthetic_doc

N_IMAGES = 10_000
N_ANNS = 100_000
N_VERTICES = 16


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    doc = synthetic_doc(N_IMAGES, N_ANNS, N_VERTICES, size=512, source="bench",
                        categories=({"id": 1, "name": "road", "n_points": 16}, {"id": 2, "name": "river"}))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.json")
        t_save, _ = timed(lambda: doc.save(path))
        t_save2, _ = timed(lambda: doc.save(os.path.join(tmp, "doc2.json"), indent=2))
        t_load, loaded = timed(lambda: QuilorDoc.load(path))

        def json_load():
            with open(path, encoding="utf-8") as f:
                return json.load(f)

        t_json_load, _ = timed(json_load)
        gc.disable()  # load holds the cycle collector off while it builds; json.load does not
        try:
            t_json_load_gc_off, _ = timed(json_load)
        finally:
            gc.enable()
        t_to_dict, as_dict = timed(doc.to_dict)
        t_dumps, _ = timed(lambda: json.dumps(as_dict))
        t_validate, problems = timed(loaded.validate)
        assert problems == [], problems[:3]
        half = [im.id for im in doc.images[: N_IMAGES // 2]]
        t_subset, _ = timed(lambda: doc.subset(half))
        t_merge, _ = timed(lambda: doc.merge(doc))

    print(f"load: {t_load:.3f} s")
    print(f"save_indent_none: {t_save:.3f} s")
    print(f"save_indent_2: {t_save2:.3f} s")
    print(f"to_dict: {t_to_dict:.3f} s")
    print(f"validate: {t_validate:.3f} s")
    print(f"subset_half: {t_subset:.3f} s")
    print(f"merge_self: {t_merge:.3f} s")
    print(f"json_load: {t_json_load:.3f} s")
    print(f"json_load_gc_off: {t_json_load_gc_off:.3f} s")
    print(f"json_dumps_indent_none: {t_dumps:.3f} s")
    print(f"ratio load/json_load: {t_load / t_json_load:.2f} (aim <= 1.5)")
    print(f"ratio load/json_load_gc_off: {t_load / t_json_load_gc_off:.2f}")
    print(f"ratio save_none/json_dumps: {t_save / t_dumps:.2f} (aim <= 1.5)")
    print(f"ratio save_2/save_none: {t_save2 / t_save:.2f} (aim <= 1.5)")
    print(f"ratio validate/load: {t_validate / t_load:.2f} (aim < 0.33)")


if __name__ == "__main__":
    main()
