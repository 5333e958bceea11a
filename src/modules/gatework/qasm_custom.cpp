// Custom gate definitions: parse_openqasm2_custom_gates.  Definitions are
// read from the code only (comments are blanked first), so a comment never
// declares a gate or hides a body statement.
#include "qasm.hpp"
#include "records.hpp"

#include <algorithm>

namespace gatework::qasm {
namespace {

// Positions of one character, for "the next occurrence at or after i".
struct Occurrences {
    std::vector<Py_ssize_t> at;
    Py_ssize_t next(Py_ssize_t i, Py_ssize_t limit) const {
        auto it = std::lower_bound(at.begin(), at.end(), i);
        if (it == at.end() || *it >= limit)
            return -1;
        return *it;
    }
};

// [a-zA-Z0-9_,\s]
bool is_formal_cp(Py_UCS4 c) {
    if (c < 128)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ',' ||
               is_space_cp(c);
    return is_space_cp(c);
}

struct DefMatch {
    Py_ssize_t end;
    Py_ssize_t name0, name1;
    Py_ssize_t par0 = -1, par1 = -1;
    Py_ssize_t arg0, arg1;
    Py_ssize_t body0, body1;
};

struct DefScanner {
    const View &v;
    const Occurrences &close_paren, &close_brace;
    Py_ssize_t run_from = -1, run_to = -1;  // the last run of formal-argument characters

    Py_ssize_t formal_run_end(Py_ssize_t k) {
        if (k >= run_from && k < run_to)
            return run_to;
        Py_ssize_t r = k;
        while (r < v.n && is_formal_cp(v[r]))
            ++r;
        if (r > k) {
            run_from = k;
            run_to = r;
        }
        return r;
    }

