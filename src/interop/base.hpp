// What every header of the interop layer stands on: nanobind as `nb`, and
// the one convention for Python errors.  A function that meets a Python
// error leaves it set and throws error_already_set; the function wrapper
// lets that through untouched, so the interpreter sees the error itself.
//
// Code that must work beside an error in flight, or look into it, takes it
// out of the error indicator and puts it back through take_error and
// set_error (or PendingError for a scope), the only code of the package that
// touches the indicator's contents.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace vx {

// Thrown when a Python error is already set; the function wrapper lets it
// through untouched.
struct error_already_set {};

// Returns `o` or throws error_already_set when it is null.
inline PyObject *check(PyObject *o) {
    if (!o)
        throw error_already_set{};
    return o;
}
inline void check(int rc) {
    if (rc < 0)
        throw error_already_set{};
}
// A new reference as an owning handle; throws when null.
inline nb::object own(PyObject *o) { return nb::steal(check(o)); }

[[noreturn]] void raise(PyObject *type, const std::string &msg);
[[noreturn]] inline void value_error(const std::string &m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void type_error(const std::string &m) { raise(PyExc_TypeError, m); }

// The error in flight, taken out of the error indicator, which is left
// clear: the exception object with its traceback attached, or an invalid
// object when no error is set.
nb::object take_error();
// Makes `exc` (an exception object, as take_error gives it) the error in
// flight, replacing any error set; an invalid object clears the indicator.
void set_error(nb::object exc);

// Keeps the error in flight aside for the life of a scope, so that work done
// beside it (a record written, a state put back) neither loses it nor leaves
// an error of its own: the scope's end drops whatever error the work left
// set and puts the kept one back.
class PendingError {
public:
    PendingError() : exc_(take_error()) {}
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;
    ~PendingError() { set_error(std::move(exc_)); }

private:
    nb::object exc_;
};

}  // namespace vx
