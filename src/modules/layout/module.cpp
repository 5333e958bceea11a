// vexal.circuit.layout: the module body, the Layout class and the path
// choice of its collections; see layout.hpp.
#include "fast.hpp"

#include <limits>

namespace layout {

// PyLong_AsLongLongAndOverflow reports an out-of-range int through `overflow` (+1 or -1) instead
// of raising, so a size of 2**70 becomes LLONG_MAX and -2**70 becomes LLONG_MIN, and the caller
// sees the nearest end.
long long clamped(const vx::Args &a, int i) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(a[i].ptr(), &overflow);
    if (overflow)
        return overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    // -1 is also a real value, so only -1 with a pending error (an argument that is not an int,
    // say) counts as a failure.
    if (v == -1 && PyErr_Occurred())
        throw vx::error_already_set{};
    return v;
}

nb::object pool_size(nb::handle self) {
    nb::object n = vx::getattr(self, "ncore");
    if (n.is_none())
        return n;
    nb::object one = vx::int_obj(1);
    // The test is Python's `<`, so ncore 0, -3 or 0.5 gives 1, while 4 or any object that does not
    // compare below 1 is returned unchanged for Pool to accept or refuse.
    if (vx::less(n, one))
        return one;  // a pool needs one process at least
    return n;
}

// The pool's `map`.  Ctrl-C reaches the workers as well as the caller: a
// worker it stops loses its task, and a caller blocked in `map` (a wait that
// a signal landing on another of its threads does not wake) would then wait
// for ever while new workers go on.  So with multiprocessing's own Pool the
// workers ignore SIGINT and the caller waits for the same result in short
// steps, at which the interrupt is raised; the pool is terminated on the way
// out.  Any other Pool gets its own `map`.
nb::object interruptible_map(const vx::Args &a, nb::handle pool, nb::handle func, nb::handle iterable) {
    // A Pool that is no longer the module's original one gets a plain blocking map, with no
    // polling.
    if (!vx::is_original(a, "Pool"))
        return call_method(pool, "map", {func, iterable});
    // map_async plus short waits: each `wait` returns after 0.05 s, so between steps the caller's
    // signal handlers run, and a KeyboardInterrupt surfaces as error_already_set into pool_map's
    // catch, which exits the pool.
    nb::object pending = call_method(pool, "map_async", {func, iterable});
    nb::object step = nb::float_(0.05);
    while (!vx::truth(call_method(pending, "ready", {})))
        call_method(pending, "wait", {step});
    // `get` returns the result list, or re-raises an exception a worker raised.
    return call_method(pending, "get", {});
}

nb::object pool_map(const vx::Args &a, nb::handle self, nb::handle func, nb::handle iterable) {
    // Computed before the pool is built, so None reaches Pool unchanged and the pool picks its own
    // process count.
    nb::object processes = pool_size(self);
    nb::object pool;
    if (vx::is_original(a, "Pool")) {
        // Each worker runs signal.signal(SIGINT, SIG_IGN) as its initializer, so Ctrl-C reaches
        // only the caller's polling loop.
        nb::object signal = vx::import("signal");
        nb::object initargs = nb::make_tuple(vx::getattr(signal, "SIGINT"), vx::getattr(signal, "SIG_IGN"));
        pool = vx::call_kw(
            a.global("Pool"), {},
            {{"processes", processes}, {"initializer", vx::getattr(signal, "signal")}, {"initargs", initargs}});
    } else {
        pool = vx::call_kw(a.global("Pool"), {}, {{"processes", processes}});
    }
    // As in `with Pool(...) as pool`, map runs on what __enter__ returned, while __exit__ is
    // called on the pool object itself.
    nb::object entered = call_method(pool, "__enter__", {});
    nb::object res;
    try {
        res = interruptible_map(a, entered, func, iterable);
    } catch (vx::error_already_set &) {
        // The pending error is taken so __exit__ can run Python code, then passed as the (type,
        // value, traceback) triple a with statement gives; without a Python error, all three are
        // None.
        nb::object exc = vx::take_error(), none = nb::none();
        nb::object type = exc.is_valid() ? nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))) : none;
        // PyException_GetTraceback may return null; stolen, that is an invalid object, hence the
        // validity test when the triple is built.
        nb::object trace = exc.is_valid() ? nb::steal(PyException_GetTraceback(exc.ptr())) : none;
        call_method(pool, "__exit__",
                    {type, exc.is_valid() ? nb::handle(exc) : nb::handle(none),
                     trace.is_valid() ? nb::handle(trace) : nb::handle(none)});
        // The error is restored and rethrown whatever __exit__ returned; if __exit__ itself
        // raises, that error propagates instead.
        vx::set_error(std::move(exc));
        throw;
    }
    nb::object none = nb::none();
    // The successful exit of the with statement: three Nones.
    call_method(pool, "__exit__", {none, none, none});
    return res;
}

