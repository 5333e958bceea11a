// One statement and its operands: sparse_gate_params_qregs splits a statement
// into gate word, parameter text and operand text; get_positions_list turns
// the operand text into merged indices through the register maps.
#include "qasm.hpp"

namespace gatework::qasm {
namespace {

// "\s*\[\s*(\d+)\s*\]" at i: the end of the match or -1, the digits in [d0, d1).
Py_ssize_t match_index(const View &v, Py_ssize_t i, Py_ssize_t e, Py_ssize_t &d0, Py_ssize_t &d1) {
    // Blanks may stand on either side of "[" and "]", so "q [ 3 ]" matches; d0 and d1 are only
    // meaningful when the result is positive, since a later mismatch returns -1 after they were
    // written.
    i = skip_spaces(v, i, e);
    if (i >= e || v[i] != '[')
        return -1;
    d0 = skip_spaces(v, i + 1, e);
    d1 = d0;
    while (d1 < e && is_digit_cp(v[d1]))
        ++d1;
    // At least one digit is required: "q[]" and "q[ ]" fail here.
    if (d1 == d0)
        return -1;
    i = skip_spaces(v, d1, e);
    if (i >= e || v[i] != ']')
        return -1;
    return i + 1;
}

// One operand, "\w+(?:\s*\[\s*\d+\s*\])?", at i: the end of the match or -1.
Py_ssize_t match_operand(const View &v, Py_ssize_t i, Py_ssize_t e) {
    Py_ssize_t s = i;
    while (i < e && is_word_cp(v[i]))
        ++i;
    if (i == s)
        return -1;
    Py_ssize_t d0, d1;
    Py_ssize_t end = match_index(v, i, e, d0, d1);
    // A word whose index does not match still ends a valid operand at the word, so for "q[x]" the
    // match ends after "q" and the caller sees "[x]" next.
    return end > 0 ? end : i;
}

// "$": the end of the text, or just before a final line feed.
bool at_end(const View &v, Py_ssize_t i, Py_ssize_t e) { return i == e || (i == e - 1 && v[i] == '\n'); }

// "measure\s+OP\s*->\s*OP\s*;\s*$" at i.
bool split_measure(const View &v, Py_ssize_t i, Py_ssize_t e, Split &r) {
    // The keyword must be followed by a blank: i + 7 is the first position after the seven letters
    // of "measure", so "measureq" and a lone "measure" both fail.
    if (!has_text_at(v, i, e, "measure") || i + 7 >= e || !is_space_cp(v[i + 7]))
        return false;
    Py_ssize_t qa = skip_spaces(v, i + 7, e), qe = match_operand(v, qa, e);
    if (qe < 0)
        return false;
    Py_ssize_t k = skip_spaces(v, qe, e);
    // Blanks are optional around the arrow: "measure q[0]->c[0];" and "measure q[0] -> c[0];" both
    // match.
    if (!has_text_at(v, k, e, "->"))
        return false;
    Py_ssize_t ca = skip_spaces(v, k + 2, e), ce = match_operand(v, ca, e);
    if (ce < 0)
        return false;
    k = skip_spaces(v, ce, e);
    // Only blanks may follow the semicolon, since skip_spaces has to reach the end of the text.
    if (k >= e || v[k] != ';' || skip_spaces(v, k + 1, e) != e)
        return false;
    r.form = Form::Measure;
    r.q0 = qa;
    r.q1 = qe;
    r.c0 = ca;
    r.c1 = ce;
    return true;
}

// "(\w+)\s*(?:\(([^)]*)\))?\s*([\w\[\],\s]+)\s*;$" at i, with at least one
// blank between the gate word and the operands when there are no parameters.
bool split_general(const View &v, Py_ssize_t i, Py_ssize_t e, Split &r) {
    Py_ssize_t start = i;
    while (i < e && is_word_cp(v[i]))
        ++i;
    if (i == start)
        return false;
    r.g0 = start;
    r.g1 = i;
    Py_ssize_t j = skip_spaces(v, i, e);
    Py_ssize_t need = 1;  // blanks the operands need before them
    // The parameters end at the first ")": "rz(f(1)) q[0];" leaves the second ")" before the
    // operands, which no operand character matches, so the statement fits no form.
    if (j < e && v[j] == '(') {
        Py_ssize_t c = j + 1;
        while (c < e && v[c] != ')')
            ++c;
        if (c >= e)
            return false;
        r.p0 = j + 1;
        r.p1 = c;
        i = c + 1;
        // After a parameter list the operands need no blank before them, as in "rz(0.5)q[0];".
        need = 0;
    }
    Py_ssize_t w0 = i;
    i = skip_spaces(v, i, e);
    Py_ssize_t blanks = i - w0;
    Py_ssize_t run = i;
    // The run takes blanks too, so blanks before the ";" belong to the operand text: "cx q, r ;"
    // gives "q, r " as operands.
    while (run < e && (is_word_cp(v[run]) || v[run] == '[' || v[run] == ']' || v[run] == ',' || is_space_cp(v[run])))
        ++run;
    Py_ssize_t semi;
    if (run > i && blanks >= need) {
        r.q0 = i;
        r.q1 = run;
        semi = run;
    } else if (run == i && blanks >= need + 1) {
        r.q0 = i - 1;  // the operand text is the last blank
        r.q1 = i;
        semi = i;
    } else {
        return false;
    }
    // After the ";" only the end or a single final line feed may follow.
    if (semi >= e || v[semi] != ';' || !at_end(v, semi + 1, e))
        return false;
    r.form = Form::Statement;
    return true;
}

}  // namespace

Split split_statement(const View &v, Py_ssize_t b, Py_ssize_t e) {
    Split r;
    Py_ssize_t start = skip_spaces(v, b, e);
    // A measure without "->", such as "measure q;", fails the measure form and falls through to
    // the general form with "measure" as its gate word.
    if (split_measure(v, start, e, r) || split_general(v, start, e, r))
        return r;
    // A failed attempt may already have written positions into r, such as g0 and p0 in
    // split_general, so a fresh Split is returned instead.
    return Split{};
}

// Lenient reading: the text is cut at commas; each piece yields every indexed reference in it, or,
// when it has none, one whole-register operand of its stripped text. "q[0] q[1], r" gives q[0],
// q[1] and r; an empty piece, as in "q,,r", gives an operand with an empty name.
void collect_operands(PyObject *src, Py_ssize_t b, Py_ssize_t e, std::vector<Operand> &out) {
    View v(src);
    Py_ssize_t s = b;
    // k runs up to e itself, where the last piece is closed.
    for (Py_ssize_t k = b;; ++k) {
        if (k < e && v[k] != ',')
            continue;
        // Every indexed reference "(\w+)\s*\[\s*(\d+)\s*\]" of the piece [s, k).
        bool found = false;
        for (Py_ssize_t i = s; i < k;) {
            // Characters outside words are passed over, so text between references does not stop
            // the scan.
            if (!is_word_cp(v[i])) {
                ++i;
                continue;
            }
            Py_ssize_t r0 = i;
            while (i < k && is_word_cp(v[i]))
                ++i;
            Py_ssize_t d0, d1, end = match_index(v, i, k, d0, d1);
            // A word with no index after it is dropped when the piece holds indexed references:
            // "q[0] r" yields only q[0].
            if (end > 0) {
                out.push_back({src, true, r0, i, d0, d1});
                found = true;
                i = end;
            }
        }
        if (!found) {
            // A whole register is named by the piece; blanks around it do not count.
            Py_ssize_t pb = s, pe = k;
            strip_range(v, pb, pe);
            out.push_back({src, false, pb, pe, 0, 0});
        }
        if (k >= e)
            break;
        s = k + 1;
    }
}

// Strict reading: each comma piece must be one word with an optional index, with blanks only
// around it. "q[0], r" gives two operands; empty text, "q[0] r" and a trailing comma as in "q,"
// return false.
bool parse_operands(PyObject *src, Py_ssize_t b, Py_ssize_t e, std::vector<Operand> &out) {
    View v(src);
    for (Py_ssize_t s = b;;) {
        Py_ssize_t i = skip_spaces(v, s, e), n0 = i;
        while (i < e && is_word_cp(v[i]))
            ++i;
        if (i == n0)
            return false;
        Operand op{src, false, n0, i, 0, 0};
        Py_ssize_t end = match_index(v, i, e, op.d0, op.d1);
        if (end > 0) {
            op.indexed = true;
            i = end;
        }
        out.push_back(op);
        i = skip_spaces(v, i, e);
        if (i == e)
            return true;
        if (v[i] != ',')
            return false;
        s = i + 1;
    }
}

// The error reports only the count of digits, followed by the text where() gives.
nb::object index_value(const Operand &op, const std::function<std::string()> &where) {
    if (nb::object idx = int_of_digits(substr(op.src, op.d0, op.d1)); idx.is_valid())
        return idx;
    vx::value_error("index of " + std::to_string(op.d1 - op.d0) + " digits" + where() +
                    " is too large: a register holds at most " + std::to_string(kMaxRegisterSpan) +
                    " qubits or classical bits");
}

// One-digit indexes always pass. A longer index starting with a nonzero digit passes unless it has
// more than 18 digits, when index_value decides. An index with a leading zero is refused: "q[007]"
// is told to be written as 7.
void refuse_unreadable_indexes(const std::vector<Operand> &ops, PyObject *line, Py_ssize_t b, Py_ssize_t e) {
    auto statement = [&] { return vx::describe(substr(line, b, e).ptr()); };
    for (const Operand &op : ops) {
        const View v(op.src);
        if (!op.indexed || op.d1 - op.d0 < 2)
            continue;
        if (Py_UNICODE_TODECIMAL(v[op.d0]) != 0) {
            if (op.d1 - op.d0 > 18)  // no long long: is it an int at all?
                index_value(op, [&] { return " in the statement " + statement(); });
            continue;
        }
        // the value in ASCII digits, without the leading zeros (no int is
        // made: the digits may be more than an int is read from)
        Py_ssize_t first = op.d0;
        // The last digit is always kept, so "00" is shown as "0".
        while (first + 1 < op.d1 && Py_UNICODE_TODECIMAL(v[first]) == 0)
            ++first;
        std::string value;
        for (Py_ssize_t i = first; i < op.d1; ++i)
            value += static_cast<char>('0' + Py_UNICODE_TODECIMAL(v[i]));
        vx::value_error("index " + text(substr(op.src, op.d0, op.d1)) + " in the statement " + statement() +
                        " has a leading zero; write it as " + value);
    }
}

[[noreturn]] void RegisterLookup::undeclared(const Operand &op) { undeclared_register(kind_, entry(op).name); }

// map[name][index], with errors that say which register lacks what.
PyObject *RegisterLookup::indexed(const Operand &op) {
    Entry &en = entry(op);
    // The register's inner map is fetched once per entry and kept in en.inner; only a KeyError
    // becomes the "not declared" error, while any other failure is left to vx::own with the error
    // still set.
    if (!en.inner.is_valid()) {
        PyObject *inner = PyObject_GetItem(map_.ptr(), en.name.ptr());
        if (!inner && PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            undeclared(op);
        }
        en.inner = vx::own(inner);
    }
    View v(op.src);
    long long idx = -1;
    // Up to 15 ASCII digits cannot overflow a long long, so they are read here; longer or
    // non-ASCII digit runs leave idx at -1 and go through index_value.
    if (v.ascii && op.d1 - op.d0 <= 15) {
        idx = 0;
        for (Py_ssize_t i = op.d0; i < op.d1; ++i)
            idx = idx * 10 + (v[i] - '0');
    }
    // Values for indexes below kMaxRegisterSpan are cached per register in en.vals; other values
    // go into keep_. In both cases the returned pointer is borrowed and stays valid while this
    // lookup holds the object.
    bool cached = idx >= 0 && idx < kMaxRegisterSpan;
    if (cached && static_cast<size_t>(idx) < en.vals.size() && en.vals[idx].is_valid())
        return en.vals[idx].ptr();
    nb::object key = cached
                         ? vx::int_obj(idx)
                         : index_value(op, [&] { return std::string(" of ") + kind_ + " register " + text(en.name); });
    PyObject *raw = PyObject_GetItem(en.inner.ptr(), key.ptr());
    // A KeyError from the inner map means the index is outside the register; the error reports the
    // map's length as the register's size.
    if (!raw && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        index_out_of_range(kind_, en.name, key, vx::int_obj(vx::length(en.inner)));
    }
    nb::object val = vx::own(raw);
    if (!cached) {
        keep_.push_back(val);
        return val.ptr();
    }
    // vals grows to idx + 1; the slots in between stay invalid until their own index is looked up.
    if (static_cast<size_t>(idx) >= en.vals.size())
        en.vals.resize(static_cast<size_t>(idx) + 1);
    en.vals[idx] = val;
    return val.ptr();
}

// Whether the register is declared, and all its values in the order values() yields them, are
// worked out once per entry; an undeclared register gives null.
const std::vector<nb::object> *RegisterLookup::whole(const Operand &op) {
    Entry &en = entry(op);
    if (!en.whole_known) {
        en.whole_known = true;
        en.declared = vx::contains(map_, en.name);
        if (en.declared) {
            nb::object inner = vx::getitem(map_, en.name);
            nb::object values = vx::call_method(inner, "values", {});
            nb::object it = vx::own(PyObject_GetIter(values.ptr()));
            while (nb::object item = vx::next_item(it))
                en.all.push_back(item);
        }
    }
    return en.declared ? &en.all : nullptr;
}

// The entry of the operand's register name, keyed by the name's UTF-8 bytes
// (lone surrogates kept); the name object is made once per register.
RegisterLookup::Entry &RegisterLookup::entry(const Operand &op) {
    View v(op.src);
    nb::object name;
    if (v.ascii) {
        key_.assign(v.bytes(op.n0, op.n1));
    } else {
        name = substr(op.src, op.n0, op.n1);
        nb::object bytes = vx::own(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogatepass"));
        key_.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    }
    auto it = cache_.find(key_);
    if (it != cache_.end())
        return it->second;
    // For ASCII names the str object is made only on the first miss; key_ is a reused buffer,
    // copied into the map as the new key.
    if (!name.is_valid())
        name = substr(op.src, op.n0, op.n1);
    Entry &en = cache_[key_];
    en.name = std::move(name);
    return en;
}

// Returns (gate word, parameter text or None, operand text), or three Nones when the line fits no
// form. A non-str argument raises TypeError, with its own message for objects that support the
// buffer protocol.
nb::object sparse_gate_params_qregs(const vx::Args &a) {
    PyObject *line = a.ptr(0);
    if (!PyUnicode_Check(line)) {
        if (PyObject_CheckBuffer(line))
            vx::type_error("cannot use a string pattern on a bytes-like object");
        vx::type_error(std::string("expected string or bytes-like object, got '") + vx::type_name(line) + "'");
    }
    View v(line);
    Split s = split_statement(v, 0, v.n);
    if (s.form == Form::Measure) {
        // The two measure operands are joined with a bare comma: "measure q[0] -> c[1];" gives
        // "q[0],c[1]".
        nb::object q = substr(line, s.q0, s.q1), c = substr(line, s.c0, s.c1);
        nb::object comma = vx::str_obj(",");
        nb::object qc = vx::own(PyUnicode_Concat(q.ptr(), comma.ptr()));
        qc = vx::own(PyUnicode_Concat(qc.ptr(), c.ptr()));
        nb::object m = vx::str_obj("measure");
        return vx::own(PyTuple_Pack(3, m.ptr(), Py_None, qc.ptr()));
    }
    if (s.form == Form::None)
        return vx::own(PyTuple_Pack(3, Py_None, Py_None, Py_None));
    nb::object g = substr(line, s.g0, s.g1);
    // p0 stays negative when there are no parentheses, which gives None; "rz() q;" gives the empty
    // string instead.
    nb::object p = s.p0 >= 0 ? substr(line, s.p0, s.p1) : nb::none();
    nb::object q = substr(line, s.q0, s.q1);
    return vx::own(PyTuple_Pack(3, g.ptr(), p.ptr(), q.ptr()));
}

namespace {

// Builds one list per operand; each item is given a new reference because PyList_SET_ITEM takes
// over the one it receives.
nb::object positions_to_list(const Positions &pos) {
    nb::object out = vx::own(PyList_New(0));
    for (size_t k = 0; k < pos.count(); ++k) {
        nb::object l = vx::own(PyList_New(static_cast<Py_ssize_t>(pos.len(k))));
        for (size_t i = 0; i < pos.len(k); ++i) {
            PyObject *o = pos.at(k, i);
            Py_INCREF(o);
            PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), o);
        }
        vx::check(PyList_Append(out.ptr(), l.ptr()));
    }
    return out;
}

vx::FunctionDef sparse_gate_params_qregs_def() {
    return {.name = "sparse_gate_params_qregs", .impl = sparse_gate_params_qregs, .params = {{"line"}}};
}
Register reg_sparse_gate_params_qregs("sparse_gate_params_qregs", sparse_gate_params_qregs_def);

vx::FunctionDef get_positions_list_def() {
    return {.name = "get_positions_list",
            .impl = get_positions_list,
            .params = {{"gate"}, {"qregs_str"}, {"qreg_map"}, {"creg_map"}}};
}
Register reg_get_positions_list("get_positions_list", get_positions_list_def);

}  // namespace

