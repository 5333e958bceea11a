// Scoring of candidate qubit sets: coupler fidelity mean and variance, shape.
#include "layout.hpp"

#include "layout_score.hpp"

#include <cstdint>
#include <vector>

namespace layout {

namespace {

// Whether the longest of networkx's simple cycles of the subgraph of `graph`
// induced by the qubits of `degree` runs through all of them, decided
// without listing the cycles while simple_cycles is networkx's and the graph
// exactly a networkx Graph (a self-loop is a cycle of one qubit and passes
// no other); -1 when that does not hold or the search cannot tell soon.
int ring_through_all(const vx::Args &a, nb::handle graph, nb::handle degree) {
    if (!vx::is_original(a, "nx.simple_cycles") ||
        reinterpret_cast<PyObject *>(Py_TYPE(graph.ptr())) != vx::original(a.func()->globals, "nx.Graph"))
        return -1;
    // The full chip graph's own adjacency dict is read, so neighbours outside the subgraph are met
    // too and are filtered out below.
    nb::object adj = vx::getattr(graph, "_adj");
    const Py_ssize_t k = PyDict_GET_SIZE(degree.ptr());
    // Each qubit's neighbours are kept as bits of one 64-bit mask, so more than 64 qubits, or an
    // adjacency that is not an exact dict, sends the caller to listing the cycles.
    if (!PyDict_CheckExact(adj.ptr()) || k > 64)
        return -1;
    // `local` maps each qubit of `degree` to its index 0..k-1 in the dict's key order; those
    // indices are the bit positions of the masks.
    nb::object local = vx::own(PyDict_New());
    nb::object qubits = vx::own(PyDict_Keys(degree.ptr()));
    for (Py_ssize_t i = 0; i < k; ++i)
        vx::check(PyDict_SetItem(local.ptr(), PyList_GET_ITEM(qubits.ptr(), i), vx::int_obj(i).ptr()));
    std::vector<std::uint64_t> masks(static_cast<std::size_t>(k), 0);
    for (Py_ssize_t i = 0; i < k; ++i) {
        PyObject *nbrs = PyDict_GetItemWithError(adj.ptr(), PyList_GET_ITEM(qubits.ptr(), i));
        if (!nbrs && PyErr_Occurred())
            throw vx::error_already_set{};
        // A qubit absent from `_adj`, or with neighbours not held in an exact dict, cannot be read
        // this way.
        if (!nbrs || !PyDict_CheckExact(nbrs))
            return -1;
        nb::object keys = vx::own(PyDict_Keys(nbrs));  // a list: nothing run below changes it
        for (nb::handle q : keys) {
            PyObject *j = PyDict_GetItemWithError(local.ptr(), q.ptr());
            if (!j && PyErr_Occurred())
                throw vx::error_already_set{};
            // A neighbour outside the subgraph gets index i, as does a self-loop, so neither sets
            // a bit; e.g. qubits 5, 7, 9 at 0, 1, 2, with 7's neighbours 5, 9 and 11, give
            // masks[1] = 0b101.
            const long long at = j ? PyLong_AsLongLong(j) : i;
            if (at != i)
                masks[static_cast<std::size_t>(i)] |= std::uint64_t{1} << at;
        }
    }
    engines::layout::RingCheck ring;  // past 23 qubits a bounded search, then the cycles listed
    // The third argument bounds the search; the result, -1 included, is handed straight to the
    // caller.
    return ring(masks.data(), static_cast<int>(k), std::uint64_t{1} << 24);
}

}  // namespace

// Returns None when the mean coupler fidelity is below fidelity_mean_threshold, else (qubits,
// topology, mean, variance), with the qubits reordered only for a path.
nb::object get_one_subgraph_info(const vx::Args &a) {
    nb::handle self = a[0], nodes = a[1];
    nb::handle nx = a.global("nx"), np = a.global("np");
    nb::object subgraph = call_method(vx::getattr(self, "graph"), "subgraph", {nodes});
    // Qubit to degree within the subgraph, in the subgraph's iteration order; the shape tests and
    // ring_through_all all read this dict.
    nb::object degree = vx::own(PyDict_New());
    nb::object degrees = vx::getattr(subgraph, "degree");
    for (nb::handle pair : degrees) {
        auto [q, d] = vx::unpack2(pair);
        vx::check(PyDict_SetItem(degree.ptr(), q.ptr(), d.ptr()));
    }
    nb::object fidelitys = vx::getattr(self, "edge_fidelitys");
    nb::object values = vx::own(PyList_New(0));
    for (nb::handle edge : vx::getattr(subgraph, "edges")) {
        auto [u, v] = vx::unpack2(edge);
        // edge_fidelitys is looked up with the smaller qubit first, so edge (7, 3) reads key (3,
        // 7).
        const bool swap = vx::less(v, u);
        nb::object key = swap ? nb::make_tuple(v, u) : nb::make_tuple(u, v);
        vx::check(PyList_Append(values.ptr(), vx::getitem(fidelitys, key).ptr()));
    }
    nb::object arr = vx::call(vx::getattr(np, "array"), {values});
    nb::object mean = vx::call(vx::getattr(np, "mean"), {arr});
    nb::object var = vx::call(vx::getattr(np, "var"), {arr});
    nb::object threshold = vx::getattr(self, "fidelity_mean_threshold");
    // With no edges numpy's mean is nan, which compares false, so a subgraph without couplers
    // gives None.
    if (!vx::truth(vx::own(PyObject_RichCompare(mean.ptr(), threshold.ptr(), Py_GE))))
        return nb::none();

    nb::object shape_set = vx::own(PySet_New(nullptr));
    nb::object degree_values = vx::own(PyDict_Values(degree.ptr()));
    for (nb::handle d : degree_values)
        vx::check(PySet_Add(shape_set.ptr(), d.ptr()));
    nb::object one = vx::int_obj(1), two = vx::int_obj(2);
    // Degrees exactly {1, 2} are taken as a path, and degrees all 2 as a ring, without any cycle
    // search.
    nb::object path_set = vx::own(PySet_New(nb::make_tuple(one, two).ptr()));
    nb::object ring_set = vx::own(PySet_New(nb::make_tuple(two).ptr()));
    nb::object result_nodes = nb::borrow(nodes);
    const char *topology;
    if (vx::equal(shape_set, path_set)) {
        nb::object ends = vx::own(PyList_New(0));
        nb::object items = vx::own(PyDict_Items(degree.ptr()));
        // The degree-1 qubits are the ends; nodes [4, 2, 3] with edges 2-3 and 3-4 give ends [4,
        // 2] and the path [4, 3, 2], so the qubits come back in chain order.
        for (nb::handle item : items)
            if (vx::equal(PyTuple_GET_ITEM(item.ptr(), 1), one))
                vx::check(PyList_Append(ends.ptr(), PyTuple_GET_ITEM(item.ptr(), 0)));
        result_nodes = vx::call(vx::getattr(nx, "shortest_path"),
                                {subgraph, vx::own(vx::item(ends.ptr(), 0)), vx::own(vx::item(ends.ptr(), 1))});
        topology = "linear";
    } else if (vx::equal(shape_set, ring_set)) {
        topology = "circular";
    } else if (const int ring = ring_through_all(a, vx::getattr(self, "graph"), degree); ring >= 0) {
        topology = ring ? "circular" : "nonlinear";
    } else {
        // The cycles are sorted by length, so the last is a longest one; circular only when it
        // covers as many qubits as the subgraph has.
        nb::object cycles = vx::sorted_list(vx::call(vx::getattr(nx, "simple_cycles"), {subgraph}), vx::builtin("len"));
        const Py_ssize_t ncycles = PyList_GET_SIZE(cycles.ptr());
        topology = ncycles > 0 && vx::length(PyList_GET_ITEM(cycles.ptr(), ncycles - 1)) == vx::length(degree)
                       ? "circular"
                       : "nonlinear";
    }
    return nb::make_tuple(result_nodes, vx::str_obj(topology), mean, var);
}

nb::object collect_all_subgraph_info_in_parallel(const vx::Args &a) {
    nb::handle self = a[0];
    // When beyond_chip holds for the requested size an empty list is returned and nothing is
    // collected.
    if (beyond_chip(a, self, Level::Infos, a[1]))
        return vx::own(PyList_New(0));
    // When fast_result yields a result for the clamped argument, fast_infos builds the answer from
    // it and neither Python method is called.
    if (FastPtr fr = fast_result(a, self, Level::Infos, clamped(a, 1)))
        return fast_infos(a, *fr);
    nb::object all = call_method(self, "collect_all_subgraph_in_parallel", {a[1]});
    // Each candidate from collect_all_subgraph_in_parallel is passed to get_one_subgraph_info by
    // pool_map, so entries that fall below the threshold come back as None.
    nb::object func = vx::call(a.global("partial"), {vx::getattr(self, "get_one_subgraph_info")});
    return pool_map(a, self, func, all);
}

}  // namespace layout