// ---------------------------------------------------------------- the path choice

namespace {

// What each level of the collections goes through besides the levels below
// it: module names that must still hold the package's objects and Layout
// methods an instance must not override.
const vx::FastPathNeeds kLevelNeeds[] = {
    // Level::Start
    {"Layout", {"combinations"}, {"Layout._get_node_connect_dict", "Layout._get_node_neighbours"}},
    // Level::Sets
    {"Layout", {"Pool", "partial"}, {"Layout.get_one_node_subgraph"}},
    // Level::Infos
    {"Layout",
     {"np", "np.array", "np.mean", "np.var", "nx", "nx.shortest_path", "nx.simple_cycles"},
     {"Layout.collect_all_subgraph_in_parallel", "Layout.get_one_subgraph_info"}},
    // Level::Classes
    {"Layout", {}, {"Layout.collect_all_subgraph_info_in_parallel"}},
    // Level::Ranks
    {"Layout", {"zip_longest"}, {"Layout.classify_all_subgraph_according_topology"}},
};

// What a level goes through: its own needs and those of the levels below.
std::span<const vx::FastPathNeeds> needs_of(Level level) { return {kLevelNeeds, static_cast<std::size_t>(level) + 1}; }

}  // namespace

// True only for an exact int nqubits while every need of the level still holds. The count is
// compared with Python's `>`, so ints beyond long long compare correctly: a 10-qubit graph gives
// true for 11 and false for 10.
bool beyond_chip(const vx::Args &a, nb::handle self, Level level, nb::handle nqubits) {
    if (!PyLong_Check(nqubits.ptr()) || !vx::needs_hold(a, self, needs_of(level)))
        return false;
    nb::object graph = vx::getattr(self, "graph");
    const Py_ssize_t count = PyObject_Length(graph.ptr());
    // PyObject_Length returns -1 with an error set for an object without a length.
    if (count < 0) {  // a graph that cannot tell: the reference path runs
        vx::clear_ordinary_error();
        return false;
    }
    // -1 means the comparison raised; vx::check turns it into a C++ throw.
    const int more = PyObject_RichCompareBool(nqubits.ptr(), vx::int_obj(count).ptr(), Py_GT);
    vx::check(more);
    return more != 0;
}

// Two gates: PathChoice checks the names and methods of every level up to this one, and compute
// can still refuse the inputs through path.require; null from either sends the caller to the
// reference path.
FastPtr fast_result(const vx::Args &a, nb::handle self, Level level, long long nqubits) {
    vx::PathChoice path(a, self, needs_of(level));
    if (!path.fast())
        return nullptr;
    return compute(a, self, level, nqubits, path);
}

// Runs once at import, after the module attributes are bound, so later calls can tell whether a
// name or Layout method was replaced.
void remember(nb::handle module, nb::handle cls) {
    (void)cls;
    // All five levels are recorded, whichever level a later call asks for.
    for (const vx::FastPathNeeds &needs : kLevelNeeds)
        vx::keep_needs(module, needs);
    vx::keep_original(module, "nx.Graph");  // the chip graph type that the engines and the cycle search read
}

}  // namespace layout

using namespace layout;

namespace {

const char *const kModuleDoc =
    " \nThis module contains the Layout class, which is designed to select suitable layouts \n"
    "for quantum circuits on hardware backends.\n";

const char *const kClassDoc =
    "\n    Responsible for selecting suitable qubit layouts from a given chip for a quantum circuit.\n\n"
    "    This class generates qubit layouts based on the required number of qubits, performance metrics, and the "
    "topology of the chip. It is designed to help map and execute quantum circuits on specific quantum hardware.\n    ";

}  // namespace

