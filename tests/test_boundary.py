"""The nine extension modules behave like Python modules at their boundary.

Every public function, method and class pickles by reference and shows its
true signature (on the class and, for methods, on an instance); names that a
function reads from its module at call time raise NameError once deleted.
"""
import copy
import importlib
import inspect
import os
import pickle
import pydoc
import subprocess
import sys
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
    sig = inspect.signature(obj.__init__ if inspect.isclass(obj) else obj)
    declared = {n for n, p in sig.parameters.items() if p.annotation is not p.empty}
    assert set(hints) == declared | ({"return"} if sig.return_annotation is not sig.empty else set())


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
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$") as info:
        call(mod)
    assert info.value.name == name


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


# Every public callable made by the toolkit, with its qualified name as it reports it.
def toolkit_callables():
    seen = {}
    for module, qualname, _ in SURFACE:
        obj = resolve(module, qualname)
        if inspect.isclass(obj):
            obj, qualname = obj.__init__, qualname + ".__init__"
        obj = getattr(obj, "__func__", obj)
        if type(obj).__name__ == "function" and type(obj).__module__ == "ondrel_quilor":
            seen[(module, qualname)] = obj
    return seen


CALLABLES = toolkit_callables()


def python_twin(fn):
    """A Python function of the same signature and qualified name."""
    sig = inspect.signature(fn)
    params = [str(p.replace(annotation=p.empty, default=p.empty if p.default is p.empty else 0))
              for p in sig.parameters.values()]
    namespace = {}
    exec(f"def {fn.__name__}({', '.join(params)}): return 'bound'", namespace)
    twin = namespace[fn.__name__]
    twin.__qualname__ = fn.__qualname__
    return twin


def bad_calls(fn):
    """(args, kwargs) calls that no binding of fn's parameters accepts, each a different fault."""
    names = [p.name for p in inspect.signature(fn).parameters.values() if p.kind != p.VAR_KEYWORD]
    first = names[:1]
    surplus = (0,) * (len(names) + 1)
    calls = [(surplus, {}), (surplus, {"bogus": 0}), ((), {"bogus": 0}), ((), {}), ((0,) * len(names), {"bogus": 0})]
    calls += [(surplus, {n: 0}) for n in first] + [((0,), {n: 0}) for n in first]
    calls += [((), {names[-1]: 0})] if names else []
    calls += [((), {"bogus": 0, n: 0}) for n in first]
    return calls


@pytest.mark.parametrize("key", CALLABLES, ids=[f"{m}:{q}" for m, q in CALLABLES])
def test_binding_errors_match_a_python_function_of_the_same_signature(key):
    fn = CALLABLES[key]
    twin = python_twin(fn)
    checked = 0
    for args, kwargs in bad_calls(fn):
        try:
            twin(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as info:
                fn(*args, **kwargs)
            assert (args, kwargs, str(info.value)) == (args, kwargs, str(expected))
            checked += 1
    assert checked >= 4


# (module, qualified name, parameter, its position after self or cls) for every tensor parameter.
TENSOR_PARAMS = [("vl", "masked_point_l1", "pred", 1), ("vl", "masked_point_l1", "gt", 2),
                 ("vl", "masked_point_l1", "valid", 3), ("vl", "segment_mask", "gt", 1),
                 ("vl", "segment_mask", "valid", 2), ("vl", "edge_direction_loss", "pred", 1),
                 ("vl", "edge_direction_loss", "gt", 2), ("vl", "edge_direction_loss", "valid", 3),
                 ("vl", "last_valid_vertex", "gt", 1), ("vl", "last_valid_vertex", "valid", 2),
                 ("vl", "pad_slot_loss", "pred", 1), ("vl", "pad_slot_loss", "gt", 2),
                 ("vl", "pad_slot_loss", "valid", 3), ("cl", "arclength_midpoints", "points", 1),
                 ("cl", "build_dense_targets", "points", 1), ("cl", "build_dense_targets", "valid", 2),
                 ("cl", "build_dense_targets", "labels", 3), ("cl", "build_dense_targets", "batch_index", 4),
                 ("cl", "centernet_focal_loss", "logits", 1), ("cl", "centernet_focal_loss", "gt", 2),
                 ("cm", "QuilorCenterNet.decode", "center_logits", 1), ("cm", "QuilorCenterNet.decode", "offsets", 2),
                 ("cm", "QuilorCenterNet.decode", "subpixel", 3)]


def tensor_call(module, qualname, param, value):
    """fn's arguments with `value` at `param`: tensors at the other tensor parameters, 0 elsewhere."""
    fn = CALLABLES[(module, qualname)]
    tensors = {p for m, q, p, _ in TENSOR_PARAMS if (m, q) == (module, qualname)}
    names = [p.name for p in inspect.signature(fn).parameters.values() if p.default is p.empty]
    args = [value if n == param else torch.zeros(1, 2, 2) if n in tensors else 0 for n in names]
    return fn, args, names.index(param)


@pytest.mark.parametrize("module, qualname, param, position", TENSOR_PARAMS,
                         ids=[f"{m}:{q}:{p}" for m, q, p, _ in TENSOR_PARAMS])
def test_a_tensor_parameter_given_something_else_names_itself(module, qualname, param, position):
    fn, args, at = tensor_call(module, qualname, param, [[0.5, 0.5]] * 3)
    with pytest.raises(TypeError) as info:
        fn(*args)
    assert str(info.value) == f"{qualname}(): argument '{param}' (position {position}) must be Tensor, not list"
    by_keyword = {param: np.zeros(2)}
    with pytest.raises(TypeError) as info:
        fn(*args[:at], **by_keyword, **dict(zip(list(inspect.signature(fn).parameters)[at + 1:], args[at + 1:])))
    assert str(info.value) == f"{qualname}(): argument '{param}' must be Tensor, not numpy.ndarray"


def _dn_call(pt_content, pt_pos):
    gen = resolve("dn", "DNQueryGenerator")(3, 4, 8)
    targets = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]),
               "points": torch.rand(1, 1, 4, 2), "n_points": torch.tensor([[4]])}
    return gen(targets, None, pt_content, pt_pos)