    // "gate\s+(\w+)\s*(?:\(([^)]*)\))?\s*([a-zA-Z0-9_,\s]+)\s*\{([^}]*)\}" at p, with
    // at least one blank before the arguments when there is no parameter list.
    bool match(Py_ssize_t p, DefMatch &m) {
        Py_ssize_t i = p + 4;
        if (i >= v.n || !is_space_cp(v[i]))
            return false;
        while (i < v.n && is_space_cp(v[i]))
            ++i;
        m.name0 = i;
        while (i < v.n && is_word_cp(v[i]))
            ++i;
        m.name1 = i;
        if (m.name1 == m.name0)
            return false;
        Py_ssize_t j = i;
        while (j < v.n && is_space_cp(v[j]))
            ++j;
        Py_ssize_t ws_from, k;
        if (v[j] == '(' && j < v.n) {
            Py_ssize_t c = close_paren.next(j + 1, v.n);
            if (c < 0)
                return false;
            m.par0 = j + 1;
            m.par1 = c;
            ws_from = c + 1;
        } else {
            m.par0 = m.par1 = -1;
            ws_from = i;
        }
        k = ws_from;
        while (k < v.n && is_space_cp(v[k]))
            ++k;
        Py_ssize_t blanks = k - ws_from;
        Py_ssize_t need = m.par0 >= 0 ? 0 : 1;  // blanks before the arguments; none after ")"
        if (blanks < need)
            return false;
        Py_ssize_t r = formal_run_end(k);
        Py_ssize_t brace;
        if (r > k) {
            brace = r;
            m.arg0 = k;
            m.arg1 = r;
        } else {
            if (blanks < need + 1)
                return false;
            brace = k;
            m.arg0 = k - 1;
            m.arg1 = k;
        }
        if (brace >= v.n || v[brace] != '{')
            return false;
        Py_ssize_t close = close_brace.next(brace + 1, v.n);
        if (close < 0)
            return false;
        m.body0 = brace + 1;
        m.body1 = close;
        m.end = close + 1;
        return true;
    }
};

nb::object text_of(const std::vector<Py_UCS4> &buf, Py_ssize_t b, Py_ssize_t e) {
    return vx::own(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buf.data() + b, e - b));
}

// Pieces of [b, e) split at `sep`, each stripped; empty pieces kept or not.
void split_stripped(const View &v, Py_ssize_t b, Py_ssize_t e, Py_UCS4 sep, bool keep_empty,
                    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> &out) {
    Py_ssize_t s = b;
    for (Py_ssize_t i = b;; ++i) {
        if (i == e || v[i] == sep) {
            Py_ssize_t pb = s, pe = i;
            strip_range(v, pb, pe);
            if (keep_empty || pe > pb)
                out.emplace_back(pb, pe);
            if (i == e)
                break;
            s = i + 1;
        }
    }
}

[[noreturn]] void parse_error(const std::vector<Py_UCS4> &buf, const View &v, Py_ssize_t b, Py_ssize_t e) {
    strip_range(v, b, e);
    vx::value_error("parse error " + text(text_of(buf, b, e)) + " !");
}

// Whether [b, e) is one word.
bool is_word(const View &v, Py_ssize_t b, Py_ssize_t e) {
    for (Py_ssize_t i = b; i < e; ++i)
        if (!is_word_cp(v[i]))
            return false;
    return e > b;
}

using Range = std::pair<Py_ssize_t, Py_ssize_t>;

// One statement of a gate body: the tuple (name, parameter texts..., operand
// names...) and where its pieces lie.
struct BodyStatement {
    nb::object tuple, name;
    std::vector<Range> params, operands;
};

// Reads one statement of a gate body.  Blanks and line breaks may stand
// between its tokens; its operands are names separated by commas.  A
// statement of any other shape, or whose name is in no gate table, is refused
// with "parse error ... !".
BodyStatement parse_instruction(const std::vector<Py_UCS4> &buf, const View &v, Py_ssize_t b, Py_ssize_t e,
                                GateKinds &kinds) {
    strip_range(v, b, e);
    while (e > b && v[e - 1] == ';')
        --e;
    Py_ssize_t i = b;
    while (i < e && is_word_cp(v[i]))
        ++i;
    if (i == b)
        parse_error(buf, v, b, e);
    BodyStatement st;
    st.name = text_of(buf, b, i);
    if (!kinds.of(st.name.ptr()).known())
        vx::value_error("parse error " + text(st.name) + " !");
    Py_ssize_t j = i;
    while (j < e && is_space_cp(v[j]))
        ++j;
    if (j < e && v[j] == '(') {
        Py_ssize_t c = j + 1;
        while (c < e && v[c] != ')')
            ++c;
        if (c == e)
            parse_error(buf, v, b, e);
        if (c > j + 1)
            split_stripped(v, j + 1, c, ',', true, st.params);
        i = c + 1;
    }
    split_stripped(v, i, e, ',', true, st.operands);
    for (auto &[pb, pe] : st.operands)
        if (!is_word(v, pb, pe))
            parse_error(buf, v, b, e);
    std::vector<nb::object> items{st.name};
    for (const std::vector<Range> *part : {&st.params, &st.operands})
        for (auto &[pb, pe] : *part)
            items.push_back(text_of(buf, pb, pe));
    st.tuple = vx::own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t k = 0; k < items.size(); ++k)
        PyTuple_SET_ITEM(st.tuple.ptr(), static_cast<Py_ssize_t>(k), items[k].release().ptr());
    return st;
}

// The formal names of one definition.
struct Formals {
    nb::object list = vx::own(PyList_New(0));  // parameters, then qubit arguments
    std::vector<std::u32string> params, qubits;
};

std::u32string name_at(const std::vector<Py_UCS4> &buf, Py_ssize_t b, Py_ssize_t e) {
    return std::u32string(buf.begin() + b, buf.begin() + e);
}

bool among(const std::vector<std::u32string> &names, const std::u32string &n) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// The formal names of [b, e) split at commas: parameters (`parameters`, as
// an empty list is no list) or qubit arguments.  Each must be one word.
void read_formals(const std::vector<Py_UCS4> &buf, const View &v, Py_ssize_t b, Py_ssize_t e, bool parameters,
                  Formals &out) {
    std::vector<Range> pieces;
    split_stripped(v, b, e, ',', parameters, pieces);
    for (auto &[pb, pe] : pieces) {
        if (!is_word(v, pb, pe))
            parse_error(buf, v, b, e);
        vx::check(PyList_Append(out.list.ptr(), text_of(buf, pb, pe).ptr()));
        (parameters ? out.params : out.qubits).push_back(name_at(buf, pb, pe));
    }
}

