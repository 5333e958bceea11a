// Gate kinds and the reading of gate records; see records.hpp.
#include "records.hpp"

#include <algorithm>
#include <cmath>

namespace gatework {

// ------------------------------------------------------------------ messages

void malformed(PyObject *rec, const std::string &why) {
    // Every malformed-record error is a ValueError that names the record and gives the reason.
    vx::value_error("malformed gate record " + vx::describe(rec) + ": " + why);
}

namespace {
// A null record means a bare qubit sequence was being checked.
std::string where(PyObject *rec) { return rec ? " in gate record " + vx::describe(rec) : " in qubits"; }
}  // namespace

void qubit_not_integer(PyObject *q, PyObject *rec) {
    vx::type_error("qubit index must be an integer, got " + vx::describe(q) + where(rec));
}

void qubit_out_of_range(PyObject *q, long long nqubits, PyObject *rec) {
    const std::string index = "qubit index " + vx::describe(q, false);
    // With kAnyQubitCount there is no count to report, so a negative index gets its own message.
    if (nqubits == vx::dagapi::kAnyQubitCount && vx::less(q, vx::int_obj(0)))
        vx::value_error(index + " is negative" + where(rec));  // no circuit to name a count of
    vx::value_error(index + " out of range for " + std::to_string(nqubits) + " qubits" + where(rec));
}

// ------------------------------------------------------------------- operands

void qubit_index(PyObject *q, long long nqubits, PyObject *rec, std::int64_t &out) {
    nb::object idx;
    PyObject *v = q;
    // bool is tested before PyLong_Check because bool is an int subclass.
    if (PyBool_Check(q))
        qubit_not_integer(q, rec);  // True is 1 to Python, but no qubit index
    if (!PyLong_Check(q)) {
        if (!PyIndex_Check(q))
            qubit_not_integer(q, rec);
        // A non-int that has __index__ is converted first. Range checks and messages then use the
        // converted int.
        idx = vx::own(PyNumber_Index(q));
        v = idx.ptr();
    }
    int overflow = 0;
    const long long w = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (w == -1 && PyErr_Occurred())
        throw vx::error_already_set{};
    // Any overflow, in either direction, is out of range. With nqubits 3, both 3 and -1 are
    // refused.
    if (overflow || w < 0 || w >= nqubits)
        qubit_out_of_range(v, nqubits, rec);
    out = w;
}

// A tuple is used as it is and a list is copied into a tuple. Anything else is malformed. Item 0
// must exist because it is the gate name.
nb::object record_tuple(PyObject *rec) {
    nb::object t;
    if (PyTuple_Check(rec))
        t = nb::borrow(rec);
    else if (PyList_Check(rec))
        t = vx::own(PyList_AsTuple(rec));
    else
        malformed(rec, "a gate record is a tuple");
    if (PyTuple_GET_SIZE(t.ptr()) == 0)
        malformed(rec, "no gate name");
    return t;
}

// bool is refused even though it is an int.
bool bit_integer(PyObject *o) { return !PyBool_Check(o) && (PyLong_Check(o) || PyIndex_Check(o)); }

// int and float are accepted. complex and str are refused outright. Any other type is accepted
// when it defines __float__ or __index__.
bool real_number(PyObject *o) {
    if (PyLong_Check(o) || PyFloat_Check(o))
        return true;
    if (PyComplex_Check(o) || PyUnicode_Check(o))
        return false;
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    return nm && (nm->nb_float || nm->nb_index);
}

namespace {

// The value of a real number, for the finiteness tests.
double real_value(PyObject *o) {
    // Ints return 0.0 without conversion, since PyFloat_AsDouble would raise OverflowError on a
    // very large int.
    if (PyLong_Check(o))
        return 0.0;  // any int is finite
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred())
        throw vx::error_already_set{};
    return d;
}

// A sequence of qubits or bits as a tuple; in strict reading only a tuple or
// a list is one.
nb::object as_tuple(PyObject *rec, PyObject *seq, bool strict, const char *what) {
    // Exact tuples are borrowed, and lists and tuple or list subclasses are copied. In strict mode
    // nothing else is accepted. Otherwise any iterable is taken. A TypeError becomes a
    // malformed-record error, and other errors propagate.
    if (PyTuple_CheckExact(seq))
        return nb::borrow(seq);
    if (PyList_CheckExact(seq) || PyTuple_Check(seq) || PyList_Check(seq))
        return vx::own(PySequence_Tuple(seq));
    if (strict)
        malformed(rec, std::string("its ") + what + " must be a tuple or a list");
    PyObject *t = PySequence_Tuple(seq);
    if (!t) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw vx::error_already_set{};
        PyErr_Clear();
        malformed(rec, std::string("its ") + what + " must be a sequence");
    }
    return nb::steal(t);
}

}  // namespace

