// morvo instruction lists: parse_morvo_to_gates.
#include "gatework.hpp"
#include "reader_checks.hpp"
#include "records.hpp"

#include <climits>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gatework {
namespace {

// The largest qubit or classical-bit index a circuit can hold: its size, one
// more, must fit in 64 bits.
constexpr long long kLargestIndex = LLONG_MAX - 1;

// An object as a message shows it: its repr, cut short when long.
std::string shown(nb::handle o) {
    std::string r = vx::describe(o.ptr());
    constexpr size_t kMost = 200;
    if (r.size() > kMost) {
        size_t cut = kMost;
        while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xc0) == 0x80)
            --cut;  // not inside a UTF-8 sequence
        r = r.substr(0, cut) + "...";
    }
    return r;
}

nb::object item(nb::handle seq, Py_ssize_t i) { return vx::own(PySequence_GetItem(seq.ptr(), i)); }

nb::object pack(std::initializer_list<PyObject *> items) {
    nb::object t = vx::own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    for (PyObject *o : items) {
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.ptr(), k++, o);
    }
    return t;
}

struct Simple {
    const char *morvo;
    const char *name;
    int nqubits;
};

// String-named gates without parameters.
constexpr Simple kSimple[] = {
    {"X", "x", 1},         {"Y", "y", 1},     {"Z", "z", 1},     {"S", "s", 1},         {"T", "t", 1},
    {"H", "h", 1},         {"I", "id", 1},    {"-S", "sdg", 1},  {"-T", "tdg", 1},      {"Z/2", "s", 1},
    {"-Z/2", "sdg", 1},    {"Cnot", "cx", 2}, {"CX", "cx", 2},   {"CY", "cy", 2},       {"CZ", "cz", 2},
    {"SWAP", "swap", 2},   {"CCZ", "ccz", 3}, {"CCX", "ccx", 3}, {"CSWAP", "cswap", 3}, {"iSWAP", "iswap", 2},
    {"Reset", "reset", 1},
};

// Gates written as (name, parameters...).
struct Parametric {
    const char *morvo;
    int nparams;
    int nqubits;
};
constexpr Parametric kParametric[] = {
    {"u3", 3, 1}, {"U", 3, 1},  {"u1", 1, 1}, {"u2", 2, 1}, {"R", 1, 1},     {"CU", 1, 2},
    {"Rx", 1, 1}, {"Ry", 1, 1}, {"Rz", 1, 1}, {"P", 1, 1},  {"Delay", 1, 1}, {"Measure", 1, 1},
};

class MorvoReader {
public:
    explicit MorvoReader(const vx::Args &a) {
        nb::handle np = a.global("np");
        nb::object pi = vx::getattr(np, "pi");
        nb::object two = vx::int_obj(2);
        half_pi_ = vx::own(PyNumber_TrueDivide(pi.ptr(), two.ptr()));
        nb::object neg_pi = vx::own(PyNumber_Negative(pi.ptr()));
        neg_half_pi_ = vx::own(PyNumber_TrueDivide(neg_pi.ptr(), two.ptr()));
        nb::object abc = vx::own(PyImport_ImportModule("collections.abc"));
        sequence_ = vx::getattr(abc, "Sequence");
        real_ = vx::getattr(vx::own(PyImport_ImportModule("numbers")), "Real");
        // a stand-in for numpy may have neither: no arrays or numpy bools to read
        for (auto [name, type] : {std::pair{"ndarray", &array_}, std::pair{"bool_", &bool_}}) {
            if (PyObject *t = PyObject_GetAttrString(np.ptr(), name))
                *type = nb::steal(t);
            else
                vx::clear_ordinary_error();
        }
    }

    // Reads instruction `k` of the list.
    void read(Py_ssize_t k, nb::handle ins);
    nb::object result() const {
        nb::object qs = vx::own(PySet_New(qubits_.ptr()));
        nb::object cs = vx::own(PySet_New(cbits_.ptr()));
        return vx::own(PyTuple_Pack(3, gates_.ptr(), qs.ptr(), cs.ptr()));
    }

private:
    nb::object gates_ = vx::own(PyList_New(0));
    nb::object qubits_ = vx::own(PyList_New(0));
    nb::object cbits_ = vx::own(PyList_New(0));
    nb::object half_pi_, neg_half_pi_;
    nb::object sequence_, array_;  // collections.abc.Sequence, numpy's ndarray
    nb::object real_, bool_;       // numbers.Real, numpy's bool
    Py_ssize_t at_ = 0;            // the instruction being read, and where it stands
    nb::handle ins_;

