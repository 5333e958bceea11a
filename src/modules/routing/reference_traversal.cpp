// SabreRouting._single_sabre_routing: one traversal of the circuit DAG, method
// by method.
#include "routing.hpp"

#include <cmath>

namespace routing {

namespace {

// The working state of one traversal.
struct Walk {
    // The call's arguments: a[0] is the pass object, and a.global() looks up names in the module's
    // namespace, such as update_v2p_and_p2v_mapping, random and nx.
    const vx::Args &a;
    nb::handle self;
    // A Python list that execute() changes in place with remove and append; the traversal ends
    // once it is empty.
    nb::object front_layer;
    // Every node run so far, in run order; together with front_layer it forms the set a
    // successor's predecessors are checked against.
    nb::object collect_execute = new_list();
    // The records, in order: each run node's gate info and each ("swap", p1, p2) tuple, the latter
    // two only while emitting() holds.
    nb::object out = new_list();
    // Raised only inside emit_swap, so it counts SWAPs only while emitting() holds and stays 0
    // otherwise.
    long long nswap = 0;

    // Read from the pass each time it is called, not cached.
    bool emitting() const { return vx::truth(vx::getattr(self, vx::intern("do_map_node_to_gate"))); }
    // Appends the SWAP record of a candidate, on the physical qubits of now.
    void emit_swap(nb::handle candidate) {
        // Elements 1 and 2 of a candidate are virtual qubits; v2p is read before apply_swap runs,
        // so the record names the physical qubits from before the swap.
        nb::object v2p = vx::getattr(self, vx::intern("v2p"));
        nb::object p1 = vx::getitem(v2p, vx::own(PySequence_GetItem(candidate.ptr(), 1)));
        nb::object p2 = vx::getitem(v2p, vx::own(PySequence_GetItem(candidate.ptr(), 2)));
        append(out, vx::own(PyTuple_Pack(3, nb::handle(vx::intern("swap")).ptr(), p1.ptr(), p2.ptr())));
        ++nswap;
    }
    // Replaces both mappings with the pair the module function returns instead of changing the
    // current ones, so a v2p fetched earlier goes stale.
    void apply_swap(nb::handle candidate) {
        nb::object pair =
            vx::call(a.global("update_v2p_and_p2v_mapping"), {vx::getattr(self, vx::intern("v2p")), candidate});
        auto [v2p, p2v] = vx::unpack2(pair);
        vx::setattr(self, "v2p", v2p);
        vx::setattr(self, "p2v", p2v);
    }
    nb::object distance(nb::handle pq1, nb::handle pq2) {
        return vx::call(vx::getattr(self, vx::intern("_distance_matrix_element")), {pq1, pq2});
    }
};

// Runs the executable nodes and admits their successors whose predecessors
// have all run or wait in the front layer.
void execute(Walk &w, nb::handle execute_list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(execute_list.ptr()); ++i) {
        nb::object node = nb::borrow(PyList_GET_ITEM(execute_list.ptr(), i));
        append(w.collect_execute, node);
        // list.remove drops the first equal entry; each node in execute_list must be in the front
        // layer.
        vx::call(vx::getattr(w.front_layer, vx::intern("remove")), {node});
        if (w.emitting())
            append(w.out, vx::call(vx::getattr(w.self, vx::intern("_mapping_node_to_gate_info")), {node}));
        nb::object succ = to_list(vx::call(vx::getattr(w.self, vx::intern("_dag_successors")), {node}));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(succ.ptr()); ++j) {
            nb::handle s = PyList_GET_ITEM(succ.ptr(), j);
            // A successor that fails this check is not admitted now; it can still enter later,
            // when another of its predecessors runs.
            if (!vx::truth(vx::call(vx::getattr(w.self, vx::intern("_has_no_correlation_on_front_layer")),
                                    {s, w.front_layer})))
                continue;
            nb::object preds = to_list(vx::call(vx::getattr(w.self, vx::intern("_dag_predecessors")), {s}));
            // Rebuilt for each successor, because front_layer may have grown earlier in this loop;
            // the node just run is in collect_execute.
            nb::object done = vx::own(PySequence_Concat(w.front_layer.ptr(), w.collect_execute.ptr()));
            bool ready = true;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(preds.ptr()) && ready; ++k)
                ready = vx::contains(done, PyList_GET_ITEM(preds.ptr(), k));
            if (ready)
                append(w.front_layer, s);
        }
    }
    // The decay factors restart after each batch of executed nodes.
    vx::call(vx::getattr(w.self, vx::intern("_reset_decay_parameter")), {});
}

