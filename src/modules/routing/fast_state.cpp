// The pass object's state as the SABRE engine sees it, and back: options,
// mapping and coupling graph read into arrays, and v2p, p2v,
// decay_parameter, extended_successor_set and the query cache written as
// the reference path would have left them.
#include "fast_deferred.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>

namespace routing::fast {

// Gives the same "forward"/"reverse" strings that the reference traversal stores as dag_id;
// fill_cache uses them as the first element of each cache key.
const char *dag_id(Direction dir) { return dir == Direction::Forward ? "forward" : "reverse"; }

// What the fast run stands in for: the pass's methods and module names.
const vx::FastPathNeeds kNeeds{
    "SabreRouting",
    {"extract_qubits", "update_v2p_and_p2v_mapping", "qc2dag", "split_qubits", "nx"},
    {
        "SabreRouting._distance_matrix_element",
        "SabreRouting._dag_successors",
        "SabreRouting._dag_predecessors",
        "SabreRouting._get_nodes",
        "SabreRouting._initialize_v2p_p2v",
        "SabreRouting._mapping_node_to_gate_info",
        "SabreRouting._get_extended_successor_set",
        "SabreRouting._get_execute_node_list",
        "SabreRouting._has_no_correlation_on_front_layer",
        "SabreRouting._get_swap_candidate_list",
        "SabreRouting._reset_decay_parameter",
        "SabreRouting._update_decay_parameter",
        "SabreRouting._heuristic_score_basic",
        "SabreRouting._heuristic_score_lookahead",
        "SabreRouting._heuristic_score_basic_decay",
        "SabreRouting._heuristic_score_lookahead_decay",
        "SabreRouting._heuristic_score",
        "SabreRouting._single_sabre_routing",
    },
};

namespace {

// numpy's ndarray: a distance matrix of any other type may index otherwise.
bool exact_ndarray(nb::handle dm) {
    // PyImport_GetModule only looks numpy up in sys.modules and never imports it, so null means
    // the module is absent or the lookup failed; in both cases the answer is false.
    PyObject *np = PyImport_GetModule(vx::intern("numpy"));  // loaded: the routing module imports networkx's numpy
    if (!np) {
        vx::clear_ordinary_error();
        return false;
    }
    // Stealing the new reference means it is released on every return below.
    nb::object hold = nb::steal(np);
    // Only the exact type passes, so an ndarray subclass gives false; the type is compared with
    // the ndarray that remember kept for numpy, not with whatever numpy.ndarray currently names.
    return reinterpret_cast<PyObject *>(Py_TYPE(dm.ptr())) == vx::original(PyModule_GetDict(np), "ndarray");
}

// Numbers the virtual qubits by ascending integer key and the physical qubits by their position in
// v2p's iteration order, then checks that p2v inverts v2p. Example: v2p {3: 10, 1: 20} gives order
// [1, 0], so key 1 is V0 and key 3 is V1; 10 is P0 and 20 is P1, so v2p[V1]=P0 and v2p[V0]=P1.
bool prepare_mapping(nb::handle self, Setup &s) {
    nb::object v2p = vx::getattr(self, vx::intern("v2p"));
    nb::object p2v = vx::getattr(self, vx::intern("p2v"));
    // Only exact dicts are read, so PyDict_Next and the size macros see the real contents.
    if (!PyDict_CheckExact(v2p.ptr()) || !PyDict_CheckExact(p2v.ptr()))
        return false;
    const Py_ssize_t n = PyDict_GET_SIZE(v2p.ptr());
    // Both dicts must have the same size, and n below 2^30 keeps every number inside int32_t and
    // the packed arc keys of prepare_topology.
    if (PyDict_GET_SIZE(p2v.ptr()) != n || n >= (1 << 30))
        return false;
    s.n = static_cast<std::int32_t>(n);
    std::vector<std::pair<long long, PyObject *>> keys;
    std::vector<PyObject *> vals;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(v2p.ptr(), &pos, &k, &v)) {
        long long kv;
        // Any key that exact_ll rejects makes the whole mapping unreadable.
        if (!vx::exact_ll(k, kv))
            return false;
        keys.emplace_back(kv, k);
        vals.push_back(v);
    }
    std::vector<std::int32_t> order(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        order[i] = static_cast<std::int32_t>(i);
    // Ties cannot occur because a dict holds distinct integer keys.
    std::sort(order.begin(), order.end(), [&](int x, int y) { return keys[x].first < keys[y].first; });
    std::vector<es::VirtQ> num_of(n);
    s.vkeys.resize(n);
    s.vdict = vx::own(PyDict_New());
    // The r-th smallest key becomes virtual number r; vdict maps the key object to r and vnum maps
    // its integer value to r.
    for (Py_ssize_t r = 0; r < n; ++r) {
        const es::VirtQ v{static_cast<std::int32_t>(r)};
        num_of[order[r]] = v;
        s.vkeys[r] = nb::borrow(keys[order[r]].second);
        s.vnum[keys[order[r]].first] = v;
        vx::check(PyDict_SetItem(s.vdict.ptr(), keys[order[r]].second, vx::int_obj(r).ptr()));
    }
    // Virtual numbers in v2p's iteration order, so flush_state and p2v_of rebuild the dicts in the
    // original insertion order.
    s.key_order = num_of;
    // physical numbers in v2p order; they must be distinct and p2v their inverse
    s.pdict = vx::own(PyDict_New());
    s.phys.resize(n);
    s.v2p.assign(n, es::PhysQ{});
    for (Py_ssize_t i = 0; i < n; ++i) {
        vx::check(PyDict_SetItem(s.pdict.ptr(), vals[i], vx::int_obj(i).ptr()));
        s.phys[i] = nb::borrow(vals[i]);
        s.v2p[num_of[i]] = es::PhysQ{static_cast<std::int32_t>(i)};
        // Every physical value must appear in p2v and map back to the same key; keys[i] is still
        // in iteration order, matching vals[i].
        PyObject *back = PyDict_GetItemWithError(p2v.ptr(), vals[i]);
        if (!back) {
            if (PyErr_Occurred())
                throw vx::error_already_set{};
            return false;
        }
        long long bv;
        if (!vx::exact_ll(back, bv) || bv != keys[i].first)
            return false;
    }
    // If two keys share a physical object, pdict holds fewer than n entries, so a non-injective
    // v2p is rejected here.
    return PyDict_GET_SIZE(s.pdict.ptr()) == n;
}

}  // namespace

// Returns -1 for an object that is not one of v2p's physical values; an error raised by hashing or
// comparison propagates as an exception.
std::int32_t phys_num(const Setup &s, PyObject *o) {
    PyObject *r = PyDict_GetItemWithError(s.pdict.ptr(), o);
    if (!r) {
        if (PyErr_Occurred())
            throw vx::error_already_set{};
        return -1;
    }
    return static_cast<std::int32_t>(PyLong_AsLong(r));
}

namespace {

// Reorders the distance matrix into the physical numbering. row[p] is the matrix index that
// physical_qubits_index gives phys[p]. Example: if phys[0] has index 2, row 0 of topo.dist is read
// from matrix row 2. The used flags require those indices to form a permutation of 0..n-1.
bool prepare_topology(nb::handle self, Setup &s) {
    const std::int32_t n = s.n;
    nb::object index = vx::getattr(self, vx::intern("physical_qubits_index"));
    nb::object dm = vx::getattr(self, vx::intern("distance_matrix"));
    if (!PyDict_CheckExact(index.ptr()) || !exact_ndarray(dm))
        return false;
    std::vector<long long> row(n);
    std::vector<std::uint8_t> used(n, 0);
    for (std::int32_t p = 0; p < n; ++p) {
        PyObject *r = PyDict_GetItemWithError(index.ptr(), s.phys[p].ptr());
        if (!r) {
            if (PyErr_Occurred())
                throw vx::error_already_set{};
            return false;
        }
        long long rv;
        if (!vx::exact_ll(r, rv) || rv < 0 || rv >= n || used[rv])
            return false;
        used[rv] = 1;
        row[p] = rv;
    }
    Py_buffer view;
    // PyBUF_RECORDS_RO asks for format and strides, so non-contiguous arrays can be read too.
    if (PyObject_GetBuffer(dm.ptr(), &view, PyBUF_RECORDS_RO) < 0) {
        vx::clear_ordinary_error();
        return false;
    }
    // Only native float64 ("d") in an n-by-n shape is accepted, which ties the matrix size to the
    // number of mapped qubits.
    bool ok =
        view.ndim == 2 && view.format && std::strcmp(view.format, "d") == 0 && view.shape[0] == n && view.shape[1] == n;
    if (ok) {
        s.topo.n = n;
        s.topo.dist.assign(static_cast<std::size_t>(n) * n, 0.0);
        const char *base = static_cast<const char *>(view.buf);
        for (std::int32_t i = 0; i < n && ok; ++i)
            for (std::int32_t j = 0; j < n; ++j) {
                double d;
                // memcpy reads through arbitrary strides without assuming the address is aligned.
                std::memcpy(&d, base + row[i] * view.strides[0] + row[j] * view.strides[1], sizeof d);
                // whole numbers (or no path), so every sum of them is exact
                if (!(d >= 0) || (std::isfinite(d) && (d != std::floor(d) || d > 1e9))) {
                    ok = false;
                    break;
                }
                s.topo.dist[static_cast<std::size_t>(i) * n + j] = d;
            }
    }
    // The buffer is released on both the success and the failure path before returning.
    PyBuffer_Release(&view);
    if (!ok)
        return false;
    nb::object graph = vx::getattr(self, vx::intern("coupling_graph"));
    // CSR layout: the neighbours of p are nb[nb_off[p]] up to nb[nb_off[p+1]], so the offsets
    // start with a single 0.
    s.topo.nb_off.assign(1, 0);
    s.topo.nb.clear();
    // neighbours in adjacency order, without self-loops (they exchange nothing)
    std::unordered_set<std::int64_t> arcs;
    for (std::int32_t p = 0; p < n; ++p) {
        nb::object nl =
            vx::own(PySequence_List(vx::call(vx::getattr(graph, vx::intern("neighbors")), {s.phys[p]}).ptr()));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(nl.ptr()); ++j) {
            // A neighbour that is not one of v2p's physical values cannot be numbered, so the
            // topology is rejected.
            std::int32_t o = phys_num(s, PyList_GET_ITEM(nl.ptr(), j));
            if (o < 0)
                return false;
            if (o == p)
                continue;
            s.topo.nb.push_back(es::PhysQ{o});
            // The key packs p into the high 32 bits and o into the low 32; both are below 2^30, so
            // the key stays non-negative.
            arcs.insert(static_cast<std::int64_t>(p) << 32 | o);
        }
        s.topo.nb_off.push_back(static_cast<std::int32_t>(s.topo.nb.size()));
    }
    // the engine takes couplers both ways (an undirected graph)
    for (std::int64_t arc : arcs)
        if (!arcs.count((arc & 0xffffffff) << 32 | arc >> 32))
            return false;
    return true;
}

}  // namespace

