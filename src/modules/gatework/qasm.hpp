// What the stages of the OpenQASM 2.0 input share: small object helpers, the
// messages the readers raise, and the statement and operand scanners used by
// the operand functions and by both program readers.
//
// The stages, one file each: qasm_registers.cpp (register declarations and
// maps), qasm_custom.cpp (gate definitions), qasm_operands.cpp (one statement
// and its operands), qasm_reader.cpp (what both program readers do with a
// statement), qasm_program.cpp and qasm_dump.cpp (the two program readers).
#pragma once

#include "expression.hpp"
#include "gate_unitary.hpp"
#include "qasm_scan.hpp"
#include "records.hpp"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace gatework::qasm {

// The largest number of qubits (or classical bits) a register map may hold.
constexpr long long kMaxRegisterSpan = 1LL << 20;
// What all the comparisons of a program's definitions with the built-in
// gates may still spend in one read: so many gates gone through (a bound on
// their time), so many unitaries of a definition at given parameters kept
// (a bound on their memory).
struct ComparisonBudget {
    static constexpr long kGates = 1L << 22;
    static constexpr long kUnitaries = 1L << 16;
    long gates = kGates;
    long unitaries = kUnitaries;
};

// -- small helpers ------------------------------------------------------------

inline nb::object substr(PyObject *s, Py_ssize_t b, Py_ssize_t e) { return vx::own(PyUnicode_Substring(s, b, e)); }
// PyUnicode_Splitlines, keeping no line ends.
inline nb::object split_lines(nb::handle text) { return vx::own(PyUnicode_Splitlines(text.ptr(), 0)); }
inline nb::object stripped(nb::handle text) { return vx::call_method(text, "strip", {}); }

// Feeds the stripped program text to a reader line by line (looking for
// Ctrl-C every few thousand lines) and returns what the reader completes.
// Each line comes with where it starts in `text` while the reader asks
// (`tracks_places`, for a str `text`), else with -1.
template <class LineReader> nb::object read_lines(LineReader &reader, nb::handle text) {
    nb::object body = stripped(text);
    nb::object lines = split_lines(body);
    Py_ssize_t lead = -1, pos = 0;  // where `body` starts in `text`; where the line starts in `body`
    if (reader.tracks_places()) {
        const View v(text.ptr());
        lead = skip_spaces(v, 0, v.n);
    }
    const Py_ssize_t body_length = lead < 0 ? 0 : PyUnicode_GET_LENGTH(body.ptr());
    for (Py_ssize_t ln = 0; ln < PyList_GET_SIZE(lines.ptr()); ++ln) {
        vx::poll_signals(ln, 1 << 12);
        PyObject *line = PyList_GET_ITEM(lines.ptr(), ln);
        reader.read_line(line, lead < 0 ? -1 : lead + pos);
        if (lead < 0 || !reader.tracks_places()) {
            lead = -1;  // every definition is in force
            continue;
        }
        pos += PyUnicode_GET_LENGTH(line);
        if (pos < body_length)  // the line end: "\r\n" or one character
            pos += PyUnicode_READ_CHAR(body.ptr(), pos) == '\r' && pos + 1 < body_length &&
                           PyUnicode_READ_CHAR(body.ptr(), pos + 1) == '\n'
                       ? 2
                       : 1;
    }
    return reader.finish();
}

// The str() of an object for a message; never fails.
inline std::string text(nb::handle o) { return vx::describe(o.ptr(), false); }

