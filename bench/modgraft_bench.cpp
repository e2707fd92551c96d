// Benchmark extension module: builds one module tree three ways (this library, nanobind's
// def_submodule by hand, and the bare C-API calls) and times the parts in C++, so that
// the Python driver only chooses names, repeats and summarises.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <quillforge/modgraft/module.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef MODGRAFT_BENCH_CALLGRIND
#include <valgrind/callgrind.h>
#endif

namespace nb = nanobind;
using quillforge::modgraft::module::apply_init;
using quillforge::modgraft::module::InitFunction;
using quillforge::modgraft::module::ModuleNode;

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nanoseconds_between(Clock::time_point begin, Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
}

// When set, every timed region is also the only code whose instructions callgrind
// counts, each dumped under the region's label. Outside valgrind the requests do nothing.
bool count_instructions = false;

// Times one region; under callgrind it also collects the region's instructions alone.
class Region {
public:
    explicit Region(const char* label) : label_(label) {
#ifdef MODGRAFT_BENCH_CALLGRIND
        if (count_instructions) {
            CALLGRIND_ZERO_STATS;
            CALLGRIND_TOGGLE_COLLECT;
        }
#endif
        begin_ = Clock::now();
    }

    std::int64_t stop() {
        const Clock::time_point end = Clock::now();
#ifdef MODGRAFT_BENCH_CALLGRIND
        if (count_instructions) {
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(label_);
        }
#endif
        return nanoseconds_between(begin_, end);
    }

private:
    const char* label_;
    Clock::time_point begin_;
};

// Leaf work, the same for every way of building the tree.
void leaf_attribute(nb::module_& module) { module.attr("value") = 1; }
void leaf_function(nb::module_& module) {
    module.def("f", [](int x) { return x + 1; });
}

InitFunction leaf_work(const std::string& kind) {
    if (kind == "attribute") return leaf_attribute;
    if (kind == "function") return leaf_function;
    throw std::invalid_argument("leaf work is 'attribute' or 'function'");
}

// A tree shape, e.g. {10, 10, 10}: that many children at each level below the top. Child
// i of any node is named c<i>.
struct Shape {
    std::vector<int> fanouts;

    std::size_t levels() const { return fanouts.size(); }

    // The dotted paths of all leaves below `top`, depth first.
    std::vector<std::string> leaf_paths(const std::string& top) const {
        std::vector<std::string> paths;
        append_leaf_paths(top, 0, paths);
        return paths;
    }

private:
    void append_leaf_paths(const std::string& prefix, std::size_t level, std::vector<std::string>& paths) const {
        if (level == levels()) {
            paths.push_back(prefix);
            return;
        }
        for (int i = 0; i < fanouts[level]; ++i) append_leaf_paths(prefix + ".c" + std::to_string(i), level + 1, paths);
    }
};

Shape shape_of(const std::vector<int>& fanouts) {
    if (fanouts.empty()) throw std::invalid_argument("a shape needs at least one level");
    for (const int fanout : fanouts)
        if (fanout <= 0) throw std::invalid_argument("fanouts must be positive");
    return Shape{fanouts};
}

// Names c0, c1, ... up to the widest level, built before any clock starts.
std::vector<std::string> child_names(const Shape& shape) {
    std::vector<std::string> names;
    const int widest = *std::max_element(shape.fanouts.begin(), shape.fanouts.end());
    for (int i = 0; i < widest; ++i) names.push_back("c" + std::to_string(i));
    return names;
}

// A fresh top-level module object, as an extension module's own module would be.
nb::module_ new_top_module(const std::string& top) { return nb::steal<nb::module_>(PyModule_New(top.c_str())); }

void register_leaves(const std::vector<std::string>& paths, InitFunction work) {
    for (const std::string& path : paths) ModuleNode::extend(path, work);
}

// ---- this library -------------------------------------------------------------------

std::int64_t modgraft_register(const std::string& top, const std::vector<int>& fanouts, const std::string& kind) {
    const std::vector<std::string> paths = shape_of(fanouts).leaf_paths(top);
    const InitFunction work = leaf_work(kind);
    Region region("modgraft_register");
    register_leaves(paths, work);
    return region.stop();
}

// Applies the registered `top` to a fresh module and returns the time and the module.
nb::tuple modgraft_apply(const std::string& top) {
    nb::module_ module = new_top_module(top);
    Region region("modgraft_apply");
    apply_init(ModuleNode::from(top), module);
    const std::int64_t elapsed = region.stop();
    return nb::make_tuple(elapsed, module);
}

