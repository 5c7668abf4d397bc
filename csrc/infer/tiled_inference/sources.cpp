/*
 * Gives in-memory arrays, decoded image files and rasters one Python interface for reading pixel
 * windows. The base class stores size, georeference and name, and builds the full image from the
 * subclass's window method; one subclass cuts windows from an array held in memory, the other
 * reads them from disk on request. Subclass constructors work out the size first and then hand it
 * to the base constructor. open_source chooses the class from the type of its argument or the file
 * suffix.
 */
#include "sources.h"

#include <utility>
#include <vector>

#include "common/callables.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/names.h"
#include "namespace.h"

namespace ondrel::tiled_inference {

namespace {

constexpr const char* kGeoModule = "ondrel_quilor.data.geo";

// super(cls, self).__init__(width, height, geo, name)
void init_base(const py::object& cls, const py::object& self, const py::object& width,
               const py::object& height, const py::object& geo, const py::object& name) {
  // The class is passed explicitly instead of being taken from type(self): for an instance of a
  // further Python subclass, type(self) would resolve to this same constructor again and recurse
  // without end.
  builtin("super")(cls, self).attr("__init__")(width, height, geo, name);
}

void image_source_init(py::object self, py::object width, py::object height, py::object geo,
                       py::object name) {
  // Both conversions run before the first assignment, so a bad width or height leaves these
  // attributes untouched.
  py::object w = py_int(width);
  py::object h = py_int(height);
  self.attr("width") = w;
  self.attr("height") = h;
  self.attr("geo") = geo;
  self.attr("name") = name;
}

void array_source_init(const py::object& cls, py::object self, py::object image_rgb, py::object geo,
                       py::object name) {
  py::object np = global("np");
  py::object img = np.attr("asarray")(image_rgb);
  if (py_equal(img.attr("ndim"), py::int_(2))) {
    // A grey image gains a last axis that is then repeated: (480, 640) becomes (480, 640, 1) and
    // then (480, 640, 3).
    img = np.attr("repeat")(py_item(img, py::make_tuple(py::ellipsis(), py::none())), 3, py::arg("axis") = 2);
  }
  py::object uint8 = np.attr("uint8");
  int differs = PyObject_RichCompareBool(img.attr("dtype").ptr(), uint8.ptr(), Py_NE);
  throw_if_error(differs < 0);
  // Clipping has to precede the cast, which would otherwise wrap or give undefined values out of
  // range. 300.7 becomes 255, -4 becomes 0 and 12.9 is cut to 12. Values are not rescaled, so
  // input is taken to be on the 0 to 255 scale.
  if (differs) img = np.attr("clip")(img, 0, 255).attr("astype")(uint8);
  py::object first3 = py::slice(py::none(), py::int_(3), py::none());
  // `[..., :3]` drops an alpha channel, which leaves gaps in memory, so a contiguous copy is made.
  // A contiguous three-channel uint8 array passes through uncopied and self.image then shares the
  // caller's memory.
  py::object image = np.attr("ascontiguousarray")(py_item(img, py::make_tuple(py::ellipsis(), first3)));
  self.attr("image") = image;
  py::object shape = image.attr("shape");
  // Array shape is (height, width, channels), so width is index 1.
  py::object width = py_item(shape, py::int_(1));
  py::object height = py_item(shape, py::int_(0));
  init_base(cls, self, width, height, geo, name);
}

void raster_source_init(const py::object& cls, py::object self, py::object path, py::object bands,
                        py::object stretch) {
  py::object read_georef = ondrel::import_from(kGeoModule, "read_raster_georef");
  self.attr("path") = global("Path")(path);
  // Exactly five values are expected; georeference, width, height and band count are used here, in
  // that order, and the fifth is not.
  std::vector<py::object> info = unpack_exact(read_georef(self.attr("path")), 5);
  const py::object& count = info[3];
  py::list kept;
  for (py::handle band : bands) {
    // Band numbers start at 1, so a band equal to the count still exists. The default (1, 2, 3)
    // becomes (1,) on a single-band raster and (1, 2) on a two-band one.
    int keep = PyObject_RichCompareBool(band.ptr(), count.ptr(), Py_LE);
    throw_if_error(keep < 0);
    if (keep) kept.append(band);
  }
  // If no requested band exists, for example (4, 5) on a three-band file, band 1 is read instead
  // of raising.
  self.attr("bands") = kept.empty() ? py::tuple(py::make_tuple(1)) : py::tuple(kept);
  self.attr("stretch") = stretch;
  py::object geo = info[0].is_none() ? py::none() : info[0].attr("to_json")();
  py::object name = self.attr("path").attr("name");
  init_base(cls, self, info[1], info[2], geo, name);
}

// The window operation of every source class: (x0, y0, w, h, pad_value=114).
template <typename Func>
void def_window(const py::object& cls, Func&& f) {
  def_method(cls, "window", std::forward<Func>(f),
             {Param("x0").type("int"), Param("y0").type("int"), Param("w").type("int"), Param("h").type("int"),
              Param("pad_value", 114).type("int")},
             {nullptr, "np.ndarray"});
}

py::object bind_image_source(py::module_& m) {
  py::dict ns;
  ns["__doc__"] = py::str("Uniform access to ``(H, W, 3)`` uint8 RGB pixels of an image or raster.");
  py::object cls = make_class(m, "ImageSource", py::make_tuple(builtin("object")), ns);
  def_method(cls, "__init__", &image_source_init,
             {Param("width").type("int"), Param("height").type("int"), Param("geo", py::none()).type("dict | None"),
              Param("name", "").type("str")});
  def_window(cls, [](py::object, py::object, py::object, py::object, py::object, py::object) -> py::object {
    // The base class has no pixels of its own; a subclass must supply window, on which full also
    // depends.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
  });
  def_method(
      cls, "full",
      [](py::object self) {
        py::object width = self.attr("width");
        py::object height = self.attr("height");
        // Goes through the attribute so that the subclass's window runs. The request matches the
        // image bounds exactly, and pad_value stays at its default.
        return self.attr("window")(py::int_(0), py::int_(0), width, height);
      },
      {}, {nullptr, "np.ndarray"});
  m.attr("ImageSource") = cls;
  return cls;
}

void bind_array_source(py::module_& m, const py::object& base) {
  py::object cls = make_class(m, "ArraySource", py::make_tuple(base));
  def_method(
      cls, "__init__",
      [cls](py::object self, py::object image_rgb, py::object geo, py::object name) {
        array_source_init(cls, self, image_rgb, geo, name);
      },
      {Param("image_rgb").type("np.ndarray"), Param("geo", py::none()).type("dict | None"),
       Param("name", "").type("str")});
  def_window(cls, [](py::object self, py::object x0, py::object y0, py::object w, py::object h,
                     py::object pad_value) {
    py::object extract_chip = global("extract_chip");
    return extract_chip(self.attr("image"), x0, y0, w, h, pad_value);
  });
  m.attr("ArraySource") = cls;
}

void bind_raster_source(py::module_& m, const py::object& base) {
  py::dict ns;
  ns["__doc__"] = py::str("GeoTIFF (or any rasterio-readable raster) read window by window.");
  py::object cls = make_class(m, "RasterSource", py::make_tuple(base), ns);
  def_method(
      cls, "__init__",
      [cls](py::object self, py::object path, py::object bands, py::object stretch) {
        raster_source_init(cls, self, path, bands, stretch);
      },
      {Param("path").type("str | Path"), Param("bands", py::make_tuple(1, 2, 3)),
       Param("stretch", "percentile").type("str")});
  def_window(cls, [](py::object self, py::object x0, py::object y0, py::object w, py::object h,
                     py::object pad_value) {
    // The geo module is imported on use, so working with plain arrays does not load it from here.
    py::object read_window = ondrel::import_from(kGeoModule, "read_raster_window");
    return read_window(self.attr("path"), x0, y0, w, h, py::arg("bands") = self.attr("bands"),
                       py::arg("stretch") = self.attr("stretch"), py::arg("pad_value") = pad_value);
  });
  m.attr("RasterSource") = cls;
}

py::object open_source(py::object src, py::object geo) {
  py::object np = global("np");
  // Arrays are tested first because Path would reject them; they keep the default empty name.
  if (py::isinstance(src, np.attr("ndarray"))) return global("ArraySource")(src, py::arg("geo") = geo);
  py::object p = global("Path")(src);
  py::object suffix = p.attr("suffix").attr("lower")();
  py::tuple rasters = py::make_tuple(".tif", ".tiff", ".vrt", ".jp2");
  // The suffix was lowercased, so `.TIF` matches too. geo is not forwarded on this branch: a
  // raster source takes its georeference from the file.
  if (py_contains(rasters, suffix)) return global("RasterSource")(p);
  py::module_ cv2 = py::module_::import("cv2");
  py::object text = py_str(p);
  // What is no readable file cannot decode; imread would log a warning for it.
  // Both tests answer False on any OS error, as the failed read would.
  py::module_ os = py::module_::import("os");
  bool readable = py_truth(os.attr("path").attr("isfile")(text)) &&
                  py_truth(os.attr("access")(text, os.attr("R_OK")));
  if (!readable) raise_file_not_found("cannot read image " + to_text(p));
  py::object decoded = cv2.attr("imread")(text, cv2.attr("IMREAD_COLOR"));
  // imread reports undecodable content by returning None rather than raising, so a readable file
  // that is not an image ends in the same error as a missing one.
  if (decoded.is_none()) raise_file_not_found("cannot read image " + to_text(p));
  // OpenCV decodes to BGR, while the sources hold RGB.
  py::object rgb = cv2.attr("cvtColor")(decoded, cv2.attr("COLOR_BGR2RGB"));
  return global("ArraySource")(rgb, py::arg("geo") = geo, py::arg("name") = p.attr("name"));
}

}  // namespace

void bind_sources(py::module_& m) {
  // The base class object is handed to both subclass binders, so it has to be created first.
  py::object base = bind_image_source(m);
  bind_array_source(m, base);
  bind_raster_source(m, base);
  def_function(m, "open_source", &open_source,
               {Param("src").type("str | Path | np.ndarray"), Param("geo", py::none()).type("dict | None")},
               {nullptr, "ImageSource"});
}

}  // namespace ondrel::tiled_inference
