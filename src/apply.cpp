// Applying a node to a live module: callbacks, the package step, and submodules that
// are reused or created, registered and attached, depth first.
#include <quillforge/modgraft/module.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_set.h"
#include "decimal.h"
#include "dependency_order.h"
#include "dict_watch.h"
#include "import_system.h"
#include "interpreter_refs.h"
#include "lazy_module.h"
#include "library_copies.h"
#include "module_identity.h"
#include "order_trial.h"
#include "pass.h"
#include "pass_ownership.h"
#include "python_errors.h"
#include "registrations.h"
#include "release.h"
#include "stack_guard.h"

namespace quillforge::modgraft::module {
namespace detail {
namespace {

// What the passes of one walk share: the calling thread's token, the serial of its
// interpreter once a pass has needed it, the interpreter's import-system objects once a
// pass has needed them, and the run list. Taken once per walk, not per node. A node's
// callbacks have all run before its children's passes take theirs, so one run list
// serves the whole walk; a callback that applies a node starts a walk of its own.
class Walk {
public:
    Walk()
        : thread_token_(this_thread_token()),
          ordered_(registrations_need_passes() || OrderTrial::of_this_process().active()) {}

    // One pass of this walk that runs callbacks in declared order: its node and module
    // object, the callbacks it took (positions in `entries`, a snapshot of the node's) and
    // which of them have had their turn.
    struct OrderedPass {
        const ModuleNode* node = nullptr;
        PyObject* object = nullptr;
        std::uint64_t pass = 0;
        std::vector<InitEntry> entries;
        std::vector<std::size_t> positions;
        // One flag a callback; not std::vector<bool>, whose packed words GCC 14 misreads
        // as out of bounds when it grows.
        std::vector<unsigned char> done;
    };
    // True when registrations declared an order or a docstring before the walk began, or
    // the process tries another order (OrderTrial): then its passes run their callbacks in
    // declared order and keep a stack of the passes
    // they hold, through which a callback's prerequisite elsewhere in the tree is reached.
    bool ordered() const noexcept { return ordered_; }
    // The levels of passes that the walk is in, counted by Pass::run.
    std::size_t& depth() noexcept { return depth_; }
    std::vector<OrderedPass*>& held_passes() noexcept { return held_passes_; }

    std::uintptr_t thread_token() const noexcept { return thread_token_; }
    std::uint64_t interpreter() {
        if (interpreter_ == 0) interpreter_ = current_interpreter_serial();
        return interpreter_;
    }
    std::vector<InitFunction>& run_list() noexcept { return run_list_; }
    // The interned "__getattr__": the materialised deferral's, or made on first use; null,
    // with an error pending, when it could not be made.
    PyObject* getattr_key() noexcept {
        if (keys_.getattr == nullptr) keys_.getattr = made_key(made_getattr_key_, "__getattr__");
        return keys_.getattr;
    }
    // Both keys of the hooks and the deferred type, made as getattr_key() is; a null one
    // has an error pending (the type none while the interpreter is being finalised).
    HookKeys hook_keys() noexcept {
        if (getattr_key() != nullptr && keys_.dir == nullptr) keys_.dir = made_key(made_dir_key_, "__dir__");
        if (keys_.dir != nullptr && keys_.type == nullptr) {
            made_type_ = deferred_type();
            keys_.type = made_type_.get();
        }
        return keys_;
    }

    // Lazy nodes. True when a pass that reaches `child` defers its callbacks: declared
    // lazy or below a node declared lazy for its subtree, and not every node eager. One
    // read for an eager node.
    static bool lazy(const ModuleNode& child) noexcept { return child.is_lazy() && !every_node_eager(); }
    // The deferral capsule of the deferred node whose structure is being made, or null.
    PyObject*& deferring() noexcept { return deferring_; }
    // True for the walk of a first use, whose passes take the hooks off the modules of
    // non-lazy nodes that they apply.
    bool materialising() const noexcept { return materialised_node_ != nullptr; }
    // The lazy node whose first use the walk is; its deferral takes its own hooks off.
    const ModuleNode* materialised_node() const noexcept { return materialised_node_; }
    // Starts the walk of the first use of `deferral`, whose keys it borrows.
    void start_materialising(const Deferral& deferral) noexcept {
        materialised_node_ = &deferral.node();
        keys_ = deferral.keys();
    }
    // The nodes of the walk whose callback threw, innermost first, as the exception left
    // each: empty when what ended the walk came from outside the callbacks. A node that
    // cannot be noted (no memory) is left out.
    void note_callback_failure(const ModuleNode& node) noexcept {
        try {
            failed_nodes_.push_back(&node);
        } catch (...) {  // NOLINT(bugprone-empty-catch): its callbacks stay taken, as after a failure
        }
        callback_threw_ = true;
    }
    bool callback_threw() const noexcept { return callback_threw_; }
    const std::vector<const ModuleNode*>& failed_nodes() const noexcept { return failed_nodes_; }
    // Made and installed on first use when `set_up` is true; see ImportSystem.
    const ImportSystem& import_system(bool set_up) {
        if (!import_system_ || (set_up && !*import_system_)) import_system_.emplace(set_up);
        return *import_system_;
    }

private:
    static PyObject* made_key(OwnedRef& made, const char* text) {
        made.reset(PyUnicode_InternFromString(text));
        return made.get();
    }

    const std::uintptr_t thread_token_;
    const bool ordered_;
    std::size_t depth_ = 0;
    std::vector<OrderedPass*> held_passes_;
    std::uint64_t interpreter_ = 0;
    std::optional<ImportSystem> import_system_;
    std::vector<InitFunction> run_list_;
    // Borrowed from the two below, or from the deferral that the walk materialises.
    HookKeys keys_;
    OwnedRef made_getattr_key_{nullptr};
    OwnedRef made_dir_key_{nullptr};
    OwnedRef made_type_{nullptr};
    PyObject* deferring_ = nullptr;
    const ModuleNode* materialised_node_ = nullptr;
    std::vector<const ModuleNode*> failed_nodes_;
    bool callback_threw_ = false;
};

// Sets a value of the walk for the extent of a scope and puts the earlier one back.
template <typename Value>
class WalkScope {
public:
    WalkScope(Value& slot, Value value) noexcept : slot_(slot), previous_(slot) { slot_ = value; }
    ~WalkScope() { slot_ = previous_; }
    WalkScope(const WalkScope&) = delete;
    WalkScope& operator=(const WalkScope&) = delete;

private:
    Value& slot_;
    const Value previous_;
};

// A new str of the bytes of `text`, or none with an error pending. ASCII, as module
// names almost always are, is copied straight into a compact ASCII string, which is
// what the UTF-8 decoder makes of it after a scan and a dispatch of its own; anything
// else is decoded as UTF-8.
OwnedRef name_object(const std::string& text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    // std::all_of, not the std::ranges one: that is an object, which the library would export.
    if (!std::all_of(text.begin(), text.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; }))
        return OwnedRef::steal(PyUnicode_FromStringAndSize(text.data(), size));
    OwnedRef made = OwnedRef::steal(PyUnicode_New(size, 0x7F));
    if (made) std::memcpy(PyUnicode_1BYTE_DATA(made.get()), text.data(), text.size());
    return made;
}

// Makes the submodules of one pass over a node: finds each child's attribute on the
// parent module or creates, describes to the import system, registers and attaches a
// module for it.
//
// Created once per pass and reused for all of the node's children, so that the
// per-child work stays the interpreter calls themselves: the interned "__name__" key is
// the interpreter's own, kept with its import-system objects, and the module name is
// formed in one buffer that keeps its capacity.
// Nothing here is held beyond the pass. The parent's __name__ itself is still looked up
// again for every child that is created: a callback or an attribute hook may change it
// between two children.
class SubmoduleMaker {
public:
    // With the serial of the parent's interpreter, `interpreter`, the maker keeps each child's
    // name object for the next pass, and finds children by the ones kept (attached()); with
    // 0 it does neither.
    SubmoduleMaker(PyObject* parent, Walk& walk, std::uint64_t interpreter = 0) noexcept
        : parent_(parent),
          walk_(walk),
          interpreter_(interpreter),
          parent_dict_(interpreter != 0 && PyModule_Check(parent) ? PyModule_GetDict(parent) : nullptr) {}

