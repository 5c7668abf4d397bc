"""The nine extension modules behave like Python modules at their boundary.

Every public function, method and class pickles by reference and shows its
true signature (on the class and, for methods, on an instance); names that a
function reads from its module at call time raise NameError once deleted.
"""
import copy
import importlib
import inspect
import pickle
import types
import typing

import numpy as np
import pytest
import torch

M = {
    "qj": "ondrel_quilor.data.quilor_json",
    "vl": "ondrel_quilor.losses.vertex_losses",
    "cm": "ondrel_quilor.models.centernet_model",
    "cl": "ondrel_quilor.losses.centernet_losses",
    "ti": "ondrel_quilor.infer.tiled_inference",
    "js": "ondrel_quilor.infer.writers.json_shapes",
    "qw": "ondrel_quilor.infer.writers.quilor",
    "dn": "ondrel_quilor.models.denoising",
    "re": "ondrel_quilor.utils.run_environment",
}

IMAGE = ("(id: int, file_name: str, width: int, height: int, source: Optional[str] = None, "
         "group: Optional[str] = None, parent: Optional[dict] = None, geo: Optional[dict] = None, "
         "extra: dict = <factory>)")
ANNOTATION = ("(id: int, image_id: int, category_id: int, points: numpy.ndarray, iscrowd: int = 0, "
              "occluded: bool = False, attributes: Optional[dict] = None, parent_annotation_id: Optional[int] = None, "
              "cut_ends: Tuple[bool, bool] = (False, False), score: Optional[float] = None)")
DOC = "(categories: list, images: list = <factory>, annotations: list = <factory>, info: dict = <factory>)"
LOSS = ("(labelspace: 'LabelSpace', cfg_loss: 'dict[str, Any] | None' = None, focal_alpha: 'float' = 2.0, "
        "focal_beta: 'float' = 4.0, min_overlap: 'float' = 0.7, min_radius: 'int' = 1)")
DN = ("(num_classes: 'int', p_max: 'int', d_model: 'int', label_noise: 'float' = 0.2, point_noise: 'float' = 0.03, "
      "neg_scale: 'float' = 2.0, max_instances: 'int' = 40, max_groups: 'int' = 5)")
WINDOW = "(self, x0: 'int', y0: 'int', w: 'int', h: 'int', pad_value: 'int' = 114) -> 'np.ndarray'"