// The candidate of the least score (the first of them, or one drawn at
// random when asked).
nb::object choose_swap(Walk &w) {
    nb::object candidates =
        to_list(vx::call(vx::getattr(w.self, vx::intern("_get_swap_candidate_list")), {w.front_layer}));
    if (PyList_GET_SIZE(candidates.ptr()) == 0)
        vx::raise_format(PyExc_ValueError, kNoCandidate, {w.front_layer});
    // Candidates are dict keys, so equal candidates merge into one entry, and the later score
    // overwrites the earlier one.
    nb::object scores = vx::own(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates.ptr()); ++i) {
        nb::handle c = PyList_GET_ITEM(candidates.ptr(), i);
        nb::object h = vx::call(vx::getattr(w.self, vx::intern("_heuristic_score")), {c, w.front_layer});
        vx::check(PyDict_SetItem(scores.ptr(), c.ptr(), h.ptr()));
    }
    // min() over the values, then every candidate equal to it
    nb::object values = to_list(vx::own(PyDict_Values(scores.ptr())));
    // min_score starts at the first value; a NaN there stays, because no value compares less than
    // NaN. For scores [NaN, 2, 1] the minimum stays NaN, best ends up empty and kUnscorable is
    // raised.
    nb::object min_score = nb::borrow(PyList_GET_ITEM(values.ptr(), 0));
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(values.ptr()); ++i)
        if (vx::less(PyList_GET_ITEM(values.ptr(), i), min_score))
            min_score = nb::borrow(PyList_GET_ITEM(values.ptr(), i));
    nb::object best = new_list();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // PyDict_Next follows insertion order, which is the candidate order, so best[0] is the first
    // candidate with the least score.
    while (PyDict_Next(scores.ptr(), &pos, &k, &v))
        if (vx::truth(vx::own(PyObject_RichCompare(v, min_score.ptr(), Py_EQ))))  // ==, so a NaN is not itself
            append(best, k);
    if (PyList_GET_SIZE(best.ptr()) == 0)  // the least score is NaN
        vx::raise_format(PyExc_ValueError, kUnscorable, {w.front_layer});
    // Draws at random only when there is a real tie and do_random_choice is truthy.
    if (PyList_GET_SIZE(best.ptr()) > 1 && vx::truth(vx::getattr(w.self, vx::intern("do_random_choice"))))
        return vx::call(vx::getattr(w.a.global("random"), vx::intern("choice")), {best});
    return nb::borrow(PyList_GET_ITEM(best.ptr(), 0));
}

// The traversal is stuck: the nearest front gate (the first of the nearest)
// has its first qubit moved next to its second along a shortest path, each
// step to the first neighbour nearest to the second; the decay factors start
// afresh.  Gates whose qubits cannot meet raise the conflict error.
void release(Walk &w) {
    nb::object v2p = vx::getattr(w.self, vx::intern("v2p"));
    // The start at infinity together with a strict less-than keeps the first gate among those at
    // the least finite distance; an empty front layer, or no distance below infinity, leaves
    // nearest unset.
    nb::object nearest, best = vx::own(PyFloat_FromDouble(INFINITY));
    nb::object fl = to_list(w.front_layer);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fl.ptr()); ++i) {
        nb::handle node = PyList_GET_ITEM(fl.ptr(), i);
        auto [q1, q2] = vx::unpack2(extract(w.a, node));
        nb::object d = w.distance(vx::getitem(v2p, q1), vx::getitem(v2p, q2));
        if (vx::less(d, best)) {
            best = d;
            nearest = nb::borrow(node);
        }
    }
    if (!nearest.is_valid())
        vx::value_error(kConflict);
    auto [mover, other] = vx::unpack2(extract(w.a, nearest));
    nb::object graph = vx::getattr(w.self, vx::intern("coupling_graph"));
    for (;;) {
        // Fetched again on each step because apply_swap replaces v2p.
        v2p = vx::getattr(w.self, vx::intern("v2p"));
        nb::object here = vx::getitem(v2p, mover), there = vx::getitem(v2p, other);
        nb::object d_here = w.distance(here, there);
        // Distance 1 means the two physical qubits are coupled, so the gate can run.
        if (vx::equal(d_here, vx::int_obj(1)))
            break;
        // Only a neighbour strictly closer than here is taken, and the first of the closest wins.
        // With d_here 3 and two neighbours at distance 2, the first one listed is taken.
        nb::object step, d_step = d_here;
        nb::object neighbours = to_list(vx::call(vx::getattr(graph, vx::intern("neighbors")), {here}));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(neighbours.ptr()); ++i) {
            nb::handle y = PyList_GET_ITEM(neighbours.ptr(), i);
            if (vx::equal(y, there))
                continue;
            nb::object d = w.distance(y, there);
            if (vx::less(d, d_step)) {
                d_step = d;
                step = nb::borrow(y);
            }
        }
        if (!step.is_valid())
            vx::value_error(kConflict);
        // The virtual qubit now sitting on the chosen physical neighbour; the tuple puts the
        // smaller of the two virtual qubits first.
        nb::object partner = vx::getitem(vx::getattr(w.self, vx::intern("p2v")), step);
        const bool mover_first = vx::less(mover, partner);
        nb::object swap =
            vx::own(PyTuple_Pack(3, nb::handle(vx::intern("swap")).ptr(), (mover_first ? mover : partner).ptr(),
                                 (mover_first ? partner : mover).ptr()));
        // The record is made before apply_swap, so it carries the physical qubits from before the
        // swap.
        if (w.emitting())
            w.emit_swap(swap);
        w.apply_swap(swap);
    }
    vx::call(vx::getattr(w.self, vx::intern("_reset_decay_parameter")), {});
}

}  // namespace

