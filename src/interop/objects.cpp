// The small object helpers of objects.hpp.
#include "interop.hpp"

#include <cstring>

namespace vx {

nb::object getattr(nb::handle o, const char *name) { return own(PyObject_GetAttrString(o.ptr(), name)); }
nb::object getattr(nb::handle o, PyObject *name) { return own(PyObject_GetAttr(o.ptr(), name)); }

void setattr(nb::handle o, const char *name, nb::handle value) {
    check(PyObject_SetAttrString(o.ptr(), name, value.ptr()));
}

// o[key] through the mapping or sequence protocol, whichever the type gives; for a sequence a
// negative index is taken as the type's own __getitem__ takes it.
nb::object getitem(nb::handle o, nb::handle key) { return own(PyObject_GetItem(o.ptr(), key.ptr())); }

bool contains(nb::handle container, nb::handle key) {
    // An exact dict is asked through its hash table. Any other container goes through
    // PySequence_Contains, which uses __contains__ or else iterates. Either call returns -1 with
    // an error set, which check turns into a throw.
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                               : PySequence_Contains(container.ptr(), key.ptr());
    check(r);
    return r != 0;
}

Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    // PyObject_Size returns -1 with the error set for an object without a length; no valid length
    // is negative.
    if (n < 0)
        throw error_already_set{};
    return n;
}

bool truth(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    check(r);
    return r != 0;
}

static bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    check(r);
    return r != 0;
}
bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
bool less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }

// argv[0] holds the first argument, so no spare slot exists and PY_VECTORCALL_ARGUMENTS_OFFSET is
// not passed. With kwnames, the last len(kwnames) entries are keywords: four arguments and kwnames
// ("key", "reverse") give npos 2.
nb::object call(nb::handle f, std::initializer_list<nb::handle> args, PyObject *kwnames) {
    PyObject *argv[12];
    size_t n = 0;
    for (nb::handle h : args) {
        if (n == 12)
            type_error("vx::call takes at most 12 arguments");
        argv[n++] = h.ptr();
    }
    const size_t npos = n - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return own(PyObject_Vectorcall(f.ptr(), argv, npos, kwnames));
}

