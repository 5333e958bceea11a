// Angles and their text: is_multiple_of_pi and parse_expression.
//
// parse_expression reads gate parameters written in program text.  It never
// hands the text to Python's eval: a small evaluator accepts numbers, pi, π,
// np.pi, + - * / **, unary signs and parentheses, with Python's own number
// semantics (the arithmetic runs on Python ints and floats), and refuses
// everything else.  Integer results are capped in size and nesting is capped
// in depth, so no text can exhaust time, memory or the stack.
#include "gatework.hpp"
#include "expression.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

namespace gatework {
namespace {

// -- is_multiple_of_pi ------------------------------------------------------

// round(x, ndigits) of a float, as Python rounds it (the decimal digits
// correctly rounded, then read back).
double round_double(double x, int ndigits) {
    // nan and the infinities are returned unchanged.
    if (!std::isfinite(x))
        return x;
    // 'f' formatting with ndigits rounds the decimal digits correctly, as Python's round does. For
    // example, 2.675 is stored just below 2.675, so it formats as "2.67" and reads back as 2.67.
    char *s = PyOS_double_to_string(x, 'f', ndigits, 0, nullptr);
    if (!s)
        throw vx::error_already_set{};
    const double r = PyOS_string_to_double(s, nullptr, nullptr);
    PyMem_Free(s);
    // -1.0 with an error set signals failure; a genuine -1.0 result has no error pending.
    if (r == -1.0 && PyErr_Occurred())
        throw vx::error_already_set{};
    return r;
}

// The text of an exact int or float, worked out without Python objects;
// false for any other number (and an int beyond long long).
bool multiple_of_pi_value(PyObject *n, double pi, double tolerance, std::string &out) {
    double x;
    long long whole = 0;
    const bool is_int = PyLong_CheckExact(n);
    if (PyFloat_CheckExact(n)) {
        x = PyFloat_AS_DOUBLE(n);
    } else if (is_int) {
        int overflow = 0;
        // An int beyond long long returns false, and is_multiple_of_pi then repeats the work with
        // Python objects.
        whole = PyLong_AsLongLongAndOverflow(n, &overflow);
        if (overflow)
            return false;
        x = static_cast<double>(whole);  // correctly rounded, as int / float converts it
    } else {
        return false;
    }
    // Example with pi = 3.141592653589793: x = 1.5707963267948966 gives m = 0.5 and k = 0.5, so
    // the text is "0.5π". The float 1.0 gives m ≈ 0.3183 and k = 0.32, a difference of about
    // 0.0017. That is not below 1e-9, so the text is "1.0"; the int 1 gives "1".
    const double m = x / pi;
    const double k = round_double(m, 2);
    if (std::fabs(m - k) < tolerance)
        out = std::fabs(k) <= 1e-08 ? "0.0" : vx::repr_double(k) + "\u03c0";  // np.allclose(k, 0.0)
    else
        out = is_int ? std::to_string(whole) : vx::repr_double(round_double(x, 3));
    return true;
}

// np.pi, where np is the module's own numpy and its pi a float.
bool own_pi(PyObject *globals, double &pi) {
    // This succeeds only while the global np is still the module's original and its pi is an exact
    // float.
    if (!vx::is_original(globals, "np"))
        return false;
    nb::object p = vx::getattr(vx::lookup_global(globals, vx::intern("np")), "pi");
    if (!PyFloat_CheckExact(p.ptr()))
        return false;
    pi = PyFloat_AS_DOUBLE(p.ptr());
    return true;
}

nb::object is_multiple_of_pi(const vx::Args &a) {
    nb::handle n = a[0];
    nb::handle tolerance = a[1];
    double own;
    std::string text;
    // The text is first worked out in C++. Other number types, a rebound np or an int too large
    // for long long repeat the same steps below on Python objects.
    if (own_pi(a.func()->globals, own) && multiple_of_pi_value(n.ptr(), own, a.f(1), text))
        return vx::str_obj(text);
    nb::handle np = a.global("np");
    nb::object pi = np.attr("pi");
    nb::object m = vx::own(PyNumber_TrueDivide(n.ptr(), pi.ptr()));
    nb::object k = vx::round_obj(m, 2);
    nb::object diff = vx::own(PyNumber_Subtract(m.ptr(), k.ptr()));
    nb::object adiff = vx::own(PyNumber_Absolute(diff.ptr()));
    // -1 means the comparison raised; vx::check turns that into an exception.
    int close = PyObject_RichCompareBool(adiff.ptr(), tolerance.ptr(), Py_LT);
    vx::check(close);
    if (close) {
        bool zero;
        // The |k| <= 1e-08 shortcut applies only with the original np and a float k. Otherwise
        // np.allclose itself is called.
        if (PyFloat_CheckExact(k.ptr()) && vx::is_original(a, "np")) {
            // np.allclose(k, 0.0) for a float: |k| <= atol (1e-08)
            zero = std::fabs(PyFloat_AS_DOUBLE(k.ptr())) <= 1e-08;
        } else {
            nb::object zero_f = vx::own(PyFloat_FromDouble(0.0));
            nb::object r = np.attr("allclose")(k, zero_f);
            int t = PyObject_IsTrue(r.ptr());
            vx::check(t);
            zero = t != 0;
        }
        if (zero)
            return vx::own(PyUnicode_FromString("0.0"));
        nb::object ks = vx::own(PyObject_Str(k.ptr()));
        nb::object pis = vx::own(PyUnicode_FromString("\u03c0"));
        return vx::own(PyUnicode_Concat(ks.ptr(), pis.ptr()));
    }
    // A value that is not a multiple of pi is shown as str(round(n, 3)).
    nb::object r = vx::round_obj(n, 3);
    return vx::own(PyObject_Str(r.ptr()));
}

vx::FunctionDef is_multiple_of_pi_def() {
    return {.name = "is_multiple_of_pi",
            .impl = is_multiple_of_pi,
            .params = {{"n"}, {"tolerance", vx::Conv::Float}},
            .defaults = {vx::own(PyFloat_FromDouble(1e-9))},
            .return_annotation = "str"};
}
Register reg_is_multiple_of_pi("is_multiple_of_pi", is_multiple_of_pi_def);

// -- parse_expression ---------------------------------------------------------

// Python's str.isspace() on ASCII, which is what \s and strip() use.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as identifier characters, so a UTF-8 encoded non-ASCII letter stays
// inside one word and is reported whole.
bool is_ident_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || is_digit(static_cast<char>(c)) || c >= 0x80;
}

// The pi form: [sign][digits][.][digits] blanks pi [blanks / blanks [sign][digits][.]digits]
// Returns false when the text is not of that form; otherwise the coefficient
// and denominator texts (has_den false when there is no denominator).
bool match_pi_form(std::string_view s, std::string_view &coef, std::string_view &den, bool &has_den) {
    // Examples: "-3.5 pi / 2" gives coef "-3.5" and den "2"; "pi" gives an empty coef with has_den
    // false; "pi/.5" gives den ".5". Leading blanks are not skipped, so callers strip the text
    // first.
    size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-'))
        ++i;
    while (i < n && is_digit(s[i]))
        ++i;
    if (i < n && s[i] == '.')
        ++i;
    while (i < n && is_digit(s[i]))
        ++i;
    coef = s.substr(0, i);
    while (i < n && is_space(s[i]))
        ++i;
    // After the coefficient and any blanks, "pi" must come next. "2*pi" therefore fails here and
    // goes to the evaluator.
    if (s.substr(i, 2) != "pi")
        return false;
    i += 2;
    has_den = false;
    if (i == n)
        return true;
    while (i < n && is_space(s[i]))
        ++i;
    // Only blanks and then '/' may follow pi, so "pix" and "pi " both fail. Trailing blanks are
    // refused, which is why callers strip.
    if (i >= n || s[i] != '/')
        return false;
    ++i;
    while (i < n && is_space(s[i]))
        ++i;
    size_t start = i;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        ++i;
    size_t d0 = i;
    while (i < n && is_digit(s[i]))
        ++i;
    size_t int_digits = i - d0;
    // The denominator must have digits before or after its point and must end with a digit.
    // "pi/5." and "pi/+" fail; "pi/-2" gives den "-2".
    if (i < n && s[i] == '.') {
        ++i;
        size_t f0 = i;
        while (i < n && is_digit(s[i]))
            ++i;
        if (i == f0)
            return false;  // the denominator must end with a digit
    } else if (int_digits == 0) {
        return false;
    }
    if (i != n)
        return false;
    den = s.substr(start, i - start);
    has_den = true;
    return true;
}

nb::object float_from_text(std::string_view t) {
    nb::object s = vx::own(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
    // Conversion follows Python's float() on the text, including the exception it raises.
    return vx::own(PyFloat_FromString(s.ptr()));
}

std::string quoted(std::string_view w) {
    std::string r;
    r.reserve(w.size() + 2);
    r += '\'';
    r += w;
    r += '\'';
    return r;
}

[[noreturn]] void syntax_error(const char *msg) { vx::raise(PyExc_SyntaxError, msg); }

// statement_terms recognises an unsupported() message by this exact suffix.
constexpr std::string_view kAllowed = " (only numbers, pi, \u03c0, np.pi, + - * / ** and parentheses are allowed)";
[[noreturn]] void unsupported(std::string_view what) {
    vx::value_error("Unsupported parameter expression: " + std::string(what) + std::string(kAllowed));
}

constexpr int kMaxDepth = 200;           // Python's own parser refuses deeper nesting
// The cap is 65536 bits, roughly 19729 decimal digits, checked before a product or power is
// computed.
constexpr size_t kMaxIntBits = 1 << 16;  // larger integer results are refused

// This is a recursive descent parser: expr is term ((+|-) term)*; term is factor ((*|/) factor)*;
// factor is (+|-) factor or power; power is atom [** factor]. Precedence follows Python, so -2**2
// gives -4. Powers are right associative, so 2**3**2 is 2**9. An exponent may carry a sign, as in
// 2**-1.
class Evaluator {
public:
    Evaluator(std::string_view s, PyObject *pi) : s_(s), pi_(pi) {}
    // Names bound to numbers (the formal parameters of a custom gate).
    void bind(const Binding *names, size_t count) {
        binds_ = names;
        nbinds_ = count;
    }

    // Empty text is a SyntaxError. Text left over after a complete expression goes to reject_rest,
    // which names the first unsupported token.
    nb::object run() {
        skip();
        if (pos_ >= s_.size())
            syntax_error("invalid syntax");
        nb::object v = expr();
        skip();
        if (pos_ < s_.size())
            reject_rest();
        return v;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;
    int depth_ = 0;
    PyObject *pi_;
    const Binding *binds_ = nullptr;
    size_t nbinds_ = 0;

    void skip() {
        // Only space, tab and form feed are skipped, as Python's tokenizer skips them within a
        // line. Any other whitespace ends the expression and is rejected.
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\x0c'))
            ++pos_;
    }
    char peek(size_t off = 0) const { return pos_ + off < s_.size() ? s_[pos_ + off] : '\0'; }

    // Depth is an RAII counter, bumped by every factor and every parenthesis, so "-" * 300 + "1"
    // is refused as well as deep brackets. The destructor also runs while an exception unwinds.
    struct Depth {
        Evaluator &e;
        explicit Depth(Evaluator &ev) : e(ev) {
            if (++e.depth_ > kMaxDepth)
                syntax_error("too many nested parentheses");
        }
        ~Depth() { --e.depth_; }
    };

    // What stands where an operator or the end was expected.
    [[noreturn]] void reject_rest() {
        char c = peek();
        // Two-character operators are listed before their one-character prefixes, so "<<" is named
        // instead of "<". A lone '/' or '*' cannot reach this point, since term consumes them.
        static constexpr std::string_view python_ops[] = {"//", "%", "@", "<<", ">>", "&", "|", "^",
                                                          "~",  "<", ">", "=",  "!",  ",", "[", "]",
                                                          "{",  "}", ":", "'",  "\"", ";", "."};
        std::string_view rest = s_.substr(pos_);
        for (std::string_view op : python_ops)
            if (rest.substr(0, op.size()) == op)
                unsupported(quoted(op));
        // A '(' directly after a complete operand, as in "2 (3)", reads as a call.
        if (c == '(')
            unsupported("a call");
        if (is_ident_char(static_cast<unsigned char>(c)))
            unsupported(quoted(word_at(pos_)));
        syntax_error("invalid syntax");
    }

    std::string_view word_at(size_t p) const {
        size_t e = p;
        while (e < s_.size() && is_ident_char(static_cast<unsigned char>(s_[e])))
            ++e;
        return s_.substr(p, e - p);
    }

    nb::object expr() {
        nb::object v = term();
        for (;;) {
            skip();
            char c = peek();
            if (c != '+' && c != '-')
                return v;
            ++pos_;
            nb::object r = term();
            v = vx::own(c == '+' ? PyNumber_Add(v.ptr(), r.ptr()) : PyNumber_Subtract(v.ptr(), r.ptr()));
        }
    }

    nb::object term() {
        nb::object v = factor();
        for (;;) {
            skip();
            char c = peek();
            // A '*' followed by '*' is left for power, and a '/' followed by '/' is left for
            // reject_rest, so floor division is refused.
            if (c == '*' && peek(1) != '*') {
                ++pos_;
                nb::object r = factor();
                // The bit lengths of the operands bound the product's size. For 2**40000 *
                // 2**40000, 40001 + 40001 > 65536, so OverflowError is raised before any
                // multiplication.
                guard_product(v.ptr(), r.ptr());
                v = vx::own(PyNumber_Multiply(v.ptr(), r.ptr()));
            } else if (c == '/' && peek(1) != '/') {
                ++pos_;
                nb::object r = factor();
                v = vx::own(PyNumber_TrueDivide(v.ptr(), r.ptr()));
            } else {
                return v;
            }
        }
    }

    nb::object factor() {
        Depth d(*this);
        skip();
        char c = peek();
        if (c == '+' || c == '-') {
            ++pos_;
            nb::object v = factor();
            return vx::own(c == '+' ? PyNumber_Positive(v.ptr()) : PyNumber_Negative(v.ptr()));
        }
        if (c == '~')
            unsupported("'~'");
        return power();
    }

    nb::object power() {
        nb::object base = atom();
        skip();
        if (peek() == '*' && peek(1) == '*') {
            pos_ += 2;
            // The exponent is parsed by factor, which allows a signed exponent and right
            // association.
            nb::object ex = factor();
            guard_power(base.ptr(), ex.ptr());
            return vx::own(PyNumber_Power(base.ptr(), ex.ptr(), Py_None));
        }
        return base;
    }

    nb::object atom() {
        skip();
        char c = peek();
        if (c == '(') {
            Depth d(*this);
            ++pos_;
            skip();
            // "()" would be an empty tuple in Python and is refused with that name.
            if (peek() == ')')
                unsupported("a tuple");
            nb::object v = expr();
            skip();
            if (peek() != ')') {
                if (pos_ >= s_.size())
                    syntax_error("'(' was never closed");
                reject_rest();
            }
            ++pos_;
            return v;
        }
        if (is_digit(c) || (c == '.' && is_digit(peek(1))))
            return number();
        if (is_ident_char(static_cast<unsigned char>(c)))
            return name();
        if (pos_ >= s_.size())
            syntax_error("invalid syntax");
        if (c == '\'' || c == '"')
            unsupported("a string");
        if (c == ')')
            syntax_error("unmatched ')'");
        reject_rest();
    }

    nb::object number() {
        size_t start = pos_;
        bool is_float = false;
        auto digits = [&] {
            while (pos_ < s_.size() && (is_digit(s_[pos_]) || s_[pos_] == '_'))
                ++pos_;
        };
        // After a 0x, 0o or 0b prefix every identifier character is taken in, and int(text, 0)
        // decides: "0x1F" gives 31, while "0xZ" becomes a SyntaxError in int_literal.
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' || peek(1) == 'b' ||
                              peek(1) == 'B')) {
            pos_ += 2;
            while (pos_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[pos_])))
                ++pos_;
            return int_literal(s_.substr(start, pos_ - start));
        }
        // Underscores are taken along with the digits, as Python literals allow; their placement
        // is checked afterwards.
        digits();
        if (peek() == '.') {
            is_float = true;
            ++pos_;
            digits();
        }
        // An exponent counts only when a digit follows. In "2e" the 'e' is put back and then
        // rejected by the identifier check below as an invalid decimal literal.
        if (peek() == 'e' || peek() == 'E') {
            size_t save = pos_;
            ++pos_;
            if (peek() == '+' || peek() == '-')
                ++pos_;
            if (is_digit(peek())) {
                is_float = true;
                digits();
            } else {
                pos_ = save;
            }
        }
        if (peek() == 'j' || peek() == 'J')
            vx::type_error("float() argument must be a string or a real number, not 'complex'");
        if (is_ident_char(static_cast<unsigned char>(peek())))
            syntax_error("invalid decimal literal");
        std::string_view text = s_.substr(start, pos_ - start);
        if (is_float) {
            // Doubled or trailing underscores are refused here first. PyFloat_FromString then
            // applies float()'s own underscore rules, and its failure also becomes a SyntaxError.
            if (text.find("__") != std::string_view::npos || text.back() == '_')
                syntax_error("invalid decimal literal");
            nb::object v = nb::steal(PyFloat_FromString(
                vx::own(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).ptr()));
            if (!v.is_valid()) {
                PyErr_Clear();
                syntax_error("invalid decimal literal");
            }
            return v;
        }
        return int_literal(text);
    }

    nb::object int_literal(std::string_view text) {
        std::string t(text);
        // Base 0 follows Python's literal rules: "007" fails and "000" is accepted. A decimal
        // literal beyond the interpreter's digit limit raises ValueError. long_literal_ then
        // records its digit count without underscores, and that ValueError propagates.
        PyObject *v = PyLong_FromString(t.c_str(), nullptr, 0);
        if (!v) {
            if (PyErr_ExceptionMatches(PyExc_ValueError) && is_decimal_literal(t)) {
                long_literal_ = t.size() - static_cast<size_t>(std::count(t.begin(), t.end(), '_'));  // the digit limit
                throw vx::error_already_set{};
            }
            PyErr_Clear();
            syntax_error("invalid decimal literal");
        }
        return nb::steal(v);
    }

    // Whether digits and underscores make a decimal literal Python reads:
    // no leading zero (but in 0, 00, ...), an underscore only between digits.
    static bool is_decimal_literal(std::string_view t) {
        // Examples: "10" and "1_000" are accepted, "0" and "0_0" are accepted, while "012", "1__0"
        // and "1_" are not.
        if (t.empty() || t.back() == '_' || t.find("__") != std::string_view::npos)
            return false;
        if (t[0] != '0')
            return true;
        return t.find_first_not_of("0_") == std::string_view::npos;
    }

    nb::object name() {
        std::string_view w = word_at(pos_);
        pos_ += w.size();
        skip();
        // A name followed by '(' is refused as a call before any lookup, so even a bound name
        // cannot be called.
        if (peek() == '(')
            unsupported("a call of " + quoted(w));
        // Bindings are searched before pi and np, so a binding named pi overrides the constant.
        for (size_t k = 0; k < nbinds_; ++k)
            if (binds_[k].name == w)
                return nb::borrow(binds_[k].value);
        if (w == "pi") {
            return nb::borrow(pi_);
        }
        if (w == "np") {
            // "np . pi" with blanks is accepted, as Python's attribute syntax allows. Any other
            // attribute, or a bare np, is refused.
            if (peek() == '.') {
                ++pos_;
                skip();
                std::string_view attr = word_at(pos_);
                pos_ += attr.size();
                if (attr == "pi") {
                    skip();
                    if (peek() == '(')
                        unsupported("a call of 'np.pi'");
                    return nb::borrow(pi_);
                }
                unsupported(quoted("np." + std::string(attr)));
            }
            unsupported("'np'");
        }
        static constexpr std::string_view keywords[] = {
            "and",   "or",    "not",   "if",     "else", "lambda", "in",     "is",  "for",    "None", "True",
            "False", "await", "yield", "import", "def",  "class",  "return", "del", "global", "with", "as"};
        for (std::string_view k : keywords)
            if (w == k)
                unsupported(quoted(w));
        // Any other name raises NameError worded as Python's eval would word it.
        nb::object nm = vx::own(PyUnicode_FromStringAndSize(w.data(), static_cast<Py_ssize_t>(w.size())));
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", nm.ptr());
        throw vx::error_already_set{};
    }

    static size_t int_bits(PyObject *o) {
        if (!PyLong_Check(o))
            return 0;
        // A negative bit length is counted as over the cap, so it is refused rather than trusted.
        int64_t b = static_cast<int64_t>(vx::int_bit_length(o));
        return b < 0 ? kMaxIntBits + 1 : static_cast<size_t>(b);
    }