# (module, qualified name, signature as looked up on the module or class)
SURFACE = [
    ("qj", "QuilorImage", IMAGE + " -> None"),
    ("qj", "QuilorImage.to_dict", "(self)"),
    ("qj", "QuilorImage.from_dict", "(d)"),
    ("qj", "QuilorAnnotation", ANNOTATION + " -> None"),
    ("qj", "QuilorAnnotation.__post_init__", "(self)"),
    ("qj", "QuilorAnnotation.to_dict", "(self, ndigits=3)"),
    ("qj", "QuilorAnnotation.from_dict", "(d)"),
    ("qj", "QuilorDoc", DOC + " -> None"),
    ("qj", "QuilorDoc.new", "(categories, source='', labelspace='', **info)"),
    ("qj", "QuilorDoc.load", "(path)"),
    ("qj", "QuilorDoc.to_dict", "(self)"),
    ("qj", "QuilorDoc.save", "(self, path, indent=None)"),
    ("qj", "QuilorDoc.__len__", "(self)"),
    ("qj", "QuilorDoc.category_name", "(self, cid)"),
    ("qj", "QuilorDoc.n_points_of", "(self, cid)"),
    ("qj", "QuilorDoc.image_by_id", "(self)"),
    ("qj", "QuilorDoc.anns_by_image", "(self)"),
    ("qj", "QuilorDoc.next_image_id", "(self)"),
    ("qj", "QuilorDoc.next_annotation_id", "(self)"),
    ("qj", "QuilorDoc.add_image", "(self, image)"),
    ("qj", "QuilorDoc.add_annotation", "(self, ann)"),
    ("qj", "QuilorDoc.per_class_counts", "(self)"),
    ("qj", "QuilorDoc.subset", "(self, image_ids)"),
    ("qj", "QuilorDoc.merge", "(self, other)"),
    ("qj", "QuilorDoc.validate", "(self, image_root=None, check_files=False)"),
    ("vl", "_reduce", "(per_instance, reduction)"),
    ("vl", "masked_point_l1", "(pred, gt, valid, reduction='sum')"),
    ("vl", "segment_mask", "(gt, valid, eps=1e-06)"),
    ("vl", "edge_direction_loss", "(pred, gt, valid, eps=1e-06, reduction='sum')"),
    ("vl", "last_valid_vertex", "(gt, valid)"),
    ("vl", "pad_slot_loss", "(pred, gt, valid, reduction='sum')"),
    ("cm", "_gn", "(channels, groups=32)"),
    ("cm", "_GroupNorm", "(num_groups: int, num_channels: int, eps: float = 1e-05, affine: bool = True, device=None, "
                         "dtype=None) -> None"),
    ("cm", "_GroupNorm.forward", "(self, x)"),
    ("cm", "_Head", "(in_ch, mid, out_ch, bias_init=0.0, out_std=None)"),
    ("cm", "_Head.forward", "(self, x)"),
    ("cm", "QuilorCenterNet", "(labelspace, cfg_model)"),
    ("cm", "QuilorCenterNet.num_params", "(self, trainable_only=False)"),
    ("cm", "QuilorCenterNet.decode", "(self, center_logits, offsets, subpixel, num_instances=None)"),
    ("cm", "QuilorCenterNet.forward", "(self, images, targets=None)"),
    ("cm", "QuilorCenterNet.param_groups", "(self, lr, lr_backbone_mult=0.1, lr_offsets_mult=0.1, weight_decay=0.0001)"),
    ("cl", "arclength_midpoints", "(points, valid, scale_xy=None)"),
    ("cl", "gaussian_radius", "(height, width, min_overlap=0.7)"),
    ("cl", "build_dense_targets",
     "(points, valid, labels, batch_index, batch_size, num_classes, hc, wc, min_overlap=0.7, min_radius=1)"),
    ("cl", "centernet_focal_loss", "(logits, gt, alpha=2.0, beta=4.0, num_pos=None)"),
    ("cl", "CenterNetPolylineLoss", LOSS),
    ("cl", "CenterNetPolylineLoss.forward", "(self, outputs, targets)"),
    ("ti", "ImageSource", "(width: 'int', height: 'int', geo: 'dict | None' = None, name: 'str' = '')"),
    ("ti", "ImageSource.window", WINDOW),
    ("ti", "ImageSource.full", "(self) -> 'np.ndarray'"),
    ("ti", "ArraySource", "(image_rgb: 'np.ndarray', geo: 'dict | None' = None, name: 'str' = '')"),
    ("ti", "ArraySource.window", WINDOW),
    ("ti", "RasterSource", "(path: 'str | Path', bands=(1, 2, 3), stretch: 'str' = 'percentile')"),
    ("ti", "RasterSource.window", WINDOW),
    ("ti", "open_source", "(src: 'str | Path | np.ndarray', geo: 'dict | None' = None) -> 'ImageSource'"),
    ("ti", "_to_tensor", "(chips: 'list[np.ndarray]', device: 'torch.device')"),
    ("ti", "_run", "(model_fn: 'ModelFn', images: 'torch.Tensor', device: 'torch.device', amp: 'str') "
                   "-> 'dict[str, Any]'"),
    ("ti", "predict_whole", "(source: 'ImageSource', model_fn: 'ModelFn', labelspace: 'LabelSpace', "
                            "size_hw: 'tuple[int, int]', eval_cfg: 'dict', device: 'torch.device', "
                            "amp: 'str' = 'bf16', pad_value: 'int' = 114) -> 'list[dict]'"),
    ("ti", "predict_tiled", "(source: 'ImageSource', model_fn: 'ModelFn', labelspace: 'LabelSpace', chip: 'int', "
                            "overlap: 'int', eval_cfg: 'dict', device: 'torch.device', amp: 'str' = 'bf16', "
                            "batch_size: 'int' = 8, stitch_params: 'StitchParams | None' = None, "
                            "pad_value: 'int' = 114, progress: 'Callable[[int, int], None] | None' = None) "
                            "-> 'list[dict]'"),
    ("ti", "preds_to_lines", "(preds: 'list[dict]')"),
    ("js", "_image_path", "(file_name, json_dir, image_root)"),
    ("js", "write_json_shapes", "(doc, out_dir, image_root=None, version='5.5.0', ndigits=3)"),
    ("qw", "write_quilor", "(doc, out_path, indent=None)"),
    ("dn", "DNQueryGenerator", DN),
    ("dn", "DNQueryGenerator.num_groups_for", "(self, max_gt)"),
    ("dn", "DNQueryGenerator.forward", "(self, targets, batch_size, pt_content, pt_pos)"),
    ("dn", "build_dn_attn_mask", "(n_match, n_dn, groups, dn_per_group, device='cpu')"),
    ("re", "git_sha", "(root: 'str | Path | None' = None) -> 'str | None'"),
    ("re", "collect_env", "() -> 'dict[str, Any]'"),
]


