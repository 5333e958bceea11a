// The circuit text drawing: initialize_lines, generate_gates_layerd,
// format_gates_layerd and add_gates_to_lines (see drawing.hpp).
//
// When the functions a function calls are all the module's own, it draws
// on a grid whose layers are made as gates need them and builds only its own
// result.  Otherwise it calls the function before it through the module
// namespace and works on what that returns: generate_gates_layerd places the
// gates in the grid initialize_lines handed back (writing its cells in
// place), format_gates_layerd pads the columns it is given in place, and
// add_gates_to_lines joins the columns it is given.
#include "fast_path.hpp"
#include "drawing.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace gatework::drawing {

// ------------------------------------------------------------------- strings

tx::Text text_of(PyObject *s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0)  // a str of the legacy kind, which 3.12 no longer has
        throw vx::error_already_set{};
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    // The text is sized once and then filled one code point at a time, so a str stored with 1-, 2-
    // or 4-byte characters always comes out as 32-bit characters; an empty str gives an empty
    // text.
    tx::Text t(static_cast<std::size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i)
        t[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
    return t;
}

tx::Text text_of_utf8(std::string_view s) {
    tx::Text t;
    t.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        // The lead byte alone sets how many continuation bytes follow: below 0x80 none, below 0xe0
        // one, below 0xf0 two, otherwise three. For "é" (0xC3 0xA9), extra is 1 and c starts as
        // 0xC3 & 0x1f = 0x03; after one step it becomes (0x03 << 6) | 0x29 = 0xE9.
        const int extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
        char32_t c = extra == 0 ? lead : lead & (0x3f >> extra);
        // A sequence cut off by the end of the input stops at s.size(), so its character is built
        // from the bytes that are there, and i then steps past the end, which ends the outer loop.
        for (int k = 1; k <= extra && i + k < s.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        t += c;
        i += 1 + extra;
    }
    return t;
}

nb::object str_of(tx::TextView t) {
    // The text is handed over as 4-byte characters; CPython's constructor stores the new str in
    // the narrowest kind its widest character allows.
    return vx::own(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data(), static_cast<Py_ssize_t>(t.size())));
}

// The str for each id is made at most once. The pointer returned stays owned by the cache, so a
// caller that stores it must take its own reference, as column_list does.
PyObject *StrCache::get(tx::TextId id) {
    // Growing to the table's current size, rather than to id + 1, also covers every id the table
    // has made since the last growth.
    if (strs_.size() <= id)
        strs_.resize(texts_.size());
    if (!strs_[id].is_valid())
        strs_[id] = str_of(texts_.text(id));
    return strs_[id].ptr();
}

namespace {

nb::object initialize_lines(const vx::Args &a);
nb::object generate_gates_layerd(const vx::Args &a);
nb::object format_gates_layerd(const vx::Args &a);

// ---------------------------------------------------------------- arguments

struct Sizes {
    // Read from the first two arguments and checked by sizes before any caller uses them.
    long long nqubits, ncbits;
};

// Negative counts raise ValueError. A qubit count above the cell limit throws TooLarge instead,
// which callers wrap in sized so that it surfaces as MemoryError.
Sizes sizes(const vx::Args &a) {
    const Sizes s{a.ll(0), a.ll(1)};
    if (s.nqubits < 0)
        vx::value_error("nqubits must be at least 0, got " + std::to_string(s.nqubits));
    if (s.ncbits < 0)
        vx::value_error("ncbits must be at least 0, got " + std::to_string(s.ncbits));
    // The cast to unsigned only happens once both counts are known to be non-negative, so the
    // comparison cannot wrap.
    if (static_cast<unsigned long long>(s.nqubits) > tx::kMaxCells)
        throw tx::TooLarge("the picture would have more than " + std::to_string(tx::kMaxCells) + " rows");
    return s;
}

// A grid failure of size as the MemoryError it stands for.
template <class F> auto sized(F &&f) {
    // The callable's own result is passed through unchanged. Only TooLarge is translated; any
    // other exception propagates as it is.
    try {
        return f();
    } catch (const tx::TooLarge &e) {
        vx::raise(PyExc_MemoryError, e.what());
    }
}

// The fast paths use this to tell whether a module global still is the function built from impl,
// or has been rebound to something else.
bool own(nb::handle f, vx::Impl impl) { return vx::is_function_of(f.ptr(), impl); }

nb::object list_of_lines(const std::vector<std::int64_t> &rows) {
    nb::object l = vx::own(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i)
        PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), vx::check(PyLong_FromLongLong(rows[i])));
    return l;
}

