/*
 * Walks an interpreter object recursively and appends its JSON text to one growing string.
 * append_json makes an Encoder for a single call; encode picks a writer by type, and the container
 * writers call back into it for their elements. While a container is being written, an Open guard
 * tracks it for the cycle check, the recursion limit and the indentation depth. Errors leave as
 * exceptions, and text appended before the error stays in the output string.
 */
#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/owned.h"
#include "common/point_rows.h"

namespace ondrel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(buf, 6);
}

void append_code_point(std::string& out, Py_UCS4 c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  // DEL, 0x7F, lies outside this range and is written as an escape, like other control characters
  // without a short form.
  if (c >= 0x20 && c <= 0x7E) {
    out.push_back(static_cast<char>(c));
  } else if (c > 0xFFFF) {
    // Characters above 0xFFFF need a surrogate pair. For U+1F600, v is 0xF600, its upper bits give
    // 0xD83D and its low ten bits give 0xDE00.
    unsigned v = c - 0x10000;
    append_u_escape(out, 0xD800 | ((v >> 10) & 0x3FF));
    append_u_escape(out, 0xDC00 | (v & 0x3FF));
  } else {
    // A lone surrogate also lands here and is written as a plain escape instead of raising.
    append_u_escape(out, c);
  }
}

void append_string(std::string& out, PyObject* text) {
  out.push_back('"');
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_IS_ASCII(text)) {
    const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(text));
    // start marks the first character not yet copied, so runs of plain characters go out in one
    // append.
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      // This test must let through exactly the characters that append_code_point would write
      // unchanged, or ASCII and non-ASCII texts would be escaped differently.
      if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) continue;
      out.append(s + start, static_cast<size_t>(i - start));
      append_code_point(out, c);
      start = i + 1;
    }
    out.append(s + start, static_cast<size_t>(n - start));
  } else {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) append_code_point(out, PyUnicode_READ(kind, data, i));
  }
  out.push_back('"');
}

void append_ascii_object(std::string& out, PyObject* text_obj) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text_obj, &size);
  if (s == nullptr) throw py::error_already_set();
  out.append(s, static_cast<size_t>(size));
}

void append_int(std::string& out, PyObject* value) {
  // On overflow the call returns -1 without setting an exception, so the error check below does
  // not catch that case and the repr path handles it.
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow == 0) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return;
  }
  // int.__repr__, also for subclasses; keeps the interpreter's digit limit.
  py::object text = owned(PyLong_Type.tp_repr(value));
  append_ascii_object(out, text.ptr());
}

// The shortest text that reads back as `value`, in the interpreter's repr
// form: 0.5, 3.0, 1e-05, 1.5e+16 (finite values only).
void append_float_repr(std::string& out, double value) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The shortest round-trip form of a double has at most 17 significant digits, so the buffer
  // cannot fill up.
  char digits[24];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exponent = 0;
  const char* e = p + 1;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped by hand.
  if (e < end && *e == '+') ++e;
  std::from_chars(e, end, exponent);
  int decpt = exponent + 1;  // value = 0.digits * 10^decpt
  // Positional form covers decimal exponents -4 to 15. 0.0001 has decpt -3 and stays positional,
  // 1e-05 has decpt -4 and does not; 1e+16 has decpt 17 and is also scientific.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out.append(digits, static_cast<size_t>(nd));
    } else if (decpt >= nd) {
      out.append(digits, static_cast<size_t>(nd));
      out.append(static_cast<size_t>(decpt - nd), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(decpt));
      out.push_back('.');
      out.append(digits + decpt, static_cast<size_t>(nd - decpt));
    }
    return;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<size_t>(nd - 1));
  }
  char exp_buf[8];
  // The exponent has at least two digits, as in e-05, and at most three for a double.
  int len = std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out.append(exp_buf, static_cast<size_t>(len));
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    append_float_repr(out, v);
  }
}

std::string type_name(PyObject* obj) {
  // Reads __name__ because tp_name of a C-defined type can include its module path.
  py::object name = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj))).attr("__name__");
  return py::str(name).cast<std::string>();
}

class Encoder {
 public:
  Encoder(std::string& out, const JsonLayout& layout) : out_(out), layout_(layout) {}

  // True and False are tested before the integer check because bool is a subclass of int and would
  // otherwise be printed as a number.
  void encode(PyObject* o) {
    if (PyUnicode_Check(o)) {
      append_string(out_, o);
    } else if (o == Py_None) {
      out_ += "null";
    } else if (o == Py_True) {
      out_ += "true";
    } else if (o == Py_False) {
      out_ += "false";
    } else if (PyLong_Check(o)) {
      append_int(out_, o);
    } else if (PyFloat_Check(o)) {
      append_float(out_, PyFloat_AS_DOUBLE(o));
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      encode_sequence(o);
    } else if (PyDict_Check(o)) {
      encode_dict(o);
    } else {
      PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", type_name(o).c_str());
      throw py::error_already_set();
    }
  }

 private:
  void newline() {
    out_.push_back('\n');
    for (int i = 0; i < level_; ++i) out_ += layout_.unit;
  }