def resolve(module, qualname):
    obj = importlib.import_module(M[module])
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def instance_of(module, cls_name, labelspace):
    """A small instance of each class whose methods are checked bound."""
    mod = importlib.import_module(M[module])
    if cls_name == "QuilorCenterNet":
        from ondrel_quilor.config import DEFAULTS

        cfg = dict(DEFAULTS["model"], d_model=16, num_instances=4)
        return mod.QuilorCenterNet(labelspace, cfg)
    makers = {
        "QuilorImage": lambda: mod.QuilorImage(1, "a.png", 4, 4),
        "QuilorAnnotation": lambda: mod.QuilorAnnotation(1, 1, 1, [[0, 0], [1, 1]]),
        "QuilorDoc": lambda: mod.QuilorDoc(categories=[{"id": 1, "name": "a"}]),
        "_GroupNorm": lambda: mod._GroupNorm(2, 4),
        "_Head": lambda: mod._Head(4, 4, 2),
        "CenterNetPolylineLoss": lambda: mod.CenterNetPolylineLoss(labelspace),
        "ImageSource": lambda: mod.ImageSource(4, 4),
        "ArraySource": lambda: mod.ArraySource(np.zeros((4, 4, 3), np.uint8)),
        "DNQueryGenerator": lambda: mod.DNQueryGenerator(3, 4, 8),
    }
    return makers[cls_name]() if cls_name in makers else None


@pytest.mark.parametrize("module, qualname, text", SURFACE, ids=[f"{m}:{q}" for m, q, _ in SURFACE])
def test_pickles_by_reference_and_shows_its_signature(module, qualname, text, labelspace):
    obj = resolve(module, qualname)
    assert str(inspect.signature(obj)) == text
    clone = pickle.loads(pickle.dumps(obj))
    if isinstance(obj, types.MethodType):  # a class-level operation, bound to its class
        assert clone.__func__ is obj.__func__ and clone.__self__ is obj.__self__
    else:
        assert clone is obj and copy.deepcopy(obj) is obj
        assert (obj.__module__, obj.__qualname__) == (M[module], qualname)
    if "." not in qualname or isinstance(obj, types.MethodType):
        return
    cls_name, name = qualname.split(".")
    instance = instance_of(module, cls_name, labelspace)
    if instance is None:
        return
    bound = getattr(instance, name)
    assert str(inspect.signature(bound)) == text.replace("(self, ", "(").replace("(self)", "()")
    clone = pickle.loads(pickle.dumps(bound))
    assert clone.__func__ is obj and type(clone.__self__) is type(instance)


@pytest.mark.parametrize("qualname, annotations", [
    ("git_sha", {"root": "str | Path | None", "return": "str | None"}),
    ("collect_env", {"return": "dict[str, Any]"}),
])
def test_declared_types_are_annotations(qualname, annotations):
    assert resolve("re", qualname).__annotations__ == annotations


ANNOTATED = [(m, q) for m, q, text in SURFACE if ": '" in text or "-> '" in text]


