// What both program readers do with a statement once its gate word is known:
// classify the word, evaluate parameter texts, expand custom gate calls and
// complete the result (default classical bits, barrier trimming).
#pragma once

#include "qasm.hpp"
#include "records.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gatework::qasm {

// How a statement is read, by its gate word.
enum Row {
    kOne = 1,  // one-qubit gates
    kTwo,      // two-qubit gates
    kThree,    // three-qubit gates
    kParam1,   // one-qubit parameter gates
    kU12,      // u1, u2
    kParam2,   // two-qubit parameter gates
    kCu1,      // cu1
    kDelay,
    kReset,
    kBarrier,
    kMeasure,
    kSkip,  // lines that are no statements: version, include, opaque, declarations
    kCustom,
    kUnknown
};

struct GateInfo {
    Row row = kUnknown;
    nb::object word;    // the gate word as written
    nb::object name;    // the record name
    int nparams = -1;   // the parameters it takes, -1 for any
    int nqubits = 0;    // the qubits it takes, 0 for any
    nb::object custom;  // the custom gate record
    // What each statement of its body calls, where the module's own function
    // read the definitions (null: the reader finds it in the table).
    const std::vector<std::shared_ptr<BuiltinDefinition>> *body_vias = nullptr;
    bool is_u1 = false, is_u2 = false, is_u = false, is_r = false;
    // kSkip: a register declaration or gate definition, which the earlier
    // stages remove from the text; one left behind is one they could not read.
    bool declares = false;
    // A built-in gate that the program defines as a gate that is the built-in
    // only at some parameters: each call is compared at its own.
    std::shared_ptr<BuiltinDefinition> defined;
};

// Refuses a call of the custom gate `g` with `nparams` parameters and
// `nqubits` qubit operands that do not fit its definition.
void check_custom_call(nb::handle word, const GateInfo &g, size_t nparams, size_t nqubits);

// Everything one reader call needs: the tables, the custom gates and the
// functions of the module as its names hold them now.
class Reader {
public:
    // `custom`: the program's custom gates, read before its statements.
    Reader(const vx::Args &a, const CustomGates &custom, bool dump);

    // What the gate word of a statement is.  The answers hold until the next
    // `new_statement`.
    const GateInfo &info(nb::handle word);
    // The same for a word given as ASCII bytes of a line.
    const GateInfo &info_ascii(std::string_view w);
    // Called before each statement, [b, e) of `line`, which starts at `at`
    // in the text without the definitions (-1: not known): the definitions
    // that stand before the statement are in force from here; after a
    // replaced module function ran, the tables are read afresh.  The
    // statement stays named by the errors of its parameter texts until the
    // next one.
    void new_statement(PyObject *line, Py_ssize_t b, Py_ssize_t e, Py_ssize_t at);
    // Whether the statements read the definitions in force where they stand
    // and some definition is still to come into force, so that the reader
    // needs to know where they stand.
    bool tracks_places() const { return gates_.own && next_definition_ < gates_.sequence.size(); }
    // A replaced module function ran: it may have changed the tables.
    void foreign_code_ran() { foreign_ran_ = true; }
    // Whether the word starts a line that is no statement; `declares` tells a
    // register declaration or gate definition from the lines that pass.
    bool is_skip(nb::handle word, bool &declares) const;

    // One parameter text (a piece of a line) evaluated as parse_expression
    // does; a value that is not finite is refused, naming the gate word.
    nb::object eval(nb::handle word, PyObject *src, Py_ssize_t b, Py_ssize_t e);
    // Parameters of a parenthesised text split at commas, after the count
    // check; a text of blanks only holds none.  A delay's duration must not
    // be negative.
    void params_of(nb::handle gate_word, const GateInfo &g, PyObject *src, Py_ssize_t b, Py_ssize_t e,
                   std::vector<nb::object> &out);

    void append(nb::object rec) { vx::check(PyList_Append(new_.ptr(), rec.ptr())); }
    void use_qubit(PyObject *q) { vx::check(PyList_Append(qubit_used_.ptr(), q)); }
    void use_cbit(PyObject *c) { vx::check(PyList_Append(cbit_used_.ptr(), c)); }