    // Whether `object` is the very module that a child was applied to and that is still
    // current for it: such a child, found where it was attached, needs no other check.
    using InPlace = bool (*)(const ModuleNode& child, PyObject* object) noexcept;

    // The module that stands for `child`: the parent's attribute of
    // the child's name when it is that submodule (a module whose __name__ is the
    // name a created one would get, or the module the child is current for, as
    // `in_place` tells), or else, when the parent has no such attribute, a new module
    // with its ModuleSpec, entered in the module table and attached to the parent. Any other
    // attribute fails the pass before anything is bound into it.
    // Out of line: its names and references would otherwise sit in the frame of every
    // level of a pass's recursion, and a re-application seldom needs it.
    [[gnu::noinline]] OwnedRef submodule(const ModuleNode& child, InPlace in_place = nullptr);

    // True once submodule() has created a module.
    bool created_any() const noexcept { return created_any_; }

    // What a plain parent's dict holds, borrowed, under the name object kept for `child` by
    // an earlier pass of this interpreter; null when no name was kept or the dict holds
    // nothing under it, with no error pending. Makes no name and calls no code of the
    // parent's: a re-application compares it with the module the clean child is current
    // for, and leaves every other child to submodule().
    PyObject* attached(const ModuleNode& child) const noexcept;

    // Whether attached() would look into the parent's dict: names are kept, and the
    // parent's lookup is its dict's.
    bool looks_up_in_dict() const noexcept { return parent_dict_ != nullptr && plain_parent(); }
    // Watches the parent's dict (dict_watch.h) when names are kept; false when it cannot.
    // The attachments into a watched dict are the pass's own changes, which it does not count.
    bool watch_parent_dict() noexcept {
        parent_dict_watched_ = parent_dict_ != nullptr && watch_dict(parent_dict_);
        return parent_dict_watched_;
    }

private:
    OwnedRef existing_attribute(PyObject* key, bool dunder) const;
    OwnedRef reused(OwnedRef existing, const std::string& attribute);
    [[noreturn]] void refuse_attribute(PyObject* existing, const std::string& attribute) const;
    OwnedRef form_names(const std::string& attribute, PyObject* name_key);
    OwnedRef parent_name_object(PyObject* name_key) const;
    bool attach(const std::string& attribute, PyObject* key, PyObject* module) const;

    // Whether the parent's attribute of a name that is not a dunder is its dict's entry, as
    // for a plain module; see existing_attribute().
    bool plain_parent() const noexcept { return PyModule_CheckExact(parent_) || is_deferred(parent_); }
    // The name object of `child`'s attribute: the one kept for this interpreter, or a new
    // one; none, with an error pending, when it could not be made.
    OwnedRef attribute_key(const ModuleNode& child) const;

    PyObject* const parent_;
    Walk& walk_;
    const std::uint64_t interpreter_;
    // The parent's dict, borrowed, when names are kept: a module's dict is never replaced.
    PyObject* const parent_dict_;
    bool parent_dict_watched_ = false;
    // The new module's name.
    std::string module_name_;
    // The interned "__name__" of the reuse check, once a child has been reused.
    OwnedRef name_key_{nullptr};
    bool created_any_ = false;
};

// The parent's attribute of name `key` (none when the name could not be made), or none
// when it has none, with no error pending either way: a lookup
// that fails with any error counts as absence.
//
// This is the hot path of a first application. PyObject_GetAttr on a missing attribute
// builds and formats an AttributeError only for it to be cleared, which costs more than
// creating the submodule; the optional lookups below report plain absence without one.
// They go through the same tp_getattro, so a module-level __getattr__ and a
// __getattribute__ override of a module subclass are honoured as before, and whatever
// those raise is cleared here just the same.
OwnedRef SubmoduleMaker::existing_attribute(PyObject* key, bool dunder) const {
    PyObject* found = nullptr;
    if (key == nullptr) {
        PyErr_Clear();
        return {};
    }
    // A plain module's lookup of a name that is not a dunder gives what its dict holds:
    // the module type and object carry dunder attributes only, so no descriptor of the
    // type comes first. When the dict lacks the name, only a module-level __getattr__
    // could still answer, through the generic lookup below; a subclass always goes there.
    // A deferred module's type adds nothing but a lookup that gives such names to its
    // hook, and our hook answers the pass over its node from the dict alone.
    PyObject* const dict = plain_parent() && !dunder ? PyModule_GetDict(parent_) : nullptr;
    if (dict != nullptr) {
        if (PyObject* const held = PyDict_GetItemWithError(dict, key)) return OwnedRef::borrow(held);
        PyObject* const hook_key = PyErr_Occurred() == nullptr ? walk_.getattr_key() : nullptr;
        if (hook_key != nullptr && PyDict_Contains(dict, hook_key) == 0) return {};
        if (hook_key != nullptr && Deferral::hooked(parent_, HookKeys{.getattr = hook_key}) != nullptr) return {};
        // A hook to ask, or a failure that leaves it unknown: the generic lookup decides.
        PyErr_Clear();
    }
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(parent_, key, &found) < 0) PyErr_Clear();
#else
    // 3.12's spelling of the same lookup.
    if (_PyObject_LookupAttr(parent_, key, &found) < 0) PyErr_Clear();
#endif
    return OwnedRef::steal(found);
}

// True when `object` is a module whose own __name__, read from its dict, is `name`. No
// error is left pending.
bool module_named(PyObject* object, PyObject* name_key, std::string_view name) {
    if (!PyModule_Check(object)) return false;
    const OwnedRef own_name(Py_XNewRef(PyDict_GetItemWithError(PyModule_GetDict(object), name_key)));
    Py_ssize_t size = 0;
    const char* const text =
        own_name && PyUnicode_Check(own_name.get()) ? PyUnicode_AsUTF8AndSize(own_name.get(), &size) : nullptr;
    PyErr_Clear();
    return text != nullptr && std::string_view(text, static_cast<std::size_t>(size)) == name;
}

// The parent's __name__, or none with an error pending. A plain
// module's comes from its dict, as its attribute lookup would find it there first; a
// module subclass, which may override the lookup, and a module whose dict lacks
// __name__ (a module-level __getattr__ may answer) are asked as usual.
OwnedRef SubmoduleMaker::parent_name_object(PyObject* name_key) const {
    if (PyModule_CheckExact(parent_)) {
        if (PyObject* const found = PyDict_GetItemWithError(PyModule_GetDict(parent_), name_key))
            return OwnedRef::borrow(found);
        if (PyErr_Occurred() != nullptr) return {};
    }
    return OwnedRef::steal(PyObject_GetAttr(parent_, name_key));
}

// The parent's __name__, a dot and the attribute name. Sets module_name_, valid until the
// next call, and returns the new module's __package__, the parent's __name__ object. A
// parent whose __name__ is missing, not a string or empty fails the pass, with no error
// pending: its child would be named by its own name alone and replace the top-level
// module of that name in sys.modules (a child `io` the standard library's `io`). A lookup
// that fails otherwise leaves its error pending.
OwnedRef SubmoduleMaker::form_names(const std::string& attribute, PyObject* name_key) {
    OwnedRef parent_name = parent_name_object(name_key);
    if (!parent_name) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0)
            throw std::runtime_error("failed to read module __name__");
        PyErr_Clear();
    }
    const bool usable = parent_name && PyUnicode_Check(parent_name.get()) != 0;
    const char* const text = usable ? PyUnicode_AsUTF8(parent_name.get()) : nullptr;
    if (usable && text == nullptr) throw std::runtime_error("failed to read module __name__");
    if (text == nullptr || *text == '\0')
        throw std::runtime_error("submodule '" + attribute +
                                 "' cannot be named: its parent module has no usable __name__ (missing, not a "
                                 "string, or empty), and '" +
                                 attribute + "' alone would replace the top-level module of that name");
    module_name_.assign(text);
    module_name_ += '.';
    module_name_ += attribute;
    return parent_name;
}