// A body statement must fit its gate and the definition's formal names: as
// many parameters and qubits as the gate takes, only qubit arguments as its
// qubits, and no qubit argument inside a parameter.
void check_body_statement(const std::vector<Py_UCS4> &buf, const View &v, const std::string &gate, const Formals &f,
                          const BodyStatement &st, GateKinds &kinds) {
    Arity ar;
    if (!statement_arity(kinds.of(st.name.ptr()), st.name, ar))
        return;  // measure: refused where the gate is called
    const std::string what = "gate " + gate + ": " + text(st.name);
    const auto nparams = static_cast<long long>(st.params.size()), nqubits = static_cast<long long>(st.operands.size());
    if (ar.nparams >= 0 && nparams != ar.nparams)
        vx::value_error(what + " takes " + std::to_string(ar.nparams) + " parameter(s), but got " +
                        std::to_string(nparams) + ".");
    if (ar.nqubits > 0 && nqubits != ar.nqubits)
        vx::value_error(what + " takes " + std::to_string(ar.nqubits) + " quantum arguments, but got " +
                        std::to_string(nqubits) + ".");
    for (auto &[pb, pe] : st.operands) {
        std::u32string n = name_at(buf, pb, pe);
        if (among(f.qubits, n))
            continue;
        std::string shown = text(text_of(buf, pb, pe));
        if (among(f.params, n))
            vx::value_error("gate " + gate + ": parameter " + shown + " is used as a qubit of " + text(st.name));
        vx::value_error(what + " acts on " + shown + ", which is not a qubit argument of " + gate);
    }
    // the names in a parameter text: words that are neither numbers nor
    // attributes (the pi of np.pi)
    for (auto &[pb, pe] : st.params)
        for (Py_ssize_t i = pb; i < pe;) {
            if (!is_word_cp(v[i])) {
                ++i;
                continue;
            }
            Py_ssize_t j = i;
            while (j < pe && is_word_cp(v[j]))
                ++j;
            if (!is_digit_cp(v[i]) && !(i > pb && v[i - 1] == '.') && among(f.qubits, name_at(buf, i, j)))
                vx::value_error("gate " + gate + ": qubit argument " + text(text_of(buf, i, j)) +
                                " is used as a parameter of " + text(st.name));
            i = j;
        }
}

// A formal name must be one the body can use: a number would be read as the
// number wherever the body writes it, and pi (or a name holding the sign π,
// which parameter texts read as pi) as the constant.  `kind` says which
// formal name it is, `shown` is the name as written.
void check_formal_name(const std::string &gate, const char *kind, const std::u32string &n, nb::handle shown) {
    const std::string what = "gate " + gate + ": the " + kind + " " + text(shown);
    if (is_digit_cp(n[0]))
        vx::value_error(what + " is not a name: a name starts with a letter");
    if (n == U"pi")
        vx::value_error(what + " takes the name of the constant pi; rename it");
    if (n.find(U'\u03c0') != std::u32string::npos)
        vx::value_error(what + " holds \u03c0, the sign of the constant pi; rename it");
}