    // Refuses the instruction being read: `what` is wrong with it.
    [[noreturn]] void refuse(PyObject *type, const std::string &what) const {
        vx::raise(type, what + ", in instruction " + std::to_string(at_) + " of the morvo list: " + shown(ins_));
    }
    [[noreturn]] void unrecognized(const std::string &tail) const {
        refuse(PyExc_ValueError, "Sorry, an unrecognized morvo syntax was detected by vexalcircuit. Please contact "
                                 "the developer for assistance. " +
                                     tail);
    }
    bool is_parts(nb::handle o) const;
    bool is_a(PyObject *o, const nb::object &type) const;
    bool is_array(PyObject *o) const { return is_a(o, array_); }
    enum class Number { None, Real, Bool };
    Number number(PyObject *p, nb::object &value) const;
    void check_parameter(const std::string &gate, PyObject *p) const;
    nb::object qubit_index(nb::handle name) const;
    nb::object measured_bit(PyObject *c) const;

    void add(const nb::object &rec) { vx::check(PyList_Append(gates_.ptr(), rec.ptr())); }
    void use(const std::vector<nb::object> &qs) {
        for (const nb::object &q : qs)
            vx::check(PyList_Append(qubits_.ptr(), q.ptr()));
    }
    std::vector<nb::object> qubits(const std::string &gate, nb::handle where, int n);
    bool simple(std::string_view g, nb::handle where);
    void parametric(nb::handle gate, nb::handle where);
    void barrier(nb::handle where);
};

// Whether `o` can stand for the parts of an instruction or of a gate, or for
// a list of qubit names: a tuple, a list, another sequence by
// collections.abc or a numpy array of at least one dimension.  Texts are not
// parts, and neither are mappings such as a dict or a networkx graph, whose
// items are read by key.
bool MorvoReader::is_parts(nb::handle o) const {
    PyObject *p = o.ptr();
    if (PyTuple_Check(p) || PyList_Check(p))
        return true;
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || !PySequence_Check(p))
        return false;
    if (is_a(p, sequence_))
        return true;
    if (!is_array(p))
        return false;
    nb::object ndim = vx::getattr(o, "ndim");
    return !vx::equal(ndim, vx::int_obj(0));  // a 0-d array holds no parts
}

bool MorvoReader::is_a(PyObject *o, const nb::object &type) const {
    if (!type.is_valid() || !PyType_Check(type.ptr()))
        return false;
    const int r = PyObject_IsInstance(o, type.ptr());
    vx::check(r);
    return r == 1;
}

// What `p` is as a number, and in `value` the number it stands for: itself,
// or the element of a 0-d numpy array.  A real number is an int, a float,
// another numbers.Real (a Fraction, numpy's real scalars) or a numpy bool;
// bools (Python's and numpy's) are told apart.  No real numbers: a numpy
// array of one or more dimensions (values, not a value, whatever its size),
// a Decimal (no numbers.Real: it does not mix with floats), a complex
// number, a text and an object that merely converts to float.
MorvoReader::Number MorvoReader::number(PyObject *p, nb::object &value) const {
    value = nb::borrow(p);
    if (PyFloat_CheckExact(p) || PyLong_CheckExact(p))
        return Number::Real;
    if (is_array(p)) {
        if (!vx::equal(vx::getattr(p, "ndim"), vx::int_obj(0)))
            return Number::None;
        nb::object nothing = vx::own(PyTuple_New(0));
        value = vx::own(PyObject_GetItem(p, nothing.ptr()));
        p = value.ptr();
        if (is_array(p))  // an object array holding an array
            return Number::None;
    }
    if (PyBool_Check(p) || is_a(p, bool_))
        return Number::Bool;
    return PyLong_Check(p) || PyFloat_Check(p) || is_a(p, real_) ? Number::Real : Number::None;
}