// ---------------------------------------------------------------- the reader

RecordReader::Outcome RecordReader::prepare(PyObject *rec_in) {
    // orig_ keeps the caller's object for messages, while rec_ holds its tuple form.
    orig_ = rec_in;
    rec_ = record_tuple(rec_in);
    name_ = PyTuple_GET_ITEM(rec_.ptr(), 0);
    const GateKind k = kinds_.of(name_);
    const auto &rules = mode_.rules;
    // The name is in none of the tables the rules allow. It is an error only when every table is
    // allowed; otherwise the caller's pass is stopped.
    if (!(k.tables & rules.tables)) {
        if (rules.tables == vx::dagapi::kAllTables)
            vx::dagapi::wrong_gate_type(name_);
        return Outcome::Stop;  // the pass reports this name itself
    }
    if (!k.shaped) {
        if (mode_.values)
            return Outcome::Skipped;  // a name added to the functional table: no shape to hold it to
        vx::dagapi::wrong_gate_type(name_);
    }
    kind_ = k.record;
    // values_ is cleared so wires from a previous record are not carried over.
    values_.clear();
    python_ran_ = false;
    Outcome o;
    switch (kind_) {
    case RecordKind::Measure: o = read_measure(); break;
    case RecordKind::Barrier:
    case RecordKind::Delay: o = read_span(); break;
    default: o = read_gate(); break;
    }
    if (python_ran_)
        kinds_.forget();  // an operand's or an iterable's code may have changed the tables
    return o;
}

void RecordReader::wrong_length() { malformed(orig_, "wrong number of elements for its gate kind"); }

// ("measure", qubits, classical bits): paired lists; a qubit may be read twice.
RecordReader::Outcome RecordReader::read_measure() {
    PyObject *r = rec_.ptr();
    if (PyTuple_GET_SIZE(r) != 3)
        wrong_length();
    // Converting anything other than an exact tuple can run Python iteration code.
    python_ran_ = !PyTuple_CheckExact(PyTuple_GET_ITEM(r, 1)) || !PyTuple_CheckExact(PyTuple_GET_ITEM(r, 2));
    seq_ = as_tuple(orig_, PyTuple_GET_ITEM(r, 1), mode_.values, "qubits");
    cbits_ = as_tuple(orig_, PyTuple_GET_ITEM(r, 2), mode_.values, "classical bits");
    const Py_ssize_t nq = PyTuple_GET_SIZE(seq_.ptr()), nc = PyTuple_GET_SIZE(cbits_.ptr());
    // Qubits and classical bits are paired one to one, so their counts must be equal.
    if (nc < nq)
        malformed(orig_, "fewer classical bits than qubits");
    if (nc > nq)
        malformed(orig_, "more classical bits than qubits");
    // distinct = false: a measure may read the same qubit more than once.
    wires(&PyTuple_GET_ITEM(seq_.ptr(), 0), static_cast<std::size_t>(nq), false);
    if (!mode_.values)
        return Outcome::Read;
    for (Py_ssize_t i = 0; i < nc; ++i) {
        PyObject *c = PyTuple_GET_ITEM(cbits_.ptr(), i);
        if (!bit_integer(c))
            vx::type_error("classical bit must be an integer, got " + vx::describe(c) + " in gate record " +
                           vx::describe(orig_));
        nb::object ci = vx::own(PyNumber_Index(c));
        // Compared as Python ints, so large bit indices cannot overflow.
        if (vx::less(ci, vx::int_obj(0)))
            malformed(orig_, "classical bit " + vx::describe(c, false) + " is negative");
        // A negative ncbits sets no upper bound on classical bits.
        const long long nc_all = mode_.rules.ncbits;
        if (nc_all >= 0 && !vx::less(ci, vx::int_obj(nc_all)))
            malformed(orig_, "classical bit " + vx::describe(c, false) + " out of range for " + std::to_string(nc_all) +
                                 " classical bits");
    }
    return Outcome::Read;
}