public:
    // Whether the run stopped at the cap on integer results.
    bool capped() const { return capped_; }
    // The digits of the integer literal that stopped the run at the
    // interpreter's digit limit (0: none did).
    size_t long_literal() const { return long_literal_; }

private:
    bool capped_ = false;
    size_t long_literal_ = 0;

    void too_large() {
        capped_ = true;
        vx::raise(PyExc_OverflowError, "integer value too large in parameter expression");
    }

    void guard_product(PyObject *a, PyObject *b) {
        if (PyLong_Check(a) && PyLong_Check(b) && int_bits(a) + int_bits(b) > kMaxIntBits)
            too_large();
    }

    // This estimates the size of an int power before computing it. A non-positive exponent gives a
    // float or 1, and bases 0, 1 and -1 stay small. Otherwise the result has at least
    // e*(bits(base)-1) bits: 3**70000 gives 70000*1 > 65536 and is refused, while 2**100 passes.
    void guard_power(PyObject *base, PyObject *ex) {
        if (!PyLong_Check(base) || !PyLong_Check(ex))
            return;
        if (vx::int_sign(ex) <= 0)
            return;  // a float result or 1
        size_t bb = int_bits(base);
        if (bb <= 1)
            return;  // 0, 1, -1 stay small
        // An exponent wider than 32 bits is refused before PyLong_AsLongLong, so that conversion
        // cannot overflow.
        if (int_bits(ex) > 32)
            too_large();
        long long e = PyLong_AsLongLong(ex);
        if (static_cast<double>(e) * static_cast<double>(bb - 1) > static_cast<double>(kMaxIntBits))
            too_large();
    }
};