[[noreturn]] void measure_parse_error() { vx::value_error("measurement gate: position parse error"); }

// Operand k's qubits are pos.flat[start[k] .. start[k+1]). A measure needs exactly two operands,
// the second read from the classical map. An indexed operand of an unknown register always raises;
// an unknown whole register raises when strict, and is otherwise dropped, except in a measure.
void resolve_positions(bool measure, const std::vector<Operand> &ops, RegisterLookup &qlook, RegisterLookup &clook,
                       Positions &pos, bool strict) {
    pos.clear();
    pos.start.push_back(0);
    if (measure && ops.size() != 2)
        measure_parse_error();
    for (size_t k = 0; k < ops.size(); ++k) {
        const Operand &op = ops[k];
        RegisterLookup &lookup = measure && k == 1 ? clook : qlook;
        if (op.indexed) {
            pos.flat.push_back(lookup.indexed(op));
        } else if (const auto *all = lookup.whole(op)) {
            for (const nb::object &o : *all)
                pos.flat.push_back(o.ptr());
        } else if (strict) {
            lookup.undeclared(op);
        } else if (!measure) {
            continue;  // not a declared register: no operand
        }
        pos.start.push_back(pos.flat.size());
    }
}

// A str is read directly. Any other object is split with its own split(","); if that call or its
// iteration cannot start, the error is cleared and no operands result. A piece that is not a str
// raises TypeError.
void operands_of_object(nb::handle qregs_str, std::vector<Operand> &ops, std::vector<nb::object> &keep) {
    if (PyUnicode_Check(qregs_str.ptr())) {
        collect_operands(qregs_str.ptr(), 0, PyUnicode_GET_LENGTH(qregs_str.ptr()), ops);
        return;
    }
    nb::object pieces = nb::steal(PyObject_CallMethod(qregs_str.ptr(), "split", "s", ","));
    if (!pieces.is_valid()) {
        PyErr_Clear();
        return;
    }
    nb::object it = nb::steal(PyObject_GetIter(pieces.ptr()));
    if (!it.is_valid()) {
        PyErr_Clear();
        return;
    }
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object piece = nb::steal(raw);
        if (!PyUnicode_Check(piece.ptr()))
            vx::type_error(std::string("expected string or bytes-like object, got '") + vx::type_name(piece.ptr()) +
                           "'");
        collect_operands(piece.ptr(), 0, PyUnicode_GET_LENGTH(piece.ptr()), ops);
        // The Operands point into each piece, so keep must hold the pieces for as long as ops is
        // used.
        keep.push_back(piece);
    }
    if (PyErr_Occurred())
        throw vx::error_already_set{};
}

// Lenient reading with no strict checks; the measure handling applies only when the gate text
// equals "measure".
nb::object get_positions_list(const vx::Args &a) {
    std::vector<Operand> ops;
    std::vector<nb::object> keep;
    operands_of_object(a[1], ops, keep);
    RegisterLookup qlook(a[2], "quantum"), clook(a[3], "classical");
    Positions pos;
    resolve_positions(equals_text(a[0], "measure"), ops, qlook, clook, pos, false);
    return positions_to_list(pos);
}

}  // namespace gatework::qasm