OwnedRef SubmoduleMaker::submodule(const ModuleNode& child, InPlace in_place) {
    const std::string& attribute = child.name();
    // The interpreter calls below take C strings; a name with an embedded NUL would be
    // looked up, created and attached under a shorter name, possibly a sibling's.
    if (attribute.find('\0') != std::string::npos) throw std::runtime_error("submodule name contains a null byte");
    // A dunder is the module's own attribute: a submodule __getattr__ would answer every
    // missing attribute of the parent, __all__ would break `import *` and __path__ would
    // give the package a module as its search path.
    if (attribute.size() > 4 && attribute.starts_with("__") && attribute.ends_with("__"))
        throw std::runtime_error("submodule '" + child.full_name() +
                                 "' has a dunder name, which names a module's own attribute, never a submodule");

    // One name object serves the lookup and the attachment, and is kept for the next pass
    // when the lookup was the dict's.
    const OwnedRef key = attribute_key(child);
    const bool dunder = attribute.starts_with("__");
    const bool keep_key = interpreter_ != 0 && key && !dunder && plain_parent();
    if (OwnedRef existing = existing_attribute(key.get(), dunder)) {
        // A re-application after a change elsewhere in the tree finds most children clean
        // and where it attached them: their names were checked when they were applied.
        if (in_place == nullptr || !in_place(child, existing.get())) existing = reused(std::move(existing), attribute);
        if (keep_key) ChildSet::attachment_name(child).keep(key.get(), existing.get(), interpreter_);
        return existing;
    }

    const ImportSystem& import_system = walk_.import_system(true);
    const OwnedRef package = form_names(attribute, import_system.module_name_key());
    const OwnedRef name = name_object(module_name_);
    if (!name) throw std::runtime_error("failed to create submodule");
    OwnedRef created(PyModule_NewObject(name.get()));
    if (!created) throw std::runtime_error("failed to create submodule");

    if (!import_system.describe(created.get(), name.get(), package.get())) {
        {
            const PreservedError preserved;
            created.reset(nullptr);
        }
        throw std::runtime_error("failed to create submodule ModuleSpec");
    }

    PyObject* const table = PyImport_GetModuleDict();
    if (table != nullptr && PyDict_SetItem(table, name.get(), created.get()) != 0) {
        {
            const PreservedError preserved;
            created.reset(nullptr);
        }
        throw std::runtime_error("failed to register submodule");
    }

    if (!attach(attribute, key.get(), created.get())) {
        {
            const PreservedError preserved;
            if (table != nullptr) PyDict_DelItem(table, name.get());
            created.reset(nullptr);
        }
        throw std::runtime_error("failed to attach submodule");
    }
    created_any_ = true;
    if (keep_key) ChildSet::attachment_name(child).keep(key.get(), created.get(), interpreter_);
    return created;
}

PyObject* SubmoduleMaker::attached(const ModuleNode& child) const noexcept {
    // Borrowed for the lookup: only a pass over the parent replaces it, and this thread
    // holds that pass, also while a key of another type compared with it runs its __eq__.
    PyObject* const kept = ChildSet::attachment_name(child).in(interpreter_);
    if (kept == nullptr || parent_dict_ == nullptr || !plain_parent()) return nullptr;
    PyObject* const found = PyDict_GetItemWithError(parent_dict_, kept);
    if (found == nullptr) PyErr_Clear();
    return found;
}

OwnedRef SubmoduleMaker::attribute_key(const ModuleNode& child) const {
    // No name is kept for interpreter 0, which names none.
    if (PyObject* const kept = ChildSet::attachment_name(child).in(interpreter_)) return OwnedRef::borrow(kept);
    return name_object(child.name());
}

// Returns `existing`, the parent's attribute for child `attribute`, when it is that
// submodule: a module whose own __name__ (read from its dict) is the name that a created
// submodule would get. A module imported from a file of the package qualifies, as does
// one a callback made with def_submodule. Anything else (another package's module, a
// function, a class, a dunder) is refused.
OwnedRef SubmoduleMaker::reused(OwnedRef existing, const std::string& attribute) {
    // Made on the pass's first reuse and kept for its other children.
    if (!name_key_) name_key_.reset(PyUnicode_InternFromString("__name__"));
    if (!name_key_) throw std::runtime_error("failed to create submodule");
    // The parent's __name__ may come from code of its own, which may change the
    // attribute's dict: the name is formed before that dict is read.
    const OwnedRef package = form_names(attribute, name_key_.get());
    PyErr_Clear();
    if (module_named(existing.get(), name_key_.get(), module_name_)) return existing;
    refuse_attribute(existing.get(), attribute);
}