  // One open container: refuses a container already open (a cycle), holds
  // the interpreter's recursion guard and one level of indentation until it
  // is closed, on every exit path.
  class Open {
   public:
    Open(Encoder& encoder, PyObject* container) : encoder_(encoder) {
      // Only containers still open are compared, by identity, so one list may appear twice side by
      // side. A throw from here or from the recursion check happens before anything is pushed, and
      // the destructor does not run then.
      for (PyObject* open : encoder.open_)
        if (open == container) {
          PyErr_SetString(PyExc_ValueError, "Circular reference detected");
          throw py::error_already_set();
        }
      if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw py::error_already_set();
      encoder.open_.push_back(container);
      ++encoder.level_;
    }
    ~Open() {
      --encoder_.level_;
      encoder_.open_.pop_back();
      Py_LeaveRecursiveCall();
    }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    Encoder& encoder_;
  };

  void item_separator(bool first) {
    if (!first) out_ += layout_.compact ? ", " : ",";
    // Open has already raised the level, so the line starts at the depth of the elements.
    if (!layout_.compact) newline();
  }

  void encode_sequence(PyObject* seq) {
    bool is_list = PyList_Check(seq);
    Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    // Empty containers return before a guard is opened, so they stay on one line in either layout.
    if (n == 0) {
      out_ += "[]";
      return;
    }
    {
      Open open(*this, seq);
      out_.push_back('[');
      for (Py_ssize_t i = 0;; ++i) {
        // Encoding an element can run interpreter code, such as a dict subclass's items(), which
        // may resize the list. The size is therefore read again for each element, and the element
        // is held by its own reference while it is written.
        n = is_list ? PyList_GET_SIZE(seq) : n;
        if (i >= n) break;
        PyObject* item = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        Py_INCREF(item);
        auto hold = py::reinterpret_steal<py::object>(item);
        item_separator(i == 0);
        encode(item);
      }
    }
    // The guard's block has ended, so the level is back to the parent's and the closing bracket
    // lines up with the line that opened it.
    if (!layout_.compact) newline();
    out_.push_back(']');
  }

  void encode_key(PyObject* key) {
    if (PyUnicode_Check(key)) {
      append_string(out_, key);
      return;
    }
    // JSON keys must be texts, so other scalars are written between quotes: 1 becomes "1" and None
    // becomes "null".
    out_.push_back('"');
    if (PyFloat_Check(key)) {
      append_float(out_, PyFloat_AS_DOUBLE(key));
    } else if (key == Py_True) {
      out_ += "true";
    } else if (key == Py_False) {
      out_ += "false";
    } else if (key == Py_None) {
      out_ += "null";
    } else if (PyLong_Check(key)) {
      append_int(out_, key);
    } else {
      PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %s", type_name(key).c_str());
      throw py::error_already_set();
    }
    out_.push_back('"');
  }

  void encode_member(bool first, PyObject* key, PyObject* value) {
    item_separator(first);
    encode_key(key);
    out_ += ": ";
    encode(value);
  }

  void encode_dict(PyObject* dict) {
    if (PyDict_GET_SIZE(dict) == 0) {
      out_ += "{}";
      return;
    }
    {
      Open open(*this, dict);
      out_.push_back('{');
      // A plain dict is walked directly; a subclass may override items(), so its method is called
      // instead.
      if (PyDict_CheckExact(dict)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool first = true;
        while (PyDict_Next(dict, &pos, &key, &value)) {
          // PyDict_Next lends its references, so both objects are held while they are encoded.
          py::object hold_key = py::reinterpret_borrow<py::object>(key);
          py::object hold_value = py::reinterpret_borrow<py::object>(value);
          encode_member(first, key, value);
          first = false;
        }
      } else {
        py::object items = py::reinterpret_borrow<py::object>(dict).attr("items")();
        bool first = true;
        for (py::handle pair : items) {
          // The one-line writer takes only 2-tuples; the indented one unpacks any pair.
          py::object key, value;
          if (layout_.compact && !(PyTuple_Check(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)) {
            PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
            throw py::error_already_set();
          }
          unpack_pair(pair, key, value);
          encode_member(first, key.ptr(), value.ptr());
          first = false;
        }
      }
    }
    if (!layout_.compact) newline();
    out_.push_back('}');
  }

  std::string& out_;
  const JsonLayout& layout_;
  // Borrowed pointers to the containers being written, innermost last; level_ rises and falls with
  // its length.
  std::vector<PyObject*> open_;
  int level_ = 0;
};

// The UTF-8 form of a text; UnicodeEncodeError for a lone surrogate, as
// writing it to a UTF-8 file would raise.
std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (s == nullptr) throw py::error_already_set();
  return std::string(s, static_cast<size_t>(size));
}

}  // namespace

JsonLayout json_layout(py::handle indent) {
  JsonLayout layout;
  // None keeps the defaults, compact with no unit.
  if (indent.is_none()) return layout;
  layout.compact = false;
  if (PyUnicode_Check(indent.ptr())) {
    layout.unit = utf8(indent);
    return layout;
  }
  // An indent of 2 gives two spaces. An indent of 0 gives an empty unit, yet line breaks remain
  // because compact is already false.
  layout.unit = utf8(owned(PyNumber_Multiply(py::str(" ").ptr(), indent.ptr())));
  return layout;
}

void append_json(std::string& out, py::handle value, const JsonLayout& layout) {
  Encoder(out, layout).encode(value.ptr());
}

}  // namespace ondrel
