// The one place where a pass's call chooses its path, and the record of it.
#include "fast_path.hpp"

#include "objects.hpp"
#include "originals.hpp"

namespace vx {

namespace {

// vexal.circuit, loaded (every module of the package imports it first).
PyObject *package() {
    static PyObject *pkg = nullptr;
    if (!pkg)
        pkg = own(PyImport_ImportModule("vexal.circuit")).release().ptr();
    return pkg;
}

}  // namespace

void keep_needs(nb::handle module, const FastPathNeeds &needs) {
    for (const char *name : needs.names)
        keep_original(module, name);
    for (const char *method : needs.methods)
        keep_original(module, method);
}

bool reference_paths_only() {
    PyObject *v = PyObject_GetAttrString(package(), "_reference_paths");
    if (!v) {
        clear_ordinary_error();
        return false;
    }
    const int truth = PyObject_IsTrue(v);
    Py_DECREF(v);
    check(truth);
    return truth != 0;
}

PathChoice::PathChoice(const char *pass) : pass_(pass) {
    if (need(!reference_paths_only(), "VEXAL_REFERENCE_PATHS is set"))
        record(kFast, "");
}

namespace {

// Why `needs` do not hold now (the first name, then the first method, that is
// not the package's own); empty where they hold.
std::string unmet(const Args &a, nb::handle self, std::span<const FastPathNeeds> needs) {
    for (const FastPathNeeds &n : needs)
        for (const char *name : n.names)
            if (!is_original(a, name))
                return std::string(name) + " is not the package's own";
    if (self.is_valid())
        for (const FastPathNeeds &n : needs)
            for (const char *method : n.methods)
                if (!is_original_method(a.func()->globals, self, method))
                    return std::string(method) + " is overridden";
    return {};
}

}  // namespace

bool needs_hold(const Args &a, nb::handle self, std::span<const FastPathNeeds> needs) {
    return unmet(a, self, needs).empty();
}

PathChoice::PathChoice(const Args &a, nb::handle self, const FastPathNeeds &needs)
    : PathChoice(a, self, std::span(&needs, 1)) {}

PathChoice::PathChoice(const Args &a, nb::handle self, std::span<const FastPathNeeds> needs)
    : pass_(needs.front().pass) {
    if (!need(!reference_paths_only(), "VEXAL_REFERENCE_PATHS is set"))
        return;
    // a need the module never recorded is a fault of the module, not an
    // answer: it would send every call along the reference path unseen
    for (const FastPathNeeds &n : needs)
        for (auto paths : {n.names, n.methods})
            for (const char *path : paths)
                if (!original(a.func()->globals, path))
                    raise(PyExc_SystemError, std::string(n.pass) + ": the module never recorded " + path);
    const std::string why = unmet(a, self, needs);
    if (need(why.empty(), why))
        record(kFast, "");
}

bool PathChoice::decline(std::string_view why) {
    if (fast_) {
        fast_ = false;
        why_ = why;
        record(kReference, why);
    }
    return false;
}

void PathChoice::record(const char *path, std::string_view why) {
    PendingError pending;  // written beside whatever error may be in flight, which stays as it is
    PyObject *paths = PyObject_GetAttrString(package(), "_paths");
    if (paths && PyDict_Check(paths)) {
        PyObject *p = PyUnicode_FromString(path);
        PyObject *w = PyUnicode_FromStringAndSize(why.data(), static_cast<Py_ssize_t>(why.size()));
        PyObject *entry = p && w ? PyTuple_Pack(2, p, w) : nullptr;
        if (!entry || PyDict_SetItemString(paths, pass_, entry) < 0)
            PyErr_Clear();
        Py_XDECREF(entry);
        Py_XDECREF(w);
        Py_XDECREF(p);
    } else {
        PyErr_Clear();
    }
    Py_XDECREF(paths);
}

}  // namespace vx