nb::tuple modgraft_register_and_apply(const std::string& top, const std::vector<int>& fanouts,
                                      const std::string& kind) {
    const std::vector<std::string> paths = shape_of(fanouts).leaf_paths(top);
    const InitFunction work = leaf_work(kind);
    nb::module_ module = new_top_module(top);
    Region region("modgraft_register_and_apply");
    register_leaves(paths, work);
    apply_init(ModuleNode::from(top), module);
    const std::int64_t elapsed = region.stop();
    return nb::make_tuple(elapsed, module);
}

// Nanoseconds per call of apply() on a node that is applied already, held by pointer.
double modgraft_noop_apply(const std::string& top, nb::module_ module, int calls) {
    const ModuleNode* const node = ModuleNode::from(top);
    if (node == nullptr || !node->applied()) throw std::invalid_argument("tree is not applied");
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < calls; ++i) node->apply(module);
    return double(nanoseconds_between(begin, Clock::now())) / calls;
}

// As above, resolving the node by path each time, as an extension's init would.
double modgraft_noop_apply_init(const std::string& top, nb::module_ module, int calls) {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < calls; ++i) apply_init(ModuleNode::from(top), module);
    return double(nanoseconds_between(begin, Clock::now())) / calls;
}

// Registers one more callback at `path` (untimed), then times re-applying `top`.
std::int64_t modgraft_reapply_after_extend(const std::string& top, nb::module_ module, const std::string& path,
                                           const std::string& kind) {
    ModuleNode::extend(path, leaf_work(kind));
    Region region("modgraft_reapply_after_extend");
    apply_init(ModuleNode::from(top), module);
    return region.stop();
}

// Nanoseconds per call of from() on an existing path.
double modgraft_from(const std::string& path, int calls) {
    if (ModuleNode::from(path) == nullptr) throw std::invalid_argument("path is not registered");
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const ModuleNode* const node = ModuleNode::from(path);
        // Keeps the loop from being folded away.
        asm volatile("" : : "r"(node) : "memory");
    }
    return double(nanoseconds_between(begin, Clock::now())) / calls;
}

// Registration of `children` leaves c0, c1, ... below each of `parents` fresh parents
// <top>_<p>, one extend each, in that order (which is not their name order: c10 sorts
// before c2).
std::int64_t modgraft_register_wide(const std::string& top, int children, int parents) {
    if (parents <= 0) throw std::invalid_argument("parents must be positive");
    std::vector<std::string> paths;
    for (int parent = 0; parent < parents; ++parent) {
        std::vector<std::string> below = shape_of({children}).leaf_paths(top + "_" + std::to_string(parent));
        for (std::string& path : below) paths.push_back(std::move(path));
    }
    Region region("modgraft_register_wide");
    register_leaves(paths, leaf_attribute);
    return region.stop();
}

// Registration of `paths` paths of `depth` segments, <top>_<k>.s.s...: no segment of one is
// a segment of another, so every segment of every path is a new node.
std::int64_t modgraft_register_deep(const std::string& top, int depth, int paths) {
    if (depth <= 0 || paths <= 0) throw std::invalid_argument("depth and paths must be positive");
    std::string below;
    for (int segment = 1; segment < depth; ++segment) below += ".s";
    std::vector<std::string> dotted;
    for (int k = 0; k < paths; ++k) dotted.push_back(top + "_" + std::to_string(k) + below);
    Region region("modgraft_register_deep");
    register_leaves(dotted, leaf_attribute);
    return region.stop();
}

// Wall time of `threads` threads registering `fanouts`-shaped leaves at once, started
// behind a barrier, with the interpreter's lock released. Disjoint: thread t works below
// its own top <top>_t<t>. Overlapping: every thread works below the same top and the same
// inner nodes, each inserting its own leaves t<t>_c<i> under each shared parent.
std::int64_t modgraft_threaded_register(const std::string& top, const std::vector<int>& fanouts, int threads,
                                        bool overlapping) {
    if (threads <= 0) throw std::invalid_argument("threads must be positive");
    const Shape shape = shape_of(fanouts);
    std::vector<std::vector<std::string>> paths_per_thread;
    for (int t = 0; t < threads; ++t) {
        const std::string tag = "t" + std::to_string(t);
        if (!overlapping) {
            paths_per_thread.push_back(shape.leaf_paths(top + "_" + tag));
            continue;
        }
        std::vector<std::string> paths = shape.leaf_paths(top);
        for (std::string& path : paths) path.insert(path.rfind('.') + 1, tag + "_");
        paths_per_thread.push_back(std::move(paths));
    }

    std::vector<Clock::time_point> begins(threads), ends(threads);
    std::barrier start(threads);
    {
        nb::gil_scoped_release unlocked;
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                begins[t] = Clock::now();
                register_leaves(paths_per_thread[t], leaf_attribute);
                ends[t] = Clock::now();
            });
        }
    }
    return nanoseconds_between(*std::min_element(begins.begin(), begins.end()),
                               *std::max_element(ends.begin(), ends.end()));
}

