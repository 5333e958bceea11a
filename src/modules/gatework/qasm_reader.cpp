// What both program readers do with a statement once its gate word is known.
#include "qasm_reader.hpp"
#include "reader_checks.hpp"

namespace gatework::qasm {

// The classifier this module offers the others, asked directly: fetching the
// offer through the package from inside the module would keep a reference to
// the module in a static that outlives the interpreter.
const vx::dagapi::Api &classifier() {
    // Built on the first call and shared by every later call.
    static const vx::dagapi::Api api = {vx::dagapi::kVersion, classify_c, check_records_c, nullptr, nullptr};
    return api;
}

[[noreturn]] void unrecognized(nb::handle word) {
    vx::value_error("Sorry, an unrecognized OpenQASM 2.0 syntax " + text(word) +
                    " was detected by vexalcircuit. Please contact the developer for assistance.");
}
[[noreturn]] void unrecognized_line(nb::handle line) {
    vx::value_error("Sorry, an unrecognized OpenQASM 2.0 syntax " + text(line) + " was detected by vexalcircuit.");
}
[[noreturn]] void wrong_param_count(nb::handle gate, long long expected, long long got) {
    vx::value_error(text(gate) + " takes " + std::to_string(expected) + " parameter(s), but got " +
                    std::to_string(got) + ".");
}
[[noreturn]] void count_error(nb::handle gate, long long want, long long got) {
    vx::value_error(text(gate) + " takes " + std::to_string(want) + " quantum arguments, but got " +
                    std::to_string(got) + ".");
}
[[noreturn]] void length_error(nb::handle gate, int want) {
    vx::value_error(text(gate) + " takes " + std::to_string(want) + " different quantum arguments length.");
}
// Both of these raise KeyError, unlike the ValueErrors above.
[[noreturn]] void undeclared_register(const char *kind, nb::handle name) {
    vx::raise(PyExc_KeyError, std::string(kind) + " register " + text(name) + " is not declared");
}
[[noreturn]] void index_out_of_range(const char *kind, nb::handle name, nb::handle index, nb::handle size) {
    vx::raise(PyExc_KeyError, "index " + text(index) + " is out of range for " + kind + " register " + text(name) +
                                  " of size " + text(size));
}

// want is the count of formal names. When the parameter count is known and no larger than that,
// parameters and qubits are checked separately: with 3 names and 1 parameter, a call needs 1
// parameter and 2 qubits. Otherwise only the total is checked, so 0 + 3 and 2 + 1 both pass.
void check_custom_call(nb::handle word, const GateInfo &g, size_t nparams, size_t nqubits) {
    const std::string gate = "custom gate " + text(word);
    nb::object pq = vx::own(PyObject_GetItem(g.custom.ptr(), vx::str_obj("params_and_qregs").ptr()));
    const auto want = static_cast<size_t>(vx::length(pq));
    if (g.nparams >= 0 && static_cast<size_t>(g.nparams) <= want) {
        // the definition tells its parameters from its qubits
        if (nparams != static_cast<size_t>(g.nparams))
            vx::value_error(gate + " takes " + std::to_string(g.nparams) + " parameter(s), but got " +
                            std::to_string(nparams) + ".");
        if (nqubits != want - static_cast<size_t>(g.nparams))
            vx::value_error(gate + " takes " + std::to_string(want - static_cast<size_t>(g.nparams)) +
                            " quantum arguments, but got " + std::to_string(nqubits) + ".");
        return;
    }
    if (want != nparams + nqubits)
        vx::value_error(gate + " takes " + std::to_string(want) + " arguments, but got " +
                        std::to_string(nparams + nqubits) + ".");
}

// custom_nparams_ is null for an empty count map, which classify_other and judged read as "count
// unknown". np, re and parse_expression are taken from the globals once, and half_pi_ is np.pi / 2
// computed by Python.
Reader::Reader(const vx::Args &a, const CustomGates &custom, bool dump)
    : custom_(custom.table), custom_nparams_(custom.nparams.empty() ? nullptr : &custom.nparams), gates_(custom),
      dump_(dump), kinds_(classifier(), a.func()->globals) {
    np_ = a.global("np");
    re_ = a.global("re");
    pi_ = vx::getattr(np_, "pi");
    half_pi_ = vx::own(PyNumber_TrueDivide(pi_.ptr(), vx::int_obj(2).ptr()));
    parse_expression_ = a.global("parse_expression");
    own_eval_ = is_own_parse_expression(parse_expression_.ptr());
    zero_ = vx::int_obj(0);
    barrier_ = vx::str_obj("barrier");
    u_ = vx::str_obj("u");
    qubit_used_ = vx::own(PyList_New(0));
    cbit_used_ = vx::own(PyList_New(0));
    new_ = vx::own(PyList_New(0));
}

void Reader::new_statement(PyObject *line, Py_ssize_t b, Py_ssize_t e, Py_ssize_t at) {
    line_ = line;
    stmt_b_ = b;
    stmt_e_ = e;
    // Definitions whose place is at most at + b come into force before the statement is
    // classified; a negative at leaves them as they are.
    if (at >= 0)
        reach(at + b);
    // Once foreign code has run, the cached gate infos and kinds are dropped, and they are rebuilt
    // on demand for the next statement.
    if (!foreign_ran_)
        return;
    foreign_ran_ = false;
    infos_.clear();
    kinds_.forget();
}

// Infos are cached by the word's UTF-8 key; reach erases the entry of a word that gets a new
// definition, so the word is classified again.
const GateInfo &Reader::info(nb::handle word) {
    key_ = utf8_key(word);
    auto it = infos_.find(key_);
    if (it != infos_.end())
        return it->second;
    GateInfo g = classify(word);
    return infos_.emplace(key_, std::move(g)).first->second;
}

// The same for a word given as ASCII bytes of a line.
const GateInfo &Reader::info_ascii(std::string_view w) {
    key_.assign(w);
    auto it = infos_.find(key_);
    if (it != infos_.end())
        return it->second;
    // The str object is only made on a cache miss.
    nb::object word = vx::own(PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size())));
    GateInfo g = classify(word);
    return infos_.emplace(key_, std::move(g)).first->second;
}