// With module_name_ formed for `attribute`: fails the pass, naming the parent, the
// attribute and what it holds, with no interpreter error pending. Only type names and
// dict entries are read: no repr() or other code of the object runs.
void SubmoduleMaker::refuse_attribute(PyObject* existing, const std::string& attribute) const {
    const std::size_t parent_size =
        module_name_.size() > attribute.size() ? module_name_.size() - attribute.size() - 1 : 0;
    const std::string parent = parent_size > 0 ? module_name_.substr(0, parent_size) : std::string("(unnamed)");
    std::string holds;
    if (PyModule_Check(existing)) {
        PyObject* const own_name = PyDict_GetItemString(PyModule_GetDict(existing), "__name__");
        const char* const text =
            own_name != nullptr && PyUnicode_Check(own_name) ? PyUnicode_AsUTF8(own_name) : nullptr;
        holds = text != nullptr ? "the module '" + std::string(text) + "'" : std::string("a module without a name");
    } else {
        holds = "an object of type '" + std::string(Py_TYPE(existing)->tp_name) + "'";
    }
    PyErr_Clear();
    throw std::runtime_error("attribute '" + attribute + "' of module '" + parent + "' holds " + holds +
                             ", not the submodule '" + module_name_ + "'");
}

// Sets the parent's attribute, as PyModule_AddObjectRef does, but with a plain string
// key: the interned one that it makes costs more than creating the submodule's spec. A
// parent that is no module is left to PyModule_AddObjectRef, which refuses it.
bool SubmoduleMaker::attach(const std::string& attribute, PyObject* key, PyObject* module) const {
    if (!PyModule_Check(parent_)) return PyModule_AddObjectRef(parent_, attribute.c_str(), module) == 0;
    if (key != nullptr && parent_dict_watched_) {
        const OwnChange own(parent_dict_, key);
        return PyDict_SetItem(parent_dict_, key, module) == 0;
    }
    if (key != nullptr) return PyDict_SetItem(PyModule_GetDict(parent_), key, module) == 0;
    // The name could not be made for the lookup; it is needed now.
    const OwnedRef made(PyUnicode_FromStringAndSize(attribute.data(), static_cast<Py_ssize_t>(attribute.size())));
    return made && PyDict_SetItem(PyModule_GetDict(parent_), made.get(), module) == 0;
}

}  // namespace

// Puts a pass of an ordered walk on the walk's stack for the extent of a scope; does
// nothing for a pass of a walk without declared order.
class HeldPass {
public:
    HeldPass(Walk& walk, Walk::OrderedPass* pass) : walk_(walk), pass_(pass) {
        if (pass_ != nullptr) walk_.held_passes().push_back(pass_);
    }
    ~HeldPass() {
        if (pass_ != nullptr) walk_.held_passes().pop_back();
    }
    HeldPass(const HeldPass&) = delete;
    HeldPass& operator=(const HeldPass&) = delete;

private:
    Walk& walk_;
    Walk::OrderedPass* const pass_;
};

// Counts one level of a walk for the extent of a scope.
class DepthLevel {
public:
    explicit DepthLevel(std::size_t& depth) noexcept : depth_(depth) { ++depth_; }
    ~DepthLevel() { --depth_; }
    DepthLevel(const DepthLevel&) = delete;
    DepthLevel& operator=(const DepthLevel&) = delete;

private:
    std::size_t& depth_;
};

// The fewest children for which a parent's dict is watched: below it, a re-application
// looks each clean child up, which costs less than the watcher's call for each attachment.
constexpr std::size_t kWatchedChildren = 64;

// Fails a pass that would leave too little of the thread's stack for the callbacks of
// `node`, `depth` levels into its walk. Out of line: the message is built only here.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_depth(const ModuleNode& node, std::size_t depth) {
    // Named by its top segment and its own: the full name of a node this deep is long.
    const ModuleNode* top = &node;
    while (top->parent() != nullptr && top->parent()->parent() != nullptr) top = top->parent();
    throw std::runtime_error("module tree too deep for this thread's stack: the node '" + node.name() + "' " +
                             decimal(depth) + " levels below where this application of '" + top->name() +
                             "' began leaves too little of the stack for its callbacks");
}

// With every node eager: imports the dependencies that `child`'s lazy nodes declare and
// that lie outside `parent` (those among its siblings come first by the order of the
// children), unless they are in the module table already or are `parent` or above it,
// whose passes are under way. A dependency with a dunder segment is never imported.
// Throws "lazy module 'NAME' needs 'DEPENDENCY', which could not be imported" with the
// import's error pending.
[[gnu::cold, gnu::noinline]] void import_outside_dependencies(const ModuleNode& parent, const ModuleNode& child) {
    const std::string parent_name = parent.full_name();
    for (const std::string& dependency : subtree_dependencies(child)) {
        const bool below_parent =
            parent_name.empty() || (dependency.size() > parent_name.size() && dependency.starts_with(parent_name) &&
                                    dependency[parent_name.size()] == '.');
        const bool above_child =
            parent_name == dependency || (parent_name.size() > dependency.size() &&
                                          parent_name.starts_with(dependency) && parent_name[dependency.size()] == '.');
        if (below_parent || above_child || has_dunder_segment(dependency)) continue;
        PyObject* const table = PyImport_GetModuleDict();
        if (table != nullptr && PyDict_GetItemString(table, dependency.c_str()) != nullptr) continue;
        const OwnedRef imported(PyImport_ImportModule(dependency.c_str()));
        if (!imported)
            throw std::runtime_error("lazy module '" + child.full_name() + "' needs '" + dependency +
                                     "', which could not be imported");
    }
}

// One pass over a node. A friend of ModuleNode: the pass reads and writes the node's
// applied word, its module identity and its owner word.
class Pass {
public:
    // The early return: applied to this very object, and nothing changed since. One read
    // of each word; no lock, no allocation, no interpreter call.
    static bool is_current(const ModuleNode& node, PyObject* object) noexcept {
        return (node.applied_.load(std::memory_order_seq_cst) & ModuleNode::kAppliedBit) != 0 &&
               names_live_object(node.identity_, object);
    }

    // A child that a pass over its parent leaves alone: applied to a module that is still
    // alive, and that the parent's dict still holds under the name kept from the child's
    // attachment. The child's own words are read first; no name is made and no reference
    // kept. A child deleted from its parent, or replaced there, is left to the full
    // lookup, which creates it again or refuses what replaced it.
    //
    // With `in_place_since` (not 0), the count of watched dicts' changes when the last pass
    // found every child of a watched parent in place, and no change counted since, the
    // parent's dict is as that pass left it: a child applied to the module that it was
    // found or attached as then is still there, with no lookup.
    static bool clean_in_place(const ModuleNode& child, const SubmoduleMaker& maker,
                               std::uint64_t in_place_since) noexcept {
        PyObject* const object = child.identity_.object.load(std::memory_order_relaxed);
        if (object == nullptr || !is_current(child, object)) return false;
        if (in_place_since != 0 && in_place_since == watched_dict_changes.load(std::memory_order_relaxed) &&
            maker.looks_up_in_dict() && ChildSet::attachment_name(child).kept_with(object))
            return true;
        if (maker.attached(child) != object) return false;
        ChildSet::attachment_name(child).found_with(object);
        return true;
    }

    // The set of `node`'s children, or null while it has none. The set, once made, stays.
    static ChildSet* child_set(const ModuleNode& node) {
        const std::shared_lock lock(node.mutex_);
        return node.children_.get();
    }

    // Applies `node` to the live object `object`, one pass over the node at a time.
    // Flattened: the pass is inlined into it, as the first application's hot path,
    // whatever else calls it; the making of a submodule is one call per child.
    [[gnu::flatten]] static void apply(const ModuleNode& node, PyObject* object, Walk& walk);