// The imports are bound as module attributes because the reference path and the path choice read
// them by name; rebinding one (m.Pool, m.np) makes the fast path or the interruptible map step
// aside.
NB_MODULE(layout, m) {
    vx::set_doc(m, kModuleDoc);
    m.attr("os") = vx::import("os");
    m.attr("copy") = vx::import("copy");
    m.attr("nx") = vx::import("networkx");
    m.attr("np") = vx::import("numpy");
    m.attr("Literal") = vx::import("typing").attr("Literal");
    nb::object itertools = vx::import("itertools");
    m.attr("combinations") = itertools.attr("combinations");
    m.attr("zip_longest") = itertools.attr("zip_longest");
    m.attr("product") = itertools.attr("product");
    m.attr("Pool") = vx::import("multiprocessing").attr("Pool");
    m.attr("partial") = vx::import("functools").attr("partial");
    m.attr("Backend") = vx::import("vexal.circuit.backend").attr("Backend");
    m.attr("QuantumCircuit") = vx::import("vexal.circuit.quantumcircuit").attr("QuantumCircuit");
    m.attr("split_qubits") = vx::import("vexal.circuit.dag").attr("split_qubits");

    using vx::Conv;
    // `nq` converts the argument to an int; `nq_any` and `self` take the object as given, with no
    // annotation.
    const vx::Param self{"self", Conv::Any, nullptr};
    const vx::Param nq{"nqubits", Conv::Int};
    const vx::Param nq_any{"nqubits", Conv::Any, nullptr};
    const vx::Param printdetails{"printdetails", Conv::Bool};
    auto s = [](const char *text) { return vx::str_obj(text); };

    // One dict object is the default of select_layout's select_criteria, so, as with a Python
    // mutable default, every call that omits it gets this same dict.
    nb::object criteria = vx::own(PyDict_New());
    criteria["key"] = s("fidelity_var");
    criteria["topology"] = s("linear");

    // Defaults fill the trailing parameters in order: for the two sort methods, num=1 and
    // printdetails=True; for select_few_qubits_from_backend, key, topology and printdetails=False.
    nb::object cls = vx::make_class(
        m, "Layout", nb::handle(), kClassDoc,
        {
            {.name = "__init__", .impl = init, .params = {self, {"chip_backend", Conv::Any, "Backend"}}},
            {.name = "_get_node_neighbours", .impl = get_node_neighbours, .params = {self, {"node", Conv::Int}}},
            {.name = "_get_node_connect_dict",
             .impl = get_node_connect_dict,
             .params = {self, {"node", Conv::Int}, nq}},
            {.name = "get_one_node_subgraph", .impl = get_one_node_subgraph, .params = {self, {"node", Conv::Int}, nq}},
            {.name = "collect_all_subgraph_in_parallel",
             .impl = collect_all_subgraph_in_parallel,
             .params = {self, nq_any}},
            {.name = "get_one_subgraph_info",
             .impl = get_one_subgraph_info,
             .params = {self, {"nodes", Conv::Any, "tuple | list"}}},
            {.name = "collect_all_subgraph_info_in_parallel",
             .impl = collect_all_subgraph_info_in_parallel,
             .params = {self, nq}},
            {.name = "select_subgraph_by_topology",
             .impl = select_subgraph_by_topology,
             .params = {self, nq, {"target_topology", Conv::Str}, printdetails},
             .defaults = {nb::borrow(Py_True)}},
            {.name = "classify_all_subgraph_according_topology",
             .impl = classify_all_subgraph_according_topology,
             .params = {self, nq},
             .return_annotation = "tuple[list, list, list, list]"},
            {.name = "sort_subgraph_according_mean_fidelity",
             .impl = sort_subgraph_according_mean_fidelity,
             .params = {self, nq, {"num", Conv::Int}, printdetails},
             .defaults = {vx::int_obj(1), nb::borrow(Py_True)}},
            {.name = "sort_subgraph_according_var_fidelity",
             .impl = sort_subgraph_according_var_fidelity,
             .params = {self, nq, {"num", Conv::Int}, printdetails},
             .defaults = {vx::int_obj(1), nb::borrow(Py_True)}},
            {.name = "select_one_qubit_from_backend", .impl = select_one_qubit_from_backend, .params = {self}},
            {.name = "select_few_qubits_from_backend",
             .impl = select_few_qubits_from_backend,
             .params = {self,
                        nq,
                        {"key", Conv::Any, "Literal['fidelity_mean', 'fidelity_var']"},
                        {"topology", Conv::Any, "Literal['linear', 'nonlinear']"},
                        printdetails},
             .defaults = {s("fidelity_var"), s("linear"), nb::borrow(Py_False)}},
            {.name = "_get_largest_component", .impl = get_largest_component, .params = {self}},
            {.name = "select_much_qubits_from_backend",
             .impl = select_much_qubits_from_backend,
             .params = {self, nq_any}},
            {.name = "select_qubits_by_local_algorithm",
             .impl = select_qubits_by_local_algorithm,
             .params = {self, nq_any, {"select_criteria", Conv::Any, nullptr}}},
            {.name = "select_layout",
             .impl = select_layout,
             .params = {self,
                        {"qc", Conv::Any, "QuantumCircuit"},
                        {"target_qubits", Conv::List},
                        {"use_chip_priority", Conv::Bool},
                        {"select_criteria", Conv::Dict},
                        {"skip_split_qc", Conv::Bool}},
             .defaults = {vx::own(PyList_New(0)), nb::borrow(Py_True), criteria, nb::borrow(Py_True)}},
        });
    m.attr("Layout") = cls;
    // Called only after Layout is bound on the module, so the recorded methods are the class's
    // own.
    remember(m, cls);
}