// Builds ("swap", key_a, key_b) tuples in the order given by tied and draws one with the module's
// random.choice, so its random stream is used. The result is found by identity first, then by
// equality in case a replaced choice returns an equal copy.
std::size_t HooksBase::choose(std::span<const es::Candidate> tied) {
    nb::object list = vx::own(PyList_New(static_cast<Py_ssize_t>(tied.size())));
    nb::handle swap = vx::intern("swap");
    for (std::size_t i = 0; i < tied.size(); ++i)
        PyList_SET_ITEM(
            list.ptr(), static_cast<Py_ssize_t>(i),
            vx::check(PyTuple_Pack(3, swap.ptr(), s_.vkeys[tied[i].a.i].ptr(), s_.vkeys[tied[i].b.i].ptr())));
    nb::object r = vx::call(vx::getattr(a_.global("random"), vx::intern("choice")), {list});
    for (std::size_t i = 0; i < tied.size(); ++i)
        if (PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)) == r.ptr())
            return i;
    for (std::size_t i = 0; i < tied.size(); ++i)
        if (vx::equal(PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i)), r))
            return i;
    // Any other return value is rejected with a ValueError.
    vx::value_error("random.choice returned an object that is not one of the SWAP candidates.");
}

void HooksBase::swap(es::Candidate c, const es::Layout &layout) {
    // The record names the physical qubit objects of the current layout; each item is INCREF'd
    // because PyTuple_SET_ITEM steals a reference.
    PyObject *items[3] = {vx::intern("swap"), phys(layout, c.a), phys(layout, c.b)};
    nb::object t = vx::own(PyTuple_New(3));
    for (Py_ssize_t i = 0; i < 3; ++i) {
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(t.ptr(), i, items[i]);
    }
    append_record(t);
}