    // The pass of a first use over a deferred node; see detail::materialise().
    static MaterialiseResult materialise(Deferral& deferral, PyObject* object);

private:
    // The pass of a first use, by the thread that holds the node: the callbacks' failure
    // set as the interpreter's error and recorded on the deferral.
    static MaterialiseResult first_use(Deferral& deferral, PyObject* object, Walk& walk);

    // Watches one callback of a pass: unless told that the callback returned, it records
    // on the node, as the exception that left the callback passes through (it is not
    // caught), which callback threw and which of the run list the pass lost with it.
    // Told rather than asking std::uncaught_exceptions(), which costs two library calls
    // per callback on the first application's hot path.
    class CallbackWatch {
    public:
        CallbackWatch(const ModuleNode& node, std::size_t taken, std::size_t index, std::uint64_t pass,
                      Walk& walk) noexcept
            : node_(node), taken_(taken), index_(index), pass_(pass), walk_(walk) {}
        ~CallbackWatch() {
            if (returned_) return;
            node_.record_callback_failure(pass_, taken_, index_);
            walk_.note_callback_failure(node_);
        }
        CallbackWatch(const CallbackWatch&) = delete;
        CallbackWatch& operator=(const CallbackWatch&) = delete;
        CallbackWatch(CallbackWatch&&) = delete;
        CallbackWatch& operator=(CallbackWatch&&) = delete;

        void returned() noexcept { returned_ = true; }

    private:
        const ModuleNode& node_;
        const std::size_t taken_;
        const std::size_t index_;
        const std::uint64_t pass_;
        Walk& walk_;
        bool returned_ = false;
    };

    // The pass itself, by the thread that holds the node.
    static void run(const ModuleNode& node, PyObject* object, Walk& walk);

    // Declared order. A pass of an ordered walk takes its callbacks by position, then
    // gives each its turn in registration order, running first whatever it declared to
    // run after (run_first). Slow path: only walks of a process with declarations.
    using OrderedPass = Walk::OrderedPass;
    [[gnu::noinline, gnu::cold]] static void take_positions(const ModuleNode& node, bool from_start,
                                                            OrderedPass& ordered);
    [[gnu::noinline, gnu::cold]] static void run_in_declared_order(OrderedPass& ordered, Walk& walk);
    // Gives taken callback `index` of `ordered` its turn, unless it has had it.
    [[gnu::noinline, gnu::cold]] static void run_taken(OrderedPass& ordered, std::size_t index, Walk& walk);
    // Runs `needed`, which `declaring` must run after, unless it has run for its node's
    // module object: through the pass that holds its node in this walk, or, ahead of its
    // node's pass, on its module, which is created and attached below the nearest module
    // of the walk when it is missing.
    [[gnu::noinline, gnu::cold]] static void run_first(const RegistrationRecord& declaring,
                                                       const RegistrationRecord& needed, Walk& walk);
    // The module of `needed`'s node below the nearest pass of the walk, or none when
    // `needed` has run and its node is out of the walk's reach.
    [[gnu::noinline, gnu::cold]] static OwnedRef module_ahead(const RegistrationRecord& declaring,
                                                              const RegistrationRecord& needed, Walk& walk);
    // Takes and runs `needed` alone on `object`, by the thread that holds its node.
    [[gnu::noinline, gnu::cold]] static void run_single(const RegistrationRecord& needed, PyObject* object, Walk& walk);
    [[gnu::noinline, gnu::cold]] static void run_callback(const OrderedPass& ordered, std::size_t position,
                                                          const RegistrationRecord* record);
    // Records, as an exception leaves taken callback `index` (its prerequisites or
    // itself), that it threw and which callbacks of its pass never had their turn; a
    // record of the same pass, made further in, stays.
    static void record_ordered_failure(const OrderedPass& ordered, std::size_t index) noexcept;
    // The loop by which a pass claims its node (apply() writes it out): until `done()`
    // holds, claims the node's pass and calls `pass()` under the claim, or, while another
    // thread holds it, waits for that pass to end and looks again. Returns nothing once
    // `pass()` ran or `done()` held, else the contention that leaves the work to the pass
    // under way (held_by_this_thread: this thread's own, further out; would_deadlock: a
    // wait that would close a cycle). Throws "interrupted while waiting for another
    // thread's pass" when a signal handler raised.
    template <typename Done, typename RunPass>
    static std::optional<PassContention> claimed(const ModuleNode& node, Walk& walk, Done done, RunPass pass) {
        for (;;) {
            if (done()) return std::nullopt;
            const PassClaim claim(node.pass_owner_, walk.thread_token());
            if (claim.owned()) {
                pass();
                return std::nullopt;
            }
            const PassContention contention = wait_for_pass(node.pass_owner_, walk.thread_token());
            if (contention == PassContention::ended) continue;
            if (contention == PassContention::interrupted)
                throw std::runtime_error("interrupted while waiting for another thread's pass");
            return contention;
        }
    }

    // A pass that reaches a lazy node, or any node below a deferred one: one pass at a
    // time, as apply().
    [[gnu::cold]] static void defer(const ModuleNode& node, PyObject* object, Walk& walk, bool lazy);
    // Takes the hooks off the module of a node that a first use has applied.
    [[gnu::cold]] static void materialised(const ModuleNode& node, PyObject* object, Walk& walk) noexcept;
    // Leaves the node's callbacks for the first use of its module: puts the hooks in, then
    // makes the modules of its children as a pass would, each deferred in turn. A node
    // whose callbacks were taken for this object already is applied as usual (below a
    // deferred node, left alone); one that cannot take the hooks is applied at once, or,
    // below a deferred node, left to that node's first use.
    static void run_deferred(const ModuleNode& node, PyObject* object, Walk& walk, bool lazy);
    // The entry on __path__ by which the import system finds and lists the created
    // submodules again; the package step may just have made __path__ anew.
    static void make_searchable(const ModuleNode& node, PyObject* object, Walk& walk, bool created_any);
};