nb::object call_kw(nb::handle f, std::initializer_list<nb::handle> args,
                   std::initializer_list<std::pair<const char *, nb::handle>> kwargs) {
    // Positional and keyword arguments share the 12 slots after argv[0].
    constexpr std::size_t kMax = 12;
    if (args.size() + kwargs.size() > kMax)
        type_error("vx::call_kw takes at most 12 arguments");
    PyObject *argv[kMax + 1];  // argv[0] free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET)
    std::size_t n = 1;
    for (nb::handle h : args)
        argv[n++] = h.ptr();
    const std::size_t npos = n - 1;
    nb::object names;
    if (kwargs.size()) {
        names = own(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        Py_ssize_t k = 0;
        for (const auto &[name, value] : kwargs) {
            // PyTuple_SET_ITEM steals a reference, so the interned name gets a new one and the
            // intern table keeps its own.
            PyTuple_SET_ITEM(names.ptr(), k++, Py_NewRef(intern(name)));
            argv[n++] = value.ptr();
        }
    }
    // The offset flag lets the callee write into argv[0], for example to prepend a bound self
    // without copying the array.
    return own(PyObject_Vectorcall(f.ptr(), argv + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

nb::object call_method(nb::handle self, const char *name, std::initializer_list<nb::handle> args) {
    // The method is fetched as an attribute first, so a bound method object is made for the call.
    return call(getattr(self, name), args);
}

nb::object call_method(nb::handle self, PyObject *name, std::initializer_list<nb::handle> args) {
    PyObject *argv[9];
    std::size_t n = 0;
    // self takes argv[0], which leaves eight slots for the method's arguments; n counts self.
    argv[n++] = self.ptr();
    for (nb::handle h : args) {
        if (n == 9)
            type_error("vx::call_method takes at most 8 arguments");
        argv[n++] = h.ptr();
    }
    return own(PyObject_VectorcallMethod(name, argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object sorted_list(nb::handle items, nb::handle key, bool reverse) {
    // The items are copied into a new list first, so the input is never reordered.
    nb::object list = to_list(items);
    call_kw(getattr(list, "sort"), {}, {{"key", key}, {"reverse", nb::handle(reverse ? Py_True : Py_False)}});
    return list;
}

nb::object item_getter(Py_ssize_t i) {
    return call(getattr(import("operator"), "itemgetter"), {own(PyLong_FromSsize_t(i))});
}

nb::object format(const char *fmt, std::initializer_list<nb::handle> args) {
    return call(getattr(str_obj(fmt), intern("format")), args);
}

nb::object concat(std::initializer_list<nb::handle> parts) {
    // Parts are joined left to right, one concatenation each. An exact str is used as it is;
    // anything else, a str subclass included, goes through str().
    nb::object out = str_obj("");
    for (nb::handle p : parts) {
        nb::object s = PyUnicode_CheckExact(p.ptr()) ? nb::borrow(p) : own(PyObject_Str(p.ptr()));
        out = own(PyUnicode_Concat(out.ptr(), s.ptr()));
    }
    return out;
}

void raise(PyObject *type, nb::handle message) {
    // The message is set in the error indicator before the throw, so the Python error travels with
    // the C++ exception.
    PyErr_SetObject(type, message.ptr());
    throw error_already_set{};
}

void raise_format(PyObject *type, const char *fmt, std::initializer_list<nb::handle> args) {
    raise(type, format(fmt, args));
}

void init_base(nb::handle cls, nb::handle self) {
    nb::object sup = call(reinterpret_cast<PyObject *>(&PySuper_Type), {cls, self});
    call_method(sup, "__init__", {});
}

nb::object instance_dict(PyObject *o) {
    // tp_dictoffset 0 means instances of this type have no dictionary; the caller gets an invalid
    // object, not an error.
    if (Py_TYPE(o)->tp_dictoffset == 0)
        return {};
    return own(PyObject_GenericGetDict(o, nullptr));
}

nb::object int_obj(long long v) { return own(PyLong_FromLongLong(v)); }
bool exact_ll(PyObject *o, long long &out) {
    // Exact only: bool and other int subclasses answer false.
    if (!PyLong_CheckExact(o))
        return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // For 2**63, overflow is 1 and no error is set. A -1 together with an error is a failed
    // conversion. Both are cleared so the caller sees a plain false.
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}
nb::object str_obj(std::string_view s) {
    return own(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

nb::object next_item(nb::handle it) {
    PyObject *x = PyIter_Next(it.ptr());
    // At the end PyIter_Next returns null with no error, and stealing null gives the invalid
    // object that signals exhaustion.
    if (!x && PyErr_Occurred())
        throw error_already_set{};
    return nb::steal(x);
}

void unpack(nb::handle value, nb::object *out, int n) {
    // An exact tuple of the right size is read in place, with no iterator. Any other value,
    // including a tuple of the wrong size, is iterated so the messages give the counts.
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == n) {
        for (int i = 0; i < n; ++i)
            out[i] = nb::borrow(PyTuple_GET_ITEM(value.ptr(), i));
        return;
    }
    PyObject *iter = PyObject_GetIter(value.ptr());
    if (!iter) {
        PyTypeObject *tp = Py_TYPE(value.ptr());
        // The error is rewritten only when the type cannot be iterated at all. A TypeError raised
        // by a failing __iter__ stays as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !tp->tp_iter && !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", tp->tp_name);
        }
        throw error_already_set{};
    }
    nb::object it = nb::steal(iter);
    for (int i = 0; i < n; ++i) {
        out[i] = next_item(it);
        if (!out[i].is_valid()) {
            // Three names over a two-item iterable give "expected 3, got 2".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            throw error_already_set{};
        }
    }
    // One more item is drawn to detect a surplus, so an iterator loses that item when unpacking
    // fails.
    if (next_item(it).is_valid()) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        throw error_already_set{};
    }
}

PyObject *item(PyObject *seq, Py_ssize_t i) {
    if (PyTuple_CheckExact(seq)) {
        Py_ssize_t n = PyTuple_GET_SIZE(seq);
        // For a tuple of 3, i = -1 becomes 2.
        if (i < 0)
            i += n;
        if (i < 0 || i >= n) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            throw error_already_set{};
        }
        PyObject *o = PyTuple_GET_ITEM(seq, i);
        // The tuple's item is borrowed, so it is increfed to give the caller the new reference the
        // other branch also returns.
        Py_INCREF(o);
        return o;
    }
    return check(PySequence_GetItem(seq, i));
}

bool read_complex_matrix(PyObject *o, int n, std::complex<double> *out) {
    if (!PyObject_CheckBuffer(o))
        return false;
    Py_buffer v;
    // PyBUF_RECORDS_RO asks for strides and format. A refusal answers false, but an interrupt is
    // thrown on.
    if (PyObject_GetBuffer(o, &v, PyBUF_RECORDS_RO) < 0) {
        clear_ordinary_error();
        return false;
    }
    // Only 16-byte complex doubles in native or little-endian order ("Zd", "=Zd", "<Zd") are read.
    const bool ok =
        v.ndim == 2 && v.shape[0] == n && v.shape[1] == n && v.itemsize == 16 && v.format &&
        (std::strcmp(v.format, "Zd") == 0 || std::strcmp(v.format, "=Zd") == 0 || std::strcmp(v.format, "<Zd") == 0);
    if (ok) {
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                // The byte offset comes from the strides, so transposed or sliced views read
                // correctly. With strides (48, 16), entry (1, 2) sits at byte 80. memcpy assumes
                // no alignment.
                const char *p = static_cast<const char *>(v.buf) + r * v.strides[0] + c * v.strides[1];
                double re, im;
                std::memcpy(&re, p, 8);
                std::memcpy(&im, p + 8, 8);
                out[r * n + c] = {re, im};
            }
    }
    // The buffer is released whether or not it matched; on false, out is left untouched.
    PyBuffer_Release(&v);
    return ok;
}

std::string str_text(nb::handle o) {
    nb::object s = own(PyObject_Str(o.ptr()));
    return std::string(utf8(s));
}

std::string describe(PyObject *o, bool use_repr) {
    PyObject *s = use_repr ? PyObject_Repr(o) : PyObject_Str(o);
    if (!s) {
        clear_ordinary_error();  // a text for a message; Ctrl-C in a __repr__ still stops
        return "<?>";
    }
    nb::object keep = nb::steal(s);
    Py_ssize_t n = 0;
    // This fails only for text UTF-8 cannot hold, such as a lone surrogate.
    if (const char *c = PyUnicode_AsUTF8AndSize(s, &n))
        return std::string(c, static_cast<size_t>(n));
    PyErr_Clear();
    // a lone surrogate (a str may hold one, UTF-8 cannot) is shown escaped
    PyObject *escaped = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
    if (!escaped) {
        clear_ordinary_error();
        return "<?>";
    }
    // The bytes object is held until its contents have been copied into the returned string.
    nb::object bytes = nb::steal(escaped);
    return std::string(PyBytes_AS_STRING(escaped), static_cast<size_t>(PyBytes_GET_SIZE(escaped)));
}

}  // namespace vx