// Runs pending signal handlers once per traversal, so a KeyboardInterrupt stops the run between
// traversals.
void HooksBase::poll() { vx::check(PyErr_CheckSignals()); }

void HooksBase::untrack_scalars(nb::handle tuple) {
    // A tuple of scalars can hold no reference cycle: the collector
    // need not track it (as it would decide itself on its first pass).
    PyObject *t = tuple.ptr();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i) {
        PyObject *x = PyTuple_GET_ITEM(t, i);
        PyTypeObject *tp = Py_TYPE(x);
        // A nested tuple counts as a scalar only if it is already untracked, so an outer record
        // can be untracked only after its inner tuples have been.
        if (!(tp == &PyLong_Type || tp == &PyUnicode_Type || tp == &PyFloat_Type || tp == &PyBool_Type ||
              (tp == &PyTuple_Type && !PyObject_GC_IsTracked(x))))
            return;
    }
    if (PyObject_GC_IsTracked(t))
        PyObject_GC_UnTrack(t);
}

void HooksBase::append_record(nb::handle record) {
    // Untracking happens before the append, so the record never enters the list while still
    // tracked.
    untrack_scalars(record);
    vx::check(PyList_Append(out_.ptr(), record.ptr()));
}

// Maps each physical object to its virtual key, inserted in the original v2p order.
nb::object p2v_of(const Setup &s, const es::Layout &layout) {
    nb::object d = vx::own(PyDict_New());
    for (es::VirtQ v : s.key_order)
        vx::check(PyDict_SetItem(d.ptr(), s.phys[layout.phys(v).i].ptr(), s.vkeys[v.i].ptr()));
    return d;
}