void Pass::run(const ModuleNode& node, PyObject* object, Walk& walk) {
    // One level deeper for the extent of the pass; every few levels, a look at the stack
    // that is left.
    const DepthLevel level(walk.depth());
    if (walk.depth() % kLevelsBetweenLooks == 0 && !stack_left_below(__builtin_frame_address(0))) [[unlikely]]
        refuse_depth(node, walk.depth());
    // Another object than the last pass's starts afresh: every callback is taken again.
    // The node moves over to it only once its callbacks are taken for it, so that a
    // failure in between leaves both the marks and the identity of the last object.
    const bool fresh = !confirm_identity(node.identity_, object);
    std::uint64_t current = node.applied_.load(std::memory_order_seq_cst);
    if (!fresh && (current & ModuleNode::kAppliedBit) != 0) return;  // a pass that ended meanwhile did it all
    std::optional<IdentityRebinding> rebinding;
    if (fresh) rebinding.emplace(node.identity_, object, walk.interpreter());

    // The pass announces itself in the word, before it takes the callbacks, and compares
    // it again at completion: any change in the subtree meanwhile (a callback registered
    // for this node, a child inserted after the snapshot) clears the watched mark and
    // moves the count on, and the node then stays unapplied for the next pass.
    std::uint64_t watched = 0;
    do {
        watched = ((current & ~ModuleNode::kAppliedBit) | ModuleNode::kWatchedBit) + ModuleNode::kCountStep;
    } while (!node.applied_.compare_exchange_weak(current, watched, std::memory_order_seq_cst));

    // Held on the walk's stack until the pass ends, so that the children's callbacks reach
    // this module too.
    std::unique_ptr<OrderedPass> ordered;
    std::uint64_t pass = 0;
    if (walk.ordered()) [[unlikely]] {
        ordered = std::make_unique<OrderedPass>();
        take_positions(node, fresh, *ordered);
        ordered->object = object;
    } else {
        pass = node.take_pending_callbacks(fresh, walk.run_list());
    }
    if (rebinding) rebinding->commit();

    // Each callback and the package step get a handle of their own: one that a callback
    // rebinds (module = module.def_submodule(...)) is released as it then stands, and
    // nothing else sees the change.
    const HeldPass held(walk, ordered.get());
    if (ordered) [[unlikely]] {
        run_in_declared_order(*ordered, walk);
    } else {
        const std::vector<InitFunction>& run_list = walk.run_list();
        for (std::size_t index = 0; index < run_list.size(); ++index) {
            CallbackWatch watch(node, run_list.size(), index, pass, walk);
            OwnedModule handle(Py_NewRef(object));
            run_list[index](handle.get());
            watch.returned();
        }
    }
    if (node.is_package()) {
        OwnedModule handle(Py_NewRef(object));
        set_package_path(handle.get());
    }

    // Copied after the callbacks ran, so children that they registered are visited now.
    // A node that never had a child has none to copy; read after the watched mark was
    // written, so that a child inserted since clears the mark.
    bool created_any = false;
    if (node.ever_had_child_.load(std::memory_order_seq_cst)) {
        // The node's identity has just been confirmed or moved over to `object`: its
        // interpreter is this one.
        SubmoduleMaker maker(object, walk, node.identity_.interpreter.load(std::memory_order_relaxed));
        // With every node eager, a lazy node's declared dependencies are bound before it
        // all the same: its bindings may name their classes as base classes.
        const bool eager_switch = every_node_eager();
        const std::vector<ModuleNode*> children =
            eager_switch ? in_dependency_order(node, node.children()) : node.children();
        // A parent of many children has its dict watched (dict_watch.h), so that the next
        // pass over this module object finds its clean children without a lookup while no
        // change of a watched dict has been counted since this pass found all in place.
        ChildSet* const set = children.size() >= kWatchedChildren ? child_set(node) : nullptr;
        const bool dict_watched = !eager_switch && set != nullptr && maker.watch_parent_dict();
        const std::uint64_t in_place_since =
            dict_watched && !fresh ? set->in_place_since().load(std::memory_order_relaxed) : 0;
        const std::uint64_t changes_before = watched_dict_changes.load(std::memory_order_relaxed);
        for (const ModuleNode* const child : children) {
            if (child == nullptr || child->is_shared_object()) continue;
            // Most children of a re-application: nothing to do, and nothing made to see it.
            if (!eager_switch && clean_in_place(*child, maker, in_place_since)) continue;
            if (eager_switch) [[unlikely]]
                import_outside_dependencies(node, *child);
            const OwnedRef submodule(maker.submodule(*child, is_current));
            if (Walk::lazy(*child)) [[unlikely]]
                defer(*child, submodule.get(), walk, true);
            else
                apply(*child, submodule.get(), walk);
        }
        if (set != nullptr) {
            const bool unchanged =
                dict_watched && watched_dict_changes.load(std::memory_order_relaxed) == changes_before;
            set->in_place_since().store(unchanged ? changes_before : 0, std::memory_order_relaxed);
        }
        created_any = maker.created_any();
    }
    make_searchable(node, object, walk, created_any);
    // A first use takes the hooks off the non-lazy nodes that it applies below the lazy
    // one; a walk without lazy nodes never gets here.
    if (walk.materialising() && &node != walk.materialised_node()) [[unlikely]]
        materialised(node, object, walk);

    node.applied_.compare_exchange_strong(watched, (watched & ~ModuleNode::kWatchedBit) | ModuleNode::kAppliedBit,
                                          std::memory_order_seq_cst);
}

void Pass::apply(const ModuleNode& node, PyObject* object, Walk& walk) {
    // claimed()'s loop, written out: a pass recurses through here once per level of the
    // tree, and the loop's lambdas and optional result would sit in every level's frame.
    for (;;) {
        if (is_current(node, object)) return;
        const PassClaim claim(node.pass_owner_, walk.thread_token());
        if (claim.owned()) {
            run(node, object, walk);
            return;
        }
        // This thread's own pass further out, or a cycle of waits: the work is left to the
        // pass that holds the node. Otherwise that pass has ended; look again.
        const PassContention contention = wait_for_pass(node.pass_owner_, walk.thread_token());
        if (contention == PassContention::interrupted)
            throw std::runtime_error("interrupted while waiting for another thread's pass");
        if (contention != PassContention::ended) return;
    }
}

void Pass::take_positions(const ModuleNode& node, bool from_start, OrderedPass& ordered) {
    ordered.node = &node;
    const std::unique_lock lock(node.mutex_);
    // As take_pending_callbacks(), by position; what can throw comes before any mark.
    ordered.entries = node.init_functions_.to_vector();
    std::size_t pending = 0;
    for (const InitEntry& entry : ordered.entries)
        pending += (from_start || !entry.invoked) && entry.function != nullptr;
    ordered.positions.reserve(pending);
    ordered.done.assign(pending, false);
    if (from_start) {
        for (std::size_t position = 0; position < node.init_functions_.size(); ++position)
            node.init_functions_[position].invoked = false;
        node.callback_failure_.reset();
    }
    node.taken_from_ = node.init_functions_.size();
    for (std::size_t position = 0; position < node.init_functions_.size(); ++position) {
        InitEntry& entry = node.init_functions_[position];
        if (entry.invoked || entry.function == nullptr) continue;
        if (ordered.positions.empty()) node.taken_from_ = position;
        ordered.positions.push_back(position);
        entry.invoked = true;
    }
    ordered.pass = ++node.passes_taken_;
}

void Pass::run_in_declared_order(OrderedPass& ordered, Walk& walk) {
    OrderTrial::of_this_process().reorder(*ordered.node, ordered.positions);
    for (std::size_t index = 0; index < ordered.positions.size(); ++index) run_taken(ordered, index, walk);
}

namespace {

// Watches one taken callback of an ordered pass, with its prerequisites.
class OrderedWatch {
public:
    OrderedWatch(const Walk::OrderedPass& ordered, std::size_t index,
                 void (*record)(const Walk::OrderedPass&, std::size_t) noexcept, Walk& walk) noexcept
        : ordered_(ordered), index_(index), record_(record), walk_(walk) {}
    ~OrderedWatch() {
        if (returned_) return;
        record_(ordered_, index_);
        walk_.note_callback_failure(*ordered_.node);
    }
    OrderedWatch(const OrderedWatch&) = delete;
    OrderedWatch& operator=(const OrderedWatch&) = delete;
    void returned() noexcept { returned_ = true; }

private:
    const Walk::OrderedPass& ordered_;
    const std::size_t index_;
    void (*const record_)(const Walk::OrderedPass&, std::size_t) noexcept;
    Walk& walk_;
    bool returned_ = false;
};

}  // namespace