// A parameter of the gate `gate`, an angle or a Delay's duration: a finite
// real number (a bool is no duration; an angle may also be a parameter
// name), and a duration is not negative.
void MorvoReader::check_parameter(const std::string &gate, PyObject *p) const {
    const bool delay = gate == "Delay";
    nb::object value;
    const Number kind = number(p, value);
    const std::string what = "morvo gate " + gate + ": parameter " + shown(p);
    auto not_a_number = [&](const char *why) {
        refuse(PyExc_TypeError,
               what + (delay ? " is not a number of seconds" : " is not a number or a parameter name") + why);
    };
    if (kind == Number::None && (delay || !PyUnicode_Check(p)))
        not_a_number("");
    if (kind == Number::None)
        return;  // a parameter name
    if (delay && kind == Number::Bool)
        not_a_number(" (a bool is not one)");
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {  // an int or a fraction beyond a float
            PyErr_Clear();
            refuse(PyExc_ValueError, what + " is not a finite number (it overflows a float)");
        }
        vx::clear_ordinary_error();
        not_a_number(" (it has no float value)");
    }
    if (!std::isfinite(d))
        refuse(PyExc_ValueError, what + " is not a finite number");
    if (delay && d < 0)
        refuse(PyExc_ValueError,
               "morvo gate Delay: duration " + shown(p) + " is negative; a delay lasts 0 seconds or more");
}

// The index of a qubit name: "Q" followed by decimal digits.
nb::object MorvoReader::qubit_index(nb::handle name) const {
    if (!PyUnicode_Check(name.ptr()))
        refuse(PyExc_TypeError, "a morvo qubit name is a str such as 'Q0', got " + shown(name));
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    bool digits = n > 1 && PyUnicode_ReadChar(name.ptr(), 0) == 'Q';
    for (Py_ssize_t i = 1; i < n && digits; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(name.ptr(), i);
        digits = c >= '0' && c <= '9';
    }
    if (!digits)
        refuse(PyExc_ValueError,
               "a morvo qubit name is Q followed by a decimal index, such as 'Q0', got " + shown(name));
    nb::object index = vx::own(PyUnicode_Substring(name.ptr(), 1, n));
    PyObject *q = PyLong_FromUnicodeObject(index.ptr(), 10);
    if (!q) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError))
            throw vx::error_already_set{};
        PyErr_Clear();  // more digits than an int may have
        refuse(PyExc_ValueError, "the qubit index of " + shown(name) + " has too many digits");
    }
    nb::object index_value = nb::steal(q);
    if (!vx::less(index_value, vx::int_obj(kLargestIndex + 1)))
        refuse(PyExc_ValueError, "the qubit index of " + shown(name) + " is too large; a qubit index is at most " +
                                     std::to_string(kLargestIndex));
    return index_value;
}

// A measure's classical bit: an integer (a bool is not one) of at least 0,
// or a 0-d numpy array of one, which gives its element; the bit to record.
nb::object MorvoReader::measured_bit(PyObject *c) const {
    nb::object bit;
    const bool whole = number(c, bit) != Number::None || !is_array(c);  // no array of values
    if (!whole || !bit_integer(bit.ptr()))
        refuse(PyExc_TypeError, "classical bit index must be an integer, got " + shown(c));
    PyObject *index = PyNumber_Index(bit.ptr());
    if (!index) {
        vx::clear_ordinary_error();  // an __index__ that fails
        refuse(PyExc_TypeError, "classical bit index must be an integer, got " + shown(c));
    }
    nb::object i = nb::steal(index);
    if (vx::less(i, vx::int_obj(0)))
        refuse(PyExc_ValueError, "classical bit index must be non-negative, got " + shown(i));
    if (!vx::less(i, vx::int_obj(kLargestIndex + 1)))
        refuse(PyExc_ValueError,
               "classical bit index must be at most " + std::to_string(kLargestIndex) + ", got " + shown(i));
    return bit;
}

// The qubits named by element 1 of an instruction: one name, or a sequence of
// exactly `n` names, no qubit twice.
std::vector<nb::object> MorvoReader::qubits(const std::string &gate, nb::handle where, int n) {
    if (n == 1)
        return {qubit_index(where)};
    const std::string want = "morvo gate " + gate + " takes a sequence of " + std::to_string(n) + " qubit names";
    if (!is_parts(where) && !PyUnicode_Check(where.ptr()))
        refuse(PyExc_TypeError, want + ", got " + shown(where));
    if (PyUnicode_Check(where.ptr()) || vx::length(where) != n)
        refuse(PyExc_ValueError, want + ", got " + shown(where));
    std::vector<nb::object> qs;
    std::vector<PyObject *> raw;
    for (int i = 0; i < n; ++i) {
        qs.push_back(qubit_index(item(where, i)));
        raw.push_back(qs.back().ptr());
    }
    if (PyObject *q = repeated_qubit(raw.data(), n))
        refuse(PyExc_ValueError, "morvo gate " + gate + " uses qubit " + vx::describe(q, false) + " more than once");
    return qs;
}

