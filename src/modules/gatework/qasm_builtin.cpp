// A gate definition named like a built-in gate.  Calls of the name read as
// the built-in, so the definition stands only where it is that gate: the
// same unitary, up to a global phase.  Exporters write such definitions for
// the gates their include file lacks, some of them (older exporters) with the
// angle of the one call fixed in the body; so a definition that is the
// built-in at a few values of its parameters is taken as the built-in, one
// that can never be it is refused, and any other is compared with the
// built-in at each call's own parameters.
#include "gate_unitary.hpp"
#include "qasm.hpp"

#include <algorithm>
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
// How far one comparison goes through the definitions a body calls: so
// many definitions deep, so many gates in all.
constexpr int kMaxNesting = 64;
constexpr long kMaxGates = 1L << 16;

// The parameters and qubits of the gate `name` and its name's UTF-8: false
// where it is no gate or its unitary is not known.
bool known_unitary(const GateKind &kind, nb::handle name, Arity &ar, std::string &utf8) {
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

[[noreturn]] void incomparable(const std::string &gate, const std::string &reason) {
    vx::value_error("gate " + gate + ": the definition cannot be compared with the built-in " + gate + " (" + reason +
                    ")" + rename_advice(gate));
}

nb::object item(nb::handle seq, Py_ssize_t i) { return nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)); }

