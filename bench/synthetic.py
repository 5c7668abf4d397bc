"""A synthetic document for the benchmarks: random 16-vertex lines spread evenly over the images."""

import numpy as np

from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage

CATEGORIES = ({"id": 1, "name": "road"}, {"id": 2, "name": "river"})


def synthetic_doc(n_images, n_anns, n_vertices=16, size=1024, categories=CATEGORIES, **info):
    rng = np.random.default_rng(0)
    doc = QuilorDoc.new([dict(c) for c in categories], **info)
    for i in range(n_images):
        doc.add_image(QuilorImage(i, f"scene{i % 7}/tile_{i:05d}.png", size, size))
    pts = rng.uniform(0, size, size=(n_anns, n_vertices, 2))
    for j in range(n_anns):
        doc.add_annotation(QuilorAnnotation(j, j % n_images, 1 + j % 2, pts[j], score=float(pts[j, 0, 0] / size)))
    return doc