// PyTuple_Pack takes its own reference to each of the two items, so the caller's handles stay
// valid.
nb::object pair(nb::handle first, nb::handle second) { return vx::own(PyTuple_Pack(2, first.ptr(), second.ptr())); }

// A list of the strs of `cells`.
nb::object column_list(const std::vector<tx::TextId> &cells, StrCache &strs) {
    nb::object l = vx::own(PyList_New(static_cast<Py_ssize_t>(cells.size())));
    for (std::size_t r = 0; r < cells.size(); ++r) {
        // Every cell with the same id gets the same str object from the cache. Its reference is
        // added before the list steals one.
        PyObject *s = strs.get(cells[r]);
        Py_INCREF(s);
        PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(r), s);
    }
    return l;
}

// The cells of column `c` of a grid.
std::vector<tx::TextId> grid_column(const tx::Grid &g, std::size_t c) {
    // The column has exactly as many cells as the grid has rows, read one by one through g.cell.
    std::vector<tx::TextId> cells(static_cast<std::size_t>(g.rows().count));
    for (std::size_t r = 0; r < cells.size(); ++r)
        cells[r] = g.cell(c, static_cast<std::int64_t>(r));
    return cells;
}

// ----------------------------------------------------------- initialize_lines

std::int64_t row_count(const Sizes &s) { return 2 * s.nqubits + 1 + tx::digit_count(s.ncbits); }

// The layers of the grid initialize_lines makes, one for every gate and every
// qubit, refused when the grid would be too large.  Every drawing checks it
// before it places a gate, whether or not it builds that grid, so that the
// drawings refuse the same pictures.
std::uint64_t grid_layers(const Sizes &s, Py_ssize_t ngates) {
    // The grid has one more column than layers, for the labels. The gate count comes from a list
    // size, so it is never negative and the cast cannot wrap.
    const auto layers = static_cast<std::uint64_t>(ngates) + static_cast<std::uint64_t>(s.nqubits);
    const auto rows = static_cast<std::uint64_t>(row_count(s));
    // The limit is divided by the column count rather than rows being multiplied by it, so a huge
    // column count cannot overflow the test itself.
    if (rows > tx::kMaxCells / (layers + 1))
        vx::raise(PyExc_MemoryError,
                  "the picture's grid would have " + std::to_string(rows) + " rows by " + std::to_string(layers + 1) +
                      " columns (the labels and " + std::to_string(ngates) + " + " + std::to_string(s.nqubits) +
                      " layers, one per gate and per qubit), more than " + std::to_string(tx::kMaxCells) + " cells");
    return layers;
}

// Returns (blank column, grid). The grid holds the label column followed by one blank column per
// layer, and every column is a list of its own, so writing into one layer never shows in another.
nb::object initialize_lines(const vx::Args &a) {
    const Sizes s = sized([&] { return sizes(a); });
    // The size check runs before anything is allocated. The gates parameter is declared with a
    // list conversion in initialize_lines_def, so reading its length directly is sound here.
    const std::uint64_t layers = grid_layers(s, PyList_GET_SIZE(a.ptr(2)));
    // Interning every text in one table gives repeated texts the same id, and through the StrCache
    // the same str object.
    tx::TextTable texts;
    auto ids = [&](const std::vector<tx::Text> &col) {
        std::vector<tx::TextId> out;
        for (const tx::Text &t : col)
            out.push_back(texts.id(t));
        return out;
    };
    const std::vector<tx::TextId> blank = ids(tx::blank_column(s.nqubits, s.ncbits));
    const std::vector<tx::TextId> labels = ids(tx::label_column(s.nqubits, s.ncbits));
    StrCache strs(texts);
    vx::GcPause pause;
    // The blank column handed back is a separate list from every layer, so changes to the layers
    // leave it untouched.
    nb::object element = column_list(blank, strs);
    nb::object grid = vx::own(PyList_New(static_cast<Py_ssize_t>(layers + 1)));
    PyList_SET_ITEM(grid.ptr(), 0, column_list(labels, strs).release().ptr());
    // Slot 0 already holds the label column, so the blank layers fill slots 1 through layers.
    for (std::uint64_t i = 1; i <= layers; ++i) {
        vx::poll_signals(i, 1 << 12);
        PyList_SET_ITEM(grid.ptr(), static_cast<Py_ssize_t>(i), column_list(blank, strs).release().ptr());
    }
    return pair(element, grid);
}