// The errors a parameter text's evaluation raises.  A replaced
// parse_expression may raise others (its own kinds), which pass unchanged.
static bool is_evaluation_error(PyObject *type) {
    // Types are compared by identity, so a subclass such as UnicodeDecodeError, a kind of
    // ValueError, is not relabelled.
    for (PyObject *t : {PyExc_SyntaxError, PyExc_NameError, PyExc_ValueError, PyExc_ZeroDivisionError, PyExc_TypeError,
                        PyExc_OverflowError})
        if (type == t)
            return true;
    return false;
}

// `text` + `suffix`, or null (no error set) when `text` is no str.
// The message an exception shows (its only argument, or a SyntaxError's
// msg and first argument) with `suffix` appended.  The message a ValueError
// of the evaluator gives is said of a statement's parameters.
static void relabel(PyObject *type, PyObject *value, const std::string &suffix) {
    nb::object args = vx::getattr(value, "args");
    const Py_ssize_t n = PyTuple_Check(args.ptr()) ? PyTuple_GET_SIZE(args.ptr()) : 0;
    // Nothing changes unless the first argument is a str and there is only one argument, or the
    // error is a SyntaxError with several.
    if (n == 0 || !PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)) || (n > 1 && type != PyExc_SyntaxError))
        return;
    std::string message = text(PyTuple_GET_ITEM(args.ptr(), 0));
    if (type == PyExc_ValueError)
        message = statement_terms(std::move(message));
    message += suffix;
    nb::object msg = vx::str_obj(message);
    nb::object fresh = vx::own(PyTuple_New(n));
    // release() gives the tuple its own reference to the message, so msg can still be set as the
    // SyntaxError's msg below.
    PyTuple_SET_ITEM(fresh.ptr(), 0, nb::object(msg).release().ptr());
    for (Py_ssize_t k = 1; k < n; ++k) {
        Py_INCREF(PyTuple_GET_ITEM(args.ptr(), k));
        PyTuple_SET_ITEM(fresh.ptr(), k, PyTuple_GET_ITEM(args.ptr(), k));
    }
    vx::setattr(value, "args", fresh);
    if (type == PyExc_SyntaxError)
        vx::setattr(value, "msg", msg);
}

// The pending error is taken, relabelled when its type is one of the evaluation errors, and set
// again; suffix() is only called when a relabel happens. With no error pending, nothing happens.
void extend_evaluation_error(const std::function<std::string()> &suffix) {
    if (!PyErr_Occurred())
        return;
    nb::object exc = vx::take_error();
    PyObject *type = exc.is_valid() ? reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())) : nullptr;
    if (type && is_evaluation_error(type)) {
        try {
            relabel(type, exc.ptr(), suffix());
        } catch (const vx::error_already_set &) {
            PyErr_Clear();  // the message stays as it was
        }
    }
    vx::set_error(std::move(exc));
}

std::string Reader::statement() const { return line_ ? vx::describe(substr(line_, stmt_b_, stmt_e_).ptr()) : ""; }

// The suffix reads ", in " followed by where() and, when a line is known, the described statement.
void Reader::locate_error(const std::function<std::string()> &where) const {
    extend_evaluation_error([&] {
        std::string suffix = ", in ";
        suffix += where();
        if (line_) {
            suffix += ' ';
            suffix += statement();
        }
        return suffix;
    });
}

// The sequence is walked from next_definition_ and stops at the first definition placed past at,
// so it is read as sorted by place, and positions must not go backward. Each definition reached
// replaces the name's entry in in_force_.
void Reader::reach(Py_ssize_t at) {
    const std::vector<Definition> &defs = gates_.sequence;
    for (; next_definition_ < defs.size() && defs[next_definition_].at <= at; ++next_definition_) {
        const Definition &def = defs[next_definition_];
        in_force_[def.key] = &def;
        infos_.erase(def.key);
    }
}

