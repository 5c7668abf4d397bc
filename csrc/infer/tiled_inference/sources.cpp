#include "sources.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "common/classes.h"
#include "common/convert.h"
#include "common/errors.h"
#include "namespace.h"

namespace ondrel::tiled {

namespace {

constexpr const char* kGeoModule = "ondrel_quilor.data.geo";

// A method of `cls` itself: unlike overloads of an inherited one, an override
// must not join the base class's function as a sibling.
template <typename Func, typename... Extra>
void def_own(const py::object& cls, const char* name, Func&& f, const Extra&... extra) {
  py::setattr(cls, name, py::cpp_function(std::forward<Func>(f), py::name(name), py::is_method(cls), extra...));
}

// pybind11 treats every function named __init__ as the constructor of a
// pybind11 class, so the initialisers of these plain classes are C API
// functions: `cls` rides in the function's self slot, the instance comes first
// in `args` (the function is bound as an instance method).
// Unset optional arguments arrive as empty objects.
using Args = std::vector<py::object>;
using InitBody = void (*)(const py::object& cls, const Args& values);

template <InitBody Body, const char* Format, char** Keywords, std::size_t Count>
PyObject* init_entry(PyObject* cls, PyObject* args, PyObject* kwargs) {
  PyObject* slots[Count] = {};
  bool parsed;
  if constexpr (Count == 3) {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, Format, Keywords, &slots[0], &slots[1], &slots[2]);
  } else if constexpr (Count == 4) {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, Format, Keywords, &slots[0], &slots[1], &slots[2],
                                         &slots[3]);
  } else {
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, Format, Keywords, &slots[0], &slots[1], &slots[2],
                                         &slots[3], &slots[4]);
  }
  if (!parsed) return nullptr;
  try {
    Args values(Count);
    for (std::size_t i = 0; i < Count; ++i) values[i] = py::reinterpret_borrow<py::object>(slots[i]);
    Body(py::reinterpret_borrow<py::object>(cls), values);
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

void set_init(const py::object& cls, PyMethodDef* def) {
  PyObject* fn = PyCFunction_NewEx(def, cls.ptr(), cls.attr("__module__").ptr());
  throw_if_error(fn == nullptr);
  py::object func = py::reinterpret_steal<py::object>(fn);
  PyObject* method = PyInstanceMethod_New(func.ptr());
  throw_if_error(method == nullptr);
  py::setattr(cls, "__init__", py::reinterpret_steal<py::object>(method));
}

// super(cls, self).__init__(width, height, geo, name)
void init_base(const py::object& cls, const py::object& self, const py::object& width,
               const py::object& height, const py::object& geo, const py::object& name) {
  builtin("super")(cls, self).attr("__init__")(width, height, geo, name);
}

// Defaults of unset optional arguments.
py::object or_default(const py::object& value, py::object fallback) {
  return value.ptr() == nullptr ? std::move(fallback) : value;
}

void image_source_init(const py::object&, const Args& v) {
  py::object self = v[0];
  py::object w = py_int(v[1]);
  py::object h = py_int(v[2]);
  self.attr("width") = w;
  self.attr("height") = h;
  self.attr("geo") = or_default(v[3], py::none());
  self.attr("name") = or_default(v[4], py::str(""));
}

void array_source_init(const py::object& cls, const Args& v) {
  py::object self = v[0];
  py::object geo = or_default(v[2], py::none());
  py::object name = or_default(v[3], py::str(""));
  py::object np = global("np");
  py::object img = np.attr("asarray")(v[1]);
  if (py_equal(img.attr("ndim"), py::int_(2))) {
    img = np.attr("repeat")(item(img, py::make_tuple(py::ellipsis(), py::none())), 3, py::arg("axis") = 2);
  }
  py::object uint8 = np.attr("uint8");
  int differs = PyObject_RichCompareBool(img.attr("dtype").ptr(), uint8.ptr(), Py_NE);
  throw_if_error(differs < 0);
  if (differs) img = np.attr("clip")(img, 0, 255).attr("astype")(uint8);
  py::object first3 = py::slice(py::none(), py::int_(3), py::none());
  py::object image = np.attr("ascontiguousarray")(item(img, py::make_tuple(py::ellipsis(), first3)));
  self.attr("image") = image;
  py::object shape = image.attr("shape");
  py::object width = item(shape, py::int_(1));
  py::object height = item(shape, py::int_(0));
  init_base(cls, self, width, height, geo, name);
}

void raster_source_init(const py::object& cls, const Args& v) {
  py::object self = v[0];
  py::object bands = or_default(v[2], py::make_tuple(1, 2, 3));
  py::object stretch = or_default(v[3], py::str("percentile"));
  py::object read_georef = import_from(kGeoModule, "read_raster_georef");
  self.attr("path") = global("Path")(v[1]);
  std::vector<py::object> info = unpack_exact(read_georef(self.attr("path")), 5);
  const py::object& count = info[3];
  py::list kept;
  for (py::handle band : bands) {
    int keep = PyObject_RichCompareBool(band.ptr(), count.ptr(), Py_LE);
    throw_if_error(keep < 0);
    if (keep) kept.append(band);
  }
  self.attr("bands") = kept.empty() ? py::tuple(py::make_tuple(1)) : py::tuple(kept);
  self.attr("stretch") = stretch;
  py::object geo = info[0].is_none() ? py::none() : info[0].attr("to_json")();
  py::object name = self.attr("path").attr("name");
  init_base(cls, self, info[1], info[2], geo, name);
}

constexpr char kImageFormat[] = "OOO|OO:__init__";
char* kImageKeywords[] = {const_cast<char*>("self"), const_cast<char*>("width"), const_cast<char*>("height"),
                          const_cast<char*>("geo"), const_cast<char*>("name"), nullptr};
constexpr char kArrayFormat[] = "OO|OO:__init__";
char* kArrayKeywords[] = {const_cast<char*>("self"), const_cast<char*>("image_rgb"), const_cast<char*>("geo"),
                          const_cast<char*>("name"), nullptr};
constexpr char kRasterFormat[] = "OO|OO:__init__";
char* kRasterKeywords[] = {const_cast<char*>("self"), const_cast<char*>("path"), const_cast<char*>("bands"),
                           const_cast<char*>("stretch"), nullptr};

PyMethodDef kImageInit = {"__init__",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                              &init_entry<image_source_init, kImageFormat, kImageKeywords, 5>)),
                          METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef kArrayInit = {"__init__",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                              &init_entry<array_source_init, kArrayFormat, kArrayKeywords, 4>)),
                          METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef kRasterInit = {"__init__",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                               &init_entry<raster_source_init, kRasterFormat, kRasterKeywords, 4>)),
                           METH_VARARGS | METH_KEYWORDS, nullptr};