// One definition, read: its custom gate record and number of parameters in
// `def`.  A definition is refused when no call could reach it (its name is
// one the readers take for something else, unless it is a built-in gate that
// the definition may be) or when its names are mixed up.  A definition of a
// built-in gate is judged here, and the judgement goes to `builtins`, the
// judgement of the last definition of each built-in gate read so far.
using Judgements = std::unordered_map<std::string, std::shared_ptr<BuiltinDefinition>>;
void read_definition(const std::vector<Py_UCS4> &buf, const View &v, const DefMatch &m, nb::handle name,
                     GateKinds &kinds, PyObject *globals, const CustomGates &out, Judgements &builtins,
                     Definition &def) {
    const std::string gate = text(name);
    const GateKind kind = kinds.of(name.ptr());  // a copy: the body's statements are classified meanwhile
    def.builtin = read_before_custom_gates(kind, name);
    if (def.builtin && !redefinable_builtin(kind, name)) {
        Arity ar;
        const bool gate_word = kind.known() || statement_arity(kind, name, ar);
        vx::value_error("gate " + gate + ": " + gate + " is a built-in " + (gate_word ? "gate" : "statement") +
                        " and cannot be redefined; rename the definition" +
                        (gate_word ? ", or remove it to use the built-in " + gate : std::string()));
    }
    Formals f;
    if (m.par0 >= 0 && m.par1 > m.par0)
        read_formals(buf, v, m.par0, m.par1, true, f);
    read_formals(buf, v, m.arg0, m.arg1, false, f);
    def.nparams = static_cast<int>(f.params.size());
    for (size_t i = 0; i < f.params.size() + f.qubits.size(); ++i) {
        const std::u32string &n = i < f.params.size() ? f.params[i] : f.qubits[i - f.params.size()];
        check_formal_name(gate, i < f.params.size() ? "parameter" : "qubit argument", n,
                          vx::own(PySequence_GetItem(f.list.ptr(), static_cast<Py_ssize_t>(i))));
        size_t first = 0;
        while (first < i && (first < f.params.size() ? f.params[first] : f.qubits[first - f.params.size()]) != n)
            ++first;
        if (first < i)
            vx::value_error("gate " + gate + ": the argument " +
                            text(vx::own(PySequence_GetItem(f.list.ptr(), static_cast<Py_ssize_t>(i)))) +
                            " is named twice");
    }
    // What the body's gates are here: the definitions before this one (a
    // body that calls its own gate's name calls the gate it redefines).
    const InForce in_force = [&builtins](nb::handle n) -> std::shared_ptr<BuiltinDefinition> {
        auto it = builtins.find(utf8_key(n));
        return it == builtins.end() ? nullptr : it->second;
    };
    nb::object body = vx::own(PyList_New(0));
    std::vector<Range> pieces;
    Py_ssize_t bb = m.body0, be = m.body1;
    strip_range(v, bb, be);
    split_stripped(v, bb, be, ';', false, pieces);
    for (auto &[pb, pe] : pieces) {
        BodyStatement st = parse_instruction(buf, v, pb, pe, kinds);
        check_body_statement(buf, v, gate, f, st, kinds);
        vx::check(PyList_Append(body.ptr(), st.tuple.ptr()));
        def.body_vias.push_back(in_force(st.name));
    }
    def.record = vx::own(PyDict_New());
    vx::check(PyDict_SetItemString(def.record.ptr(), "params_and_qregs", f.list.ptr()));
    vx::check(PyDict_SetItemString(def.record.ptr(), "definition", body.ptr()));
    def.key = utf8_key(name);
    if (def.builtin) {  // refused here where it can never be the built-in; its calls are compared by the readers
        def.judged = judge_builtin_definition(name, kind, def.record, def.nparams, kinds, in_force, out.budget,
                                              vx::lookup_global(globals, vx::intern("np")),
                                              vx::lookup_global(globals, vx::intern("re")));
        builtins[def.key] = def.judged;
    }
}

// Where a definition stands in the text, [begin, end), and its name, which
// stands at [name0, name1).
struct Placed {
    Py_ssize_t begin, end, name0, name1;
    nb::object name;
};

// A definition's name may be no register's: `regs`, a list of (name, size)
// pairs, holds the registers of one kind ("quantum" or "classical").
void refuse_register_name(const Placed &d, nb::handle regs, const char *kind) {
    nb::object it = vx::own(PyObject_GetIter(regs.ptr()));
    while (nb::object item = vx::next_item(it)) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) == 0)
            continue;  // the register map says what is wrong with it
        PyObject *reg = PyTuple_GET_ITEM(item.ptr(), 0);
        int same = PyObject_RichCompareBool(reg, d.name.ptr(), Py_EQ);
        vx::check(same);
        if (same)
            vx::value_error("gate " + text(d.name) + ": the name " + text(d.name) + " is taken by the " + kind +
                            " register " + text(reg) + "; rename the definition or the register");
    }
}

// Where the definitions of one name stand: the first and the last.
struct Span {
    Py_ssize_t first, last;
    bool builtin;  // the name of a built-in gate, which calls before the first definition read
};