// The UTF-8 bytes of a str, lone surrogates (which a text may hold) kept:
// a key under which a name is looked up.
inline std::string utf8_key(nb::handle s) {
    nb::object bytes = vx::own(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

inline bool equals_text(nb::handle o, const char *text) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
}

// A register size as a C integer, refusing what no map can hold.
long long checked_size(nb::handle size);

// Whether the line declares registers (outside a comment); `other` tells,
// where it does, whether anything else stands in its code.  parse_openqasm2_regs removes
// exactly the lines that declare.
bool declares(const View &v, bool &other);

// -- messages -------------------------------------------------------------------

[[noreturn]] void unrecognized(nb::handle word);
// The shorter message (no request to contact the developer) of one refusal
// only: a whole-register barrier of the single-register reader that names
// no declared register.
[[noreturn]] void unrecognized_line(nb::handle line);
[[noreturn]] void wrong_param_count(nb::handle gate, long long expected, long long got);
[[noreturn]] void count_error(nb::handle gate, long long want, long long got);
[[noreturn]] void length_error(nb::handle gate, int want);
[[noreturn]] void measure_parse_error();
// KeyError naming a register ("quantum" or "classical") that is not
// declared, or an index it does not have.
[[noreturn]] void undeclared_register(const char *kind, nb::handle name);
[[noreturn]] void index_out_of_range(const char *kind, nb::handle name, nb::handle index, nb::handle size);

// -- one statement (qasm_operands.cpp) ----------------------------------------------

enum class Form { None, Measure, Statement };

// Where the pieces of a statement lie in its line.
struct Split {
    Form form = Form::None;
    Py_ssize_t g0 = 0, g1 = 0;    // gate word (Statement)
    Py_ssize_t p0 = -1, p1 = -1;  // parameter text, -1 when absent
    Py_ssize_t q0 = 0, q1 = 0;    // operand text (Statement) / qubit operand (Measure)
    Py_ssize_t c0 = 0, c1 = 0;    // classical operand (Measure)
};

// The measure form or the general statement form of [b, e).
Split split_statement(const View &v, Py_ssize_t b, Py_ssize_t e);

// One operand of an operand text.
struct Operand {
    PyObject *src;  // the str it lies in (borrowed)
    bool indexed;
    Py_ssize_t n0, n1, d0, d1;  // name and index digits, or the whole piece in n0..n1
};

// Splits [b, e) of `src` at commas and finds the operands of every piece:
// each indexed reference in it, or the stripped piece as a whole register.
void collect_operands(PyObject *src, Py_ssize_t b, Py_ssize_t e, std::vector<Operand> &out);
// The operands of a statement the readers accept: [b, e) is a comma-separated
// list of register names, each with an optional index, blanks allowed between
// the tokens.  False, with `out` partly filled, for any other text.
bool parse_operands(PyObject *src, Py_ssize_t b, Py_ssize_t e, std::vector<Operand> &out);

// The int of an indexed operand's digits.  An index of more digits than
// the host makes an int of is past every register: ValueError, naming the
// index as `where()` says (" in the statement 'h q[...];'").
nb::object index_value(const Operand &op, const std::function<std::string()> &where);
// Refuses an index written with a leading zero (q[01]), or too long to be an
// int (index_value), among the operands `ops` of the statement [b, e) of
// `line`, which it names.
void refuse_unreadable_indexes(const std::vector<Operand> &ops, PyObject *line, Py_ssize_t b, Py_ssize_t e);

// The operand list of a Python-level operand text; none when it cannot be split.
void operands_of_object(nb::handle qregs_str, std::vector<Operand> &ops, std::vector<nb::object> &keep);

// Looks operands up in a register map, caching what it read.
// `kind` ("quantum" or "classical") names the registers in messages.
class RegisterLookup {
public:
    RegisterLookup(nb::handle map, const char *kind) : map_(map), kind_(kind) {}

    // The merged index of name[digits]; KeyError naming the register (and
    // the index) when the map lacks either.
    PyObject *indexed(const Operand &op);
    // All merged indices of a whole register, or nullptr when not declared.
    const std::vector<nb::object> *whole(const Operand &op);
    // The KeyError of a register name the map lacks.
    [[noreturn]] void undeclared(const Operand &op);

private:
    struct Entry {
        nb::object name;
        nb::object inner;
        std::vector<nb::object> vals;
        bool whole_known = false, declared = false;
        std::vector<nb::object> all;
    };
    nb::handle map_;
    const char *kind_;
    std::unordered_map<std::string, Entry> cache_;
    std::vector<nb::object> keep_;
    std::string key_;

    Entry &entry(const Operand &op);
};

// Operand positions: a flat list of borrowed indices and where each operand starts.
struct Positions {
    std::vector<PyObject *> flat;
    std::vector<size_t> start;  // one entry per operand, plus the end
    size_t count() const { return start.empty() ? 0 : start.size() - 1; }
    size_t len(size_t k) const { return start[k + 1] - start[k]; }
    PyObject *at(size_t k, size_t i) const { return flat[start[k] + i]; }
    void clear() {
        flat.clear();
        start.clear();
    }
};

// Fills `pos` from the operand list; `measure` selects the two-list form
// (qubits, classical bits).  A whole register the map lacks gives no operand
// (an empty list for measure), or the KeyError of `undeclared` when `strict`.
void resolve_positions(bool measure, const std::vector<Operand> &ops, RegisterLookup &qlook, RegisterLookup &clook,
                       Positions &pos, bool strict);

// gatework's gate-kind classifier (the one the module offers the others).
const vx::dagapi::Api &classifier();

// What a statement of a gate takes: its parameters (-1: not fixed) and its
// qubits (0: any number).  False for a word that is no gate of the tables and
// none of u1, u2, cu1, delay, reset and barrier.
struct Arity {
    int nparams = -1;
    int nqubits = 0;
};
bool statement_arity(const vx::dagapi::GateKind &kind, nb::handle word, Arity &out);
// Whether the readers take a statement starting with `word` for something
// other than a custom gate call, so that a gate of that name could never be
// called.
bool read_before_custom_gates(const vx::dagapi::GateKind &kind, nb::handle word);

// Appends the text `suffix()` makes to the message of the parameter-text
// evaluation error being raised; other errors pass unchanged.
void extend_evaluation_error(const std::function<std::string()> &suffix);

// -- definitions named like a built-in gate (qasm_builtin.cpp) ------------------

// Whether a definition may take the name of the built-in `name`: a gate (no
// statement such as measure) whose unitary is known.  Calls still read as the
// built-in, so such a definition must be that gate.
bool redefinable_builtin(const vx::dagapi::GateKind &kind, nb::handle name);

class BuiltinDefinition;

// What a gate named in a body means where the body stands: the program's
// definition of that built-in gate in force there, when the definition is
// the gate only at some parameters; null where the name means the gate.
using InForce = std::function<std::shared_ptr<BuiltinDefinition>(nb::handle name)>;

// One statement of a gate body as the comparison with a built-in gate reads
// it: its gate, its parameter texts, the places of its qubits among the
// definition's qubit arguments, and the definition it goes through.
struct BodyGate {
    nb::object name;
    std::string key;  // the UTF-8 of the name
    std::vector<nb::object> params;
    std::vector<int> qubits;
    std::shared_ptr<BuiltinDefinition> via;  // null: the gate of the tables
};

// A definition named like a built-in gate that takes the built-in's
// parameters and qubits, but whose body is the built-in only at some values
// of them: each call is compared with the built-in at the call's own values.
// Its body's gates are taken as the program defines them where it stands
// (`BodyGate::via`): a definition reaches only the definitions before it, so
// the definitions it goes through form no cycle.
class BuiltinDefinition {
public:
    // `key`: the built-in's name in UTF-8; `names`: the formal parameters;
    // `budget`: what the read's comparisons may still go through.
    BuiltinDefinition(std::string gate, std::string key, int nqubits, std::vector<std::string> names,
                      std::vector<BodyGate> body, std::shared_ptr<ComparisonBudget> budget, nb::handle np,
                      nb::handle re);

    const std::string &gate() const { return gate_; }
    size_t nparams() const { return names_.size(); }
    // Whether the body with its parameters bound to `params` (nparams() of
    // them) is the built-in at those values, up to a global phase; each
    // distinct set of values is compared once.  Errors evaluating the body's
    // parameter texts pass through, naming the text and the definition.
    bool equals_at(const double *params);
    // The same, compared afresh.
    bool matches(const double *params) const;

    // How far one comparison may go through the definitions a body calls.
    struct Walk {
        const BuiltinDefinition *top;  // the definition compared, which errors name
        int depth = 0;
        long gates = 0;
    };
    // The body's unitary with the parameters bound to `params`, kept for
    // the next comparison that reaches the definition at those parameters.
    void unitary_at(const double *params, Walk &walk, engines::unitary::Unitary &out) const;

private:
    std::string gate_, key_;
    int nqubits_;
    std::vector<std::string> names_;
    std::vector<BodyGate> body_;
    std::shared_ptr<ComparisonBudget> budget_;
    nb::object np_, re_;
    std::unordered_map<std::string, bool> answers_;                                 // by the bytes of the values
    mutable std::unordered_map<std::string, engines::unitary::Unitary> unitaries_;  // the same

    double parameter(const BodyGate &st, nb::handle param, const std::vector<Binding> &binds) const;
};

// The definition `record` (a custom gate record, "params_and_qregs" and
// "definition") of the built-in gate `name`, of which `nparams` formal names
// are parameters (-1: not known, the built-in's count is taken).  Refused,
// with a message that says it differs from the built-in, where it can never
// be that gate: other parameters or qubits than the built-in's, a statement
// in its body that is no unitary gate, a body without parameters that is not
// the gate, or a body that cannot be evaluated.  Null where the body is the
// built-in, up to a global phase, at each of a few values of the
// parameters; otherwise what compares each call.  `in_force` tells what the
// body's gates are where the definition stands; `budget`, the read's (see
// CustomGates).  `np` and `re`: the module's, for the evaluation of
// parameter texts.
std::shared_ptr<BuiltinDefinition> judge_builtin_definition(nb::handle name, const vx::dagapi::GateKind &kind,
                                                            nb::handle record, int nparams, GateKinds &kinds,
                                                            const InForce &in_force,
                                                            const std::shared_ptr<ComparisonBudget> &budget,
                                                            nb::handle np, nb::handle re);

// -- gate definitions (qasm_custom.cpp) ------------------------------------------

// One gate definition of a program, as the module's own function read it.
struct Definition {
    std::string key;  // the UTF-8 of the name
    nb::object record;
    int nparams;
    // Named like a built-in gate: calls read as the built-in, compared with
    // the definition where `judged` is not null (it is the gate only at
    // some parameters).
    bool builtin;
    std::shared_ptr<BuiltinDefinition> judged;
    // What each statement of the body calls where the definition stands.
    std::vector<std::shared_ptr<BuiltinDefinition>> body_vias;
    Py_ssize_t at;  // where it stood in the text without the definitions
};

// The custom gates of a program as parse_openqasm2_custom_gates returns them
// (the table and the text without the definitions) and, when the module's own
// function read them, how many of each gate's formal names are parameters.
struct CustomGates {
    nb::object table, text;
    std::unordered_map<std::string, int> nparams;  // by the UTF-8 of the name
    // Where the module's own function read the table (`own`), every
    // definition in program order: a statement reads the definitions that
    // stand before it.  The readers judge any other table themselves.
    bool own = false;
    std::vector<Definition> sequence;
    // How many more gates the comparisons of definitions with built-in gates
    // may go through in this read, shared by every definition.
    std::shared_ptr<ComparisonBudget> budget = std::make_shared<ComparisonBudget>();
    // Where the table comes from a replaced function: where the first and
    // the last definition of each name stand in the program, by UTF-8.
    std::unordered_map<std::string, std::pair<Py_ssize_t, Py_ssize_t>> places;
};
// The registers a program declares, two lists of (name, size) pairs.
struct Declared {
    nb::handle qregs, cregs;
};
// parse_openqasm2_custom_gates, as the module's name holds it, on `text`,
// the program of a reader that declares the registers `regs`: a definition
// named like one of them is refused, and so is a call of a custom gate on a
// line before the gate's definition; where the table comes from a replaced
// function, which gives one definition of each name, a call of a gate between
// two of its definitions is refused too.
CustomGates read_custom_gates(const vx::Args &a, nb::handle text, const Declared &regs);
nb::object parse_openqasm2_custom_gates(const vx::Args &a);

// The module functions of the operand stage, for "is the name still ours".
nb::object sparse_gate_params_qregs(const vx::Args &a);
nb::object get_positions_list(const vx::Args &a);

}  // namespace gatework::qasm