py::object window_arg_default() { return py::int_(114); }

py::object bind_image_source(py::module_& m) {
  py::dict ns;
  ns["__doc__"] = py::str("Uniform access to ``(H, W, 3)`` uint8 RGB pixels of an image or raster.");
  py::object cls = make_class(m, "ImageSource", py::make_tuple(builtin("object")), ns);
  set_init(cls, &kImageInit);
  def_own(
      cls, "window",
      [](py::object, py::object, py::object, py::object, py::object, py::object) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
      },
      py::arg("x0"), py::arg("y0"), py::arg("w"), py::arg("h"), py::arg("pad_value") = window_arg_default());
  def_own(cls, "full", [](py::object self) {
    py::object width = self.attr("width");
    py::object height = self.attr("height");
    return self.attr("window")(py::int_(0), py::int_(0), width, height);
  });
  m.attr("ImageSource") = cls;
  return cls;
}

void bind_array_source(py::module_& m, const py::object& base) {
  py::object cls = make_class(m, "ArraySource", py::make_tuple(base));
  set_init(cls, &kArrayInit);
  def_own(
      cls, "window",
      [](py::object self, py::object x0, py::object y0, py::object w, py::object h, py::object pad_value) {
        py::object extract_chip = global("extract_chip");
        return extract_chip(self.attr("image"), x0, y0, w, h, pad_value);
      },
      py::arg("x0"), py::arg("y0"), py::arg("w"), py::arg("h"), py::arg("pad_value") = window_arg_default());
  m.attr("ArraySource") = cls;
}

void bind_raster_source(py::module_& m, const py::object& base) {
  py::dict ns;
  ns["__doc__"] = py::str("GeoTIFF (or any rasterio-readable raster) read window by window.");
  py::object cls = make_class(m, "RasterSource", py::make_tuple(base), ns);
  set_init(cls, &kRasterInit);
  def_own(
      cls, "window",
      [](py::object self, py::object x0, py::object y0, py::object w, py::object h, py::object pad_value) {
        py::object read_window = import_from(kGeoModule, "read_raster_window");
        return read_window(self.attr("path"), x0, y0, w, h, py::arg("bands") = self.attr("bands"),
                           py::arg("stretch") = self.attr("stretch"), py::arg("pad_value") = pad_value);
      },
      py::arg("x0"), py::arg("y0"), py::arg("w"), py::arg("h"), py::arg("pad_value") = window_arg_default());
  m.attr("RasterSource") = cls;
}

py::object open_source(py::object src, py::object geo) {
  py::object np = global("np");
  if (py::isinstance(src, np.attr("ndarray"))) return global("ArraySource")(src, py::arg("geo") = geo);
  py::object p = global("Path")(src);
  py::object suffix = p.attr("suffix").attr("lower")();
  py::tuple rasters = py::make_tuple(".tif", ".tiff", ".vrt", ".jp2");
  int is_raster = PySequence_Contains(rasters.ptr(), suffix.ptr());
  throw_if_error(is_raster < 0);
  if (is_raster) return global("RasterSource")(p);
  py::module_ cv2 = py::module_::import("cv2");
  // A path that is no file cannot decode; imread would only log a warning for it.
  if (!py_truth(p.attr("is_file")())) raise_file_not_found("cannot read image " + to_text(p));
  py::object text = py_str(p);
  py::object decoded = cv2.attr("imread")(text, cv2.attr("IMREAD_COLOR"));
  if (decoded.is_none()) raise_file_not_found("cannot read image " + to_text(p));
  py::object rgb = cv2.attr("cvtColor")(decoded, cv2.attr("COLOR_BGR2RGB"));
  return global("ArraySource")(rgb, py::arg("geo") = geo, py::arg("name") = p.attr("name"));
}

}  // namespace

void bind_sources(py::module_& m) {
  py::object base = bind_image_source(m);
  bind_array_source(m, base);
  bind_raster_source(m, base);
  m.def("open_source", &open_source, py::arg("src"), py::arg("geo") = py::none());
}

}  // namespace ondrel::tiled