// Writes back only what the run changed. v2p and p2v are rebuilt only after a swap.
// decay_parameter is rebuilt only when decay is on and was reset. extended_successor_set is
// rebuilt only with lookahead and an extended set that has a DAG.
void flush_state(nb::handle self, const Setup &s, const es::Engine &eng, const NameOf &name) {
    if (eng.swapped()) {
        nb::object v2p = vx::own(PyDict_New());
        for (es::VirtQ v : s.key_order)
            vx::check(PyDict_SetItem(v2p.ptr(), s.vkeys[v.i].ptr(), s.phys[eng.layout().phys(v).i].ptr()));
        vx::setattr(self, "v2p", v2p);
        vx::setattr(self, "p2v", p2v_of(s, eng.layout()));
    }
    if (s.opt.decay && eng.decay().reset_once) {
        nb::object pl = vx::own(PySequence_List(vx::getattr(self, vx::intern("physical_qubits")).ptr()));
        nb::object d = vx::own(PyDict_New());
        nb::object one = vx::int_obj(1);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pl.ptr()); ++i) {
            PyObject *q = PyList_GET_ITEM(pl.ptr(), i);
            // With decay on, prepare checked that physical_qubits lists each physical number
            // exactly once, so phys_num finds each entry.
            const double x = eng.decay().f[es::PhysQ{phys_num(s, q)}];
            // Exactly 1.0 is stored as the shared int 1; any other value is stored as a float.
            nb::object val = x == 1.0 ? one : vx::own(PyFloat_FromDouble(x));
            vx::check(PyDict_SetItem(d.ptr(), q, val.ptr()));
        }
        vx::setattr(self, "decay_parameter", d);
    }
    if (s.opt.lookahead && eng.extended().dag()) {
        // The set removes duplicate node names; the list then follows the set's iteration order.
        nb::object set = vx::own(PySet_New(nullptr));
        for (std::int32_t u : eng.extended().nodes())
            vx::check(PySet_Add(set.ptr(), name(*eng.extended().dag(), u)));
        vx::setattr(self, "extended_successor_set", vx::own(PySequence_List(set.ptr())));
    }
}