void Pass::run_taken(OrderedPass& ordered, std::size_t index, Walk& walk) {
    if (ordered.done[index]) return;
    // Marked before the prerequisites run, so that a prerequisite that leads back here
    // (which the check of the declarations rules out) cannot run it twice.
    ordered.done[index] = true;
    const std::size_t position = ordered.positions[index];
    const RegistrationRecord* const record = record_of(*ordered.node, ordered.entries, position);
    OrderedWatch watch(ordered, index, &record_ordered_failure, walk);
    if (record != nullptr)
        for (const std::string& name : record->info.after) run_first(*record, resolve_after(*record, name), walk);
    // Those that an order trial adds, as if declared: callbacks made by register_callback.
    for (const auto& [path, needed_position] : OrderTrial::of_this_process().runs_after(*ordered.node, position)) {
        const ModuleNode* const needed_node = ModuleNode::from(path);
        const RegistrationRecord* const needed =
            needed_node != nullptr ? record_of(*needed_node, needed_node->init_entries(), needed_position) : nullptr;
        if (record != nullptr && needed != nullptr) run_first(*record, *needed, walk);
    }
    run_callback(ordered, position, record);
    watch.returned();
}

void Pass::run_first(const RegistrationRecord& declaring, const RegistrationRecord& needed, Walk& walk) {
    // A refused registration (a relative path without its package) has no node; the check
    // of the declarations reports it before any pass gets here.
    if (needed.node == nullptr)
        throw std::runtime_error(describe(declaring) + " must run after " + describe(needed) +
                                 ", which registered nothing");
    const ModuleNode& node = *needed.node;
    for (OrderedPass* const held : walk.held_passes()) {
        if (held->node != &node) continue;
        const std::size_t position = position_of(needed, held->entries);
        for (std::size_t index = 0; index < held->positions.size(); ++index) {
            if (held->positions[index] == position) {
                run_taken(*held, index, walk);
                return;
            }
        }
        // Not taken by that pass: it had run before, or was registered since.
        run_single(needed, held->object, walk);
        return;
    }
    const OwnedRef module = module_ahead(declaring, needed, walk);
    if (!module) return;
    if (claimed(node, walk, [] { return false; }, [&] { run_single(needed, module.get(), walk); }))
        throw std::runtime_error(describe(declaring) + " must run after " + describe(needed) +
                                 ", whose module is being applied further out in this thread or by a thread that "
                                 "waits for this one");
}

OwnedRef Pass::module_ahead(const RegistrationRecord& declaring, const RegistrationRecord& needed, Walk& walk) {
    // The nodes from `needed`'s node up to the nearest one that a pass of the walk holds.
    std::vector<const ModuleNode*> below;
    const OrderedPass* nearest = nullptr;
    for (const ModuleNode* node = needed.node; node != nullptr && nearest == nullptr; node = node->parent()) {
        for (const OrderedPass* const held : walk.held_passes())
            if (held->node == node) nearest = held;
        if (nearest == nullptr) below.push_back(node);
    }
    if (nearest == nullptr) {
        const std::vector<InitEntry> entries = needed.node->init_entries();
        const std::size_t position = position_of(needed, entries);
        if (position < entries.size() && entries[position].invoked) return {};
        throw std::runtime_error(describe(declaring) + " must run after " + describe(needed) +
                                 ", which has not run and is outside the module being applied: import '" +
                                 needed.info.path + "' first");
    }
    OwnedRef module = OwnedRef::borrow(nearest->object);
    const ModuleNode* parent = nearest->node;
    // Downwards from the nearest module; by index, as the library exports none of the
    // standard library's comparison helpers that reverse iterators would bring.
    for (std::size_t level = below.size(); level-- > 0;) {
        const ModuleNode* const child = below[level];
        if (child->is_shared_object())
            throw std::runtime_error(describe(declaring) + " must run after " + describe(needed) + ", but '" +
                                     child->full_name() + "' is a module loaded as a separate shared object");
        if (Walk::lazy(*child))
            throw std::runtime_error(describe(declaring) + " must run after " + describe(needed) + ", but '" +
                                     child->full_name() +
                                     "' is lazy, and a lazy module's callbacks run at its first use only");
        SubmoduleMaker maker(module.get(), walk);
        OwnedRef submodule = maker.submodule(*child);
        if (maker.created_any()) make_searchable(*parent, module.get(), walk, true);
        module = std::move(submodule);
        parent = child;
    }
    return module;
}

void Pass::run_single(const RegistrationRecord& needed, PyObject* object, Walk& walk) {
    const ModuleNode& node = *needed.node;
    const bool fresh = !confirm_identity(node.identity_, object);
    std::optional<IdentityRebinding> rebinding;
    if (fresh) rebinding.emplace(node.identity_, object, walk.interpreter());
    auto single = std::make_unique<OrderedPass>();
    single->node = &node;
    single->object = object;
    {
        const std::unique_lock lock(node.mutex_);
        single->entries = node.init_functions_.to_vector();
        // Room before any mark, so that running out of memory marks nothing.
        single->positions.reserve(1);
        single->done.reserve(1);
        if (fresh) {
            for (std::size_t position = 0; position < node.init_functions_.size(); ++position)
                node.init_functions_[position].invoked = false;
            node.callback_failure_.reset();
        }
        const std::size_t position = position_of(needed, single->entries);
        if (position < node.init_functions_.size() && !node.init_functions_[position].invoked) {
            node.init_functions_[position].invoked = true;
            single->positions.push_back(position);
            single->done.push_back(false);
            single->pass = ++node.passes_taken_;
        }
    }
    if (rebinding) rebinding->commit();
    // The last object's pass may have left the node applied; its pass over this one must
    // not return early. Its own word only: the ancestors' passes, under way in this walk,
    // are not changed by it. No pass of the node can begin meanwhile: this thread holds it.
    if (fresh) node.applied_.fetch_and(~(ModuleNode::kAppliedBit | ModuleNode::kWatchedBit), std::memory_order_seq_cst);
    if (single->positions.empty()) return;
    const HeldPass held(walk, single.get());
    run_taken(*single, 0, walk);
}

void Pass::run_callback(const OrderedPass& ordered, std::size_t position, const RegistrationRecord* record) {
    PyObject* const object = ordered.object;
    OwnedModule handle(Py_NewRef(object));
    if (record != nullptr && !record->info.doc.empty()) {
        const OwnedRef text(
            PyUnicode_FromStringAndSize(record->info.doc.data(), static_cast<Py_ssize_t>(record->info.doc.size())));
        if (!text || PyObject_SetAttrString(object, "__doc__", text.get()) != 0)
            throw std::runtime_error("failed to set module docstring");
    }
    const OrderTrial& trial = OrderTrial::of_this_process();
    PyObject* const dict = trial.active() && PyModule_Check(object) ? PyModule_GetDict(object) : nullptr;
    const OwnedRef before(dict != nullptr ? PyFrozenSet_New(dict) : nullptr);
    if (dict != nullptr && !before) PyErr_Clear();
    trial.trace_run(*ordered.node, position);
    ordered.entries[position].function(handle.get());
    trial.trace_done(*ordered.node, position, dict, before.get());
}