nb::object single_sabre_routing(const vx::Args &a) {
    // front_layer stays empty until the first topological generation is set below.
    Walk w{a, a[0], {}};
    nb::object gens = to_list(vx::call(vx::getattr(a.global("nx"), vx::intern("topological_generations")),
                                       {vx::getattr(w.self, vx::intern("dag"))}));
    // With an empty DAG the list stays empty, the loop is skipped and the result is ([], 0).
    w.front_layer = PyList_GET_SIZE(gens.ptr()) ? nb::borrow(PyList_GET_ITEM(gens.ptr(), 0)) : new_list();
    // A generation that is not a list is converted, because the PyList_ macros and list.remove
    // need a real list.
    if (!PyList_Check(w.front_layer.ptr()))
        w.front_layer = to_list(w.front_layer);
    vx::call(vx::getattr(w.self, vx::intern("_reset_decay_parameter")), {});
    vx::call(vx::getattr(w.self, vx::intern("_get_extended_successor_set")), {w.front_layer});
    nb::object deepcopy = vx::getattr(a.global("copy"), vx::intern("deepcopy"));
    long long nrepeat = 0;
    // A deep copy, so that later in-place changes to front_layer do not change this snapshot.
    nb::object front_layer_repeat = vx::call(deepcopy, {w.front_layer});
    while (PyList_GET_SIZE(w.front_layer.ptr()) > 0) {
        vx::check(PyErr_CheckSignals());
        // Counts the rounds in which the front layer did not change; any change resets the count
        // and recomputes the extended successor set.
        if (vx::equal(front_layer_repeat, w.front_layer)) {
            ++nrepeat;
        } else {
            front_layer_repeat = vx::call(deepcopy, {w.front_layer});
            vx::call(vx::getattr(w.self, vx::intern("_get_extended_successor_set")), {w.front_layer});
            nrepeat = 0;
        }
        nb::object execute_list =
            to_list(vx::call(vx::getattr(w.self, vx::intern("_get_execute_node_list")), {w.front_layer}));
        if (PyList_GET_SIZE(execute_list.ptr()) > 0) {
            execute(w, execute_list);
            continue;
        }
        // Called before the release check, so its errors are raised even in a round that ends in
        // release, where the choice is then discarded.
        nb::object chosen = choose_swap(w);
        // Too many SWAPs in a row without a gate run: free the traversal.
        if (nrepeat == 10 * static_cast<long long>(vx::length(vx::getattr(w.self, vx::intern("v2p"))))) {
            release(w);
            nrepeat = 0;
            continue;
        }
        if (w.emitting())
            w.emit_swap(chosen);
        // The decay is updated for the chosen candidate before the mapping changes.
        vx::call(vx::getattr(w.self, vx::intern("_update_decay_parameter")), {chosen});
        w.apply_swap(chosen);
    }
    // "L" turns nswap into a Python int in the returned (out, nswap) tuple.
    return vx::own(Py_BuildValue("(OL)", w.out.ptr(), w.nswap));
}

}  // namespace routing