    // (head..., mid..., tail...)
    static nb::object tuple(std::initializer_list<PyObject *> head, const std::vector<nb::object> *mid = nullptr,
                            std::initializer_list<PyObject *> tail = {});

    // Refuses a statement of the built-in gate `g` (its `count` parameters
    // `params`) where the program defines `g` as a gate that differs from the
    // built-in at those parameters.
    void check_builtin_call(const GateInfo &g, const nb::object *params, size_t count) {
        if (g.defined)
            compare_with_builtin(*g.defined, params, count, {});
    }

    // The records of one application of a custom gate body.
    void expand(nb::handle gate_word, const GateInfo &g, const std::vector<nb::object> &params,
                const std::vector<PyObject *> &qubits);

    // The result triple.  Each barrier names a qubit once; `trim` cuts
    // barriers to the qubits used besides.
    nb::object finish(bool trim);

    nb::object pi_, half_pi_, zero_, barrier_, u_;

private:
    using Bound = std::vector<std::pair<nb::object, PyObject *>>;

    nb::handle custom_;
    const std::unordered_map<std::string, int> *custom_nparams_;
    const CustomGates &gates_;
    // Where the module's own function read the definitions: the one of each
    // name in force at the current statement, and the next one to come.
    std::unordered_map<std::string, const Definition *> in_force_;
    size_t next_definition_ = 0;
    bool dump_;
    GateKinds kinds_;
    bool foreign_ran_ = false;  // a replaced module function ran since the tables were read
    nb::handle np_, re_;
    nb::handle parse_expression_;
    bool own_eval_;
    nb::object qubit_used_, cbit_used_, new_;
    std::unordered_map<std::string, GateInfo> infos_;
    std::string key_;
    // The built-in gates the program defines, judged once each (null: the
    // definition is the built-in), by the UTF-8 of the name.
    std::unordered_map<std::string, std::shared_ptr<BuiltinDefinition>> judged_;

    PyObject *line_ = nullptr;  // the statement: [b, e) of the line being read
    Py_ssize_t stmt_b_ = 0, stmt_e_ = 0;

    nb::object call_parse_expression(nb::handle text);
    // An error evaluating a parameter text, now being raised, gains where the
    // text stands: `where` ("the parameter '1/0' of the statement"), then the
    // current statement.
    void locate_error(const std::function<std::string()> &where) const;
    GateInfo classify(nb::handle word);
    // The definitions that stand at or before `at` come into force.
    void reach(Py_ssize_t at);
    // The judgement of the program's definition of the built-in gate `word`
    // (null: it is the built-in, or not defined here).
    std::shared_ptr<BuiltinDefinition> judged(nb::handle word, const vx::dagapi::GateKind &kind);
    // In a table the readers did not make: what the gate `name` is in the
    // body of the definition of `user`, which reaches the definitions that
    // stand before it (those the program does not hold stand before all).
    std::shared_ptr<BuiltinDefinition> table_in_force(nb::handle name, nb::handle user);
    // Refuses the call of `def`'s gate with `count` parameters `params`
    // where it is not that gate; `body_of`: the custom gate in whose body
    // the call stands, when it does.
    void compare_with_builtin(BuiltinDefinition &def, const nb::object *params, size_t count, nb::handle body_of);
    // The current statement as a message shows it.
    std::string statement() const;
    void classify_other(nb::handle word, GateInfo &g);
    nb::object finite(nb::handle word, nb::handle piece, nb::object value);
    // ValueError naming the delay `what` when its duration `value` (written
    // as `piece`, when known) is negative.
    void duration(const std::string &what, nb::handle piece, nb::handle value);
    // The value of one argument text of a body instruction.
    nb::object body_value(nb::handle text, const Bound &bind, const std::vector<Binding> &binds);
    // A text with every bound name replaced by its value, for a replaced
    // parse_expression that knows no bindings.
    nb::object substitute(nb::handle text, const Bound &bind);
    // Appends the records of one body instruction in the shapes of the gate
    // records: a barrier over a tuple, a delay and a reset per qubit.
    // `via`: the definition the statement calls, when it calls one.
    void body_record(nb::handle gate_word, nb::handle bname, const std::vector<nb::object> &args,
                     BuiltinDefinition *via);
    nb::object completed(PyObject *qset);
};

}  // namespace gatework::qasm
