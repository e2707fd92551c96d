// Lazy modules: the __getattr__ and __dir__ hooks that defer a lazy node's callbacks to
// the first use of its module, and what a first use materialises before the node.
#include "lazy_module.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "interpreter_refs.h"

namespace quillforge::modgraft::module {
namespace detail {
namespace {

constexpr const char* kCapsuleName = "modgraft.lazy_module";

PyObject* lazy_getattr(PyObject* self, PyObject* name);
PyObject* lazy_dir(PyObject* self, PyObject* unused);

// Static: the function objects made from them point here for as long as they live, and
// the library is never unloaded while an interpreter runs.
PyMethodDef getattr_definition{"__getattr__", lazy_getattr, METH_O,
                               "modgraft: materialises this lazy module on the first use of a missing name."};
PyMethodDef dir_definition{"__dir__", lazy_dir, METH_NOARGS, "modgraft: materialises this lazy module, then lists it."};

// Dunders that a first use looks for and that callbacks set; every other dunder, __path__
// and __file__ among them, is a probe that finds nothing until the module is materialised.
bool materialises_on(PyObject* name) {
    Py_ssize_t length = 0;
    const char* const text = PyUnicode_AsUTF8AndSize(name, &length);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    const std::string_view view(text, static_cast<std::size_t>(length));
    if (!(view.size() > 4 && view.starts_with("__") && view.ends_with("__"))) return true;
    return view == "__all__" || view == "__version__" || view == "__version_info__";
}

PyObject* module_dict(PyObject* module) noexcept {
    return module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
}

// The dict's entry `key` when it is one of our hooks made from `definition`, borrowed.
PyObject* our_hook(PyObject* dict, const char* key, const PyMethodDef& definition) noexcept {
    if (dict == nullptr) return nullptr;
    const PreservedError preserved;
    PyObject* const found = PyDict_GetItemString(dict, key);
    if (found == nullptr || !PyCFunction_Check(found) ||
        reinterpret_cast<PyCFunctionObject*>(found)->m_ml != &definition)
        return nullptr;
    return found;
}

void raise_missing(PyObject* module, PyObject* name) {
    const OwnedRef module_name(module != nullptr ? PyObject_GetAttrString(module, "__name__") : nullptr);
    if (!module_name) PyErr_Clear();
    if (module_name && PyUnicode_Check(module_name.get()))
        PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R", module_name.get(), name);
    else
        PyErr_Format(PyExc_AttributeError, "module has no attribute %R", name);
}

void destroy_capsule(PyObject* capsule) {
    const std::unique_ptr<LazyModule> owned(static_cast<LazyModule*>(PyCapsule_GetPointer(capsule, kCapsuleName)));
    if (!owned) PyErr_Clear();
}

PyObject* lazy_getattr(PyObject* self, PyObject* name) {
    // The interpreter calls the hook through a borrowed reference, and a first use takes
    // the hooks, and with them perhaps the last reference to the deferral, out of the dict.
    const OwnedRef keep(Py_NewRef(self));
    LazyModule& deferral = LazyModule::of(self);
    // A lookup from within this deferral's own pass, as nanobind makes for every function
    // it binds: the module's own lookup has just missed, and the pass is not waited for.
    // The cheapest error serves, as the usual caller clears it at once.
    if (deferral.passing_in_this_thread()) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return nullptr;
    }
    const OwnedRef module(deferral.module());
    if (!PyUnicode_Check(name) || !materialises_on(name)) {
        raise_missing(module.get(), name);
        return nullptr;
    }
    if (!deferral.use()) return nullptr;
    PyObject* const dict = module_dict(module.get());
    if (dict == nullptr) {
        raise_missing(nullptr, name);
        return nullptr;
    }
    // Materialised, the hooks are gone and the lookup is the module's own again; left to
    // a pass of this thread further out, they stay, and only the dict answers.
    if (our_hook(dict, "__getattr__", getattr_definition) == nullptr) return PyObject_GetAttr(module.get(), name);
    if (PyObject* const found = PyDict_GetItemWithError(dict, name)) return Py_NewRef(found);
    if (PyErr_Occurred() == nullptr) raise_missing(module.get(), name);
    return nullptr;
}

PyObject* lazy_dir(PyObject* self, PyObject* /*unused*/) {
    const OwnedRef keep(Py_NewRef(self));  // as in lazy_getattr
    LazyModule& deferral = LazyModule::of(self);
    const OwnedRef module(deferral.module());
    if (!deferral.use()) return nullptr;
    PyObject* const dict = module_dict(module.get());
    if (dict == nullptr) return PyList_New(0);
    // A __dir__ that a callback set answers from now on, as the module's own would call it.
    if (our_hook(dict, "__dir__", dir_definition) == nullptr) {
        if (PyObject* const own = PyDict_GetItemString(dict, "__dir__")) return PyObject_CallNoArgs(own);
    }
    return PyDict_Keys(dict);
}

std::string text_of(PyObject* object) {
    const OwnedRef text(object != nullptr ? PyObject_Str(object) : nullptr);
    const char* const utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

// Raises ImportError with `message`, the pending error (if any) as its cause.
void raise_import_error(const std::string& message) {
    PyObject* const cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ImportError, message.c_str());
    if (cause != nullptr) {
        PyObject* const raised = PyErr_GetRaisedException();
        PyException_SetCause(raised, cause);  // steals cause
        PyException_SetContext(raised, Py_NewRef(cause));
        PyErr_SetRaisedException(raised);
    }
}

// Appended rather than concatenated: GCC 12 at -O3 reports a false -Wrestrict for
// "'" + std::string.
// A new reference to the module of this name: sys.modules' entry, else imported.
PyObject* imported_module(const std::string& name) {
    const OwnedRef key(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return nullptr;
    PyObject* const table = PyImport_GetModuleDict();
    if (PyObject* const entry = table != nullptr ? PyDict_GetItemWithError(table, key.get()) : nullptr)
        return Py_NewRef(entry);
    if (PyErr_Occurred() != nullptr) return nullptr;
    return PyImport_ImportModule(name.c_str());
}

std::string quoted(const ModuleNode& node) {
    std::string text(1, '\'');
    text.append(node.full_name()).push_back('\'');
    return text;
}

// The deferrals whose dependencies, and whose passes, the calling thread is seeing to,
// innermost last. Per thread, so that one thread's first use never reads as another's.
thread_local std::vector<const LazyModule*> resolving_here;
thread_local std::vector<const LazyModule*> passing_here;

bool holds(const std::vector<const LazyModule*>& marks, const LazyModule* deferral) noexcept {
    for (const LazyModule* const marked : marks)
        if (marked == deferral) return true;
    return false;
}

// Marks a deferral in one of the lists above for the extent of a scope. The push may
// throw std::bad_alloc, before anything is marked.
class ThreadMark {
public:
    ThreadMark(std::vector<const LazyModule*>& marks, const LazyModule* deferral) : marks_(marks) {
        marks_.push_back(deferral);
    }
    ~ThreadMark() { marks_.pop_back(); }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

private:
    std::vector<const LazyModule*>& marks_;
};

}  // namespace

bool every_node_eager() noexcept {
    static const bool eager = [] {
        const char* const value = std::getenv("MODGRAFT_EAGER");  // NOLINT(concurrency-mt-unsafe): read once
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return eager;
}

PyObject* LazyModule::make(const ModuleNode& node, PyObject* module, PyObject* enclosing, bool own_pass) {
    OwnedRef weak_module(PyWeakref_NewRef(module, nullptr));
    if (!weak_module) return nullptr;
    std::unique_ptr<LazyModule> deferral;
    try {
        deferral = std::make_unique<LazyModule>(node, weak_module.get(), Py_XNewRef(enclosing), own_pass);
    } catch (const std::bad_alloc&) {
        Py_XDECREF(enclosing);
        return PyErr_NoMemory();
    }
    weak_module.release();
    PyObject* const capsule = PyCapsule_New(deferral.get(), kCapsuleName, destroy_capsule);
    if (capsule == nullptr) return nullptr;
    // The capsule's destructor deletes it from now on.
    [[maybe_unused]] const LazyModule* const handed_over = deferral.release();
    return capsule;
}

LazyModule::~LazyModule() {
    Py_DECREF(weak_module_);
    Py_XDECREF(enclosing_);
}

LazyModule& LazyModule::of(PyObject* deferral) noexcept {
    return *static_cast<LazyModule*>(PyCapsule_GetPointer(deferral, kCapsuleName));
}

PyObject* LazyModule::hooked(PyObject* module) noexcept {
    PyObject* const hook = our_hook(module_dict(module), "__getattr__", getattr_definition);
    return hook != nullptr ? PyCFunction_GET_SELF(hook) : nullptr;
}

bool LazyModule::can_defer(PyObject* module) noexcept {
    PyObject* const dict = module_dict(module);
    if (dict == nullptr) return false;
    const PreservedError preserved;
    return PyDict_GetItemString(dict, "__getattr__") == nullptr && PyDict_GetItemString(dict, "__dir__") == nullptr;
}

void LazyModule::install(PyObject* module, PyObject* deferral) {
    PyObject* const dict = module_dict(module);
    const OwnedRef getattr_hook(PyCFunction_New(&getattr_definition, deferral));
    const OwnedRef dir_hook(getattr_hook ? PyCFunction_New(&dir_definition, deferral) : nullptr);
    if (!dir_hook || PyDict_SetItemString(dict, "__dir__", dir_hook.get()) != 0) {
        throw std::runtime_error("failed to defer lazy submodule");
    }
    if (PyDict_SetItemString(dict, "__getattr__", getattr_hook.get()) != 0) {
        {
            const PreservedError preserved;
            PyDict_DelItemString(dict, "__dir__");
        }
        throw std::runtime_error("failed to defer lazy submodule");
    }
}

void LazyModule::remove(PyObject* module) noexcept {
    PyObject* const dict = module_dict(module);
    const PreservedError preserved;
    // Taken out before the deletion: the dict's reference may be the last one.
    if (our_hook(dict, "__getattr__", getattr_definition) != nullptr) PyDict_DelItemString(dict, "__getattr__");
    if (our_hook(dict, "__dir__", dir_definition) != nullptr) PyDict_DelItemString(dict, "__dir__");
}

PyObject* LazyModule::module() const noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* module = nullptr;
    if (PyWeakref_GetRef(weak_module_, &module) < 0) PyErr_Clear();
    return module;
#else
    PyObject* const module = PyWeakref_GetObject(weak_module_);
    return module == nullptr || module == Py_None ? nullptr : Py_NewRef(module);
#endif
}

void LazyModule::record_failure(const std::string& what) noexcept {
    failed_ = true;
    try {
        failure_ = what;
        const std::unique_lock lock(node_.mutex_);
        if (!node_.lazy_details_) node_.lazy_details_ = std::make_unique<LazyDetails>();
        node_.lazy_details_->failure = what;
    } catch (...) {  // NOLINT(bugprone-empty-catch): no memory: the failure stays without its text
    }
    node_.materialisation_.store(Materialisation::Failed, std::memory_order_relaxed);
}

bool LazyModule::use_dependencies() {
    if (holds(resolving_here, this)) {
        PyErr_Clear();
        raise_import_error("modgraft: lazy module " + quoted(node_) + " depends on itself");
        return false;
    }
    const ThreadMark resolving(resolving_here, this);
    if (enclosing_ != nullptr && !of(enclosing_).use()) return false;
    if (!own_pass_) return true;
    for (const std::string& dependency : node_.lazy_dependencies()) {
        // Imported already, the usual case, it is taken from sys.modules as it stands:
        // the import statement's machinery costs more than a small submodule's bindings.
        const OwnedRef imported(imported_module(dependency));
        if (!imported) {
            raise_import_error("modgraft: lazy module " + quoted(node_) + " needs '" + dependency +
                               "', which could not be imported");
            return false;
        }
        const OwnedRef deferral(Py_XNewRef(hooked(imported.get())));
        if (deferral && !of(deferral.get()).use()) {
            raise_import_error("modgraft: lazy module " + quoted(node_) + " needs '" + dependency +
                               "', which failed to materialise");
            return false;
        }
    }
    return true;
}

void LazyModule::raise_failure() const {
    raise_import_error("modgraft: lazy module " + quoted(node_) + " failed to materialise: " + failure_);
}

bool LazyModule::passing_in_this_thread() const noexcept {
    return holds(passing_here, this) || (enclosing_ != nullptr && of(enclosing_).passing_in_this_thread());
}

bool LazyModule::use() {
    if (failed_) {
        raise_failure();
        return false;
    }
    // A first use from within this deferral's own pass (a callback looking a name up)
    // finds the module as the pass has made it so far.
    if (passing_in_this_thread()) return true;
    try {
        if (!use_dependencies()) return false;
        if (!own_pass_) return true;
        const OwnedRef module(this->module());
        if (!module) return true;
        const ThreadMark passing(passing_here, this);
        switch (materialise(*this, module.get())) {
            case MaterialiseResult::done: remove(module.get()); return true;
            case MaterialiseResult::contended: return true;
            case MaterialiseResult::failed: break;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return false;
}

ExceptionTranslator LazyModule::translator_for(const ModuleNode& node) noexcept {
    for (const ModuleNode* current = &node; current != nullptr; current = current->parent()) {
        const std::shared_lock lock(current->mutex_);
        if (current->lazy_details_ && current->lazy_details_->translator != nullptr)
            return current->lazy_details_->translator;
    }
    return nullptr;
}

void set_error_from_current_exception(ExceptionTranslator translator) noexcept {
    if (PyErr_Occurred() != nullptr) return;
    if (translator != nullptr) {
        translator();
        if (PyErr_Occurred() != nullptr) return;
    }
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::domain_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::length_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::range_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::overflow_error& error) {
        PyErr_SetString(PyExc_OverflowError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown exception");
    }
}

std::string describe_pending_error() noexcept {
    try {
        PyObject* const raised = PyErr_GetRaisedException();
        if (raised == nullptr) return "unknown error";
        std::string what = Py_TYPE(raised)->tp_name;
        what += ": ";
        what += text_of(raised);
        PyErr_SetRaisedException(raised);
        return what;
    } catch (...) {
        return {};
    }
}

}  // namespace detail

ModuleNode* ModuleNode::declare_lazy(const std::string& path, LazyScope scope,
                                     const std::vector<std::string>& dependencies, ExceptionTranslator translator) {
    ModuleNode* const target = extend(path, nullptr);
    if (path.empty()) return target;
    {
        const std::unique_lock lock(target->mutex_);
        if (!target->lazy_details_) target->lazy_details_ = std::make_unique<detail::LazyDetails>();
        // Appended one by one: a range insert makes unoptimised builds of the library
        // export a unique symbol of the standard library's ranges.
        for (const std::string& dependency : dependencies) target->lazy_details_->dependencies.push_back(dependency);
        if (translator != nullptr) target->lazy_details_->translator = translator;
    }
    // The wider scope wins; the bit of a node below a lazy subtree stays.
    const auto wanted = static_cast<std::uint32_t>(scope);
    std::uint32_t current = target->lazy_.load(std::memory_order_relaxed);
    while ((current & kLazyScopeBits) < wanted &&
           !target->lazy_.compare_exchange_weak(current, (current & ~kLazyScopeBits) | wanted,
                                                std::memory_order_relaxed)) {
    }
    // Every node below a subtree declaration is lazy. A child inserted meanwhile reads its
    // parent's word under the parent's exclusive lock: either it sees the bit, or the
    // snapshot below, taken under the same lock after the bit was set, sees the child.
    if (scope == LazyScope::Subtree) {
        std::vector<ModuleNode*> pending = target->children();
        while (!pending.empty()) {
            ModuleNode* const node = pending.back();
            pending.pop_back();
            node->lazy_.fetch_or(kBelowLazySubtree, std::memory_order_relaxed);
            for (ModuleNode* const child : node->children()) pending.push_back(child);
        }
    }
    target->mark_dirty();
    return target;
}

std::vector<std::string> ModuleNode::lazy_dependencies() const {
    const std::shared_lock lock(mutex_);
    return lazy_details_ ? lazy_details_->dependencies : std::vector<std::string>{};
}

std::optional<std::string> ModuleNode::materialisation_failure() const {
    const std::shared_lock lock(mutex_);
    if (materialisation_.load(std::memory_order_relaxed) != Materialisation::Failed) return std::nullopt;
    return lazy_details_ ? lazy_details_->failure : std::string();
}

}  // namespace quillforge::modgraft::module
