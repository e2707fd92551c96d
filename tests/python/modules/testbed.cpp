// The main interpreter test module: registers named C++ callbacks for paths, applies
// nodes to module objects, and reports outcomes with the pending interpreter error.
#include <quillforge/modgraft/module.h>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "outcome.h"

namespace testbed {
namespace {

namespace mg = quillforge::modgraft::module;

// What the callbacks write: (callback name, module __name__ or None, id of the module).
// The list is owned by the test module's attribute `_log`, set when the module loads.
nb::handle log_list;
// `log_list` owns nothing, so the borrow takes a new reference to the one list that `_log` keeps
// alive. Appending to the result or clearing it changes that list, not a copy.
nb::list invocation_log() { return nb::borrow<nb::list>(log_list); }

// Settings that some callbacks read: plain function pointers carry no data of their own.
struct CallbackSettings {
    std::string target_path;  // register_* callbacks register here
    std::string file_value;   // set_file sets __file__ to this
    std::string name_value;   // set_name sets __name__ to this
};
CallbackSettings& settings() {
    // Built on the first call and kept for the life of the process, so a value that `configure`
    // sets stays in force for later passes until the next `configure` replaces it.
    static CallbackSettings instance;
    return instance;
}

// Each callback calls this before its own work, so the log shows that it ran even when it goes on
// to throw, block or rebind its handle. The entry holds the module's address as a number, not a
// reference: it does not keep the module alive, and a later object may get the same id.
void record(const char* name, nb::module_& module) {
    nb::object module_name = nb::getattr(module, "__name__", nb::none());
    invocation_log().append(nb::make_tuple(name, module_name, reinterpret_cast<std::uintptr_t>(module.ptr())));
}

template <std::size_t Index>
void record_numbered(nb::module_& module) {
    // Each instantiation has a static of its own, built on its first run, so `record_numbered<3>`
    // logs "record3" every time, matching its key in the callback table.
    static const std::string name = "record" + std::to_string(Index);
    record(name.c_str(), module);
}

void late(nb::module_& module) { record("late", module); }

void callback_throws(nb::module_& module) {
    record("throws", module);
    throw std::invalid_argument("callback failed");
}

void add_attribute(nb::module_& module) {
    record("add_attribute", module);
    module.attr("marker") = "set by callback";
}

void add_function(nb::module_& module) {
    record("add_function", module);
    module.def("answer", [] { return 42; });
}

void set_file(nb::module_& module) {
    record("set_file", module);
    module.attr("__file__") = settings().file_value;
}

void set_name(nb::module_& module) {
    // Logged before `__name__` changes, so this entry carries the old name and entries of later
    // callbacks on the same module carry the new one.
    record("set_name", module);
    module.attr("__name__") = settings().name_value;
}

// Registers `late` for the target path while a pass is running.
void register_late(nb::module_& module) {
    record("register_late", module);
    // The path is read when the callback runs, not when it is registered, so a test has to call
    // `configure` with a `target_path` before the pass starts.
    mg::ModuleNode::extend(settings().target_path, late);
}

// Registers `late` for the target path from another thread, which holds no interpreter
// lock, while this thread's pass is running.
void register_late_from_thread(nb::module_& module) {
    record("register_late_from_thread", module);
    // The path is copied into the closure, so the new thread never touches `settings()`. This
    // thread keeps the interpreter's lock while it waits in `join`, so the registration has to
    // finish without that lock; if it needed it, neither thread could go on.
    std::thread registrar([path = settings().target_path] { mg::ModuleNode::extend(path, late); });
    registrar.join();
}

// Calls the Python callable `_hooks[Index]` of this module with the module, after
// recording itself: lets a test run Python code (sleep, import, apply) inside a pass.
template <std::size_t Index>
void hook_numbered(nb::module_& module) {
    static const std::string name = "hook" + std::to_string(Index);
    record(name.c_str(), module);
    // The hooks are looked up on each run, so a test can set or replace `_hooks[Index]` after the
    // callback is registered. The keys are ints; a missing one raises KeyError out of the
    // callback, after the run has been logged.
    nb::object hooks = nb::module_::import_("modgraft_testbed").attr("_hooks");
    hooks[nb::int_(Index)](module);
}

// Sleeps with the interpreter's lock released, as binding code that waits for I/O does.
void release_lock_and_sleep(nb::module_& module) {
    record("release_lock_and_sleep", module);
    // No interpreter call may stand between the two macros, because other threads may hold the
    // lock during these 100 ms. That is why the log entry comes before them and `slept` is set
    // only once the lock is held again.
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Py_END_ALLOW_THREADS module.attr("slept") = true;
}

// Rebinds its handle to a new submodule, as `module = module.def_submodule(...)` does.
void rebind_to_submodule(nb::module_& module) {
    record("rebind_to_submodule", module);
    // The parameter is a reference, so the assignment changes the handle that the caller passed
    // in: after the callback it refers to `detail` instead of the module it was given.
    module = module.def_submodule("detail");
}

// Rebinds its handle to another module; with the module detached beforehand, this drops
// the handle's reference to it.
void rebind_to_sys(nb::module_& module) {
    // This has to come before the assignment: afterwards the handle is `sys`, and the original
    // module may already have been freed.
    record("rebind_to_sys", module);
    module = nb::module_::import_("sys");
}

// A class hierarchy across two nodes, for lazy nodes that depend on each other: nanobind
// needs Shape bound before Square's binding names it as its base.
struct Shape {
    virtual ~Shape() = default;
    virtual double area() const { return 0.0; }
};
struct Square : Shape {
    double side = 2.0;
    double area() const override { return side * side; }
};

void bind_shape(nb::module_& module) {
    record("bind_shape", module);
    nb::class_<Shape>(module, "Shape").def(nb::init<>()).def("area", &Shape::area);
}

void bind_square(nb::module_& module) {
    record("bind_square", module);
    // Binds no `area` of its own: Python finds the method on Shape, and the virtual call reaches
    // Square's override, so a default Square gives 2.0 * 2.0 = 4.0, not Shape's 0.0.
    nb::class_<Square, Shape>(module, "Square").def(nb::init<>());
    module.def("unit", [] { return Square{}; });
}

// Binds a class with a property that gives a Square: bound before Square, the property's
// docstring, written as it is bound, names the C++ type.
struct Factory {};

void bind_square_maker(nb::module_& module) {
    record("bind_square_maker", module);
    nb::class_<Factory>(module, "Factory").def(nb::init<>()).def_prop_ro("square", [](const Factory&) {
        return Square{};
    });
}

void set_version(nb::module_& module) {
    record("set_version", module);
    module.attr("__version__") = "1.2";
    // A star import raises AttributeError for a listed name that the module lacks, so `marker` has
    // to be set as well.
    module.attr("__all__") = nb::make_tuple("marker");
    module.attr("marker") = "set by callback";
}

void throws_key_error(nb::module_& module) {
    record("throws_key_error", module);
    // A C++ exception that nanobind translates to KeyError at its own boundary. Unlike
    // nb::python_error it carries no Python error object, and throwing it leaves no interpreter
    // error pending.
    throw nb::key_error("missing key");
}

template <std::size_t... Indices>
std::map<std::string, mg::InitFunction> numbered_callbacks(std::index_sequence<Indices...>) {
    // Both expansions run over the same indices: with ten of them the map holds record0 to record9
    // and hook0 to hook9. Naming the templates here is also what instantiates them.
    std::map<std::string, mg::InitFunction> callbacks{
        {"record" + std::to_string(Indices), &record_numbered<Indices>}...};
    callbacks.insert({{"hook" + std::to_string(Indices), &hook_numbered<Indices>}...});
    return callbacks;
}

const std::map<std::string, mg::InitFunction>& callback_table() {
    // Built once and constant afterwards, so iterators and references into it stay valid. `insert`
    // keeps the first entry for a key: a new callback whose name is already taken would be dropped
    // silently.
    static const std::map<std::string, mg::InitFunction> table = [] {
        auto callbacks = numbered_callbacks(std::make_index_sequence<10>{});
        callbacks.insert({
            {"late", late},
            {"throws", callback_throws},
            {"add_attribute", add_attribute},
            {"add_function", add_function},
            {"set_file", set_file},
            {"set_name", set_name},
            {"register_late", register_late},
            {"register_late_from_thread", register_late_from_thread},
            {"release_lock_and_sleep", release_lock_and_sleep},
            {"rebind_to_submodule", rebind_to_submodule},
            {"rebind_to_sys", rebind_to_sys},
            {"bind_shape", bind_shape},
            {"bind_square", bind_square},
            {"bind_square_maker", bind_square_maker},
            {"set_version", set_version},
            {"throws_key_error", throws_key_error},
            {"none", nullptr},
        });
        return callbacks;
    }();
    return table;
}

mg::InitFunction callback_named(const std::string& name) {
    const auto found = callback_table().find(name);
    // Both registering functions resolve the name before they call the library, so a misspelt name
    // raises without registering anything.
    if (found == callback_table().end()) throw std::out_of_range("no test callback named " + name);
    return found->second;
}

// The reverse of `callback_named`, by a linear search over addresses. A null function comes back
// as "none", because the table holds that entry; a callback registered by another extension module
// is "foreign".
std::string callback_name(mg::InitFunction function) {
    for (const auto& [name, candidate] : callback_table())
        if (candidate == function) return name;
    return "foreign";
}

// A handle on any object, without nanobind's module type check, as binding code would
// hold it; it owns one reference.
nb::module_ as_module(nb::handle object) { return nb::borrow<nb::module_>(object); }

const char* state_name(mg::ModuleNode::FlagState state) {
    switch (state) {
        case mg::ModuleNode::FlagState::Yes: return "yes";
        case mg::ModuleNode::FlagState::No: return "no";
        // Leaves the switch for the final return. With no default case, a compiler can warn when
        // an enumerator is added and not handled here.
        case mg::ModuleNode::FlagState::Unset: break;
    }
    return "unset";
}

nb::object node_info(const std::string& path) {
    const mg::ModuleNode* node = mg::ModuleNode::from(path);
    if (node == nullptr) return nb::none();
    nb::list entries;
    for (const mg::InitEntry& entry : node->init_entries())
        entries.append(nb::make_tuple(callback_name(entry.function), entry.invoked));
    // Names go out as bytes, copied by length and not decoded, so a name that is not valid UTF-8
    // can still be reported.
    nb::list children;
    for (const mg::ModuleNode* child : node->children())
        children.append(nb::bytes(child->name().data(), child->name().size()));
    nb::dict info;
    info["applied"] = node->applied();
    info["package"] = state_name(node->package_state());
    info["shared_object"] = state_name(node->shared_object_state());
    info["entries"] = entries;
    info["children"] = children;
    info["full_name"] = node->full_name();
    // The callbacks of a failure record by name, each as its entry stands.
    const std::vector<mg::InitEntry> registered = node->init_entries();
    // The key is present in either case, so tests can compare it with None. The record holds
    // positions in the list of entries, which are turned into names here; `at` throws for a
    // position outside the snapshot instead of reading past its end.
    info["failure"] = nb::none();
    if (const std::optional<mg::CallbackFailure> failure = node->callback_failure()) {
        nb::list lost;
        for (const std::size_t position : failure->lost) lost.append(callback_name(registered.at(position).function));
        info["failure"] = nb::make_tuple(failure->pass, callback_name(registered.at(failure->thrown).function), lost);
    }
    info["address"] = reinterpret_cast<std::uintptr_t>(node);
    // Indexed by the enumerator's numeric value, so the order of both arrays has to follow
    // LazyScope and Materialisation. A new enumerator needs its string here, or the lookup below
    // reads past the end.
    static constexpr const char* scopes[] = {"none", "node", "subtree"};
    static constexpr const char* states[] = {"none", "deferred", "materialised", "failed"};
    info["lazy"] = scopes[static_cast<int>(node->lazy_scope())];
    info["materialisation"] = states[static_cast<int>(node->materialisation())];
    info["dependencies"] = node->lazy_dependencies();
    const std::optional<std::string> failed = node->materialisation_failure();
    info["materialisation_failure"] = failed ? nb::cast(*failed) : nb::none();
    return info;
}

// Makes exactly the allocation `failing` (counted from now, through the interpreter's
// allocators) fail while `operation` runs; the hooks are gone before any result object is
// built. The two _testcapi functions are looked up beforehand: calling them then
// allocates nothing.
template <typename Operation>
nb::object with_failing_allocation(std::size_t failing, Operation&& operation) {
    const nb::object testcapi = nb::module_::import_("_testcapi");
    const nb::object set_nomemory = testcapi.attr("set_nomemory");
    const nb::object remove_hooks = testcapi.attr("remove_mem_hooks");
    // The two numbers bound a window one allocation wide: `failing` 0 gives 0 and 1, which fails
    // the first allocation, and 3 gives 3 and 4, which fails the fourth.
    const nb::object start = nb::int_(failing);
    const nb::object stop = nb::int_(failing + 1);
    if (PyObject* installed = PyObject_CallFunctionObjArgs(set_nomemory.ptr(), start.ptr(), stop.ptr(), nullptr))
        Py_DECREF(installed);
    else
        throw nb::python_error();
    // Exceptions derived from std::exception end up in the Outcome instead of leaving this
    // function, so control still reaches the removal of the hooks.
    Outcome outcome = capture(std::forward<Operation>(operation));
    PyObject* removed = PyObject_CallNoArgs(remove_hooks.ptr());
    Py_XDECREF(removed);
    return outcome.to_python();
}

}  // namespace
}  // namespace testbed