// One body instruction (name, parameter texts..., qubit names...) as a gate
// of known unitary on the places of its qubits among `qubits`, the
// definition's qubit arguments.  False for a statement that leaves its
// qubits as they are.  A statement that is no unitary gate, or that cannot
// be read so (a table not made by parse_openqasm2_custom_gates may hold
// anything), is refused.
bool read_body_gate(const std::string &gate, nb::handle ins, const std::vector<nb::object> &qubits, GateKinds &kinds,
                    const InForce &in_force, BodyGate &out) {
    nb::object seq = vx::own(PySequence_Fast(ins.ptr(), "a body instruction must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n == 0)
        return false;
    out.name = item(seq, 0);
    if (!PyUnicode_Check(out.name.ptr()))
        incomparable(gate, "the body statement " + vx::describe(ins.ptr()) + " names no gate");
    const GateKind k = kinds.of(out.name.ptr());
    if (leaves_qubits(k))
        return false;
    const std::string name = text(out.name);
    if (k.shaped && (k.record == RecordKind::Measure || k.record == RecordKind::Reset))
        differs(gate, name + " is not a unitary gate");
    Arity ar;
    if (!known_unitary(k, out.name, ar, out.key))
        incomparable(gate, name + " has no known unitary");
    if (n - 1 != ar.nparams + ar.nqubits)
        incomparable(gate, "the body statement " + vx::describe(ins.ptr()) + " does not fit " + name);
    out.params.clear();
    out.qubits.clear();
    for (Py_ssize_t i = 1; i <= ar.nparams; ++i) {
        out.params.push_back(item(seq, i));
        if (!PyUnicode_Check(out.params.back().ptr()))
            incomparable(gate,
                         "the parameter " + vx::describe(out.params.back().ptr()) + " of " + name + " is not a text");
    }
    for (Py_ssize_t i = 1 + ar.nparams; i < n; ++i) {
        nb::object q = item(seq, i);
        size_t at = 0;
        while (at < qubits.size() && !vx::equal(qubits[at], q))
            ++at;
        if (at == qubits.size())
            incomparable(gate, name + " acts on " + text(q) + ", which is not a qubit argument of " + gate);
        for (int earlier : out.qubits)
            if (earlier == static_cast<int>(at))
                vx::value_error("gate " + gate + ": " + name + " uses a qubit argument more than once");
        out.qubits.push_back(static_cast<int>(at));
    }
    out.via = in_force ? in_force(out.name) : nullptr;
    return true;
}

}  // namespace

BuiltinDefinition::BuiltinDefinition(std::string gate, std::string key, int nqubits, std::vector<std::string> names,
                                     std::vector<BodyGate> body, std::shared_ptr<ComparisonBudget> budget,
                                     nb::handle np, nb::handle re)
    : gate_(std::move(gate)), key_(std::move(key)), nqubits_(nqubits), names_(std::move(names)), body_(std::move(body)),
      budget_(std::move(budget)), np_(nb::borrow(np)), re_(nb::borrow(re)) {}

// The value of one parameter text of a body statement with the parameters bound.
double BuiltinDefinition::parameter(const BodyGate &st, nb::handle param, const std::vector<Binding> &binds) const {
    nb::object v;
    try {
        v = evaluate_expression(param, np_, re_, binds.data(), binds.size());
    } catch (const vx::error_already_set &) {
        extend_evaluation_error([&] {
            return ", in the parameter " + vx::describe(param.ptr()) + " of " + text(st.name) +
                   " in the definition of gate " + gate_;
        });
        throw;
    }
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw vx::error_already_set{};
    if (!std::isfinite(d))
        vx::value_error("gate " + gate_ + ": parameter " + text(param) + " of " + text(st.name) +
                        " is not a finite number (" + text(v) + ")");
    return d;
}

void BuiltinDefinition::unitary_at(const double *params, Walk &walk, unitary::Unitary &acc) const {
    std::string key(reinterpret_cast<const char *>(params), names_.size() * sizeof(double));
    if (auto kept = unitaries_.find(key); kept != unitaries_.end()) {
        acc = kept->second;
        return;
    }
    if (++walk.depth > kMaxNesting)
        incomparable(walk.top->gate_, "its body goes through more than " + std::to_string(kMaxNesting) +
                                          " definitions, one calling the next");
    std::vector<nb::object> values;
    std::vector<Binding> binds;
    for (size_t i = 0; i < names_.size(); ++i) {
        values.push_back(vx::own(PyFloat_FromDouble(params[i])));
        binds.push_back({names_[i], values.back().ptr()});
    }
    acc = unitary::identity(nqubits_);
    for (const BodyGate &st : body_) {
        if (++walk.gates > kMaxGates)
            incomparable(walk.top->gate_, "its body comes to more than " + std::to_string(kMaxGates) +
                                              " gates through the definitions it calls");
        if (--budget_->gates < 0)
            incomparable(walk.top->gate_, "the comparisons of the program's definitions with the built-in gates come "
                                          "to more than " +
                                              std::to_string(ComparisonBudget::kGates) + " gates in all");
        double ps[3] = {};
        for (size_t i = 0; i < st.params.size(); ++i)
            ps[i] = parameter(st, st.params[i], binds);
        unitary::Unitary g;
        if (st.via)
            st.via->unitary_at(ps, walk, g);
        else
            unitary::gate_matrix(st.key, ps, st.params.size(), g);  // known: read_body_gate
        unitary::apply(acc, g, st.qubits.data());
    }
    --walk.depth;
    if (budget_->unitaries == 0) {  // the read keeps as many as it may: this definition's make room
        budget_->unitaries += static_cast<long>(unitaries_.size());
        unitaries_.clear();
    }
    if (budget_->unitaries > 0) {
        --budget_->unitaries;
        unitaries_.emplace(std::move(key), acc);
    }
}

bool BuiltinDefinition::matches(const double *params) const {
    Walk walk{this};
    unitary::Unitary acc;
    unitary_at(params, walk, acc);
    unitary::Unitary want;
    unitary::gate_matrix(key_, params, names_.size(), want);
    return unitary::equal_up_to_phase(acc, want, kTolerance);
}

bool BuiltinDefinition::equals_at(const double *params) {
    std::string key(reinterpret_cast<const char *>(params), names_.size() * sizeof(double));
    auto it = answers_.find(key);
    if (it == answers_.end())
        it = answers_.emplace(std::move(key), matches(params)).first;
    return it->second;
}

bool redefinable_builtin(const GateKind &kind, nb::handle name) {
    Arity ar;
    std::string utf8;
    return known_unitary(kind, name, ar, utf8);
}

std::shared_ptr<BuiltinDefinition> judge_builtin_definition(nb::handle name, const GateKind &kind, nb::handle record,
                                                            int nparams, GateKinds &kinds, const InForce &in_force,
                                                            const std::shared_ptr<ComparisonBudget> &budget,
                                                            nb::handle np, nb::handle re) {
    Arity ar;
    std::string key;
    const std::string gate = text(name);
    if (!known_unitary(kind, name, ar, key))  // the caller asked redefinable_builtin
        differs(gate, "");
    nb::object formals = vx::own(PySequence_Fast(vx::getitem(record, vx::str_obj("params_and_qregs")).ptr(),
                                                 "params_and_qregs must be a sequence"));
    const Py_ssize_t nformals = PySequence_Fast_GET_SIZE(formals.ptr());
    if (nparams < 0)  // a table whose definitions' headers are not known
        nparams = ar.nparams;
    const Py_ssize_t nqubits = nformals - nparams;
    if (nparams != ar.nparams || nqubits != ar.nqubits)
        differs(gate, gate + " takes " + std::to_string(ar.nparams) + " parameter(s) and " +
                          std::to_string(ar.nqubits) + " qubit argument(s), the definition " + std::to_string(nparams) +
                          " and " + std::to_string(std::max<Py_ssize_t>(nqubits, 0)));
    std::vector<std::string> names;
    std::vector<nb::object> qubits;
    for (Py_ssize_t i = 0; i < nformals; ++i) {
        nb::object f = item(formals, i);
        if (i >= nparams)
            qubits.push_back(f);
        else if (PyUnicode_Check(f.ptr()))
            names.push_back(utf8_key(f));
        else
            incomparable(gate, "the parameter " + vx::describe(f.ptr()) + " is not a name");
    }
    std::vector<BodyGate> body;
    std::vector<std::string> through;  // the gates the body takes as the program defines them
    nb::object it = vx::own(PyObject_GetIter(vx::getitem(record, vx::str_obj("definition")).ptr()));
    while (nb::object ins = vx::next_item(it)) {
        BodyGate st;
        if (!read_body_gate(gate, ins, qubits, kinds, in_force, st))
            continue;
        if (st.via && std::find(through.begin(), through.end(), text(st.name)) == through.end())
            through.push_back(text(st.name));
        body.push_back(std::move(st));
    }
    auto def =
        std::make_shared<BuiltinDefinition>(gate, key, ar.nqubits, std::move(names), std::move(body), budget, np, re);
    bool everywhere = true;
    for (const auto &row : kValues)
        everywhere = def->matches(row) && everywhere;  // every row evaluated: a body that fails fails here
    if (everywhere)
        return nullptr;
    if (ar.nparams == 0) {  // each call is the definition as compared
        std::string reason;
        for (size_t i = 0; i < through.size(); ++i)
            reason += (i == 0 ? "its body calls " : i + 1 == through.size() ? " and " : ", ") + through[i];
        if (!reason.empty())
            reason += std::string(", as the program defines ") + (through.size() > 1 ? "them" : "it") +
                      " before this definition";
        differs(gate, reason);
    }
    return def;
}

}  // namespace gatework::qasm

namespace gatework {
namespace {

nb::object gate_unitary(const vx::Args &a) {
    if (!PyUnicode_Check(a.ptr(0)))
        vx::type_error("a gate name is a str, got " + vx::describe(a.ptr(0)));
    if (!PyList_Check(a.ptr(1)) && !PyTuple_Check(a.ptr(1)))  // nothing endless is read
        vx::type_error("the angles are a list or tuple, got " + vx::describe(a.ptr(1)));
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