nb::object pi_form_value(std::string_view coef_t, std::string_view den_t, bool has_den, PyObject *pi);

// The text is stripped, π is replaced by pi, and the pi form is tried before the evaluator. For
// example, "π/4" becomes "pi/4", giving 1.0*pi/4.0 = 0.7853981633974483. Every result passes
// through float().
nb::object parse_expression(const vx::Args &a) {
    nb::object s = vx::own(PyObject_CallMethod(a.ptr(0), "strip", nullptr));
    static PyObject *pi_sign = vx::check(PyUnicode_FromString("\u03c0"));
    static PyObject *pi_word = vx::intern("pi");
    s = vx::own(PyUnicode_Replace(s.ptr(), pi_sign, pi_word, -1));
    nb::handle np = a.global("np");
    nb::object pi = np.attr("pi");

    std::string_view text = vx::utf8(s);
    std::string_view coef_t, den_t;
    bool has_den = false;
    bool matched;
    nb::object coef_g, den_g;  // groups as Python strings or None (non-ASCII path)
    // ASCII text uses match_pi_form. In other text, Python's \d and \s also match non-ASCII digits
    // and blanks, and float() accepts those digits.
    if (PyUnicode_IS_ASCII(s.ptr())) {
        matched = match_pi_form(text, coef_t, den_t, has_den);
    } else {
        // \d and \s also match non-ASCII digits and blanks: let re decide.
        nb::handle re = a.global("re");
        nb::object mo = re.attr("match")("^([+-]?\\d*\\.?\\d*)?\\s*pi(?:\\s*/\\s*([+-]?\\d*\\.?\\d+))?$", s);
        matched = !mo.is_none();
        if (matched) {
            coef_g = mo.attr("group")(1);
            den_g = mo.attr("group")(2);
        }
    }
    if (matched) {
        nb::object coef, den;
        // coef_g is set only in the regex branch; ASCII text reaches pi_form_value with its views
        // instead.
        if (coef_g.is_valid()) {
            bool unit = coef_g.is_none() || PyUnicode_GET_LENGTH(coef_g.ptr()) == 0 ||
                        (PyUnicode_GET_LENGTH(coef_g.ptr()) == 1 && PyUnicode_READ_CHAR(coef_g.ptr(), 0) == '+');
            bool minus = !coef_g.is_none() && PyUnicode_GET_LENGTH(coef_g.ptr()) == 1 &&
                         PyUnicode_READ_CHAR(coef_g.ptr(), 0) == '-';
            coef = unit    ? vx::own(PyFloat_FromDouble(1.0))
                   : minus ? vx::own(PyFloat_FromDouble(-1.0))
                           : vx::own(PyFloat_FromString(coef_g.ptr()));
            den = (!den_g.is_none() && PyUnicode_GET_LENGTH(den_g.ptr()) > 0) ? vx::own(PyFloat_FromString(den_g.ptr()))
                                                                              : vx::own(PyFloat_FromDouble(1.0));
        } else {
            return pi_form_value(coef_t, den_t, has_den, pi.ptr());
        }
        nb::object num = vx::own(PyNumber_Multiply(coef.ptr(), pi.ptr()));
        return vx::own(PyNumber_TrueDivide(num.ptr(), den.ptr()));
    }
    // The evaluator reads the UTF-8 bytes; a non-ASCII letter is taken as part of a name and ends
    // in a NameError.
    nb::object v = Evaluator(text, pi.ptr()).run();
    // An int result too large for a float makes float() raise OverflowError here.
    return vx::own(PyNumber_Float(v.ptr()));
}