@pytest.mark.parametrize("module, qualname", ANNOTATED, ids=[f"{m}:{q}" for m, q in ANNOTATED])
def test_declared_types_resolve_in_their_module(module, qualname):
    obj = resolve(module, qualname)
    hints = typing.get_type_hints(obj.__init__ if inspect.isclass(obj) else obj)
    assert set(hints) == set(inspect.getfullargspec(obj).annotations)


@pytest.mark.parametrize("call, message", [
    (lambda: resolve("re", "git_sha")(1, 2), "git_sha() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: resolve("re", "git_sha")(path="."), "git_sha() got an unexpected keyword argument 'path'"),
    (lambda: resolve("vl", "last_valid_vertex")(torch.zeros(1, 2, 2)),
     "last_valid_vertex() missing 1 required positional argument: 'valid'"),
    (lambda: resolve("js", "_image_path")(), "_image_path() missing 3 required positional arguments: "
                                             "'file_name', 'json_dir', and 'image_root'"),
    (lambda: resolve("qj", "QuilorDoc").new([], categories=[]), "QuilorDoc.new() got multiple values for argument "
                                                                "'categories'"),
])
def test_binding_errors_are_the_interpreters(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("module, name, call", [
    ("re", "__version__", lambda mod: mod.collect_env()),
    ("re", "git_sha", lambda mod: mod.collect_env()),
    ("qj", "FORMAT", lambda mod: mod.QuilorDoc.new([])),
    ("qj", "np", lambda mod: mod.QuilorAnnotation.from_dict({"id": 1, "image_id": 1, "category_id": 1,
                                                             "points": []})),
    ("js", "Path", lambda mod: mod.write_json_shapes(None, "out")),
    ("qw", "Path", lambda mod: mod.write_quilor(None, "out.json")),
    ("ti", "np", lambda mod: mod.open_source(np.zeros((2, 2, 3), np.uint8))),
    ("cm", "_GroupNorm", lambda mod: mod._gn(8)),
    ("cl", "DEFAULT_WEIGHTS", lambda mod: mod.CenterNetPolylineLoss(types.SimpleNamespace(num_classes=1, p_max=2))),
])
def test_a_deleted_module_name_raises_name_error(module, name, call, monkeypatch):
    mod = importlib.import_module(M[module])
    monkeypatch.delattr(mod, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        call(mod)


def test_dn_query_generator_declares_its_parameter_types():
    init = resolve("dn", "DNQueryGenerator").__init__
    assert init.__annotations__ == {"num_classes": "int", "p_max": "int", "d_model": "int", "label_noise": "float",
                                    "point_noise": "float", "neg_scale": "float", "max_instances": "int",
                                    "max_groups": "int"}


class _Mixin(torch.nn.Module):
    """Sits between a class and torch.nn.Module in the method resolution order."""

    def __init__(self):
        super().__init__()
        self.mixin_ran = True


def _model_args(labelspace):
    from ondrel_quilor.config import DEFAULTS

    return labelspace, dict(DEFAULTS["model"], d_model=16, num_instances=4)


# (module, class, its constructor arguments for a label space)
BASE_INIT = [
    ("cm", "QuilorCenterNet", _model_args),
    ("cm", "_Head", lambda ls: (4, 4, 2)),
    ("cl", "CenterNetPolylineLoss", lambda ls: (ls,)),
    ("dn", "DNQueryGenerator", lambda ls: (3, 4, 8)),
]


@pytest.mark.parametrize("module, cls_name, args", BASE_INIT, ids=[c for _, c, _ in BASE_INIT])
def test_init_runs_a_mixin_placed_before_the_base(module, cls_name, args, labelspace):
    base = resolve(module, cls_name)
    mixed = type("Mixed", (base, _Mixin), {})
    obj = mixed(*args(labelspace))
    assert obj.mixin_ran is True and copy.deepcopy(obj).mixin_ran is True
    assert obj.state_dict().keys() == base(*args(labelspace)).state_dict().keys()
    assert type("Sub", (mixed,), {})(*args(labelspace)).mixin_ran is True  # the defining class, not type(self)