# Tensor parameters read on some paths only: the same short error where they are read.
@pytest.mark.parametrize("call, message", [
    (lambda: resolve("cl", "arclength_midpoints")(torch.rand(2, 3, 2), [[True] * 3] * 2),
     "arclength_midpoints(): argument 'valid' (position 2) must be Tensor, not list"),
    (lambda: _dn_call([[0.0] * 8] * 4, torch.zeros(1, 1, 4, 8)),
     "DNQueryGenerator.forward(): argument 'pt_content' (position 3) must be Tensor, not list"),
    (lambda: _dn_call(torch.zeros(1, 4, 8), np.zeros((1, 1, 4, 8))),
     "DNQueryGenerator.forward(): argument 'pt_pos' (position 4) must be Tensor, not numpy.ndarray"),
])
def test_a_tensor_read_by_the_body_given_something_else_names_itself(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_a_large_list_for_a_tensor_gives_a_short_error():
    points = [[[0.25, 0.5]] * 16] * 20_000
    with pytest.raises(TypeError) as info:
        resolve("vl", "masked_point_l1")(points, points, points)
    assert str(info.value) == "masked_point_l1(): argument 'pred' (position 1) must be Tensor, not list"


def test_tensor_subclasses_pass_the_tensor_check():
    l1 = resolve("vl", "masked_point_l1")
    pred = torch.nn.Parameter(torch.tensor([[[1.0, 2.0], [3.0, 5.0]]]))
    gt, valid = torch.zeros(1, 2, 2), torch.tensor([[True, False]])
    loss = l1(pred, gt, valid=valid)
    loss.backward()
    assert loss.item() == l1(pred.detach(), gt, valid).item() and pred.grad is not None


def eval_in(module, annotations):
    namespace = vars(importlib.import_module(M[module]))
    return {k: eval(v, dict(namespace)) if isinstance(v, str) else v for k, v in annotations.items()}


@pytest.mark.parametrize("module, qualname", ANNOTATED, ids=[f"{m}:{q}" for m, q in ANNOTATED])
def test_eval_str_evaluates_declared_types_in_their_module(module, qualname):
    obj = resolve(module, qualname)
    fn = obj.__init__ if inspect.isclass(obj) else obj
    sig = inspect.signature(obj, eval_str=True)
    found = {name: p.annotation for name, p in sig.parameters.items() if p.annotation is not p.empty}
    if sig.return_annotation is not sig.empty:
        found["return"] = sig.return_annotation
    expected = eval_in(module, fn.__annotations__)
    if inspect.isclass(obj):
        expected.pop("return", None)  # a class's signature leaves out what __init__ returns
        expected.pop("self", None)
    assert found == expected
    assert str(inspect.signature(obj)) == next(text for m, q, text in SURFACE if (m, q) == (module, qualname))


def test_callables_stay_what_they_were():
    fn = resolve("re", "git_sha")
    assert not inspect.isfunction(fn) and inspect.isroutine(fn)
    assert not inspect.iscoroutinefunction(fn) and not inspect.isgeneratorfunction(fn)
    assert typing.get_type_hints(fn) == eval_in("re", fn.__annotations__)

    import functools

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert str(inspect.signature(wrapper)) == str(inspect.signature(fn))
    assert wrapper.__annotations__ == fn.__annotations__ and wrapper.__wrapped__ is fn


# One callable of each module (every module has its own copy of the callables' type), and one
# module-level function of each module that has one.
ONE_PER_MODULE = {m: fn for (m, _), fn in CALLABLES.items()}
MODULE_FUNCTIONS = {m: fn for (m, q), fn in CALLABLES.items() if "." not in q}


@pytest.mark.parametrize("module", ONE_PER_MODULE)
def test_source_is_looked_for_as_for_a_compiled_function(module, tmp_path, monkeypatch):
    fn = ONE_PER_MODULE[module]
    monkeypatch.chdir(tmp_path)
    for name in (M[module], fn.__code__.co_filename):  # files named as the module and as the code's file
        (tmp_path / name).write_text("text of another file\n")
    with pytest.raises(OSError, match="^could not get source code$"):
        inspect.getsource(fn.__code__)
    assert fn.__code__.co_filename == f"<{M[module]}>"
    with pytest.raises(TypeError, match="^module, class, method, function, traceback, frame, or code object was "
                                        "expected, got function$"):
        inspect.getsource(fn)


@pytest.mark.parametrize("module", MODULE_FUNCTIONS)
def test_help_titles_a_module_function_as_a_compiled_one(module):
    fn = MODULE_FUNCTIONS[module]
    title = pydoc.render_doc(fn, renderer=pydoc.plaintext).splitlines()[0]
    assert title == f"Python Library Documentation: built-in function {fn.__name__} in module {M[module]}"


def test_help_lists_methods_with_the_methods_of_their_class():
    kinds = {a.name: a.kind for a in inspect.classify_class_attrs(resolve("qj", "QuilorDoc"))}
    assert (kinds["save"], kinds["new"], kinds["__len__"]) == ("method", "class method", "method")


def observe(f, home):
    """What f shows of itself, its module `home` and its address written alike for every function."""
    def generic(value):
        return value.replace(hex(id(f)), "ADDRESS").replace(home, "MODULE") if isinstance(value, str) else value

    try:
        pickled = pickle.loads(pickle.dumps(f)) is f
    except pickle.PicklingError as e:
        pickled = generic(str(e))
    try:
        signature = str(inspect.signature(f))
    except ValueError as e:
        signature = str(e)
    with pytest.raises(TypeError) as call:
        f(1, 2)
    attrs = [generic(getattr(f, a)) for a in ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__",
                                              "__dict__")]
    return generic(repr(f)), signature, pickled, str(call.value), attrs