vx::FunctionDef parse_expression_def() {
    return {.name = "parse_expression",
            .impl = parse_expression,
            .params = {{"expr", vx::Conv::Str}},
            .return_annotation = "float"};
}
Register reg_parse_expression("parse_expression", parse_expression_def);

}  // namespace

// -- evaluation for the program readers ----------------------------------------

namespace {

bool has_binding(const Binding *names, size_t count, std::string_view w) {
    for (size_t k = 0; k < count; ++k)
        if (names[k].name == w)
            return true;
    return false;
}

// The float value of a text, as parse_expression gives it, for the program
// readers.  Where Python's float arithmetic overflows (1.5**100000,
// 2.0**1024, 2**1100 * 1.0, an int result beyond a float) parse_expression
// raises Python's OverflowError, and for an integer of more digits than the
// interpreter reads its ValueError; a reader refuses either value, a number
// that is not finite, with a ValueError that its caller locates.  The cap on
// integer results stays an OverflowError.
nb::object reader_value(std::string_view text, PyObject *pi, const Binding *names, size_t count) {
    // Errors are translated for the program readers. Binding names may shadow pi in this
    // evaluator.
    Evaluator ev(text, pi);
    ev.bind(names, count);
    try {
        nb::object v = ev.run();
        return vx::own(PyNumber_Float(v.ptr()));
    } catch (const vx::error_already_set &) {
        // long_literal is set only when int_literal hit the digit limit, so a digit-limit
        // ValueError is told apart from other ValueErrors.
        if (ev.long_literal() && PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            vx::value_error("an integer of " + std::to_string(ev.long_literal()) +
                            " digits overflows a float (not a finite number)");
        }
        // A raise at the 65536-bit cap, or any error other than OverflowError, propagates
        // unchanged.
        if (ev.capped() || !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw;
        PyErr_Clear();
        vx::value_error("the value overflows a float (not a finite number)");
    }
}

// A lone surrogate, which a str may hold and no UTF-8 text can, is refused
// as no character of a parameter text (parse_expression, like Python's
// eval, lets the text's encoding fail).
void refuse_surrogates(PyObject *text) {
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    // A 1-byte string holds only code points up to 0xFF, so it cannot contain a surrogate.
    if (kind == PyUnicode_1BYTE_KIND)
        return;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i)
        if (const Py_UCS4 c = PyUnicode_READ(kind, data, i); c >= 0xD800 && c <= 0xDFFF)
            unsupported("the lone surrogate " + vx::describe(vx::own(PyUnicode_FromOrdinal(c)).ptr()));
}

nb::object pi_form_value(std::string_view coef_t, std::string_view den_t, bool has_den, PyObject *pi) {
    nb::object coef;
    // An empty coefficient or a bare '+' means 1.0 and '-' means -1.0. For example, "-pi/2" gives
    // -1.0*pi/2.0.
    if (coef_t.empty() || coef_t == "+")
        coef = vx::own(PyFloat_FromDouble(1.0));
    else if (coef_t == "-")
        coef = vx::own(PyFloat_FromDouble(-1.0));
    else
        coef = float_from_text(coef_t);
    nb::object den = has_den ? float_from_text(den_t) : vx::own(PyFloat_FromDouble(1.0));
    nb::object num = vx::own(PyNumber_Multiply(coef.ptr(), pi));
    return vx::own(PyNumber_TrueDivide(num.ptr(), den.ptr()));
}

}  // namespace