// A statement [b, e) of `buf` that calls, at `w`, the gate named at [w, j),
// whose definitions stand at `span`: refused before the first definition of
// a custom gate and, where `between`, between two definitions.
void check_call(const std::vector<Py_UCS4> &buf, const View &v, Py_ssize_t w, Py_ssize_t j, const Span &span,
                bool between, Py_ssize_t b, Py_ssize_t e) {
    const bool before = w < span.first && !span.builtin;
    between = between && span.first < w && w < span.last;
    if (!before && !between)
        return;
    strip_range(v, b, e);
    const std::string statement = vx::describe(text_of(buf, b, e).ptr()), gate = text(text_of(buf, w, j));
    if (before)
        vx::value_error("the statement " + statement + " calls the custom gate " + gate +
                        " before its definition: the gate is defined only later");
    vx::value_error("the statement " + statement + " calls " + gate + " between two definitions of " + gate +
                    ", but the table of custom gates holds only the last one, written after this call; define " + gate +
                    " once, before its calls");
}

// What a program reader refuses of the definitions of a program: a gate named
// like a declared register, and a statement that calls a custom gate on a
// line before its definition.  Where the table of custom gates comes from a
// replaced function (`replaced`), which gives one definition of each name, a
// statement that calls a gate between two of its definitions is refused too:
// the table holds the one written after it.  `buf`: the text with its
// comments blanked; the definitions `defs` are blanked too.
void check_program(std::vector<Py_UCS4> &buf, const std::vector<Placed> &defs, GateKinds &kinds, const Declared &regs,
                   bool replaced, CustomGates &out) {
    std::unordered_map<std::u32string, Span> spans;
    bool check = false;  // whether any call could be refused
    for (const Placed &d : defs) {
        refuse_register_name(d, regs.qregs, "quantum");
        refuse_register_name(d, regs.cregs, "classical");
        auto [at, first] = spans.try_emplace(name_at(buf, d.name0, d.name1), Span{d.begin, d.begin, false});
        if (first)
            at->second.builtin = read_before_custom_gates(kinds.of(d.name.ptr()), d.name);
        at->second.last = d.begin;
        check = check || !at->second.builtin || (replaced && !first);
        if (replaced)
            out.places[utf8_key(d.name)] = {at->second.first, d.begin};
        for (Py_ssize_t i = d.begin; i < d.end; ++i)
            if (!is_line_break_cp(buf[static_cast<size_t>(i)]))
                buf[static_cast<size_t>(i)] = ' ';
    }
    if (!check)
        return;
    const View v(buf.data(), static_cast<Py_ssize_t>(buf.size()));
    for (Py_ssize_t ls = 0; ls < v.n;) {
        Py_ssize_t le = ls;
        while (le < v.n && !is_line_break_cp(v[le]))
            ++le;
        const Py_ssize_t w = skip_spaces(v, ls, le);
        Py_ssize_t j = w;
        while (j < le && is_word_cp(v[j]))
            ++j;
        if (auto at = j > w ? spans.find(name_at(buf, w, j)) : spans.end(); at != spans.end())
            check_call(buf, v, w, j, at->second, replaced, w, le);
        ls = le + 1;
    }
}