// With the reader's own gate table, the answer is the definition in force, if that definition is a
// built-in one. Otherwise each word is judged once and kept in judged_. Judging can reach judged
// again through table_in_force for the gates a body calls, which the recursion guard bounds.
std::shared_ptr<BuiltinDefinition> Reader::judged(nb::handle word, const vx::dagapi::GateKind &kind) {
    std::string key = utf8_key(word);
    if (gates_.own) {
        auto at = in_force_.find(key);
        return at == in_force_.end() || !at->second->builtin ? nullptr : at->second->judged;
    }
    auto it = judged_.find(key);
    if (it != judged_.end())
        return it->second;
    int nparams = -1;
    if (custom_nparams_) {
        auto at = custom_nparams_->find(key);
        if (at != custom_nparams_->end())
            nparams = at->second;
    }
    // the definitions its body calls are judged first, each one before it in
    // the table: so many that the stack would not hold them are refused
    if (Py_EnterRecursiveCall(" while judging the gate definitions a definition calls"))
        throw vx::error_already_set{};
    std::shared_ptr<BuiltinDefinition> def;
    try {
        // Each gate named in this definition's body is looked up as called from this word.
        const InForce in_force = [&](nb::handle n) { return table_in_force(n, word); };
        def = judge_builtin_definition(word, kind, vx::getitem(custom_, word), nparams, kinds_, in_force, gates_.budget,
                                       np_, re_);
    } catch (...) {
        // The recursion depth is restored on both the error and the normal path.
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
    return judged_.emplace(std::move(key), std::move(def)).first->second;
}

// Which definition a gate's body gets when it calls a redefinable built-in that is in the custom
// table. With the name defined at places 10 and 50: a caller at 5 gets the built-in (null), one at
// 60 gets the table's definition, and one at 30 is refused. A name with no place is judged only
// when the caller has one.
std::shared_ptr<BuiltinDefinition> Reader::table_in_force(nb::handle name, nb::handle user) {
    if (!PyUnicode_Check(name.ptr()))
        return nullptr;
    const vx::dagapi::GateKind kind = kinds_.of(name.ptr());
    if (!redefinable_builtin(kind, name) || !vx::contains(custom_, name))
        return nullptr;
    const auto &places = gates_.places;
    const auto span = places.find(utf8_key(name)), own = places.find(utf8_key(user));
    const Py_ssize_t at = own == places.end() ? -1 : own->second.second;
    if (span == places.end())
        return at >= 0 ? judged(name, kind) : nullptr;
    if (at <= span->second.first)  // before its first definition, or that definition itself
        return nullptr;
    if (at > span->second.second)
        return judged(name, kind);
    const std::string gate = text(name);
    vx::value_error("gate " + text(user) + ": its body calls " + gate + " between two definitions of " + gate +
                    ", but the table of custom gates holds only the last one, written after it; define " + gate +
                    " once, before the gates that call it");
}

// Compares the table's definition with the built-in at the call's parameter values. The count must
// match the definition and be at most 3, the size of values. A non-number parameter gives
// TypeError, but errors outside Exception pass through unchanged.
void Reader::compare_with_builtin(BuiltinDefinition &def, const nb::object *params, size_t count, nb::handle body_of) {
    const std::string where =
        "calls " + def.gate() + (body_of ? " (in the body of custom gate " + text(body_of) + ")" : std::string());
    double values[3] = {};
    if (count != def.nparams() || count > 3)  // the statement's own checks come first
        vx::value_error("the statement " + statement() + " " + where + " with " + std::to_string(count) +
                        " parameter(s); " + def.gate() + " takes " + std::to_string(def.nparams()));
    for (size_t i = 0; i < def.nparams(); ++i) {
        values[i] = PyFloat_AsDouble(params[i].ptr());
        // PyFloat_AsDouble returns -1.0 both as a value and on failure, so the pending error tells
        // the two apart.
        if (values[i] == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_Exception))
                throw vx::error_already_set{};
            PyErr_Clear();
            vx::type_error("the statement " + statement() + " " + where + ", whose definition is compared with the " +
                           "built-in " + def.gate() + " at the call's parameters, but its parameter " +
                           vx::describe(params[i].ptr()) + " is not a number");
        }
    }
    bool same;
    try {
        same = def.equals_at(values);
    } catch (const vx::error_already_set &) {
        locate_error([&] {
            return "the call of " + def.gate() +
                   (body_of ? " in the body of custom gate " + text(body_of) + ", called by" : std::string(" by")) +
                   " the statement";
        });
        throw;
    }
    if (!same)
        vx::value_error("the statement " + statement() + " " + where + ", whose definition differs from the built-in " +
                        def.gate() + " at these parameters; rename the definition, or remove it to use the built-in " +
                        def.gate());
}

// Three ways to evaluate: a replaced parse_expression gets the text itself; with its own
// evaluator, ASCII text is evaluated from its bytes with np.pi, and other text through
// evaluate_expression. An error gets the parameter and statement added to its message.
nb::object Reader::eval(nb::handle word, PyObject *src, Py_ssize_t b, Py_ssize_t e) {
    nb::object value;
    try {
        if (!own_eval_)
            value = call_parse_expression(substr(src, b, e));
        else if (View v(src); v.ascii)
            value = evaluate_ascii_expression(v.bytes(b, e), pi_.ptr(), nullptr, 0);
        else
            value = evaluate_expression(substr(src, b, e), np_, re_, nullptr, 0);
    } catch (const vx::error_already_set &) {
        locate_error(
            [&] { return "the parameter " + vx::describe(stripped(substr(src, b, e)).ptr()) + " of the statement"; });
        throw;
    }
    // A non-finite value reaches finite only to raise its ValueError.
    if (!is_nonfinite(value.ptr()))
        return value;
    return finite(word, substr(src, b, e), value);
}