std::string statement_terms(std::string message) {
    // A statement's parameter list ends at its first ')', so none of its
    // parameters holds a parenthesis.
    static constexpr std::string_view in_statement =
        " (only numbers, pi, \u03c0, np.pi and + - * / ** are allowed; the parameter list ends at its first ')')";
    // Only messages ending in the kAllowed suffix from unsupported() get the statement wording;
    // other messages are returned unchanged.
    if (message.size() >= kAllowed.size() &&
        message.compare(message.size() - kAllowed.size(), kAllowed.size(), kAllowed.data(), kAllowed.size()) == 0)
        message.replace(message.size() - kAllowed.size(), kAllowed.size(), in_statement);
    return message;
}

bool is_own_parse_expression(PyObject *f) { return vx::is_function_of(f, parse_expression); }
bool is_own_is_multiple_of_pi(PyObject *f) { return vx::is_function_of(f, is_multiple_of_pi); }

bool multiple_of_pi_text(PyObject *f, PyObject *n, std::string &out) {
    // This answers only for the module's own is_multiple_of_pi. The tolerance is its current
    // single default, which must be an exact float; the pi used is its globals' own np.pi.
    if (!vx::is_function_of(f, is_multiple_of_pi))
        return false;
    auto *fn = reinterpret_cast<vx::Function *>(f);
    PyObject *defaults = fn->defaults;
    if (!defaults || PyTuple_GET_SIZE(defaults) != 1 || !PyFloat_CheckExact(PyTuple_GET_ITEM(defaults, 0)))
        return false;
    double pi;
    return own_pi(fn->globals, pi) &&
           multiple_of_pi_value(n, pi, PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(defaults, 0)), out);
}