// The definitions of `text`: the table, the text without them and the
// number of parameters of each gate; prints the table.  `headers_only`: the
// number of parameters of each gate, nothing else read, printed or refused.
// `regs`, for a program reader: what it refuses besides (check_program).
CustomGates read_own(PyObject *text, PyObject *globals, bool headers_only = false, const Declared *regs = nullptr) {
    GateKinds kinds(classifier(), globals);

    // A copy whose comments are blanked: definitions are read from code only,
    // and a comment inside a body hides nothing that follows it.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    std::vector<Py_UCS4> buf(static_cast<size_t>(n) + 1);
    if (!PyUnicode_AsUCS4(text, buf.data(), n + 1, 0))
        throw vx::error_already_set{};
    Occurrences close_paren, close_brace;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '/' && i + 1 < n && buf[i + 1] == '/') {
            while (i < n && !is_line_break_cp(buf[i]))
                buf[i++] = ' ';
            --i;  // the line break, if any, is read next
        } else if (buf[i] == ')') {
            close_paren.at.push_back(i);
        } else if (buf[i] == '}') {
            close_brace.at.push_back(i);
        }
    }
    buf.pop_back();
    View v(buf.data(), n);
    DefScanner scanner{v, close_paren, close_brace};
    std::vector<Placed> defs;

    CustomGates out;
    out.own = !headers_only;
    Judgements builtins;
    nb::object table = vx::own(PyDict_New());
    nb::object rest = vx::own(PyList_New(0));
    Py_ssize_t copied = 0, rest_length = 0;
    for (Py_ssize_t p = 0; p + 4 <= v.n;) {
        DefMatch m;
        if (!(buf[p] == 'g' && buf[p + 1] == 'a' && buf[p + 2] == 't' && buf[p + 3] == 'e') || !scanner.match(p, m)) {
            ++p;
            continue;
        }
        nb::object name = text_of(buf, m.name0, m.name1);
        defs.push_back({p, m.end, m.name0, m.name1, name});
        if (headers_only) {
            std::vector<Range> pieces;
            if (m.par0 >= 0 && m.par1 > m.par0)
                split_stripped(v, m.par0, m.par1, ',', true, pieces);
            out.nparams[utf8_key(name)] = static_cast<int>(pieces.size());
            p = m.end;
            continue;
        }
        vx::check(PyList_Append(rest.ptr(), substr(text, copied, p).ptr()));
        rest_length += p - copied;
        Definition &def = out.sequence.emplace_back();
        def.at = rest_length;
        read_definition(buf, v, m, name, kinds, globals, out, builtins, def);
        vx::check(PyDict_SetItem(table.ptr(), name.ptr(), def.record.ptr()));
        out.nparams[def.key] = def.nparams;
        copied = m.end;
        p = m.end;
    }
    if (regs)
        check_program(buf, defs, kinds, *regs, headers_only, out);
    vx::check(PyList_Append(rest.ptr(), substr(text, copied, n).ptr()));
    nb::object empty = vx::str_obj("");
    out.text = vx::own(PyUnicode_Join(empty.ptr(), rest.ptr()));
    out.table = table;
    if (PyDict_GET_SIZE(table.ptr()) > 0) {
        vx::print_str("Custom gate detected");
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(table.ptr(), &pos, &key, &value))
            vx::print({key, value});
    }
    return out;
}

}  // namespace

nb::object parse_openqasm2_custom_gates(const vx::Args &a) {
    CustomGates gates = read_own(a.ptr(0), a.func()->globals);
    return vx::own(PyTuple_Pack(2, gates.table.ptr(), gates.text.ptr()));
}

CustomGates read_custom_gates(const vx::Args &a, nb::handle text, const Declared &regs) {
    nb::handle fn = a.global("parse_openqasm2_custom_gates");
    if (vx::is_function_of(fn.ptr(), parse_openqasm2_custom_gates) && PyUnicode_CheckExact(text.ptr()))
        return read_own(text.ptr(), reinterpret_cast<vx::Function *>(fn.ptr())->globals, false, &regs);
    // the parameters of each gate, from the definitions' headers
    CustomGates out =
        PyUnicode_Check(text.ptr()) ? read_own(text.ptr(), a.func()->globals, true, &regs) : CustomGates{};
    nb::object pair = vx::own(PyObject_CallOneArg(fn.ptr(), text.ptr()));
    out.table = vx::own(PySequence_GetItem(pair.ptr(), 0));
    out.text = vx::own(PySequence_GetItem(pair.ptr(), 1));
    return out;
}

namespace {

vx::FunctionDef parse_openqasm2_custom_gates_def() {
    return {.name = "parse_openqasm2_custom_gates",
            .impl = parse_openqasm2_custom_gates,
            .params = {{"openqasm2_str", vx::Conv::Str}}};
}
Register reg_parse_openqasm2_custom_gates("parse_openqasm2_custom_gates", parse_openqasm2_custom_gates_def);

}  // namespace
}  // namespace gatework::qasm