// A string-named gate of the table; false when the name is none of them.
bool MorvoReader::simple(std::string_view g, nb::handle where) {
    for (const Simple &s : kSimple) {
        if (g != s.morvo)
            continue;
        std::vector<nb::object> qs = qubits(s.morvo, where, s.nqubits);
        nb::object name = vx::str_obj(s.name);
        if (s.nqubits == 1)
            add(pack({name.ptr(), qs[0].ptr()}));
        else if (s.nqubits == 2)
            add(pack({name.ptr(), qs[0].ptr(), qs[1].ptr()}));
        else
            add(pack({name.ptr(), qs[0].ptr(), qs[1].ptr(), qs[2].ptr()}));
        use(qs);
        return true;
    }
    if (g == "X/2" || g == "-X/2" || g == "Y/2" || g == "-Y/2") {
        std::vector<nb::object> qs = qubits(std::string(g), where, 1);
        PyObject *angle = g[0] == '-' ? neg_half_pi_.ptr() : half_pi_.ptr();
        add(pack({vx::str_obj(g.find('X') != std::string_view::npos ? "rx" : "ry").ptr(), angle, qs[0].ptr()}));
        use(qs);
        return true;
    }
    if (g == "Barrier") {
        barrier(where);
        return true;
    }
    return false;
}

// A barrier over any iterable of names, in the order given; its qubits are
// not counted as used.
void MorvoReader::barrier(nb::handle where) {
    if (PyUnicode_Check(where.ptr()))
        refuse(PyExc_ValueError,
               "morvo gate Barrier takes a sequence of qubit names such as ['Q0', 'Q1'], got " + shown(where));
    nb::object qs = vx::own(PyList_New(0));
    PyObject *iter = PyObject_GetIter(where.ptr());
    if (!iter) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw vx::error_already_set{};
        PyErr_Clear();  // not iterable
        refuse(PyExc_TypeError,
               "morvo gate Barrier takes a sequence of qubit names such as ['Q0', 'Q1'], got " + shown(where));
    }
    nb::object it = nb::steal(iter);
    for (std::size_t k = 0; nb::object name = vx::next_item(it); ++k) {
        vx::poll_signals(k, 1 << 12);  // the iterable may be endless
        vx::check(PyList_Append(qs.ptr(), qubit_index(name).ptr()));
    }
    nb::object t = vx::own(PyList_AsTuple(qs.ptr()));
    add(pack({vx::str_obj("barrier").ptr(), t.ptr()}));
}