nb::object int_of_digits(nb::handle digits) {
    // Py_UNICODE_ISDECIMAL also accepts non-ASCII decimal digits, which int() reads as well.
    if (PyObject *v = PyLong_FromUnicodeObject(digits.ptr(), 10))
        return nb::steal(v);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(digits.ptr());
    bool decimal = n > 0;  // then only the interpreter's digit limit fails
    for (Py_ssize_t i = 0; i < n && decimal; ++i)
        decimal = Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(digits.ptr(), i));
    // An invalid result is returned only for an all-decimal text that failed with ValueError.
    // Every other failure propagates.
    if (!decimal || !PyErr_ExceptionMatches(PyExc_ValueError))
        throw vx::error_already_set{};
    PyErr_Clear();
    return {};
}

nb::object evaluate_digits(nb::handle text) {
    // The value is an int, but it must also convert to a float. A 400-digit integer raises
    // OverflowError in PyLong_AsDouble, which is reported as a ValueError.
    nb::object value = int_of_digits(text);
    if (!value.is_valid())
        vx::value_error("an integer of " + std::to_string(PyUnicode_GET_LENGTH(text.ptr())) +
                        " digits overflows a float (not a finite number)");
    if (PyLong_AsDouble(value.ptr()) == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw vx::error_already_set{};
        PyErr_Clear();
        vx::value_error("the value overflows a float (not a finite number)");
    }
    return value;
}