CHANGES = ["f.__name__ = 1", "del f.__name__", "f.__qualname__ = 1", "del f.__qualname__", "f.__annotations__ = 5",
           "f.__dict__ = 5", "del f.__dict__", "f.__dict__ = {}", "f.__dict__ = {'__qualname__': 'x', '__name__': 1}",
           "f.__qualname__ = 'alias'", "f.__qualname__ = 'nowhere'", "f.__name__ = 'renamed'",
           "f.__module__ = None", "del f.__module__", "f.__module__ = 'json'", "f.__doc__ = 'other'",
           "del f.__doc__", "f.__annotations__ = None", "del f.__annotations__",
           "f.__annotations__ = {'root': 'int'}"]
KEPT = ("__dict__", "__name__", "__qualname__", "__module__", "__doc__", "__annotations__")


@pytest.mark.parametrize("change", CHANGES)
def test_attributes_change_as_on_a_python_function(change, monkeypatch):
    fn = resolve("re", "git_sha")
    twin = types.ModuleType("twin_module")
    exec("def git_sha(root: 'str | Path | None' = None) -> 'str | None': pass", vars(twin))
    twin.git_sha.__doc__ = fn.__doc__
    monkeypatch.setitem(sys.modules, twin.__name__, twin)
    for mod, f in ((twin, twin.git_sha), (importlib.import_module(M["re"]), fn)):
        monkeypatch.setattr(mod, "alias", f, raising=False)  # where __qualname__ = 'alias' is found
    saved = {name: copy.copy(getattr(fn, name)) for name in KEPT}
    outcomes = []
    try:
        for f in (twin.git_sha, fn):
            home = f.__module__
            try:
                exec(change, {"f": f})
                error = None
            except Exception as e:
                error = (type(e), str(e))
            outcomes.append((error, observe(f, home)))
    finally:
        for name in KEPT:
            setattr(fn, name, saved[name])
    assert outcomes[1] == outcomes[0]