// A gate written as (name, parameters...): exactly as many parameters as it
// takes, and none that is a number but not finite.
void MorvoReader::parametric(nb::handle gate, nb::handle where) {
    if (!is_parts(gate))
        refuse(PyExc_TypeError, "a morvo gate is a name such as 'H' or a tuple (name, parameters...) such as "
                                "('Rx', 0.5), got " +
                                    shown(gate));
    if (vx::length(gate) == 0)
        refuse(PyExc_ValueError,
               "a morvo gate written as a tuple starts with its name, such as ('Rx', 0.5), got " + shown(gate));
    nb::object name = item(gate, 0);
    const Parametric *form = nullptr;
    for (const Parametric &p : kParametric)
        if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), p.morvo) == 0)
            form = &p;
    if (!form)
        unrecognized(vx::describe(name.ptr(), false));
    std::string label = form->morvo;
    if (label == "CU")
        refuse(PyExc_ValueError, "morvo gate CU is not supported: the package has no controlled-U gate of one angle "
                                 "to read it as; write it with the gates it knows (CZ, CX, Rz, u3, ...)");
    Py_ssize_t nparams = vx::length(gate) - 1;
    if (nparams != form->nparams)
        refuse(PyExc_ValueError, "morvo gate " + label + " takes " + std::to_string(form->nparams) +
                                     " parameter(s), got " + std::to_string(nparams));
    std::vector<nb::object> ps;
    for (int i = 1; i <= form->nparams; ++i) {
        ps.push_back(item(gate, i));
        PyObject *p = ps.back().ptr();
        if (label == "Measure") {
            ps.back() = measured_bit(p);
            continue;
        }
        check_parameter(label, p);
    }
    std::vector<nb::object> qs = qubits(label, where, form->nqubits);
    PyObject *q = qs[0].ptr();
    auto s = [](const char *t) { return vx::str_obj(t); };
    if (label == "u3" || label == "U")
        add(pack({s("u").ptr(), ps[0].ptr(), ps[1].ptr(), ps[2].ptr(), q}));
    else if (label == "u1")
        add(pack({s("p").ptr(), ps[0].ptr(), q}));
    else if (label == "u2")
        add(pack({s("u").ptr(), half_pi_.ptr(), ps[0].ptr(), ps[1].ptr(), q}));
    else if (label == "R")
        add(pack({s("r").ptr(), half_pi_.ptr(), ps[0].ptr(), q}));
    else if (label == "Delay")
        add(pack({s("delay").ptr(), ps[0].ptr(), pack({q}).ptr()}));
    else if (label == "Measure") {
        nb::object ql = vx::own(PyList_New(0)), cl = vx::own(PyList_New(0));
        vx::check(PyList_Append(ql.ptr(), q));
        vx::check(PyList_Append(cl.ptr(), ps[0].ptr()));
        add(pack({s("measure").ptr(), ql.ptr(), cl.ptr()}));
        vx::check(PyList_Append(cbits_.ptr(), ps[0].ptr()));
    } else {  // Rx, Ry, Rz, P
        const char *lower = label == "P" ? "p" : label == "Rx" ? "rx" : label == "Ry" ? "ry" : "rz";
        add(pack({s(lower).ptr(), ps[0].ptr(), q}));
    }
    use(qs);
}

void MorvoReader::read(Py_ssize_t k, nb::handle ins) {
    at_ = k;
    ins_ = ins;
    if (!is_parts(ins))
        refuse(PyExc_TypeError, "a morvo instruction is a tuple or list (gate, qubits) such as ('H', 'Q0')");
    const Py_ssize_t parts = vx::length(ins);
    if (parts < 2)
        refuse(PyExc_ValueError, "a morvo instruction holds a gate and its qubits, such as ('H', 'Q0')");
    if (parts > 2)
        refuse(PyExc_ValueError, "a morvo instruction holds a gate and its qubits and nothing else, such as "
                                 "('H', 'Q0'); this one has " +
                                     std::to_string(parts) + " elements");
    nb::object gate = item(ins, 0);
    nb::object where = item(ins, 1);
    if (!PyUnicode_Check(gate.ptr()))
        return parametric(gate, where);
    // the name as UTF-8 (a name holding a lone surrogate matches no form)
    Py_ssize_t n;
    const char *utf8 = PyUnicode_AsUTF8AndSize(gate.ptr(), &n);
    PyErr_Clear();
    if (utf8 && simple(std::string_view(utf8, static_cast<size_t>(n)), where))
        return;
    // A string name outside the table; its first character is named.
    unrecognized(PyUnicode_GET_LENGTH(gate.ptr()) ? vx::describe(item(gate, 0).ptr(), false) : std::string());
}

nb::object parse_morvo_to_gates(const vx::Args &a) {
    MorvoReader reader(a);
    // A snapshot: the loop reads the instructions as they were given.
    nb::object list = vx::own(PyList_GetSlice(a.ptr(0), 0, PY_SSIZE_T_MAX));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list.ptr()); ++k) {
        vx::poll_signals(k, 1 << 12);
        reader.read(k, PyList_GET_ITEM(list.ptr(), k));
    }
    return reader.result();
}

vx::FunctionDef parse_morvo_to_gates_def() {
    return {.name = "parse_morvo_to_gates",
            .impl = parse_morvo_to_gates,
            .params = {{"morvo", vx::Conv::List}},
            .return_annotation = "tuple[list, list, list]"};
}
Register reg_parse_morvo_to_gates("parse_morvo_to_gates", parse_morvo_to_gates_def);

}  // namespace
}  // namespace gatework