// ------------------------------------------------------- generate_gates_layerd

// The gates placed on a grid of the module's own, its layers made as needed.
struct Picture {
    // The module's own grid, which holds both the label column and the gate layers.
    tx::Grid grid;
    // What the placer reports once all the gates are placed; it is returned to Python as a list of
    // ints.
    std::vector<std::int64_t> lines_use;
};

Picture draw(const vx::Args &a, const Sizes &s) {
    // Only the refusal of an oversized picture matters here, so the layer count this returns is
    // discarded.
    grid_layers(s, PyList_GET_SIZE(a.ptr(2)));
    // The Grid constructor can throw TooLarge, so it is built inside sized to surface as
    // MemoryError.
    Picture p{sized([&] {
                  return tx::Grid(s.nqubits, tx::blank_column(s.nqubits, s.ncbits),
                                  tx::label_column(s.nqubits, s.ncbits));
              }),
              {}};
    // The placer writes into p.grid. The gate list is argument 2 and the parameter dict is
    // argument 3.
    Placer placer(a, p.grid, s.nqubits, a.ptr(3));
    sized([&] {
        placer.place_all(a.ptr(2));
        return 0;
    });
    p.lines_use = std::move(placer.lines_use());
    return p;
}

// Only the columns the grid has actually used are turned into lists. All of them share one
// StrCache, so equal cells become the same str object.
nb::object columns_of(const tx::Grid &g) {
    StrCache strs(g.texts());
    const std::size_t n = g.used();
    vx::GcPause pause;
    nb::object out = vx::own(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t c = 0; c < n; ++c) {
        vx::poll_signals(c, 1 << 12);
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(c), column_list(grid_column(g, c), strs).release().ptr());
    }
    return out;
}

// The grid a replaced initialize_lines returned: a list of columns (the
// labels first), each its own list of str cells, as many as its blank
// column has.  `columns` is a copy of the outer list, taken when the grid
// is loaded.
struct Handed {
    // The pair unpacked from the replaced function's result, with columns replaced by a copy when
    // it is an exact list.
    nb::object element, columns;
};

[[noreturn]] void bad_grid(const std::string &why) {
    // Declared [[noreturn]], so a caller needs nothing after a failed check.
    vx::type_error("initialize_lines must return a blank column and a list of columns of str cells: " + why);
}

std::vector<tx::Text> texts_of_column(PyObject *col, Py_ssize_t rows, const char *what) {
    // The column itself must be an exact list, while its cells may be instances of str subclasses,
    // because PyUnicode_Check accepts those.
    if (!PyList_CheckExact(col))
        bad_grid(std::string(what) + " is " + vx::describe(col) + ", not a list");
    // Every column must match the blank column's length exactly, neither shorter nor longer.
    if (PyList_GET_SIZE(col) != rows)
        bad_grid(std::string(what) + " has " + std::to_string(PyList_GET_SIZE(col)) + " cells, the blank column " +
                 std::to_string(rows));
    std::vector<tx::Text> out;
    out.reserve(static_cast<std::size_t>(rows));
    for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject *cell = PyList_GET_ITEM(col, r);
        if (!PyUnicode_Check(cell))
            bad_grid(std::string(what) + " holds " + vx::describe(cell) + ", not a str");
        out.push_back(text_of(cell));
    }
    return out;
}