// Collects every (direction, kind, node) whose last-use time is nonzero, keeps the kCacheBound
// most recent, and sorts them oldest first. Example: with a bound of 2 and times 5, 1, 9,
// nth_element moves 5 and 9 to the end, the erase leaves them, and the sort gives [5, 9].
std::vector<CacheEntry> cache_entries(const es::Engine &eng) {
    std::vector<CacheEntry> entries;
    for (Direction dir : es::kDirections)
        for (es::QueryClock::Kind kind : es::QueryClock::kKinds) {
            const auto &lu = eng.queries().last_use(dir, kind);
            for (std::size_t u = 0; u < lu.size(); ++u)
                if (lu[u])
                    entries.push_back({lu[u], static_cast<std::int32_t>(u), dir, kind});
        }
    const auto bound = static_cast<std::ptrdiff_t>(kCacheBound);
    auto by_time = [](const CacheEntry &x, const CacheEntry &y) { return x.t < y.t; };
    if (entries.size() > kCacheBound) {
        // nth_element puts the bound largest times at the end without fully sorting; the erase
        // drops the rest.
        std::nth_element(entries.begin(), entries.end() - bound, entries.end(), by_time);
        entries.erase(entries.begin(), entries.end() - bound);
    }
    // Oldest first, so the most recently used entry is inserted last into the cache.
    std::sort(entries.begin(), entries.end(), by_time);
    return entries;
}

void fill_cache(nb::handle cache, const std::vector<CacheEntry> &entries, const Dags &dags, const NameOf &name) {
    es::PerDirection<nb::object> ids;
    for (Direction dir : es::kDirections)
        ids[dir] = vx::str_obj(dag_id(dir));
    nb::handle kinds[2] = {vx::intern("successors"), vx::intern("predecessors")};
    for (const CacheEntry &e : entries) {
        const es::Dag &g = *dags[e.dir];
        const bool successors = e.kind == es::QueryClock::Successors;
        auto nodes = successors ? g.succs(e.node) : g.preds(e.node);
        nb::object l = vx::own(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            PyObject *o = name(e.dir, nodes[i]);
            Py_INCREF(o);
            PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), o);
        }
        // PyLong_FromVoidPtr of the node object's address gives the value CPython's id() returns
        // for it.
        nb::object id = vx::own(PyLong_FromVoidPtr(name(e.dir, e.node)));
        nb::object key = vx::own(PyTuple_Pack(3, ids[e.dir].ptr(), id.ptr(), kinds[successors ? 0 : 1].ptr()));
        vx::check(PyObject_SetItem(cache.ptr(), key.ptr(), l.ptr()));
    }
}

namespace {

[[noreturn]] void raise_failure(const es::Failure &f, Direction dir, const NameOf &name) {
    // A conflict has a fixed message; the other failures list the front layer's node names.
    if (f.kind == es::Failure::Conflict)
        vx::value_error(kConflict);
    nb::object front = vx::own(PyList_New(0));
    for (std::int32_t u : f.front)
        vx::check(PyList_Append(front.ptr(), name(dir, u)));
    vx::raise_format(PyExc_ValueError, f.kind == es::Failure::NoCandidate ? kNoCandidate : kUnscorable, {front});
}

}  // namespace

