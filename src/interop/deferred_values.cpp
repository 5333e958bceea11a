// Deferred instance attributes; see deferred_values.hpp.
#include "deferred_values.hpp"

#include "originals.hpp"

#include <string>

namespace vx {

namespace {

// Both types are made together on the first install_deferred call and stay null until then;
// deferred_source tests for null so it can be asked before any placeholder exists.
PyTypeObject *g_deferred_type = nullptr;  // made once per module, when it loads
PyTypeObject *g_attribute_type = nullptr;

// A placeholder instance. PyObject_New runs no C++ constructor, so the shared_ptr is kept on the
// heap behind a pointer and deleted in deferred_dealloc. `what` is the key the source resolves.
struct DeferredObject {
    PyObject_HEAD std::shared_ptr<DeferredSource> *source;
    int what;
};

DeferredObject *as_deferred(PyObject *o) { return reinterpret_cast<DeferredObject *>(o); }

// Asks the shared source for entry `what`; this may run Python code and may throw.
nb::object value_of(PyObject *self) { return (*as_deferred(self)->source)->value(as_deferred(self)->what); }

// The value as a new reference, or null with the error set.
PyObject *resolve(PyObject *self) {
    return guarded([&] { return value_of(self).release().ptr(); }, static_cast<PyObject *>(nullptr));
}

// Deleting the heap shared_ptr drops this placeholder's share of the source. A heap-type instance
// holds a reference to its type, so the type is released after the memory is freed.
void deferred_dealloc(PyObject *self) {
    delete as_deferred(self)->source;
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *deferred_repr(PyObject *self) {
    return PyUnicode_FromString((*as_deferred(self)->source)->describe(as_deferred(self)->what));
}

// copy.copy of a placeholder gives the resolved value, not another placeholder.
PyObject *deferred_copy(PyObject *self, PyObject *) { return resolve(self); }

PyObject *deferred_deepcopy(PyObject *self, PyObject *memo) {
    // Resolves first, then deep-copies the value with the caller's memo, so shared references
    // inside the value are copied consistently.
    return guarded([&] { return import("copy").attr("deepcopy")(value_of(self), nb::handle(memo)).release().ptr(); },
                   static_cast<PyObject *>(nullptr));
}

// Pickles as the object itself: itemgetter(0)((value,)).
PyObject *deferred_reduce(PyObject *self, PyObject *) {
    return guarded(
        [&] {
            nb::object getter = item_getter(0);
            return nb::make_tuple(getter, nb::make_tuple(nb::make_tuple(value_of(self)))).release().ptr();
        },
        static_cast<PyObject *>(nullptr));
}

PyMethodDef deferred_methods[] = {
    {"__copy__", deferred_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", deferred_deepcopy, METH_O, nullptr},
    {"__reduce__", deferred_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot deferred_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(deferred_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(deferred_repr)},
    {Py_tp_methods, deferred_methods},
    {0, nullptr},
};

// A data descriptor over one entry of the instance dictionary that resolves
// a placeholder on the first read.
struct Attribute {
    // The interned attribute name, an owned reference released in attr_dealloc.
    PyObject_HEAD PyObject *name;
};

// A NULL `obj` means the lookup came through the class, which gets the descriptor itself. Plain
// values in the instance dict are returned as they are. A placeholder is resolved and then written
// back, so later reads find the plain value.
PyObject *attr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj) {
        Py_INCREF(self);
        return self;
    }
    PyObject *name = reinterpret_cast<Attribute *>(self)->name;
    nb::object dict;
    try {
        dict = instance_dict(obj);
    } catch (const error_already_set &) {
        return nullptr;
    }
    PyObject *v = dict.is_valid() ? PyDict_GetItemWithError(dict.ptr(), name) : nullptr;
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, name);
        return nullptr;
    }
    if (Py_TYPE(v) != g_deferred_type) {
        Py_INCREF(v);
        return v;
    }
    // Resolving may run code that removes the placeholder from the dict, so a reference is kept
    // until resolution ends.
    nb::object keep = nb::borrow(v);
    PyObject *r = resolve(v);
    if (!r)
        return nullptr;
    try {
        dict = instance_dict(obj);  // the resolution may have run code that replaced it
    } catch (const error_already_set &) {
        Py_CLEAR(r);
        return nullptr;
    }
    // The resolved value replaces the entry only while the entry still holds this same
    // placeholder, so a value stored during resolution is not overwritten. If the write fails, the
    // error stays set and NULL is returned.
    if (dict.is_valid() && PyDict_GetItemWithError(dict.ptr(), name) == v && PyDict_SetItem(dict.ptr(), name, r) < 0)
        Py_CLEAR(r);
    return r;
}

// Assignment and deletion go straight to the instance dict. Deleting a name that is missing raises
// AttributeError instead of KeyError, as ordinary attribute deletion does.
int attr_set(PyObject *self, PyObject *obj, PyObject *value) {
    PyObject *name = reinterpret_cast<Attribute *>(self)->name;
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
    if (!dict)
        return -1;
    nb::object d = nb::steal(dict);
    if (value)
        return PyDict_SetItem(dict, name, value);
    if (PyDict_DelItem(dict, name) == 0)
        return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, name);
    }
    return -1;
}