tx::Grid load_grid(const Handed &h, const Sizes &s) {
    PyObject *el = h.element.ptr(), *cols = h.columns.ptr();
    if (!PyList_CheckExact(el))
        bad_grid("the blank column is " + vx::describe(el) + ", not a list");
    if (!PyList_CheckExact(cols) || PyList_GET_SIZE(cols) == 0)
        bad_grid("the columns are " + vx::describe(cols) + ", not a list holding the label column");
    const Py_ssize_t rows = PyList_GET_SIZE(el);
    // Extra rows beyond 2 * nqubits + 1 are accepted; they hold whatever the blank column lays out
    // below the qubits.
    if (rows < 2 * s.nqubits + 1)
        vx::value_error("initialize_lines returned a blank column of " + std::to_string(rows) + " rows; " +
                        std::to_string(s.nqubits) + " qubits need at least " + std::to_string(2 * s.nqubits + 1));
    // The set starts with the blank column, so a layer that is the blank column itself, or any
    // list repeated among the columns, is refused. Writes made into one layer would otherwise show
    // up in another.
    std::unordered_set<PyObject *> seen{el};
    for (Py_ssize_t c = 0; c < PyList_GET_SIZE(cols); ++c)
        if (!seen.insert(PyList_GET_ITEM(cols, c)).second)
            vx::value_error("initialize_lines returned columns that share a list; every column must be its own");
    // Handed columns are added in order, so grid column c always matches index c of the copied
    // outer list.
    tx::Grid g(s.nqubits, texts_of_column(el, rows, "the blank column"),
               texts_of_column(PyList_GET_ITEM(cols, 0), rows, "the label column"));
    for (Py_ssize_t c = 1; c < PyList_GET_SIZE(cols); ++c)
        g.add_layer(texts_of_column(PyList_GET_ITEM(cols, c), rows, "a layer"));
    return g;
}

// Places the gates on the grid a replaced initialize_lines returned and
// writes the cells into its columns; layers beyond them are new lists.
nb::object draw_on_handed(const vx::Args &a, const Sizes &s, nb::handle init) {
    nb::object result = vx::call(init, {a[0], a[1], a[2]});
    auto [element, columns] = vx::unpack2(result);
    // Grid column indexes refer to this copy, so reordering or resizing the caller's outer list
    // later cannot shift them. A non-list is left as it is, for load_grid to refuse.
    if (PyList_CheckExact(columns.ptr()))
        columns = vx::own(PyList_GetSlice(columns.ptr(), 0, PY_SSIZE_T_MAX));
    const Handed h{element, columns};
    tx::Grid g = sized([&] { return load_grid(h, s); });
    // With the write log on, the loops below touch only the cells that placement changed.
    g.log_writes();
    Placer placer(a, g, s.nqubits, a.ptr(3));
    sized([&] {
        placer.place_all(a.ptr(2));
        return 0;
    });
    // Columns at or past this index are layers the grid added during placement, and they get fresh
    // lists.
    const std::size_t handed = static_cast<std::size_t>(PyList_GET_SIZE(h.columns.ptr()));
    const std::size_t n = g.used();
    StrCache strs(g.texts());
    for (const auto &[c, r] : g.writes()) {  // everything checked and made first: nothing below fails
        if (c < handed) {
            PyObject *col = PyList_GET_ITEM(h.columns.ptr(), static_cast<Py_ssize_t>(c));
            // A handed column must still be an exact list of the grid's height in case it changed
            // while the gates were placed. Each written cell's str is made in this pass too, so
            // the store loop below only reads from the cache.
            if (!PyList_CheckExact(col) || PyList_GET_SIZE(col) != g.rows().count)
                vx::raise(PyExc_RuntimeError, "a column of the grid changed while the gates were placed");
        }
        strs.get(g.cell(c, r));
    }
    nb::object out = vx::own(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t c = n; c-- > 0;) {
        if (c < handed) {
            PyObject *col = PyList_GET_ITEM(h.columns.ptr(), static_cast<Py_ssize_t>(c));
            // The result shares the caller's column lists, so the cell writes below show through
            // both the result and the caller's lists.
            Py_INCREF(col);
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(c), col);
        } else {
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(c),
                            column_list(grid_column(g, c), strs).release().ptr());
        }
    }
    for (const auto &[c, r] : g.writes()) {
        if (c >= handed)
            continue;
        // PyList_SetItem steals one reference and releases the old cell, so the cached str gets an
        // extra reference first.
        PyObject *cell = strs.get(g.cell(c, r));
        Py_INCREF(cell);
        PyList_SetItem(PyList_GET_ITEM(h.columns.ptr(), static_cast<Py_ssize_t>(c)), r, cell);
    }
    return pair(out, list_of_lines(placer.lines_use()));
}

