// A gate definition named like a built-in gate.  Calls of the name read as
// the built-in whatever the definition says, so the definition stands only
// where it is that gate: the same unitary, up to a global phase, at a few
// values of its parameters.  Exporters write such definitions for the gates
// their include file lacks.
#include "gate_unitary.hpp"
#include "qasm.hpp"

#include <cmath>

namespace gatework::qasm {
namespace {

namespace unitary = engines::unitary;
using vx::dagapi::GateKind;
using vx::dagapi::RecordKind;

// The values the parameters take, one row per comparison: none of them a
// multiple of pi/4 or a simple fraction of another, so that no two different
// bodies agree by chance.
constexpr double kValues[][3] = {
    {0.4137, -1.1731, 2.2903},
    {-2.6571, 0.8219, -0.3467},
    {1.9283, 2.7441, -1.6029},
};
// Products of a few exact gates agree with the built-in to about 1e-15.
constexpr double kTolerance = 1e-9;

// The parameters and qubits of the built-in gate `name` and its name's UTF-8:
// false where it is no gate or its unitary is not known.
bool builtin_gate(const GateKind &kind, nb::handle name, Arity &ar, std::string &utf8) {
    if (kind.in(vx::dagapi::kFunctionalTable) || !statement_arity(kind, name, ar))
        return false;
    if (ar.nparams < 0 || ar.nparams > 3 || ar.nqubits < 1 || ar.nqubits > unitary::kMaxQubits)
        return false;
    utf8 = utf8_key(name);
    const double zeros[3] = {};
    unitary::Unitary u;
    return unitary::gate_matrix(utf8, zeros, static_cast<size_t>(ar.nparams), u) && u.nqubits == ar.nqubits;
}

// Whether the body statement leaves its qubits as they are (barrier, delay).
bool leaves_qubits(const GateKind &k) {
    return k.shaped && (k.record == RecordKind::Barrier || k.record == RecordKind::Delay);
}

std::string rename_advice(const std::string &gate) {
    return "; rename the definition, or remove it to use the built-in " + gate;
}

[[noreturn]] void differs(const std::string &gate, const std::string &reason) {
    vx::value_error("gate " + gate + ": the definition differs from the built-in " + gate +
                    (reason.empty() ? std::string() : " (" + reason + ")") + rename_advice(gate));
}

// The body statements must all be gates of known unitaries, each on distinct
// qubits, or statements that leave the qubits as they are.
void check_body_gates(const std::string &gate, const std::vector<BodyGate> &body, GateKinds &kinds) {
    for (const BodyGate &st : body) {
        const GateKind &k = kinds.of(st.name.ptr());
        if (leaves_qubits(k))
            continue;
        if (k.shaped && (k.record == RecordKind::Measure || k.record == RecordKind::Reset))
            differs(gate, text(st.name) + " is not a unitary gate");
        for (size_t i = 1; i < st.qubits.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (st.qubits[i] == st.qubits[j])
                    vx::value_error("gate " + gate + ": " + text(st.name) + " uses a qubit argument more than once");
        const double zeros[3] = {};
        unitary::Unitary u;
        if (st.params.size() > 3 || !unitary::gate_matrix(utf8_key(st.name), zeros, st.params.size(), u) ||
            u.nqubits != static_cast<int>(st.qubits.size()))
            vx::value_error("gate " + gate + ": the definition cannot be compared with the built-in " + gate + " (" +
                            text(st.name) + " has no known unitary)" + rename_advice(gate));
    }
}

// The value of one parameter text of a body statement with the parameters bound.
double body_parameter(const std::string &gate, const BodyGate &st, nb::handle param, nb::handle np, nb::handle re,
                      const std::vector<Binding> &binds) {
    nb::object v;
    try {
        v = evaluate_expression(param, np, re, binds.data(), binds.size());
    } catch (const vx::error_already_set &) {
        extend_evaluation_error([&] {
            return ", in the parameter " + vx::describe(param.ptr()) + " of " + text(st.name) +
                   " in the definition of gate " + gate;
        });
        throw;
    }
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw vx::error_already_set{};
    if (!std::isfinite(d))
        vx::value_error("gate " + gate + ": parameter " + text(param) + " of " + text(st.name) +
                        " is not a finite number (" + text(v) + ")");
    return d;
}

// The body's unitary with the parameters bound as `binds` says.
unitary::Unitary body_unitary(const std::string &gate, int nqubits, const std::vector<BodyGate> &body, GateKinds &kinds,
                              nb::handle np, nb::handle re, const std::vector<Binding> &binds) {
    unitary::Unitary acc = unitary::identity(nqubits);
    for (const BodyGate &st : body) {
        if (leaves_qubits(kinds.of(st.name.ptr())))
            continue;
        double ps[3] = {};
        for (size_t i = 0; i < st.params.size(); ++i)
            ps[i] = body_parameter(gate, st, st.params[i], np, re, binds);
        unitary::Unitary g;
        unitary::gate_matrix(utf8_key(st.name), ps, st.params.size(), g);  // known: check_body_gates
        unitary::apply(acc, g, st.qubits.data());
    }
    return acc;
}

}  // namespace

bool redefinable_builtin(const GateKind &kind, nb::handle name) {
    Arity ar;
    std::string utf8;
    return builtin_gate(kind, name, ar, utf8);
}

void check_builtin_definition(nb::handle name, const GateKind &kind, nb::handle formals, size_t nparams,
                              const std::vector<BodyGate> &body, GateKinds &kinds, PyObject *globals) {
    Arity ar;
    std::string utf8;
    const std::string gate = text(name);
    if (!builtin_gate(kind, name, ar, utf8))  // the caller asked redefinable_builtin
        differs(gate, "");
    const size_t nqubits = static_cast<size_t>(vx::length(formals)) - nparams;
    if (nparams != static_cast<size_t>(ar.nparams) || nqubits != static_cast<size_t>(ar.nqubits))
        differs(gate, gate + " takes " + std::to_string(ar.nparams) + " parameter(s) and " +
                          std::to_string(ar.nqubits) + " qubit argument(s), the definition " + std::to_string(nparams) +
                          " and " + std::to_string(nqubits));
    check_body_gates(gate, body, kinds);

    nb::object np = nb::borrow(vx::lookup_global(globals, vx::intern("np")));
    nb::object re = nb::borrow(vx::lookup_global(globals, vx::intern("re")));
    std::vector<std::string> names;
    for (size_t i = 0; i < nparams; ++i)
        names.push_back(utf8_key(vx::own(PySequence_GetItem(formals.ptr(), static_cast<Py_ssize_t>(i)))));
    for (const auto &row : kValues) {
        std::vector<nb::object> values;
        std::vector<Binding> binds;
        for (size_t i = 0; i < nparams; ++i) {
            values.push_back(vx::own(PyFloat_FromDouble(row[i])));
            binds.push_back({names[i], values.back().ptr()});
        }
        unitary::Unitary want;
        unitary::gate_matrix(utf8, row, nparams, want);
        const unitary::Unitary got = body_unitary(gate, ar.nqubits, body, kinds, np, re, binds);
        if (!unitary::equal_up_to_phase(got, want, kTolerance))
            differs(gate, "");
    }
}

}  // namespace gatework::qasm

namespace gatework {
namespace {

nb::object gate_unitary(const vx::Args &a) {
    if (!PyUnicode_Check(a.ptr(0)))
        vx::type_error("a gate name is a str, got " + vx::describe(a.ptr(0)));
    nb::object params = vx::own(PySequence_Fast(a.ptr(1), "the angles must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(params.ptr());
    double ps[3] = {};
    if (n > 3)
        return nb::none();
    for (Py_ssize_t i = 0; i < n; ++i) {
        ps[i] = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(params.ptr(), i));
        if (ps[i] == -1.0 && PyErr_Occurred())
            throw vx::error_already_set{};
    }
    engines::unitary::Unitary u;
    if (!engines::unitary::gate_matrix(qasm::utf8_key(a[0]), ps, static_cast<size_t>(n), u))
        return nb::none();
    nb::object rows = vx::own(PyList_New(u.dim()));
    for (int r = 0; r < u.dim(); ++r) {
        nb::object row = vx::own(PyList_New(u.dim()));
        for (int c = 0; c < u.dim(); ++c)
            PyList_SET_ITEM(row.ptr(), c,
                            vx::own(PyComplex_FromDoubles(u.at(r, c).real(), u.at(r, c).imag())).release().ptr());
        PyList_SET_ITEM(rows.ptr(), r, row.release().ptr());
    }
    return rows;
}

}  // namespace

vx::FunctionDef gate_unitary_def() {
    return {.name = "_gate_unitary", .impl = gate_unitary, .params = {{"name"}, {"params"}}};
}

}  // namespace gatework