def run_child(script):
    import ondrel_quilor

    where = os.path.dirname(os.path.dirname(os.path.abspath(ondrel_quilor.__file__)))
    proc = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, PYTHONPATH=where),
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout


def test_every_module_namespace_holds_builtins_from_import():
    out = run_child(f"""
import builtins, importlib, typing
for name in {list(M.values())!r}:
    mod = importlib.import_module(name)
    assert vars(mod).get("__builtins__") is builtins.__dict__, name
    for key, value in list(vars(mod).items()):
        if callable(value) and getattr(value, "__module__", None) == name:
            typing.get_type_hints(value.__init__ if isinstance(value, type) else value)
print("ok")
""")
    assert out.split() == ["ok"]


PROBES = """
import copy, importlib, inspect, pickle
def resolve(name, qualname):
    obj = importlib.import_module(name)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return getattr(obj, "__func__", obj)
fns = [resolve(name, q) for name, q in {targets!r}]
def probe(label, action):
    try:
        action()
        print(label, "ok")
    except Exception as e:
        print(label, type(e).__name__)
for f in fns:
    T = type(f)
    probe("call-type", lambda: T())
    probe("repr-made", lambda: repr(T()))
    probe("call-made", lambda: T()())
    probe("new", lambda: T.__new__(T))
    probe("object-new", lambda: object.__new__(T))
    probe("subclass", lambda: type("S", (T,), {{}}))
    probe("call-slot", lambda: T.__call__(object()))
    probe("repr-slot", lambda: T.__repr__(object()))
    probe("reduce-slot", lambda: T.__reduce__(object()))
    probe("globals-slot", lambda: T.__globals__.__get__(object()))
    probe("copy", lambda: copy.copy(f) is f or 1 / 0)
    probe("reduce", lambda: f.__reduce_ex__(2))
    probe("del-dict", lambda: delattr(f, "__dict__"))
    saved = dict(f.__dict__)
    probe("del-qualname", lambda: delattr(f, "__qualname__"))
    probe("repr", lambda: repr(f))
    probe("pickle", lambda: pickle.dumps(f))
    f.__dict__ = {{}}
    probe("repr", lambda: repr(f))
    probe("pickle", lambda: pickle.dumps(f))
    probe("globals", lambda: f.__globals__)
    probe("signature", lambda: inspect.signature(f))
    f.__dict__ = {{"__qualname__": 1, "__module__": []}}
    probe("pickle", lambda: pickle.dumps(f))
    probe("globals", lambda: f.__globals__)
    f.__dict__ = saved
    probe("pickle", lambda: pickle.loads(pickle.dumps(f)) is f or 1 / 0)
"""
PROBED = ["call-type TypeError", "repr-made TypeError", "call-made TypeError", "new TypeError", "object-new TypeError", "subclass TypeError", "call-slot TypeError",
          "repr-slot TypeError", "reduce-slot TypeError", "globals-slot TypeError", "copy ok", "reduce ok",
          "del-dict TypeError", "del-qualname TypeError", "repr ok", "pickle ok", "repr ok", "pickle ok",
          "globals ok", "signature ok", "pickle ok", "globals ok", "pickle ok"]


def test_no_call_on_a_callable_or_its_type_crashes():
    targets = list({m: (M[m], q) for m, q in reversed(CALLABLES)}.values())  # one of each module's type
    assert len(targets) == len(M)
    out = run_child(PROBES.format(targets=targets))
    assert out.splitlines() == PROBED * len(targets)