nb::object generate_gates_layerd(const vx::Args &a) {
    const Sizes s = sized([&] { return sizes(a); });
    // The global is looked up on every call, so rebinding initialize_lines in the module sends the
    // next call down the handed path.
    nb::handle init = a.global("initialize_lines");
    vx::PathChoice path("generate_gates_layerd");
    // Both conditions must hold for the fast path; otherwise the replaced or original global is
    // called and its grid is drawn on.
    if (!path.fast() || !path.require(own(init, initialize_lines), "initialize_lines is not the package's own"))
        return draw_on_handed(a, s, init);
    Picture p = draw(a, s);
    nb::object columns = columns_of(p.grid);
    return pair(columns, list_of_lines(p.lines_use));
}

// --------------------------------------------------------- format_gates_layerd

// The chain below format_gates_layerd is the module's own.
bool own_layering(const vx::Args &a, vx::PathChoice &path) {
    // The checks short-circuit in order, so once one requirement fails, the later ones are not
    // checked.
    return path.fast() &&
           path.require(own(a.global("generate_gates_layerd"), generate_gates_layerd),
                        "generate_gates_layerd is not the package's own") &&
           path.require(own(a.global("initialize_lines"), initialize_lines),
                        "initialize_lines is not the package's own");
}

// A cell brought to a width with a fill character, made once for each such
// triple: most cells of a picture are the same few texts.
class Padder {
public:
    explicit Padder(tx::TextTable &texts) : texts_(texts) {}
    // For example, every cell with the same id, width and fill is padded only once, and each later
    // request for it is a single map lookup.
    tx::TextId operator()(tx::TextId id, std::size_t width, char32_t fill) {
        const Key key{id, width, fill};
        auto it = done_.find(key);
        if (it != done_.end())
            return it->second;
        // The padded text is built in a buffer reused across calls and then interned, so equal
        // results share one id.
        buf_.clear();
        tx::TextSink sink{buf_};
        tx::put_padded(sink, texts_.text(id), width, fill);
        const tx::TextId padded = texts_.id(buf_);
        done_.emplace(key, padded);
        return padded;
    }

private:
    struct Key {
        tx::TextId id;
        std::size_t width;
        char32_t fill;
        // The defaulted equality, together with Hash, is all that std::unordered_map needs from
        // the key.
        bool operator==(const Key &) const = default;
    };
    struct Hash {
        std::size_t operator()(const Key &k) const {
            // Mixes the id, the width shifted left by 21 and the fill with xor. Equal keys always
            // hash alike, which is the only requirement.
            return (static_cast<std::size_t>(k.id) * 0x9e3779b97f4a7c15ull) ^ (k.width << 21) ^ k.fill;
        }
    };
    // A reference to the table, so a Padder must not outlive the table it interns into.
    tx::TextTable &texts_;
    tx::Text buf_;
    std::unordered_map<Key, tx::TextId, Hash> done_;
};

nb::object formatted_columns(tx::Grid &g) {
    const std::size_t n = g.used();
    // A width of 0 marks a column left exactly as it is, with no padding.
    const std::vector<std::size_t> widths = tx::layout(g, n).widths;
    const tx::Rows rows = g.rows();
    // One cell buffer is reused for every column; column_list copies it into a new list each time,
    // so the reuse is harmless.
    std::vector<tx::TextId> cells(static_cast<std::size_t>(rows.count));
    Padder pad(g.texts());
    StrCache strs(g.texts());
    vx::GcPause pause;
    nb::object out = vx::own(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t c = 0; c < n; ++c) {
        vx::poll_signals(c, 1 << 12);
        for (std::int64_t r = 0; r < rows.count; ++r) {
            const tx::TextId id = g.cell(c, r);
            cells[static_cast<std::size_t>(r)] = widths[c] ? pad(id, widths[c], rows.fill(r)) : id;
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(c), column_list(cells, strs).release().ptr());
    }
    return out;
}