nb::object evaluate_ascii_expression(std::string_view text, PyObject *pi, const Binding *names, size_t count) {
    // The same blanks as str.strip() on ASCII text are removed, so match_pi_form sees no leading
    // or trailing blanks.
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b]))
        ++b;
    while (e > b && is_space(text[e - 1]))
        --e;
    text = text.substr(b, e - b);
    // The pi-form shortcut is skipped when a binding is named pi, because the evaluator would then
    // read pi as that bound value.
    if (!has_binding(names, count, "pi")) {
        std::string_view coef_t, den_t;
        bool has_den = false;
        if (match_pi_form(text, coef_t, den_t, has_den))
            return pi_form_value(coef_t, den_t, has_den, pi);
    }
    return reader_value(text, pi, names, count);
}

nb::object evaluate_expression(nb::handle text, nb::handle np, nb::handle re, const Binding *names, size_t count) {
    nb::object pi = np.attr("pi");
    if (PyUnicode_IS_ASCII(text.ptr()))
        return evaluate_ascii_expression(vx::utf8(text), pi.ptr(), names, count);
    // Surrogates are refused before anything else, since vx::utf8 below needs text that encodes to
    // UTF-8.
    refuse_surrogates(text.ptr());
    nb::object s = vx::own(PyObject_CallMethod(text.ptr(), "strip", nullptr));
    static PyObject *pi_sign = vx::check(PyUnicode_FromString("\u03c0"));
    static PyObject *pi_word = vx::intern("pi");
    s = vx::own(PyUnicode_Replace(s.ptr(), pi_sign, pi_word, -1));
    // When π was the only non-ASCII character, its replacement makes the text ASCII and it takes
    // the ASCII route.
    if (PyUnicode_IS_ASCII(s.ptr()))
        return evaluate_ascii_expression(vx::utf8(s), pi.ptr(), names, count);
    if (!has_binding(names, count, "pi")) {
        nb::object mo = re.attr("match")("^([+-]?\\d*\\.?\\d*)?\\s*pi(?:\\s*/\\s*([+-]?\\d*\\.?\\d+))?$", s);
        if (!mo.is_none()) {
            nb::object coef_g = mo.attr("group")(1);
            nb::object den_g = mo.attr("group")(2);
            bool unit = coef_g.is_none() || PyUnicode_GET_LENGTH(coef_g.ptr()) == 0 ||
                        (PyUnicode_GET_LENGTH(coef_g.ptr()) == 1 && PyUnicode_READ_CHAR(coef_g.ptr(), 0) == '+');
            bool minus = !coef_g.is_none() && PyUnicode_GET_LENGTH(coef_g.ptr()) == 1 &&
                         PyUnicode_READ_CHAR(coef_g.ptr(), 0) == '-';
            nb::object coef = unit    ? vx::own(PyFloat_FromDouble(1.0))
                              : minus ? vx::own(PyFloat_FromDouble(-1.0))
                                      : vx::own(PyFloat_FromString(coef_g.ptr()));
            nb::object den = (!den_g.is_none() && PyUnicode_GET_LENGTH(den_g.ptr()) > 0)
                                 ? vx::own(PyFloat_FromString(den_g.ptr()))
                                 : vx::own(PyFloat_FromDouble(1.0));
            nb::object num = vx::own(PyNumber_Multiply(coef.ptr(), pi.ptr()));
            return vx::own(PyNumber_TrueDivide(num.ptr(), den.ptr()));
        }
    }
    // This is reached for non-ASCII text that is not in the pi form, or when a binding is named
    // pi.
    return reader_value(vx::utf8(s), pi.ptr(), names, count);
}

}  // namespace gatework