// ---- nanobind's def_submodule by hand ------------------------------------------------

void handwritten_level(nb::module_& parent, const Shape& shape, std::size_t level,
                       const std::vector<std::string>& names, InitFunction work) {
    for (int i = 0; i < shape.fanouts[level]; ++i) {
        nb::module_ child = parent.def_submodule(names[i].c_str());
        if (level + 1 == shape.levels())
            work(child);
        else
            handwritten_level(child, shape, level + 1, names, work);
    }
}

nb::tuple handwritten(const std::string& top, const std::vector<int>& fanouts, const std::string& kind) {
    const Shape shape = shape_of(fanouts);
    const std::vector<std::string> names = child_names(shape);
    const InitFunction work = leaf_work(kind);
    nb::module_ module = new_top_module(top);
    Region region("handwritten");
    handwritten_level(module, shape, 0, names, work);
    const std::int64_t elapsed = region.stop();
    return nb::make_tuple(elapsed, module);
}

// ---- the C-API floor -----------------------------------------------------------------

// One module to make: its qualified name, attribute name, parent (index into the made
// modules, -1 for the top) and whether it gets the leaf work. Precomputed, depth first.
struct FloorStep {
    std::string qualified;
    const char* attribute;
    int parent;
    bool leaf;
};

void append_floor_steps(const Shape& shape, const std::vector<std::string>& names, const std::string& prefix,
                        int parent, std::size_t level, std::vector<FloorStep>& steps) {
    for (int i = 0; i < shape.fanouts[level]; ++i) {
        const bool leaf = level + 1 == shape.levels();
        const std::string qualified = prefix + "." + names[i];
        steps.push_back(FloorStep{qualified, names[i].c_str(), parent, leaf});
        if (!leaf) append_floor_steps(shape, names, qualified, int(steps.size()) - 1, level + 1, steps);
    }
}

// PyModule_New, the module-table insertion and PyModule_AddObject per module and the
// same leaf work; no attribute lookup, no tree, names made in advance.
nb::tuple capi_floor(const std::string& top, const std::vector<int>& fanouts, const std::string& kind) {
    const Shape shape = shape_of(fanouts);
    const std::vector<std::string> names = child_names(shape);
    const InitFunction work = leaf_work(kind);
    std::vector<FloorStep> steps;
    append_floor_steps(shape, names, top, -1, 0, steps);
    std::vector<PyObject*> made(steps.size(), nullptr);  // borrowed: each parent holds its own
    nb::module_ module = new_top_module(top);
    PyObject* const table = PyImport_GetModuleDict();

    Region region("capi_floor");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const FloorStep& step = steps[i];
        PyObject* const created = PyModule_New(step.qualified.c_str());
        PyObject* const parent = step.parent < 0 ? module.ptr() : made[step.parent];
        if (created == nullptr || PyDict_SetItemString(table, step.qualified.c_str(), created) != 0 ||
            PyModule_AddObject(parent, step.attribute, created) != 0)
            throw nb::python_error();
        made[i] = created;
        if (step.leaf) {
            nb::module_ leaf = nb::borrow<nb::module_>(created);
            work(leaf);
        }
    }
    const std::int64_t elapsed = region.stop();
    return nb::make_tuple(elapsed, module);
}

void set_count_instructions(bool enabled) { count_instructions = enabled; }

bool callgrind_available() {
#ifdef MODGRAFT_BENCH_CALLGRIND
    return true;
#else
    return false;
#endif
}

}  // namespace

NB_MODULE(modgraft_bench, m) {
    m.def("modgraft_register", &modgraft_register);
    m.def("modgraft_apply", &modgraft_apply);
    m.def("modgraft_register_and_apply", &modgraft_register_and_apply);
    m.def("modgraft_noop_apply", &modgraft_noop_apply);
    m.def("modgraft_noop_apply_init", &modgraft_noop_apply_init);
    m.def("modgraft_reapply_after_extend", &modgraft_reapply_after_extend);
    m.def("modgraft_from", &modgraft_from);
    m.def("modgraft_threaded_register", &modgraft_threaded_register);
    m.def("modgraft_register_wide", &modgraft_register_wide);
    m.def("modgraft_register_deep", &modgraft_register_deep);
    m.def("handwritten", &handwritten);
    m.def("capi_floor", &capi_floor);
    m.def("set_count_instructions", &set_count_instructions);
    m.def("callgrind_available", &callgrind_available);
}