// ("barrier", qubits) and ("delay", duration, qubits).
RecordReader::Outcome RecordReader::read_span() {
    PyObject *r = rec_.ptr();
    const bool delay = kind_ == RecordKind::Delay;
    if (PyTuple_GET_SIZE(r) != (delay ? 3 : 2))
        wrong_length();
    // A delay holds its duration at 1 and its qubits at 2. A barrier holds its qubits at 1.
    PyObject *ws = PyTuple_GET_ITEM(r, delay ? 2 : 1);
    python_ran_ = !PyTuple_CheckExact(ws);
    seq_ = as_tuple(orig_, ws, mode_.values, "qubits");
    wires(&PyTuple_GET_ITEM(seq_.ptr(), 0), static_cast<std::size_t>(PyTuple_GET_SIZE(seq_.ptr())), true);
    if (!delay || !mode_.values)
        return Outcome::Read;
    PyObject *d = PyTuple_GET_ITEM(r, 1);
    if (!real_number(d))
        vx::type_error("delay duration must be a number, got " + vx::describe(d) + " in gate record " +
                       vx::describe(orig_));
    const double v = real_value(d);
    // !(v >= 0.0) catches NaN and negative floats. Ints read as 0.0, so a negative int needs its
    // own test. Example: -1 passes the first test but fails the last. A float -0.0 is accepted.
    if (!(v >= 0.0) || std::isinf(v) || (PyLong_Check(d) && vx::less(d, vx::int_obj(0))))
        malformed(orig_, "its duration must be a finite number, at least 0");
    return Outcome::Read;
}

// A gate: its angles after the name, its qubits last.
RecordReader::Outcome RecordReader::read_gate() {
    PyObject *r = rec_.ptr();
    const Py_ssize_t len = PyTuple_GET_SIZE(r);
    const int np = vx::dagapi::param_count(kind_), nw = vx::dagapi::wire_count(kind_);
    // u3 may have 3 or 5 elements. In both cases the angles are the items between the name and the
    // last nw qubits.
    const bool u3 =
        kind_ == RecordKind::OneParam && PyUnicode_Check(name_) && PyUnicode_CompareWithASCIIString(name_, "u3") == 0;
    if (u3 ? (len != 3 && len != 5) : len != 1 + np + nw)
        wrong_length();
    // The qubits are the last nw items of the record.
    wires(&PyTuple_GET_ITEM(r, len - nw), static_cast<std::size_t>(nw), true);
    if (mode_.values)
        check_angles(1, static_cast<int>(len - 1 - nw));
    return Outcome::Read;
}

void RecordReader::wires(PyObject *const *objs, std::size_t n, bool distinct) {
    // values_ holds the indices in record order for the caller.
    values_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        python_ran_ = python_ran_ || !PyLong_CheckExact(objs[i]);  // __index__ is Python code
        qubit_index(objs[i], nqubits_, orig_, values_[i]);
    }
    if (!distinct || n < 2)
        return;
    auto repeated = [&](std::int64_t q) { malformed(orig_, "qubit " + std::to_string(q) + " appears more than once"); };
    // Up to 8 wires are compared pair by pair, which reports the first repeat in record order.
    // More wires are sorted in a copy, so values_ keeps its order, and the smallest repeat is
    // reported.
    if (n <= 8) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (values_[i] == values_[j])
                    repeated(values_[i]);
        return;
    }
    sorted_ = values_;
    std::sort(sorted_.begin(), sorted_.end());
    auto it = std::adjacent_find(sorted_.begin(), sorted_.end());
    if (it != sorted_.end())
        repeated(*it);
}