void attr_dealloc(PyObject *self) {
    Py_XDECREF(reinterpret_cast<Attribute *>(self)->name);
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot attr_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(attr_dealloc)},
    {Py_tp_descr_get, reinterpret_cast<void *>(attr_get)},
    {Py_tp_descr_set, reinterpret_cast<void *>(attr_set)},
    {0, nullptr},
};

}  // namespace

// Requires install_deferred to have made the type. The placeholder gets its own copy of the
// shared_ptr, so the source lives at least as long as the placeholder.
nb::object make_deferred(const std::shared_ptr<DeferredSource> &source, int what) {
    auto *o = PyObject_New(DeferredObject, g_deferred_type);
    if (!o)
        throw error_already_set{};
    o->source = new std::shared_ptr<DeferredSource>(source);
    o->what = what;
    return nb::steal(reinterpret_cast<PyObject *>(o));
}

// Only an object of exactly the placeholder type is accepted. The returned pointer is borrowed and
// stays valid while `o` lives.
DeferredSource *deferred_source(PyObject *o, int *what) {
    if (!o || !g_deferred_type || Py_TYPE(o) != g_deferred_type)
        return nullptr;
    if (what)
        *what = as_deferred(o)->what;
    return as_deferred(o)->source->get();
}

// The types are built only on the first call; later calls reuse the first type_name. Each
// descriptor is recorded under "<class_name>.<attribute>" so that deferred_descriptors can compare
// against it later.
void install_deferred(nb::handle module, nb::handle cls, const char *class_name, const char *type_name,
                      std::initializer_list<const char *> attributes) {
    if (!g_deferred_type) {
        // the name handed to PyType_FromSpec must outlive the type
        static std::string name;
        name = type_name;
        static PyType_Spec spec = {name.c_str(), sizeof(DeferredObject), 0, Py_TPFLAGS_DEFAULT, deferred_slots};
        g_deferred_type = reinterpret_cast<PyTypeObject *>(check(PyType_FromSpec(&spec)));
        static std::string attr_name;
        // The name reuses the placeholder type's module: "a.b._Deferred" gives
        // "a.b._InstanceAttribute".
        attr_name = name.substr(0, name.rfind('.')) + "._InstanceAttribute";
        static PyType_Spec attr_spec = {attr_name.c_str(), sizeof(Attribute), 0, Py_TPFLAGS_DEFAULT, attr_slots};
        g_attribute_type = reinterpret_cast<PyTypeObject *>(check(PyType_FromSpec(&attr_spec)));
    }
    for (const char *attribute : attributes) {
        auto *o = PyObject_New(Attribute, g_attribute_type);
        if (!o)
            throw error_already_set{};
        o->name = Py_NewRef(intern(attribute));
        nb::object descriptor = nb::steal(reinterpret_cast<PyObject *>(o));
        check(PyObject_SetAttrString(cls.ptr(), attribute, descriptor.ptr()));
        keep_original(module, (std::string(class_name) + "." + attribute).c_str());
    }
}

// The result is false as soon as the class lookup of any attribute finds an object other than the
// descriptor recorded at install time, for example one replaced on the class or overridden by a
// subclass.
bool deferred_descriptors(PyObject *globals, PyTypeObject *tp, const char *class_name,
                          std::initializer_list<const char *> attributes) {
    for (const char *attribute : attributes)
        if (type_lookup(tp, intern(attribute)) !=
            original(globals, (std::string(class_name) + "." + attribute).c_str()))
            return false;
    return true;
}

// Gives the raw dict entry without resolving it, as a borrowed reference. It is NULL when the
// entry or the dict is absent, and a lookup error throws.
PyObject *raw_attribute(nb::handle self, PyObject *name) {
    nb::object dict = instance_dict(self.ptr());
    PyObject *v = dict.is_valid() ? PyDict_GetItemWithError(dict.ptr(), name) : nullptr;
    if (!v && PyErr_Occurred())
        throw error_already_set{};
    return v;
}

}  // namespace vx