// Alternates forward and reverse DAGs; the last traversal emits. Because run always passes an odd
// total, the last index is even, so the emitting traversal is forward. Only the last traversal's
// swap count is returned.
long long traverse_all(nb::handle self, const Setup &s, es::Engine &eng, const Dags &dags, long long total,
                       HooksBase &hooks, nb::object &best_p2v, const std::function<void(Direction)> &place,
                       const std::function<void()> &flush, const NameOf &name) {
    // The records the run makes hold no cycles: the collector need not walk
    // the heap over and over meanwhile.
    vx::GcPause gc_pause;
    long long nswap = 0;
    try {
        for (long long idx = 0; idx < total; ++idx) {
            hooks.poll();
            const bool last = idx == total - 1;
            const Direction dir = idx % 2 == 0 ? Direction::Forward : Direction::Reverse;
            if (last) {
                vx::setattr(self, "do_map_node_to_gate", nb::handle(Py_True));
                // best_p2v is the mapping the emitting traversal starts from, taken before place
                // and traverse change anything.
                best_p2v = p2v_of(s, eng.layout());
            }
            place(dir);
            try {
                nswap = eng.traverse(*dags[dir], dir, last, hooks);
            } catch (const es::Failure &f) {
                raise_failure(f, dir, name);
            }
        }
    } catch (vx::error_already_set &) {
        // a failed hook or traversal: leave the state as it stood at the failure
        {
            vx::PendingError pending;  // an error of the flush itself is dropped
            try {
                flush();
            } catch (...) {
            }
        }
        // Rethrows the original error, not one from the flush.
        throw;
    }
    // On success the state is flushed once, after the last traversal.
    flush();
    return nswap;
}

// Reads the options into s.opt and then the mapping and topology; a false return means the pass's
// state cannot be read into arrays. Example: "lookahead_decay" sets both flags, "basic" sets
// neither.
bool prepare(const vx::Args &a, nb::handle self, Setup &s) {
    (void)a;
    nb::object h = vx::getattr(self, vx::intern("heuristic"));
    if (!PyUnicode_CheckExact(h.ptr()))
        return false;
    const std::string_view hv = vx::utf8(h);
    if (hv != "basic" && hv != "lookahead" && hv != "basic_decay" && hv != "lookahead_decay")
        return false;
    // The substring tests are exact because only the four names above get this far.
    s.opt.lookahead = hv.find("lookahead") != std::string_view::npos;
    s.opt.decay = hv.find("decay") != std::string_view::npos;
    nb::object rc = vx::getattr(self, vx::intern("do_random_choice"));
    // Only True or False passes, not other integers.
    if (!PyBool_Check(rc.ptr()))
        return false;
    s.opt.random_choice = rc.ptr() == Py_True;
    nb::object w = vx::getattr(self, vx::intern("max_extended_set_weight"));
    // An exact float only, so an int weight gives false.
    if (!PyFloat_CheckExact(w.ptr()))
        return false;
    s.opt.max_weight = PyFloat_AS_DOUBLE(w.ptr());
    if (!prepare_mapping(self, s) || !prepare_topology(self, s))
        return false;
    if (s.opt.decay) {
        nb::object pl = vx::getattr(self, vx::intern("physical_qubits"));
        // With decay on, physical_qubits must be an exact list of n distinct physical values,
        // which is what flush_state relies on when it looks each one up.
        if (!PyList_CheckExact(pl.ptr()) || PyList_GET_SIZE(pl.ptr()) != s.n)
            return false;
        std::vector<std::uint8_t> seen(s.n, 0);
        for (Py_ssize_t i = 0; i < s.n; ++i) {
            std::int32_t p = phys_num(s, PyList_GET_ITEM(pl.ptr(), i));
            if (p < 0 || seen[p])
                return false;
            seen[p] = 1;
        }
    }
    return true;
}

void remember(nb::handle module, nb::handle cls) {
    vx::keep_needs(module, kNeeds);
    // Keeps numpy's ndarray so exact_ndarray compares against it later.
    vx::keep_original(vx::import("numpy"), "ndarray");
    remember_run(module);
    install_deferred(module, cls);
}

}  // namespace routing::fast