// `value`, the value of the parameter text `piece` of the statement `word`,
// when it is finite; ValueError otherwise.
nb::object Reader::finite(nb::handle word, nb::handle piece, nb::object value) {
    // piece is stripped only when it is a str, since body arguments may be other objects.
    if (is_nonfinite(value.ptr()))
        vx::value_error(text(word) + ": parameter " + text(PyUnicode_Check(piece.ptr()) ? stripped(piece) : piece) +
                        " is not a finite number (" + text(value) + ")");
    return value;
}

// `value`, the duration of a delay (written as `piece`, when known), when it
// is no negative number.
void Reader::duration(const std::string &what, nb::handle piece, nb::handle value) {
    // Only negative numbers are refused; in a body call piece is invalid, and the message shows
    // the value alone.
    if (!is_negative_number(value.ptr()))
        return;
    std::string shown = piece.is_valid() ? text(stripped(piece)) + " (" + text(value) + ")" : text(value);
    vx::value_error(what + ": duration " + shown + " is negative; a delay lasts 0 seconds or more");
}

// Parameters of a parenthesised text split at commas, after the count check.
void Reader::params_of(nb::handle gate_word, const GateInfo &g, PyObject *src, Py_ssize_t b, Py_ssize_t e,
                       std::vector<nb::object> &out) {
    out.clear();
    if (b >= 0) {
        Py_ssize_t sb = b, se = e;
        strip_range(View(src), sb, se);
        // "()" and "( )" count as no parameters at all.
        if (sb == se)
            b = -1;  // "()" holds no parameters
    }
    if (b < 0) {
        if (g.nparams > 0)
            wrong_param_count(gate_word, g.nparams, 0);
        return;
    }
    View v(src);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> pieces;
    Py_ssize_t s = b;
    for (Py_ssize_t i = b;; ++i)
        if (i == e || v[i] == ',') {
            pieces.emplace_back(s, i);
            if (i == e)
                break;
            s = i + 1;
        }
    // The count is checked before any piece is evaluated: "rz(1,2)" with one parameter fails here
    // without evaluating either piece. A negative nparams, as for measure and custom gates, skips
    // the check.
    if (g.nparams >= 0 && static_cast<int>(pieces.size()) != g.nparams)
        wrong_param_count(gate_word, g.nparams, static_cast<long long>(pieces.size()));
    for (auto &[pb, pe] : pieces)
        out.push_back(eval(gate_word, src, pb, pe));
    // pieces[0] exists here, since a non-blank text always gives at least one piece.
    if (g.row == kDelay)
        duration(text(gate_word), substr(src, pieces[0].first, pieces[0].second), out[0]);
}

// (head..., mid..., tail...)
nb::object Reader::tuple(std::initializer_list<PyObject *> head, const std::vector<nb::object> *mid,
                         std::initializer_list<PyObject *> tail) {
    // Every item gets a new reference, since PyTuple_SET_ITEM takes over the one it is given.
    Py_ssize_t n = static_cast<Py_ssize_t>(head.size() + (mid ? mid->size() : 0) + tail.size());
    nb::object t = vx::own(PyTuple_New(n));
    Py_ssize_t k = 0;
    auto put = [&](PyObject *o) {
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.ptr(), k++, o);
    };
    for (PyObject *o : head)
        put(o);
    if (mid)
        for (const nb::object &m : *mid)
            put(m.ptr());
    for (PyObject *o : tail)
        put(o);
    return t;
}

// A call gives each qubit to one argument only, whether or not the body uses
// them all: the gate acts on each of its qubits once.  `names` holds the
// formal names, the parameters first.
namespace {
// Names the formal qubit arguments that share the repeated qubit, at nparams + k among the names.
// With names a, b, c all given the same qubit, the message lists "a, b and c"; two of them read "a
// and c".
void distinct_qubits(nb::handle gate_word, nb::handle names, size_t nparams, const std::vector<PyObject *> &qubits) {
    PyObject *q = repeated_qubit(qubits.data(), static_cast<int>(qubits.size()));
    if (!q)
        return;
    const std::string what = "custom gate " + text(gate_word);
    std::vector<std::string> args;
    const Py_ssize_t nnames = PySequence_Fast_GET_SIZE(names.ptr());
    for (size_t k = 0; k < qubits.size(); ++k) {
        const auto at = static_cast<Py_ssize_t>(nparams + k);
        if (qubits[k] == q || vx::equal(qubits[k], q)) {
            if (at >= nnames)
                repeated_qubit_error(what, q);  // a table whose names do not say which
            args.push_back(text(PySequence_Fast_GET_ITEM(names.ptr(), at)));
        }
    }
    std::string listed = args[0];
    for (size_t k = 1; k < args.size(); ++k)
        listed += (k + 1 == args.size() ? " and " : ", ") + args[k];
    vx::value_error(what + " uses qubit " + text(q) + " more than once, as its qubit arguments " + listed);
}
}  // namespace

