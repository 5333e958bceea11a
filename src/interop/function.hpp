// The function objects and classes of the package: vx::Function, a
// function type with the attributes of a Python function that binds as a
// method; the argument parser's parameter kinds; vx::make_class.  Their
// bodies are in function.cpp.
#pragma once

#include "base.hpp"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vx {

// How a typed parameter is converted before the body runs.
enum class Conv : std::uint8_t {
    Any,        // untouched
    Int,        // int unchanged, other numbers through int(), else TypeError
    IntOrNone,  // as Int, and None
    Float,      // any real number as a float (float()), else TypeError
    Bool,       // truth value, stored as True/False
    Str,        // exactly str
    List,       // exactly list
    Dict,       // exactly dict
    Tuple,      // exactly tuple
};

struct Param {
    const char *name;
    Conv conv = Conv::Any;
    // Annotation text recorded in __annotations__; nullptr for none.  The
    // default for a typed parameter is the type's name.
    const char *annotation = "";
};

constexpr int kMaxParams = 16;

// A value converted as a parameter `name` of that kind is converted on entry,
// with the parser's TypeError texts; for code that takes its arguments
// apart itself (the operands of a record handed on).
nb::object convert_argument(PyObject *value, const char *name, Conv conv);

struct Function;

// The view of one call's arguments after binding and conversion.
class Args {
public:
    nb::handle operator[](int i) const { return vals_[i]; }
    PyObject *ptr(int i) const { return vals_[i]; }
    double f(int i) const { return PyFloat_AS_DOUBLE(vals_[i]); }  // Float params
    bool b(int i) const { return vals_[i] == Py_True; }            // Bool params
    long long ll(int i) const;                                     // Int params (throws on overflow)
    // A name of the defining module's namespace, looked up now.
    nb::handle global(const char *name) const;
    nb::handle global(PyObject *interned) const;
    Function *func() const { return func_; }

private:
    friend PyObject *call_function(Function *, PyObject *const *, size_t, PyObject *);
    PyObject *vals_[kMaxParams];
    Function *func_;
};

using Impl = nb::object (*)(const Args &);

struct FunctionDef {
    const char *name;
    Impl impl;
    std::vector<Param> params;              // positional-or-keyword, `self` first for methods
    std::vector<nb::object> defaults = {};  // for the last params, made once
    const char *doc = nullptr;
    const char *return_annotation = nullptr;
    const char *qualname = nullptr;  // defaults to name (or Class.name in make_class)
    nb::object data = {};            // any object the body wants at hand
};

// The function object type.  Its instances live in module namespaces and in
// class dictionaries; they bind as methods like Python functions.
struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *dict;         // __dict__ (abstractmethod writes into it)
    PyObject *name;         // __name__
    PyObject *qualname;     // __qualname__
    PyObject *module;       // __module__
    PyObject *doc;          // __doc__
    PyObject *annotations;  // __annotations__
    PyObject *defaults;     // __defaults__: tuple or None
    PyObject *globals;      // the defining module's namespace
    PyObject *data;         // FunctionDef::data
    PyObject *code;         // __code__, made on first read
    PyObject *weakrefs;
    const char *cname;  // name used in argument messages
    Impl impl;
    int nparams;
    Param params[kMaxParams];
    PyObject *param_names[kMaxParams];  // interned
};

// Creates a function that belongs to `module` (its __module__ and namespace).
nb::object make_function(nb::handle module, const FunctionDef &def);
// Creates the function and binds it in the module namespace under its name.
nb::object def(nb::handle module, const FunctionDef &def);
bool is_function(PyObject *o);

// A member of a class body: a method or any other object.
struct Member {
    const char *name;
    nb::object value;
};

// Builds a real Python class `name` in `module` by calling the metaclass of
// `bases` (type for none) with a class namespace, as a class statement does.
// Methods given as FunctionDef get the qualname Class.method.
nb::object make_class(nb::handle module, const char *name, nb::handle bases, const char *doc,
                      std::initializer_list<FunctionDef> methods, std::initializer_list<Member> extra = {});

}  // namespace vx