// Pads the layers of columns a replaced generate_gates_layerd returned, in
// place; every new cell is made before the first is stored.
nb::object format_handed(nb::handle columns, long long nqubits) {
    PyObject *cols = columns.ptr();
    // Unlike load_grid, this accepts list subclasses, both for the outer list and for each layer.
    if (!PyList_Check(cols) || PyList_GET_SIZE(cols) == 0)
        vx::type_error("generate_gates_layerd must return a list of columns, the label column first; got " +
                       vx::describe(cols));
    const Py_ssize_t n = PyList_GET_SIZE(cols);
    // The result is a shallow copy that shares the layer lists, so padding stored into them shows
    // in both the result and the caller's columns. It also holds the references that keep those
    // layers alive for the raw pointers kept in padded.
    nb::object out = vx::own(PyList_GetSlice(cols, 0, n));
    std::vector<std::pair<PyObject *, std::vector<nb::object>>> padded;
    tx::Text buf;
    // The label column at index 0 is never padded.
    for (Py_ssize_t c = 1; c < n; ++c) {
        PyObject *layer = PyList_GET_ITEM(cols, c);
        if (!PyList_Check(layer))
            vx::type_error("a layer must be a list of str cells, got " + vx::describe(layer));
        const Py_ssize_t rows = PyList_GET_SIZE(layer);
        std::size_t longest = 0;
        for (Py_ssize_t r = 0; r < rows; ++r) {
            PyObject *cell = PyList_GET_ITEM(layer, r);
            if (!PyUnicode_Check(cell))
                vx::type_error("a layer must be a list of str cells, got the cell " + vx::describe(cell));
            longest = std::max(longest, static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell)));
        }
        const std::size_t width = tx::padded_width(longest);
        // A layer whose padded width comes out as 0 is left as it is.
        if (!width)
            continue;
        // Each row's fill character comes from a row layout built for this layer's own row count.
        const tx::Rows kinds{nqubits, rows};
        auto &cells = padded.emplace_back(layer, std::vector<nb::object>{}).second;
        for (Py_ssize_t r = 0; r < rows; ++r) {
            buf.clear();
            tx::TextSink sink{buf};
            tx::put_padded(sink, text_of(PyList_GET_ITEM(layer, r)), width, kinds.fill(r));
            cells.push_back(str_of(buf));
        }
    }
    // Stores happen only after every layer has been checked and every padded str made, so a type
    // error in any layer leaves all layers unchanged.
    for (auto &[layer, cells] : padded)
        for (std::size_t r = 0; r < cells.size(); ++r)
            vx::check(PyList_SetItem(layer, static_cast<Py_ssize_t>(r), cells[r].release().ptr()));
    return out;
}

nb::object format_gates_layerd(const vx::Args &a) {
    const Sizes s = sized([&] { return sizes(a); });
    vx::PathChoice path("format_gates_layerd");
    if (own_layering(a, path)) {
        Picture p = draw(a, s);
        nb::object columns = formatted_columns(p.grid);
        return pair(columns, list_of_lines(p.lines_use));
    }
    // Width is not passed on: the replaced chain is called with the four drawing arguments only.
    nb::object result = vx::call(a.global("generate_gates_layerd"), {a[0], a[1], a[2], a[3]});
    auto [columns, lines_use] = vx::unpack2(result);
    // Its lines_use is passed back unchanged, without any check.
    nb::object formatted = format_handed(columns, s.nqubits);
    return pair(formatted, lines_use);
}

// ----------------------------------------------------------- add_gates_to_lines

// The spacer width: no spacer for a negative one, too large for the limits
// beyond them.
long long spacer_of(PyObject *width) {
    int overflow = 0;
    // For example, -3 gives 0, meaning no spacer, and 4 gives 4. A value too large for long long
    // sets overflow to 1 instead of failing.
    const long long w = PyLong_AsLongLongAndOverflow(width, &overflow);
    // Only a real conversion error is raised here; a genuine -1 with no error pending falls
    // through to become 0.
    if (w == -1 && PyErr_Occurred())
        throw vx::error_already_set{};
    if (overflow < 0 || w < 0)
        return 0;
    if (overflow > 0 || static_cast<unsigned long long>(w) > tx::kMaxChars)
        throw tx::TooLarge("a spacer of more than " + std::to_string(tx::kMaxChars) + " characters");
    return w;
}

// Writes a row straight into a new str of the row's length and widest
// character.
struct StrSink {
    // The kind and data come from a str made with the row's measured length and widest character,
    // so narrowing each character in copy cannot lose bits.
    int kind;
    void *data;
    // The write position, counted in characters rather than bytes.
    std::size_t at = 0;

    template <class C> void copy(tx::TextView t) {
        C *p = static_cast<C *>(data) + at;
        for (std::size_t i = 0; i < t.size(); ++i)
            p[i] = static_cast<C>(t[i]);
    }
    template <class C> void repeat(char32_t c, std::size_t n) {
        std::fill_n(static_cast<C *>(data) + at, n, static_cast<C>(c));
    }