void RecordReader::check_angles(Py_ssize_t first, int count) {
    PyObject *r = orig_;
    for (int i = 0; i < count; ++i) {
        PyObject *x = PyTuple_GET_ITEM(rec_.ptr(), first + i);
        if (PyUnicode_Check(x))
            continue;  // a parameter name
        if (!real_number(x))
            vx::type_error("angle must be a number or a parameter name, got " + vx::describe(x) + " in gate record " +
                           vx::describe(r));
        // real_value reads every int as 0.0, so int angles always pass the finiteness test.
        if (!std::isfinite(real_value(x)))
            malformed(r, "angle " + vx::describe(x, false) + " is not a finite number");
    }
}

// ------------------------------------------------------------ the capsule side

bool classify_c(PyObject *const *tables, PyObject *name, GateKind &out) {
    return vx::guarded(
        [&] {
            using namespace vx::dagapi;
            out = GateKind{};
            // a name that cannot be hashed (a list) is a key of no dict table
            bool hashable = true;
            // An unhashable name cannot be a key of a dict table. A TypeError from hashing is
            // cleared, and any other hashing error propagates.
            if (PyObject_Hash(name) == -1) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError))
                    throw vx::error_already_set{};
                PyErr_Clear();
                hashable = false;
            }
            // Six table slots are read, and a null slot is skipped.
            for (int t = 0; t < 6; ++t) {
                if (!tables[t])
                    continue;
                // Non-dict tables are tested with PySequence_Contains. If that raises TypeError
                // for an unhashable name, the name is treated as absent.
                int r = !PyDict_CheckExact(tables[t]) ? PySequence_Contains(tables[t], name)
                        : hashable                    ? PyDict_Contains(tables[t], name)
                                                      : 0;
                if (r < 0 && !hashable && PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Clear();
                    r = 0;
                }
                vx::check(r);
                if (r)
                    out.tables |= table_bit(static_cast<GateTable>(t));
            }
            auto is = [&](const char *text) {
                return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
            };
            out.shaped = true;
            // The first matching table in this order sets the record kind. Only "u" and "r" get
            // their own kinds within the one-qubit parameter table.
            if (out.in(kOneQubitTable))
                out.record = RecordKind::OneQubit;
            else if (out.in(kTwoQubitTable))
                out.record = RecordKind::TwoQubit;
            else if (out.in(kThreeQubitTable))
                out.record = RecordKind::ThreeQubit;
            else if (out.in(kOneQubitParamTable))
                out.record = is("u") ? RecordKind::U : is("r") ? RecordKind::R : RecordKind::OneParam;
            else if (out.in(kTwoQubitParamTable))
                out.record = RecordKind::TwoParam;
            else if (out.in(kFunctionalTable) && is("measure"))
                out.record = RecordKind::Measure;
            else if (out.in(kFunctionalTable) && is("barrier"))
                out.record = RecordKind::Barrier;
            else if (out.in(kFunctionalTable) && is("delay"))
                out.record = RecordKind::Delay;
            else if (out.in(kFunctionalTable) && is("reset"))
                out.record = RecordKind::Reset;
            else
                out.shaped = false;
            return true;
        },
        false);
}

bool check_records_c(GateKinds &kinds, PyObject *gates, long long nqubits, const vx::dagapi::CheckRules &rules) {
    return vx::guarded(
        [&] {
            // A list is required because the loop reads from a list slice.
            if (!PyList_Check(gates))
                vx::type_error("gates must be a list");
            // a snapshot: an operand's __index__ could change the caller's list
            nb::object gl = vx::own(PyList_GetSlice(gates, 0, PY_SSIZE_T_MAX));
            // The reader runs with values = true, so operands and angles are checked too. The
            // callback does nothing, because only the checks are wanted.
            RecordReader reader(kinds, nqubits, {.values = true, .rules = rules});
            const Py_ssize_t n = PyList_GET_SIZE(gl.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                // poll_signals receives the record index and 1 << 16 on each record.
                vx::poll_signals(i, 1 << 16);
                // Stop ends the scan early, and the function still returns true.
                if (reader.read(PyList_GET_ITEM(gl.ptr(), i), [](const Node &) {}) == RecordReader::Outcome::Stop)
                    break;
            }
            return true;
        },
        false);
}

}  // namespace gatework
