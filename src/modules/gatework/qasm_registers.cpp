// Register declarations and register maps: parse_openqasm2_regs and
// generate_reg_map.
#include "qasm.hpp"

#include <algorithm>
#include <string_view>

namespace gatework::qasm {

// Converts a register size to a C++ count through __index__, so a float or str size fails in
// PyNumber_Index. A size above kMaxRegisterSpan, or too big for long long, raises ValueError
// naming the size. A negative size is returned as it stands. One too negative for long long comes
// back as -kMaxRegisterSpan - 1, so callers still get a negative count.
long long checked_size(nb::handle size) {
    nb::object idx = vx::own(PyNumber_Index(size.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    // -1 is also a real size, so only a pending Python error marks a failed conversion.
    if (v == -1 && PyErr_Occurred())
        throw vx::error_already_set{};
    if (overflow > 0 || v > kMaxRegisterSpan)
        vx::value_error("Register size " + text(size) + " is too large: at most " + std::to_string(kMaxRegisterSpan) +
                        " qubits or classical bits of one kind are supported");
    if (overflow < 0)
        return -kMaxRegisterSpan - 1;
    return v;
}

namespace {

// Matches "<kw>\s+(\w+)\s*\[\s*(\d+)\s*\]\s*;" at i (the keyword already seen
// there); returns the end of the match or -1.
Py_ssize_t match_declaration(const View &v, Py_ssize_t i, Py_ssize_t e, Py_ssize_t g[4]) {
    // Both keywords, "qreg" and "creg", are four characters long. At least one blank must follow
    // the keyword. g[0..1] bound the name and g[2..3] the digits. For "qreg q[5];" at 0 the result
    // is g = {5, 6, 7, 8}, and the function returns 10.
    i += 4;
    if (i >= e || !is_space_cp(v[i]))
        return -1;
    g[0] = i = skip_spaces(v, i, e);
    while (i < e && is_word_cp(v[i]))
        ++i;
    g[1] = i;
    i = skip_spaces(v, i, e);
    // An empty name, or no '[' after the name, is no declaration.
    if (g[1] == g[0] || i >= e || v[i] != '[')
        return -1;
    g[2] = i = skip_spaces(v, i + 1, e);
    while (i < e && is_digit_cp(v[i]))
        ++i;
    g[3] = i;
    i = skip_spaces(v, i, e);
    // An empty digit run such as "q[]" is refused here, as is a missing ']'.
    if (g[3] == g[2] || i >= e || v[i] != ']')
        return -1;
    i = skip_spaces(v, i + 1, e);
    if (i >= e || v[i] != ';')
        return -1;
    return i + 1;
}

// The int of a declaration's size digits.  A size of more digits than the
// host makes an int of is refused as too large, naming the declaration.
template <class Declaration> nb::object declared_size(nb::handle digits, const Declaration &declaration) {
    // int_of_digits gives an invalid object when the digits are too many to convert. The
    // declaration's text is built only for that error message.
    if (nb::object size = int_of_digits(digits); size.is_valid())
        return size;
    vx::value_error("Register size of " + std::to_string(PyUnicode_GET_LENGTH(digits.ptr())) +
                    " digits in the declaration " + vx::describe(declaration().ptr()) + " is too large: at most " +
                    std::to_string(kMaxRegisterSpan) + " qubits or classical bits of one kind are supported");
}

// Where the next declaration of the keyword `kw` outside comments may stand
// in [i, n): the next occurrence of the keyword, comments skipped; n when
// there is none.  `comment`: where the next "//" at or after i starts (n:
// none), kept between calls.
Py_ssize_t next_keyword(const View &v, Py_ssize_t i, std::string_view kw, Py_ssize_t &comment) {
    // For ASCII text the same scan is done with string_view::find instead of reading one code
    // point at a time.
    if (v.ascii) {  // the same scan over the bytes
        const std::string_view s = v.bytes(0, v.n);
        for (;;) {
            // The cached comment position is searched again only once i has moved past it, so each
            // "//" is looked up once.
            if (comment < i) {
                const size_t c = s.find("//", static_cast<size_t>(i));
                comment = c == std::string_view::npos ? v.n : static_cast<Py_ssize_t>(c);
            }
            const size_t k = s.find(kw, static_cast<size_t>(i));
            if (k == std::string_view::npos)
                return v.n;
            // A keyword that starts before the next comment stands in code.
            if (static_cast<Py_ssize_t>(k) < comment)
                return static_cast<Py_ssize_t>(k);
            // Otherwise the keyword lies inside a comment or after it. Scanning resumes at the end
            // of that comment's line, and since i then passes `comment`, the next comment is
            // looked up.
            const size_t end = s.find_first_of(kAsciiLineBreaks, static_cast<size_t>(comment));
            if (end == std::string_view::npos)
                return v.n;
            i = static_cast<Py_ssize_t>(end);
        }
    }
    while (i < v.n) {
        Py_UCS4 c = v[i];
        // v[i + 1] reads 0 past the end, so a '/' in the last position needs no bounds test.
        if (c == '/' && v[i + 1] == '/') {
            while (i < v.n && !is_line_break_cp(v[i]))
                ++i;
            continue;
        }
        // The first code point is compared before the full has_text_at test.
        if (c == static_cast<unsigned char>(kw[0]) && has_text_at(v, i, v.n, kw))
            return i;
        ++i;
    }
    return v.n;
}

// Every declaration of the keyword outside comments, left to right.
void find_declarations(PyObject *text, const char *kw, nb::handle out) {
    View v(text);
    // comment = -1 forces the first call to look up the first "//".
    Py_ssize_t g[4], comment = -1;
    for (Py_ssize_t i = next_keyword(v, 0, kw, comment); i < v.n; i = next_keyword(v, i, kw, comment)) {
        Py_ssize_t end = match_declaration(v, i, v.n, g);
        if (end < 0) {
            // A keyword with no valid declaration is stepped past by one code point, so
            // next_keyword does not return it again.
            ++i;
            continue;
        }
        nb::object name = substr(text, g[0], g[1]);
        nb::object digits = substr(text, g[2], g[3]);
        // The lambda builds the declaration's text only if declared_size needs it for its error.
        nb::object size = declared_size(digits, [&] { return substr(text, i, end); });
        nb::object pair = vx::own(PyTuple_Pack(2, name.ptr(), size.ptr()));
        vx::check(PyList_Append(out.ptr(), pair.ptr()));
        // Scanning resumes after the whole match, so the declaration's own text is not searched
        // again.
        i = end;
    }
}

}  // namespace

// declares() of an ASCII line: the declarations are found by their "reg".
bool declares_ascii(const View &v, bool &other) {
    const std::string_view s = v.bytes(0, v.n);
    // find returns npos when there is no "//", and min turns that into the line's length.
    const size_t code_end = std::min(s.find("//"), s.size());
    bool found = false;
    other = false;
    Py_ssize_t g[4];
    auto blank = [&](size_t b, size_t e) {
        for (size_t k = b; k < e; ++k)
            if (!is_space_cp(static_cast<unsigned char>(s[k])))
                return false;
        return true;
    };
    size_t i = 0;  // what stands before i is read
    // The search starts at 1, so each "reg" has a character before it that could be 'q' or 'c'. A
    // "reg" that does not end before the comment is ignored.
    for (size_t r = s.find("reg", 1); r != std::string_view::npos && r + 3 <= code_end; r = s.find("reg", r + 1)) {
        const size_t at = r - 1;
        // at < i means this "reg" lies inside a declaration already matched.
        if (at < i || (s[at] != 'q' && s[at] != 'c'))
            continue;
        const Py_ssize_t end = match_declaration(v, static_cast<Py_ssize_t>(at), static_cast<Py_ssize_t>(code_end), g);
        if (end < 0)
            continue;
        // Any non-blank text between the previous declaration and this one is another statement.
        other = other || !blank(i, at);
        found = true;
        i = static_cast<size_t>(end);
        // The next find then starts at i, just after this declaration.
        r = i - 1;
    }
    // Text after the last declaration counts as well. other stays false when no declaration was
    // found.
    other = found && (other || !blank(i, code_end));
    return found;
}

// Whether the line holds a qreg or creg declaration before any "//". other is set when non-blank
// code stands outside the declarations.
bool declares(const View &v, bool &other) {
    if (v.ascii)
        return declares_ascii(v, other);
    Py_ssize_t code_end = v.n;
    for (Py_ssize_t i = 0; i + 1 < v.n; ++i)
        if (v[i] == '/' && v[i + 1] == '/') {
            code_end = i;
            break;
        }
    bool found = false;
    other = false;
    Py_ssize_t g[4];
    for (Py_ssize_t i = 0; i < code_end;) {
        if (has_text_at(v, i, code_end, "qreg") || has_text_at(v, i, code_end, "creg")) {
            Py_ssize_t end = match_declaration(v, i, code_end, g);
            // match_declaration returns -1 or a positive end, never 0.
            if (end > 0) {
                found = true;
                i = end;
                continue;
            }
        }
        // A "qreg" or "creg" that fails to match counts as another statement.
        if (!is_space_cp(v[i]))
            other = true;
        ++i;
    }
    return found;
}

namespace {

// Returns (qregs, cregs, text). Each list holds (name, int size) pairs in source order. The text
// is the input without its declaration-only lines.
nb::object parse_openqasm2_regs(const vx::Args &a) {
    PyObject *text = a.ptr(0);
    nb::object qregs = vx::own(PyList_New(0));
    nb::object cregs = vx::own(PyList_New(0));
    // These declarations are found over the whole text, apart from the line split below.
    find_declarations(text, "qreg", qregs);
    find_declarations(text, "creg", cregs);

    nb::object lines = split_lines(text);
    nb::object kept = vx::own(PyList_New(0));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(lines.ptr()); ++k) {
        PyObject *line = PyList_GET_ITEM(lines.ptr(), k);
        View v(line);
        bool other = false;
        // A line with no declaration is kept. A line holding only declarations is dropped. A line
        // that also holds other code is passed to unrecognized, stripped.
        if (!declares(v, other)) {
            vx::check(PyList_Append(kept.ptr(), line));
        } else if (other) {
            // A statement beside a declaration would be lost with the line.
            Py_ssize_t b = 0, e = v.n;
            strip_range(v, b, e);
            unrecognized(substr(line, b, e));
        }
    }
    nb::object sep = vx::str_obj("\n");
    // Kept lines are joined with "\n" whatever line break they had in the input.
    nb::object joined = vx::own(PyUnicode_Join(sep.ptr(), kept.ptr()));
    return vx::own(PyTuple_Pack(3, qregs.ptr(), cregs.ptr(), joined.ptr()));
}

vx::FunctionDef parse_openqasm2_regs_def() {
    return {.name = "parse_openqasm2_regs", .impl = parse_openqasm2_regs, .params = {{"openqasm2_str", vx::Conv::Str}}};
}
Register reg_parse_openqasm2_regs("parse_openqasm2_regs", parse_openqasm2_regs_def);

// Unpacks a (name, size) pair with the host's messages.
void unpack_pair(nb::handle item, nb::object &name, nb::object &size) {
    nb::object seq = vx::own(PySequence_Fast(item.ptr(), "cannot unpack non-iterable object"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n != 2) {
        if (n > 2)
            vx::value_error("too many values to unpack (expected 2)");
        vx::value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    name = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
    size = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
}

// Builds {name: {local index: global index}} with indices assigned in order. For [("q", 3), ("r",
// 2)] the result is {"q": {0: 0, 1: 1, 2: 2}, "r": {0: 3, 1: 4}}. regs is iterated twice, so it
// must be iterable again, like a list. An exhausted iterator gives an empty second pass.
nb::object generate_reg_map(const vx::Args &a) {
    nb::handle regs = a[0];
    // First pass: the size of the index space, refused when no map can hold it.
    nb::object total = vx::int_obj(0);
    {
        nb::object it = vx::own(PyObject_GetIter(regs.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(raw);
            nb::object name, size;
            unpack_pair(item, name, size);
            // The total is summed as Python ints, so it cannot overflow before the limit test.
            // Each size on its own is also checked.
            total = vx::own(PyNumber_Add(total.ptr(), size.ptr()));
            checked_size(size);
        }
        if (PyErr_Occurred())
            throw vx::error_already_set{};
        // Example: two registers that each pass checked_size but together exceed kMaxRegisterSpan
        // are refused here, before any dict is built.
        if (PyLong_Check(total.ptr()) && vx::less(vx::int_obj(kMaxRegisterSpan), total))
            vx::value_error("The registers of one kind hold " + text(total) +
                            " qubits or classical bits in all: at most " + std::to_string(kMaxRegisterSpan) +
                            " are supported");
    }
    nb::object map = vx::own(PyDict_New());
    long long start = 0;
    nb::object it = vx::own(PyObject_GetIter(regs.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object name, size;
        unpack_pair(item, name, size);
        long long n = checked_size(size);
        nb::object inner = vx::own(PyDict_New());
        // Each register maps its local index i to the global index start + i.
        for (long long i = 0; i < n; ++i) {
            nb::object k = vx::int_obj(i), val = vx::int_obj(start + i);
            vx::check(PyDict_SetItem(inner.ptr(), k.ptr(), val.ptr()));
        }
        // A repeated name replaces the earlier inner dict, but the earlier indices stay used
        // because start has already advanced.
        vx::check(PyObject_SetItem(map.ptr(), name.ptr(), inner.ptr()));
        start += n;
    }
    if (PyErr_Occurred())
        throw vx::error_already_set{};
    // The mapping is printed only when there is more than one register. Each line starts with
    // str() of the type argument.
    if (PyDict_GET_SIZE(map.ptr()) > 1) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(map.ptr(), &pos, &key, &value)) {
            nb::object line = vx::own(PyUnicode_FromFormat("%S reg name %S, mapping:%S", a.ptr(1), key, value));
            vx::print({line});
        }
    }
    return map;
}

vx::FunctionDef generate_reg_map_def() {
    return {.name = "generate_reg_map",
            .impl = generate_reg_map,
            .params = {{"regs"}, {"type"}},
            .defaults = {vx::str_obj("")}};
}
Register reg_generate_reg_map("generate_reg_map", generate_reg_map_def);

}  // namespace
}  // namespace gatework::qasm