    void text(tx::TextView t) {
        switch (kind) {
        case PyUnicode_1BYTE_KIND: copy<Py_UCS1>(t); break;
        case PyUnicode_2BYTE_KIND: copy<Py_UCS2>(t); break;
        default: copy<Py_UCS4>(t); break;
        }
        at += t.size();
    }
    void fill(char32_t c, std::size_t n) {
        switch (kind) {
        case PyUnicode_1BYTE_KIND: repeat<Py_UCS1>(c, n); break;
        case PyUnicode_2BYTE_KIND: repeat<Py_UCS2>(c, n); break;
        default: repeat<Py_UCS4>(c, n); break;
        }
        at += n;
    }
};

nb::object joined_rows(const tx::Grid &g, long long spacer) {
    // Every row is produced in two passes over a block of rows. The first pass measures each row's
    // length and widest character, then an exact-size str is made for it, and the second pass
    // writes straight into its buffer.
    const tx::Layout l = tx::layout(g, g.used());
    sized([&] {
        // Checked before any str is allocated, so an oversized picture raises MemoryError instead
        // of partly building the list.
        tx::check_row_size(g, l, spacer);
        return 0;
    });
    const std::int64_t count = g.rows().count;
    nb::object out = vx::own(PyList_New(static_cast<Py_ssize_t>(count)));
    tx::MeasureSink measures[tx::kRowBlock];
    StrSink sinks[tx::kRowBlock];
    for (std::int64_t r0 = 0; r0 < count; r0 += tx::kRowBlock) {
        vx::check(PyErr_CheckSignals());
        const std::int64_t r1 = std::min(count, r0 + tx::kRowBlock);
        // The measures are reset for every block, since each MeasureSink only accumulates over the
        // rows it is given.
        std::fill(measures, measures + tx::kRowBlock, tx::MeasureSink{});
        tx::put_rows(g, l, spacer, r0, r1, measures);
        for (std::int64_t r = r0; r < r1; ++r) {
            const tx::MeasureSink &m = measures[r - r0];
            PyObject *s = vx::check(PyUnicode_New(static_cast<Py_ssize_t>(m.length), m.maxchar));
            // The new str belongs to the list at once, so the list keeps hold of it even if a
            // later step of the loop raises.
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), s);
            sinks[r - r0] = StrSink{static_cast<int>(PyUnicode_KIND(s)), PyUnicode_DATA(s)};
        }
        tx::put_rows(g, l, spacer, r0, r1, sinks);
        // Any mismatch between the measuring pass and the writing pass is caught here, rather than
        // leaving a row only partly written.
        for (std::int64_t i = 0; i < r1 - r0; ++i)
            if (sinks[i].at != measures[i].length)
                vx::raise(PyExc_SystemError, "a row of the picture came out longer or shorter than measured");
    }
    return out;
}

// Joins the columns a replaced format_gates_layerd returned, row by row,
// for as many rows as the label column has.
nb::object join_handed(nb::handle columns, long long nqubits, long long spacer) {
    PyObject *cols = columns.ptr();
    if (!PyList_Check(cols) || PyList_GET_SIZE(cols) == 0 || !PyList_Check(PyList_GET_ITEM(cols, 0)))
        vx::type_error("format_gates_layerd must return a list of lists of str cells, the label column first; got " +
                       vx::describe(cols));
    // A snapshot of the outer list, so its length and order stay fixed while the rows are built.
    nb::object snapshot = vx::own(PyList_GetSlice(cols, 0, PY_SSIZE_T_MAX));
    const Py_ssize_t n = PyList_GET_SIZE(snapshot.ptr());
    // The label column sets the row count. A longer column has its extra cells ignored, and a
    // shorter one is refused just below.
    const Py_ssize_t nl = PyList_GET_SIZE(PyList_GET_ITEM(snapshot.ptr(), 0));
    for (Py_ssize_t c = 0; c < n; ++c) {
        PyObject *col = PyList_GET_ITEM(snapshot.ptr(), c);
        if (!PyList_Check(col) || PyList_GET_SIZE(col) < nl)
            vx::type_error("every column must be a list with a cell for each row of the label column, got " +
                           vx::describe(col));
    }
    const tx::Rows kinds{nqubits, nl};
    nb::object out = vx::own(PyList_New(nl));
    std::uint64_t total = 0;
    tx::Text buf;
    for (Py_ssize_t r = 0; r < nl; ++r) {
        vx::check(PyErr_CheckSignals());
        buf.clear();
        const char32_t fill = kinds.fill(r);
        for (Py_ssize_t c = 0; c < n; ++c) {
            // Cells are only type-checked as they are read, so a bad cell raises partway through
            // building the rows.
            PyObject *cell = PyList_GET_ITEM(PyList_GET_ITEM(snapshot.ptr(), c), r);
            if (!PyUnicode_Check(cell))
                vx::type_error("a cell must be a str, got " + vx::describe(cell));
            // The running total covers every row built so far, so the cap applies to the whole
            // picture rather than to any single row.
            total += static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(cell)) + static_cast<std::uint64_t>(spacer);
            if (total > tx::kMaxChars)
                vx::raise(PyExc_MemoryError,
                          "the picture's rows would hold more than " + std::to_string(tx::kMaxChars) + " characters");
            buf += text_of(cell);
            // Every cell, the last included, is followed by the spacer. With cells "ab" and "c",
            // spacer 2 and fill f, the row comes out as "abffcff".
            buf.append(static_cast<std::size_t>(spacer), fill);
        }
        PyList_SET_ITEM(out.ptr(), r, str_of(buf).release().ptr());
    }
    return out;
}