void Pass::record_ordered_failure(const OrderedPass& ordered, std::size_t index) noexcept {
    // This runs while an exception unwinds: one more that escaped would end the process.
    try {
        auto failure = std::make_unique<CallbackFailure>();
        failure->pass = ordered.pass;
        failure->thrown = ordered.positions[index];
        for (std::size_t other = 0; other < ordered.positions.size(); ++other)
            if (!ordered.done[other]) failure->lost.push_back(ordered.positions[other]);
        const std::unique_lock lock(ordered.node->mutex_);
        if (ordered.node->callback_failure_ && ordered.node->callback_failure_->pass == ordered.pass) return;
        ordered.node->callback_failure_.swap(failure);
    } catch (...) {  // NOLINT(bugprone-empty-catch): no memory or no lock: the earlier record stays
    }
}

void Pass::make_searchable(const ModuleNode& node, PyObject* object, Walk& walk, bool created_any) {
    if (created_any || node.is_package()) {
        if (const ImportSystem& import_system = walk.import_system(false))
            import_system.make_searchable(object, created_any);
    }
}

void Pass::materialised(const ModuleNode& node, PyObject* object, Walk& walk) noexcept {
    // The keys of the deferral that the walk materialises: nothing is made here.
    Deferral::remove(object, walk.hook_keys());
    if (node.materialisation() == Materialisation::Deferred)
        node.materialisation_.store(Materialisation::Materialised, std::memory_order_relaxed);
}

void Pass::defer(const ModuleNode& node, PyObject* object, Walk& walk, bool lazy) {
    claimed(node, walk, [&] { return is_current(node, object); }, [&] { run_deferred(node, object, walk, lazy); });
}

void Pass::run_deferred(const ModuleNode& node, PyObject* object, Walk& walk, bool lazy) {
    PyObject* const enclosing = walk.deferring();
    const HookKeys keys = walk.hook_keys();
    if (keys.type == nullptr) throw std::runtime_error("failed to defer lazy submodule");
    // Deferred before (pending or failed), or materialised for this very object.
    if (Deferral::hooked(object, keys) != nullptr) return;
    if (names_live_object(node.identity_, object) || !Deferral::can_defer(object, keys)) {
        if (enclosing == nullptr) {
            const WalkScope<PyObject*> eager(walk.deferring(), nullptr);
            run(node, object, walk);
        }
        return;
    }
    const OwnedRef deferral(Deferral::make(node, object, enclosing, lazy, keys));
    if (!deferral) throw std::runtime_error("failed to defer lazy submodule");
    Deferral::install(object, deferral.get());
    node.materialisation_.store(Materialisation::Deferred, std::memory_order_relaxed);
    const WalkScope<PyObject*> below(walk.deferring(), deferral.get());
    // The children's modules, as run() makes them, every one deferred.
    SubmoduleMaker maker(object, walk);
    for (const ModuleNode* const child : node.children()) {
        if (child == nullptr || child->is_shared_object()) continue;
        const OwnedRef submodule(maker.submodule(*child));
        defer(*child, submodule.get(), walk, Walk::lazy(*child));
    }
    make_searchable(node, object, walk, maker.created_any());
}

MaterialiseResult Pass::materialise(Deferral& deferral, PyObject* object) {
    const ModuleNode& node = deferral.node();
    Walk walk;
    walk.start_materialising(deferral);
    MaterialiseResult result = MaterialiseResult::done;
    const std::optional<PassContention> contention = claimed(
        node, walk, [&] { return is_current(node, object); }, [&] { result = first_use(deferral, object, walk); });
    if (!contention) return result;
    return *contention == PassContention::would_deadlock ? MaterialiseResult::cycle_across_threads
                                                         : MaterialiseResult::contended;
}

MaterialiseResult Pass::first_use(Deferral& deferral, PyObject* object, Walk& walk) {
    const ModuleNode& node = deferral.node();
    // Failed in another thread while this one waited: never run again.
    if (deferral.failed()) {
        deferral.raise_failure();
        return MaterialiseResult::failed;
    }
    try {
        run(node, object, walk);
    } catch (...) {
        if (walk.callback_threw())
            set_error_from_current_exception(Deferral::translator_for(node));
        else
            set_error_from_library_failure();
        // An interrupt or a MemoryError may pass: the callbacks that it took are given
        // back, and the node stays deferred for the next use. So does one whose failure
        // came from outside the callbacks (the package step, the module table), which
        // then fails alike again, as the eager pass would.
        if (pending_error_may_pass()) {
            for (const ModuleNode* const failed : walk.failed_nodes()) failed->release_lost_callbacks();
            return MaterialiseResult::failed;
        }
        // Recorded while the pass is still held, so that a waiting thread finds the
        // failure rather than the node free to run again.
        if (walk.callback_threw()) deferral.record_failure(describe_pending_error());
        return MaterialiseResult::failed;
    }
    node.materialisation_.store(Materialisation::Materialised, std::memory_order_relaxed);
    return MaterialiseResult::done;
}

MaterialiseResult materialise(Deferral& deferral, PyObject* module) noexcept {
    try {
        require_single_library_copy();
        return Pass::materialise(deferral, module);
    } catch (...) {
        set_error_from_library_failure();
        return MaterialiseResult::failed;
    }
}

}  // namespace detail

void ModuleNode::apply(nanobind::module_& module) const {
    PyObject* const object = module.ptr();
    if (object == nullptr) throw std::runtime_error("module handle is empty");
    if (detail::Pass::is_current(*this, object)) return;
    detail::require_single_library_copy();
    // The walk's own reference to the object, from start to end: callbacks get handles of
    // their own and cannot drop it. Each submodule is held likewise by its parent's pass.
    const detail::OwnedRef held(Py_NewRef(object));
    detail::Walk walk;
    if (walk.ordered()) [[unlikely]] {
        detail::check_declarations(*this);
        detail::OrderTrial::of_this_process().trace_callbacks(*this);
    }
    detail::Pass::apply(*this, held.get(), walk);
}

void apply_init(ModuleNode* node, nanobind::module_& module, const char* built_against) {
    detail::require_release_at_least(built_against);
    if (node == nullptr) throw std::runtime_error("modgraft module node not initialized");
    if (module.ptr() == nullptr) throw std::runtime_error("module handle is empty");
    node->apply(module);
}

// The call of extension modules whose header named no release; kept for them, as the
// binary interface keeps every function it had.
MODGRAFT_API void apply_init(ModuleNode* node, nanobind::module_& module);
void apply_init(ModuleNode* node, nanobind::module_& module) {
    if (node == nullptr) throw std::runtime_error("modgraft module node not initialized");
    if (module.ptr() == nullptr) throw std::runtime_error("module handle is empty");
    node->apply(module);
}

}  // namespace quillforge::modgraft::module
