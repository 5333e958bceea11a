// Printing, number semantics and small helpers of the interop layer.
#include "interop.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace vx {

// On x86-64 with GCC or Clang, vzeroupper runs only where the CPU reports AVX, checked once and
// kept in a static; it is an AVX instruction and would fault without that check. Other builds do
// nothing.
void clean_vector_state() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx)
        __asm__ volatile("vzeroupper");
#endif
}

// The Python error is set before the throw, so whatever catches error_already_set finds it
// pending.
void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw error_already_set{};
}

// Takes the pending exception and clears the indicator, giving an empty object when none is set.
nb::object take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (!type)
        return {};
    PyErr_NormalizeException(&type, &value, &trace);
    nb::object exc = nb::steal(value), owned_type = nb::steal(type), owned_trace = nb::steal(trace);
    // Before 3.12 the traceback is attached to the exception itself, so set_error can later
    // restore all three parts from that one object; a failed attach is dropped.
    if (exc.is_valid() && owned_trace.is_valid() && PyException_SetTraceback(exc.ptr(), owned_trace.ptr()) < 0)
        PyErr_Clear();
    return exc;
#endif
}

void set_error(nb::object exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release().ptr());
#else
    // An empty object clears the error indicator instead of setting one.
    if (!exc.is_valid()) {
        PyErr_Clear();
        return;
    }
    PyObject *value = exc.release().ptr();
    // The type comes from the value, and the traceback is read back from the exception as a new
    // reference; PyErr_Restore takes all three references.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

// The cache key is the address of `s`, not its text, so `s` must outlive the cache; two buffers
// with equal text get two entries for one interned string.
PyObject *intern(const char *s) {
    // Interned strings live for the whole process; the map avoids
    // re-interning on every call (the GIL serialises access).
    static std::unordered_map<const char *, PyObject *> cache;
    auto it = cache.find(s);
    if (it != cache.end())
        return it->second;
    PyObject *o = check(PyUnicode_InternFromString(s));
    cache.emplace(s, o);
    return o;
}

// Globals first, then builtins, as name look-up does; the result is borrowed, a missing name
// raises NameError, and a dict error is passed on unchanged.
PyObject *lookup_global(PyObject *globals, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(globals, name);
    if (v)
        return v;
    if (!PyErr_Occurred()) {
        v = PyDict_GetItemWithError(builtins().ptr(), name);  // the dict outlives our reference
        if (v)
            return v;
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    throw error_already_set{};
}

nb::object import(const char *name) {
    nb::object m = own(PyImport_ImportModule(name));
    return m;
}

// The view points into the string's own UTF-8 buffer and is valid only while `s` lives.
std::string_view utf8(nb::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p)
        throw error_already_set{};
    return {p, static_cast<size_t>(n)};
}

const char *type_name(PyObject *o) { return Py_TYPE(o)->tp_name; }

void set_doc(nb::handle module, const char *doc) {
    nb::object d = own(PyUnicode_FromString(doc));
    check(PyObject_SetAttrString(module.ptr(), "__doc__", d.ptr()));
}

nb::object builtins() {
#if PY_VERSION_HEX >= 0x030D0000
    return own(PyEval_GetFrameBuiltins());
#else
    return nb::borrow(check(PyEval_GetBuiltins()));
#endif
}

// Falls back to the builtins module when the builtins dict lacks the name.
nb::object builtin(const char *name) {
    nb::object b = builtins();
    if (PyObject *f = PyDict_GetItemString(b.ptr(), name))
        return nb::borrow(f);
    return own(PyObject_GetAttrString(import("builtins").ptr(), name));
}

void print(std::initializer_list<nb::handle> args) {
    nb::object p = builtin("print");
    // Only the first 16 arguments are passed to print.
    PyObject *argv[16];
    size_t n = 0;
    for (nb::handle h : args) {
        if (n == 16)
            break;
        argv[n++] = h.ptr();
    }
    nb::object r = own(PyObject_Vectorcall(p.ptr(), argv, n, nullptr));
}

void print_str(std::string_view text) {
    nb::object s = own(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    print({s});
}

std::string repr_double(double x) {
    // 'r' gives the shortest text that reads back to the same double; with Py_DTSF_ADD_DOT_0, 1.0
    // prints as "1.0", not "1".
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s)
        throw error_already_set{};
    std::string out(s);
    PyMem_Free(s);
    return out;
}

nb::object round_obj(nb::handle x, int ndigits) {
    nb::object r = builtin("round");
    nb::object nd = own(PyLong_FromLong(ndigits));
    PyObject *argv[2] = {x.ptr(), nd.ptr()};
    return own(PyObject_Vectorcall(r.ptr(), argv, 2, nullptr));
}

}  // namespace vx