nb::object add_gates_to_lines(const vx::Args &a) {
    const Sizes s = sized([&] { return sizes(a); });
    // The width is parsed before any drawing, so a width that is too large fails first, as
    // MemoryError.
    const long long spacer = sized([&] { return spacer_of(a.ptr(4)); });
    nb::handle format = a.global("format_gates_layerd");
    vx::PathChoice path("add_gates_to_lines");
    // The fast path needs all three globals still to be the module's own; the format check comes
    // first, so a replaced format skips the other two checks.
    if (path.require(own(format, format_gates_layerd), "format_gates_layerd is not the package's own") &&
        own_layering(a, path)) {
        Picture p = draw(a, s);
        nb::object rows = joined_rows(p.grid, spacer);
        return pair(rows, list_of_lines(p.lines_use));
    }
    // As in format_gates_layerd, the width is not passed on; the spacer is applied only when the
    // returned columns are joined.
    nb::object result = vx::call(format, {a[0], a[1], a[2], a[3]});
    auto [columns, lines_use] = vx::unpack2(result);
    nb::object rows = join_handed(columns, s.nqubits, spacer);
    return pair(rows, lines_use);
}

// ------------------------------------------------------------------ the defs

vx::FunctionDef initialize_lines_def() {
    // Declares the three parameters; the gates list is only counted here, to size the grid.
    return {.name = "initialize_lines",
            .impl = initialize_lines,
            .params = {{"nqubits", vx::Conv::Int}, {"ncbits", vx::Conv::Int}, {"gates", vx::Conv::List}},
            .doc = "Initialize a blank circuit."};
}

// The four parameters shared by the three drawing functions below.
const std::vector<vx::Param> kDrawParams = {
    {"nqubits", vx::Conv::Int}, {"ncbits", vx::Conv::Int}, {"gates", vx::Conv::List}, {"params_value", vx::Conv::Dict}};

vx::FunctionDef generate_gates_layerd_def() {
    return {.name = "generate_gates_layerd",
            .impl = generate_gates_layerd,
            .params = kDrawParams,
            .return_annotation = "tuple[list, list]"};
}

vx::FunctionDef format_gates_layerd_def() {
    return {.name = "format_gates_layerd", .impl = format_gates_layerd, .params = kDrawParams};
}

vx::FunctionDef add_gates_to_lines_def() {
    std::vector<vx::Param> params = kDrawParams;
    params.push_back({"width", vx::Conv::Int});
    // Width is appended last and is the only parameter with a default; its default of 4 gives a
    // four-character spacer after every cell.
    return {.name = "add_gates_to_lines", .impl = add_gates_to_lines, .params = params, .defaults = {vx::int_obj(4)}};
}

// These namespace-scope objects are built during static initialization, each pairing a name with
// the function that makes its def.
Register reg_initialize_lines("initialize_lines", initialize_lines_def);
Register reg_generate_gates_layerd("generate_gates_layerd", generate_gates_layerd_def);
Register reg_format_gates_layerd("format_gates_layerd", format_gates_layerd_def);
Register reg_add_gates_to_lines("add_gates_to_lines", add_gates_to_lines_def);

}  // namespace
}  // namespace gatework::drawing