// The records of one application of a custom gate body.
void Reader::expand(nb::handle gate_word, const GateInfo &g, const std::vector<nb::object> &params,
                    const std::vector<PyObject *> &qubits) {
    nb::object pq = vx::getitem(g.custom, vx::str_obj("params_and_qregs"));
    nb::object defn = vx::getitem(g.custom, vx::str_obj("definition"));
    nb::object names = vx::own(PySequence_Fast(pq.ptr(), "params_and_qregs must be a sequence"));
    Py_ssize_t nnames = PySequence_Fast_GET_SIZE(names.ptr());
    // Checked before any binding or body record is made.
    distinct_qubits(gate_word, names, params.size(), qubits);
    // The binding: a later duplicate name wins, as in a dict.
    std::vector<std::pair<nb::object, PyObject *>> bind;
    // Names are paired in order with the parameters and then the qubits, up to whichever runs out
    // first; names or values beyond that are left unbound.
    size_t nvalues = params.size() + qubits.size();
    for (Py_ssize_t k = 0; k < nnames && static_cast<size_t>(k) < nvalues; ++k) {
        nb::handle nm = PySequence_Fast_GET_ITEM(names.ptr(), k);
        PyObject *val = static_cast<size_t>(k) < params.size() ? params[static_cast<size_t>(k)].ptr()
                                                               : qubits[static_cast<size_t>(k) - params.size()];
        bool replaced = false;
        for (auto &b : bind) {
            int eq = PyObject_RichCompareBool(b.first.ptr(), nm.ptr(), Py_EQ);
            vx::check(eq);
            if (eq) {
                b.second = val;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            bind.emplace_back(nb::borrow(nm), val);
    }
    std::vector<Binding> binds;
    for (auto &b : bind) {
        Py_ssize_t n;
        const char *name = PyUnicode_Check(b.first.ptr()) ? PyUnicode_AsUTF8AndSize(b.first.ptr(), &n) : nullptr;
        // The view points into the str's own UTF-8 buffer, which lasts as long as the name object
        // held in bind.
        if (name)
            binds.push_back({std::string_view(name, static_cast<size_t>(n)), b.second});
        PyErr_Clear();  // a name no text can hold binds nothing
    }

    nb::object it = vx::own(PyObject_GetIter(defn.ptr()));
    std::vector<nb::object> args;
    std::shared_ptr<BuiltinDefinition> held;  // a table's definition, judged here
    // Each instruction is a name followed by argument texts; empty ones are skipped. held keeps a
    // table definition found for this instruction alive while via points into it.
    for (size_t at = 0; PyObject *raw = PyIter_Next(it.ptr()); ++at) {
        nb::object ins = nb::steal(raw);
        nb::object seq = vx::own(PySequence_Fast(ins.ptr(), "a body instruction must be a sequence"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        if (n == 0)
            continue;
        nb::handle bname = PySequence_Fast_GET_ITEM(seq.ptr(), 0);
        // what the statement calls where the definition stands
        BuiltinDefinition *via = nullptr;
        // Precomputed vias, one per body position, are used when the gate carries them; a position
        // past their end calls the built-in directly.
        if (g.body_vias)
            via = at < g.body_vias->size() ? (*g.body_vias)[at].get() : nullptr;
        else if ((held = table_in_force(bname, gate_word)))
            via = held.get();
        args.clear();
        for (Py_ssize_t k = 1; k < n; ++k) {
            nb::handle arg = PySequence_Fast_GET_ITEM(seq.ptr(), k);
            nb::object v;
            try {
                v = body_value(arg, bind, binds);
            } catch (const vx::error_already_set &) {
                locate_error([&] {
                    return "the parameter " + vx::describe(arg.ptr()) + " of " + text(bname) +
                           " in the body of custom gate " + text(gate_word) + ", called by the statement";
                });
                throw;
            }
            // Every argument value must be finite, whether it comes from a binding or from
            // evaluation.
            args.push_back(finite(gate_word, arg, std::move(v)));
        }
        body_record(gate_word, bname, args, via);
    }
    // PyIter_Next returns null both at the end and on error, which only the pending error tells
    // apart.
    if (PyErr_Occurred())
        throw vx::error_already_set{};
}

nb::object Reader::finish(bool trim) {
    // With no classical bit used, one bit is made per distinct qubit, numbered from 0: qubits 3,
    // 5, 5 give bits 0 and 1.
    if (PyList_GET_SIZE(cbit_used_.ptr()) == 0) {
        nb::object distinct = vx::own(PySet_New(qubit_used_.ptr()));
        Py_ssize_t n = PySet_GET_SIZE(distinct.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            use_cbit(vx::int_obj(i).ptr());
    }
    nb::object qset = vx::own(PySet_New(qubit_used_.ptr()));
    nb::object cset = vx::own(PySet_New(cbit_used_.ptr()));
    // Trimming passes the used qubits to completed, so barriers keep only those qubits.
    nb::object gates = completed(trim ? qset.ptr() : nullptr);
    return vx::own(PyTuple_Pack(3, gates.ptr(), qset.ptr(), cset.ptr()));
}

// The gate list with every barrier naming each of its qubits once, in the
// order of their first appearance, and, given `qset`, only those in it; a
// barrier left without qubits is then dropped.
nb::object Reader::completed(PyObject *qset) {
    nb::object gates = vx::own(PyList_New(0));
    Py_ssize_t n = PyList_GET_SIZE(new_.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *rec = PyList_GET_ITEM(new_.ptr(), i);
        if (!(PyTuple_Check(rec) && PyTuple_GET_SIZE(rec) == 2 && equals_text(PyTuple_GET_ITEM(rec, 0), "barrier"))) {
            vx::check(PyList_Append(gates.ptr(), rec));
            continue;
        }
        nb::object kept = vx::own(PyList_New(0));
        nb::object seen = vx::own(PySet_New(nullptr));
        nb::object it = vx::own(PyObject_GetIter(PyTuple_GET_ITEM(rec, 1)));
        Py_ssize_t all = 0;
        while (nb::object q = vx::next_item(it)) {
            ++all;
            int in = qset ? PySet_Contains(qset, q.ptr()) : 1;
            vx::check(in);
            int again = in ? PySet_Contains(seen.ptr(), q.ptr()) : 0;
            vx::check(again);
            if (!in || again)
                continue;
            vx::check(PySet_Add(seen.ptr(), q.ptr()));
            vx::check(PyList_Append(kept.ptr(), q.ptr()));
        }
        // A barrier whose exact tuple lost nothing is kept as the same record; when trimming, an
        // empty one is dropped.
        if (PyList_GET_SIZE(kept.ptr()) == all && PyTuple_CheckExact(PyTuple_GET_ITEM(rec, 1))) {
            if (all > 0 || !qset)
                vx::check(PyList_Append(gates.ptr(), rec));
            continue;
        }
        if (PyList_GET_SIZE(kept.ptr()) == 0 && qset)
            continue;
        // Otherwise a new barrier is built from the kept qubits: (q0, q1, q0) becomes (q0, q1).
        nb::object qs = vx::own(PyList_AsTuple(kept.ptr()));
        vx::check(PyList_Append(gates.ptr(), tuple({barrier_.ptr(), qs.ptr()}).ptr()));
    }
    return gates;
}

nb::object Reader::call_parse_expression(nb::handle text) {
    // Marks that foreign code ran, so new_statement clears the caches before the next statement.
    foreign_ran_ = true;
    return vx::own(PyObject_CallOneArg(parse_expression_.ptr(), text.ptr()));
}

// Gives (parameters, qubits) for a built-in. Table membership is tested before the single names.
// Within the one-qubit parameter table, u and u3 take 3, r takes 2 and rx, ry, rz and p take 1;
// any other member gets -1, an unknown count. Measure and custom gates give false.
bool statement_arity(const vx::dagapi::GateKind &kind, nb::handle word, Arity &out) {
    using namespace vx::dagapi;
    auto is = [&](const char *t) { return PyUnicode_CompareWithASCIIString(word.ptr(), t) == 0; };
    if (kind.in(kOneQubitTable))
        out = {0, 1};
    else if (kind.in(kTwoQubitTable))
        out = {0, 2};
    else if (kind.in(kThreeQubitTable))
        out = {0, 3};
    else if (kind.in(kOneQubitParamTable))
        out = {is("u") || is("u3") ? 3 : is("r") ? 2 : (is("rx") || is("ry") || is("rz") || is("p")) ? 1 : -1, 1};
    else if (is("u1"))
        out = {1, 1};
    else if (is("u2"))
        out = {2, 1};
    else if (kind.in(kTwoQubitParamTable) || is("cu1"))
        out = {1, 2};
    else if (is("delay"))
        out = {1, 1};
    else if (is("reset"))
        out = {0, 1};
    else if (is("barrier"))
        out = {0, 0};
    else
        return false;
    return true;
}

bool read_before_custom_gates(const vx::dagapi::GateKind &kind, nb::handle word) {
    // Known kinds and the listed words are read before the custom gates.
    if (kind.known())
        return true;
    for (const char *w : {"u1", "u2", "cu1", "delay", "reset", "barrier", "measure", "OPENQASM", "include", "opaque",
                          "gate", "qreg", "creg"})
        if (PyUnicode_CompareWithASCIIString(word.ptr(), w) == 0)
            return true;
    return false;
}

GateInfo Reader::classify(nb::handle word) {
    using namespace vx::dagapi;
    GateInfo g;
    g.word = nb::borrow(word);
    // name is the text written into the records: u3, u1 and u2 become "u", and cu1 becomes "cp" in
    // classify_other.
    g.name = nb::borrow(word);
    auto is = [&](const char *t) { return PyUnicode_CompareWithASCIIString(word.ptr(), t) == 0; };
    const GateKind kind = kinds_.of(word.ptr());
    Arity ar;
    if (statement_arity(kind, word, ar)) {
        g.nparams = ar.nparams;
        g.nqubits = ar.nqubits;
    }
    if (kind.in(kOneQubitTable)) {
        g.row = kOne;
    } else if (kind.in(kTwoQubitTable)) {
        g.row = kTwo;
    } else if (kind.in(kThreeQubitTable)) {
        g.row = kThree;
    } else if (kind.in(kOneQubitParamTable)) {
        g.row = kParam1;
        g.is_u = is("u") || is("u3");
        g.is_r = is("r");
        if (g.is_u)
            g.name = u_;
    } else if (is("u1") || is("u2")) {
        g.row = kU12;
        g.is_u1 = is("u1");
        g.is_u2 = !g.is_u1;
        g.name = u_;
    } else if (kind.in(kTwoQubitParamTable)) {
        g.row = kParam2;
    } else {
        classify_other(word, g);
    }
    // Only rows from kOne to kCu1 can be judged against a definition, and only for a redefinable
    // built-in that the own table or the custom table defines.
    if (g.row >= kOne && g.row <= kCu1 && redefinable_builtin(kind, word) &&
        (gates_.own || vx::contains(custom_, word)))
        g.defined = judged(word, kind);
    return g;
}

// The names no gate table decides: cu1, the functional statements, the
// lines that are no statements and the custom gates.
void Reader::classify_other(nb::handle word, GateInfo &g) {
    auto is = [&](const char *t) { return PyUnicode_CompareWithASCIIString(word.ptr(), t) == 0; };
    if (is("cu1")) {
        g.row = kCu1;
        g.name = vx::str_obj("cp");
    } else if (is("delay")) {
        g.row = kDelay;
    } else if (is("reset")) {
        g.row = kReset;
    } else if (is("barrier")) {
        g.row = kBarrier;
    } else if (is("measure")) {
        g.row = kMeasure;
    } else if (is_skip(word, g.declares)) {
        g.row = kSkip;
    } else if (gates_.own) {
        auto at = in_force_.find(utf8_key(word));
        // With the own table, a word is custom only when a definition stands before the statement;
        // otherwise g.row keeps its default.
        if (at == in_force_.end())
            return;  // no definition stands before the statement
        g.row = kCustom;
        g.custom = at->second->record;
        g.nparams = at->second->nparams;
        g.nqubits = 0;
        g.body_vias = &at->second->body_vias;
    } else if (vx::contains(custom_, word)) {
        g.row = kCustom;
        g.custom = vx::getitem(custom_, word);
        // Without its own table, the parameter count comes from custom_nparams_ when given, and
        // stays unknown (-1) otherwise.
        g.nparams = -1;
        g.nqubits = 0;
        if (custom_nparams_) {
            auto it = custom_nparams_->find(utf8_key(word));
            if (it != custom_nparams_->end())
                g.nparams = it->second;
        }
    }
}

bool Reader::is_skip(nb::handle word, bool &declares) const {
    for (const char *w : {"OPENQASM", "include", "opaque"})
        if (PyUnicode_CompareWithASCIIString(word.ptr(), w) == 0)
            return true;
    for (const char *w : {"gate", "qreg", "creg"})
        if (PyUnicode_CompareWithASCIIString(word.ptr(), w) == 0)
            return declares = true;
    // "//" counts as skippable only when the reader dumps.
    return dump_ && PyUnicode_CompareWithASCIIString(word.ptr(), "//") == 0;
}

// The value of one argument text of a body instruction.
nb::object Reader::body_value(nb::handle text, const Bound &bind, const std::vector<Binding> &binds) {
    // Bindings are searched from the end.
    for (auto it = bind.rbegin(); it != bind.rend(); ++it) {
        int eq = PyObject_RichCompareBool(it->first.ptr(), text.ptr(), Py_EQ);
        vx::check(eq);
        if (eq)
            return nb::borrow(it->second);
    }
    // A non-str argument raises TypeError with the own evaluator, and is passed as it is to a
    // replaced parse_expression.
    if (!PyUnicode_Check(text.ptr())) {
        if (own_eval_)
            vx::type_error(std::string("Argument 'expr' has incorrect type (expected str, got ") +
                           vx::type_name(text.ptr()) + ")");
        return call_parse_expression(text);
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    // Empty text is not treated as digits. ASCII text must be all 0 to 9; other text is tested
    // with str.isdigit.
    bool digits = n > 0;
    if (PyUnicode_IS_ASCII(text.ptr())) {
        View v(text.ptr());
        for (Py_ssize_t i = 0; i < n && digits; ++i)
            digits = v[i] >= '0' && v[i] <= '9';
    } else {
        digits = vx::call_method(text, "isdigit", {}).ptr() == Py_True;
    }
    if (digits)
        return evaluate_digits(text);
    if (own_eval_)
        return evaluate_expression(text, np_, re_, binds.data(), binds.size());
    // A replaced parse_expression knows no bindings, so it gets the text with the bound names
    // already replaced.
    return call_parse_expression(substitute(text, bind));
}

// A text with every bound name replaced by its value, for a replaced
// parse_expression that knows no bindings.
nb::object Reader::substitute(nb::handle text, const Bound &bind) {
    View v(text.ptr());
    nb::object parts = vx::own(PyList_New(0));
    Py_ssize_t copied = 0;
    for (Py_ssize_t i = 0; i < v.n;) {
        // Only a word's first character starts a match, and not after a ".", so with pi bound,
        // "np.pi" stays as it is.
        if (!is_word_cp(v[i]) || (i > 0 && (is_word_cp(v[i - 1]) || v[i - 1] == '.'))) {
            ++i;
            continue;
        }
        Py_ssize_t j = i;
        while (j < v.n && is_word_cp(v[j]))
            ++j;
        nb::object w = substr(text.ptr(), i, j);
        PyObject *val = nullptr;
        for (auto it = bind.rbegin(); it != bind.rend() && !val; ++it) {
            int eq = PyObject_RichCompareBool(it->first.ptr(), w.ptr(), Py_EQ);
            vx::check(eq);
            if (eq)
                val = it->second;
        }
        if (val) {
            vx::check(PyList_Append(parts.ptr(), substr(text.ptr(), copied, i).ptr()));
            // Each bound name becomes its value's repr in parentheses: with theta bound to 0.5,
            // "theta/2" becomes "(0.5)/2".
            nb::object r = vx::own(PyUnicode_FromFormat("(%R)", val));
            vx::check(PyList_Append(parts.ptr(), r.ptr()));
            copied = j;
        }
        i = j;
    }
    vx::check(PyList_Append(parts.ptr(), substr(text.ptr(), copied, v.n).ptr()));
    return vx::own(PyUnicode_Join(vx::str_obj("").ptr(), parts.ptr()));
}

// Appends the records of one body instruction in the shapes of the gate
// records: a barrier over a tuple, a delay and a reset per qubit.
void Reader::body_record(nb::handle gate_word, nb::handle bname, const std::vector<nb::object> &args,
                         BuiltinDefinition *via) {
    // An instruction whose name is not a str is appended as it stands.
    if (!PyUnicode_Check(bname.ptr())) {
        append(tuple({bname.ptr()}, &args));
        return;
    }
    const GateInfo &g = info(bname);
    size_t n = args.size();
    auto what = [&] { return "custom gate " + text(gate_word) + ": " + text(bname); };
    auto expect = [&](size_t want) {
        if (n != want)
            vx::value_error(what() + " takes " + std::to_string(want) + " arguments, but got " + std::to_string(n) +
                            ".");
    };
    auto distinct = [&](size_t first) {
        std::vector<PyObject *> qs;
        for (size_t k = first; k < n; ++k)
            qs.push_back(args[k].ptr());
        if (PyObject *q = repeated_qubit(qs.data(), static_cast<int>(qs.size())))
            repeated_qubit_error(what(), q);
    };
    switch (g.row) {
    case kOne:
    case kTwo:
    case kThree:
    case kParam2:
        // Fixed-arity gates need exactly parameters + qubits arguments, and their qubit arguments,
        // after the parameters, must be distinct.
        expect(static_cast<size_t>(g.nparams + g.nqubits));
        distinct(static_cast<size_t>(g.nparams));
        if (via)
            compare_with_builtin(*via, args.data(), static_cast<size_t>(g.nparams), gate_word);
        append(tuple({g.name.ptr()}, &args));
        return;
    case kParam1:
        // A one-qubit parameter gate whose count is unknown (-1) is not counted.
        if (g.nparams >= 0)
            expect(static_cast<size_t>(g.nparams + 1));
        if (via)
            compare_with_builtin(*via, args.data(), static_cast<size_t>(g.nparams), gate_word);
        append(tuple({g.name.ptr()}, &args));
        return;
    case kBarrier: {
        nb::object qs = vx::own(PyTuple_New(static_cast<Py_ssize_t>(n)));
        for (size_t k = 0; k < n; ++k) {
            Py_INCREF(args[k].ptr());
            PyTuple_SET_ITEM(qs.ptr(), static_cast<Py_ssize_t>(k), args[k].ptr());
        }
        append(tuple({g.name.ptr(), qs.ptr()}));
        return;
    }
    case kDelay:
        // A delay needs a duration and at least one qubit; expect(2) only raises, naming the count
        // received.
        if (n < 2)
            expect(2);
        duration(what(), nb::handle(), args[0]);
        // One record is made per qubit, each holding the duration and its qubit in a 1-tuple, as
        // the statement form does.
        for (size_t k = 1; k < n; ++k) {
            nb::object q = vx::own(PyTuple_Pack(1, args[k].ptr()));
            append(tuple({g.name.ptr(), args[0].ptr(), q.ptr()}));
        }
        return;
    case kReset:
        if (n < 1)
            expect(1);
        for (size_t k = 0; k < n; ++k)
            append(tuple({g.name.ptr(), args[k].ptr()}));
        return;
    case kMeasure: vx::value_error(what() + " cannot stand in a gate definition: a gate has no classical bits");
    // Names no row decides, custom gates among them, are appended as a raw record of the name and
    // its arguments.
    default: append(tuple({bname.ptr()}, &args)); return;
    }
}

}  // namespace gatework::qasm