NB_MODULE(modgraft_testbed, m) {
    using namespace testbed;
    const nb::list log;
    m.attr("_log") = log;
    m.attr("_hooks") = nb::dict();
    // A plain handle, which takes no reference: once this function returns, `_log` is what keeps
    // the list alive. Tests should empty the list and not rebind the attribute.
    log_list = log;
    m.def(
        "register",
        [](const std::string& path, const std::string& callback, nb::object package, bool shared_object) {
            const mg::InitFunction function = callback_named(callback);
            // Without `package` the node is only extended, and `shared_object` is then ignored.
            const mg::ModuleNode* node =
                package.is_none() ? mg::ModuleNode::extend(path, function)
                                  : mg::ModuleNode::create(path, function, nb::cast<bool>(package), shared_object);
            return reinterpret_cast<std::uintptr_t>(node);
        },
        nb::arg("path"), nb::arg("callback") = "none", nb::arg("package") = nb::none(),
        nb::arg("shared_object") = false,
        "Registers a named callback: with create() when package is given, else with extend(). Returns the node's "
        "address.");
    m.def(
        "register_many",
        [](const std::string& prefix, std::size_t count) {
            for (std::size_t index = 0; index < count; ++index)
                mg::ModuleNode::extend(prefix + ".n" + std::to_string(index), nullptr);
        },
        "Registers the nodes PREFIX.n0 to PREFIX.n<count - 1>, without callbacks: a large tree.");
    m.def(
        "register_ordered",
        [](const std::string& path, const std::string& callback, const std::string& name,
           const std::vector<std::string>& after, const std::string& doc, nb::object package,
           const std::string& package_root) {
            // The registration gets a bare pointer into `package_root`, which outlives it here. An
            // omitted root arrives as an empty string, not as null.
            mg::Registration registration(path, mg::SourceLocation::here(), package_root.c_str());
            registration.named(name).doc(doc);
            for (const std::string& needed : after) registration.after(needed);
            if (!package.is_none()) registration.package(nb::cast<bool>(package));
            const mg::ModuleNode* node = mg::ModuleNode::register_callback(registration, callback_named(callback));
            return reinterpret_cast<std::uintptr_t>(node);
        },
        nb::arg("path"), nb::arg("callback"), nb::arg("name") = "", nb::arg("after") = std::vector<std::string>{},
        nb::arg("doc") = "", nb::arg("package") = nb::none(), nb::arg("package_root") = "",
        "Registers a named callback through register_callback(), with a name, the names it runs after, a docstring, "
        "a package state and the package that a relative path is resolved against. Returns the node's address, 0 "
        "when refused.");
    m.def(
        "registration_info",
        [](const std::string& path, std::size_t position) -> nb::object {
            const mg::ModuleNode* node = mg::ModuleNode::from(path);
            if (node == nullptr) return nb::none();
            const std::optional<mg::RegistrationInfo> info = node->registration_info(position);
            // None therefore has two meanings: the path has no node, or the node has no
            // information for that position.
            if (!info) return nb::none();
            nb::dict described;
            described["path"] = info->path;
            described["name"] = info->name;
            described["after"] = info->after;
            described["doc"] = info->doc;
            described["file"] = info->file;
            described["line"] = info->line;
            described["function"] = info->function;
            return described;
        },
        "What the registration of callback `position` of the node of `path` recorded, or None.");
    m.def(
        "apply",
        [](const std::string& path, nb::handle module) {
            nb::module_ handle = as_module(module);
            // The path is looked up inside the captured operation, so an unknown one hands
            // `apply_init` a null node and whatever follows is reported as an outcome.
            return capture([&] { mg::apply_init(mg::ModuleNode::from(path), handle); }).to_python();
        },
        "Applies the node of `path` to `module` (any object); None, or (kind, message, pending error).");
    // Expanded when this module is compiled, so it gives the release of the headers used here,
    // whichever library is loaded.
    m.attr("RELEASE") = MODGRAFT_RELEASE;
    m.def(
        "apply_built_against",
        [](const std::string& path, nb::handle module, std::optional<std::string> release) {
            nb::module_ handle = as_module(module);
            // None becomes a null pointer, distinct from an empty string. The pointer refers to
            // `release`, which lives until the lambda returns.
            const char* const built_against = release ? release->c_str() : nullptr;
            return capture([&] { mg::apply_init(mg::ModuleNode::from(path), handle, built_against); }).to_python();
        },
        "As apply, by binding code built against modgraft `release` (None: a header that names none).");
    m.def("apply_empty_handle", [](const std::string& path) {
        nb::module_ empty = nb::steal<nb::module_>(nb::handle());
        return capture([&] { mg::apply_init(mg::ModuleNode::from(path), empty); }).to_python();
    });
    m.def("apply_node_directly_empty_handle", [](const std::string& path) {
        nb::module_ empty = nb::steal<nb::module_>(nb::handle());
        // Calls the node itself, without `apply_init` in between, so the path has to name an
        // existing node: `from` gives null for others.
        return capture([&] { mg::ModuleNode::from(path)->apply(empty); }).to_python();
    });
    m.def("set_package_path", [](nb::handle module) {
        nb::module_ handle = as_module(module);
        return capture([&] { mg::set_package_path(handle); }).to_python();
    });
    m.def("set_package_path_empty_handle", [] {
        nb::module_ empty = nb::steal<nb::module_>(nb::handle());
        return capture([&] { mg::set_package_path(empty); }).to_python();
    });
    m.def(
        "apply_failing_allocation",
        [](const std::string& path, nb::handle module, std::size_t failing) {
            // Borrowed before the hooks are installed, so only the lookup of the node and the pass
            // itself are counted.
            nb::module_ handle = as_module(module);
            return with_failing_allocation(failing, [&] { mg::apply_init(mg::ModuleNode::from(path), handle); });
        },
        "As apply(), with exactly one allocation, counted from the start of the call, failing.");
    m.def("set_package_path_failing_allocation", [](nb::handle module, std::size_t failing) {
        nb::module_ handle = as_module(module);
        return with_failing_allocation(failing, [&] { mg::set_package_path(handle); });
    });
    m.def(
        "declare_lazy",
        [](const std::string& path, bool subtree, const std::vector<std::string>& dependencies) {
            mg::ModuleNode::declare_lazy(path, subtree ? mg::LazyScope::Subtree : mg::LazyScope::Node, dependencies);
        },
        nb::arg("path"), nb::arg("subtree") = false, nb::arg("dependencies") = std::vector<std::string>{});
    m.def("node", &node_info, "The node of `path` as a dict, or None when it does not exist.");
    // Returns the live list: callbacks that run later append to it and `clear_log` empties it, so
    // a test that wants a snapshot has to copy it.
    m.def("log", [] { return invocation_log(); }, "The invocation log: (callback, module __name__, module id).");
    m.def("clear_log", [] { invocation_log().clear(); });
    m.def(
        "configure",
        [](const std::string& target_path, const std::string& file_value, const std::string& name_value) {
            // Replaces all three values at once: an argument left out resets its setting to an
            // empty string, and a call without arguments resets them all.
            settings() = CallbackSettings{target_path, file_value, name_value};
        },
        nb::arg("target_path") = "", nb::arg("file_value") = "", nb::arg("name_value") = "");
}
