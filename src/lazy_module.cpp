// Lazy modules: the __getattr__ and __dir__ hooks that defer a lazy node's callbacks to
// the first use of its module, and what a first use materialises before the node.
#include "lazy_module.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deferred_module_type.h"
#include "dependency_order.h"
#include "interpreter_refs.h"
#include "pass.h"
#include "pass_ownership.h"
#include "python_errors.h"

namespace quillforge::modgraft::module::detail {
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
// `name` is a str. Read in place: the type's lookup asks for every name a pass looks up.
bool materialises_on(PyObject* name) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length <= 4) return true;
    const int kind = PyUnicode_KIND(name);
    const void* const data = PyUnicode_DATA(name);
    const auto underscore = [&](Py_ssize_t index) { return PyUnicode_READ(kind, data, index) == '_'; };
    if (!(underscore(0) && underscore(1) && underscore(length - 2) && underscore(length - 1))) return true;
    // The three are ASCII: a str of wider characters is none of them.
    if (kind != PyUnicode_1BYTE_KIND) return false;
    const std::string_view view(static_cast<const char*>(data), static_cast<std::size_t>(length));
    return view == "__all__" || view == "__version__" || view == "__version_info__";
}

// Looks `key` up in `dict` as PyDict_GetItemRef does from CPython 3.13 on: 1 with a new
// reference in *found, 0 with none, -1 with the interpreter's error pending.
int dict_item(PyObject* dict, PyObject* key, PyObject** found) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, found);
#else
    *found = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    if (*found != nullptr) return 1;
    return PyErr_Occurred() != nullptr ? -1 : 0;
#endif
}

PyObject* module_dict(PyObject* module) noexcept {
    return module != nullptr && PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
}

// True when `object` (may be null) is one of our hooks made from `definition`.
bool is_hook(PyObject* object, const PyMethodDef& definition) noexcept {
    return object != nullptr && PyCFunction_Check(object) &&
           reinterpret_cast<PyCFunctionObject*>(object)->m_ml == &definition;
}

// The dict's entry `key` when it is one of our hooks made from `definition`, borrowed.
PyObject* our_hook(PyObject* dict, PyObject* key, const PyMethodDef& definition) noexcept {
    if (dict == nullptr || key == nullptr) return nullptr;
    // PyDict_GetItem leaves the error indicator as it was, whatever the lookup meets.
    PyObject* const found = PyDict_GetItem(dict, key);
    return is_hook(found, definition) ? found : nullptr;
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
    const std::unique_ptr<Deferral> owned(static_cast<Deferral*>(PyCapsule_GetPointer(capsule, kCapsuleName)));
    if (!owned) PyErr_Clear();
}

PyObject* lazy_getattr(PyObject* self, PyObject* name) {
    // A lookup from within this deferral's own pass, as nanobind makes for every function
    // it binds: the module's own lookup has just missed, and the pass is not waited for.
    if (Deferral* const pass = Deferral::pass_in_this_thread(self)) {
        pass->raise_miss_in_pass(name);
        return nullptr;
    }
    // The interpreter calls the hook through a borrowed reference, and a first use takes
    // the hooks, and with them perhaps the last reference to the deferral, out of the dict.
    const OwnedRef keep(Py_NewRef(self));
    Deferral& deferral = Deferral::of(self);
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
    if (our_hook(dict, deferral.keys().getattr, getattr_definition) == nullptr) {
        // A plain module's lookup of a name that a first use is made by gives what its
        // dict holds: its type has no attribute of such a name to come first.
        if (PyModule_CheckExact(module.get()))
            if (PyObject* const found = PyDict_GetItemWithError(dict, name)) return Py_NewRef(found);
        if (PyErr_Occurred() != nullptr) return nullptr;
        return PyObject_GetAttr(module.get(), name);
    }
    if (PyObject* const found = PyDict_GetItemWithError(dict, name)) return Py_NewRef(found);
    if (PyErr_Occurred() == nullptr) raise_missing(module.get(), name);
    return nullptr;
}

PyObject* lazy_dir(PyObject* self, PyObject* /*unused*/) {
    const OwnedRef keep(Py_NewRef(self));  // as in lazy_getattr
    Deferral& deferral = Deferral::of(self);
    const OwnedRef module(deferral.module());
    if (!deferral.use()) return nullptr;
    PyObject* const dict = module_dict(module.get());
    if (dict == nullptr) return PyList_New(0);
    // A __dir__ that a callback set answers from now on, as the module's own would call it.
    PyObject* const dir_key = deferral.keys().dir;
    if (our_hook(dict, dir_key, dir_definition) == nullptr) {
        if (PyObject* const own = PyDict_GetItem(dict, dir_key)) return PyObject_CallNoArgs(own);
    }
    return PyDict_Keys(dict);
}

// The module of this name: sys.modules' entry, else imported; none with an error pending.
OwnedRef imported_module(const std::string& name) {
    const OwnedRef key(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return {};
    PyObject* const table = PyImport_GetModuleDict();
    if (PyObject* const entry = table != nullptr ? PyDict_GetItemWithError(table, key.get()) : nullptr)
        return OwnedRef::borrow(entry);
    if (PyErr_Occurred() != nullptr) return {};
    return OwnedRef::steal(PyImport_ImportModule(name.c_str()));
}

std::string quoted(const ModuleNode& node) {
    std::string text(1, '\'');
    text.append(node.full_name()).push_back('\'');
    return text;
}

// A deferral that the calling thread is seeing to, for the extent of a scope: its
// dependencies or its pass. The marks of one kind form a list through the stack frames
// that hold them, innermost first, whose head is a plain thread_local pointer: per
// thread, so that one thread's first use never reads as another's, and read on every
// lookup within a pass without a guard or an allocation.
class ThreadMark {
public:
    // Not inlined: GCC takes the mark's address stored in the list for one that outlives
    // its frame (-Wdangling-pointer), and the destructor takes it out again.
    [[gnu::noinline]] ThreadMark(ThreadMark*& innermost, Deferral* deferral) noexcept
        : innermost_(innermost), outer_(innermost), deferral_(deferral) {
        innermost_ = this;
    }
    ~ThreadMark() { innermost_ = outer_; }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

    Deferral& deferral() const noexcept { return *deferral_; }
    const ThreadMark* outer() const noexcept { return outer_; }

    // The marked deferral of the list from `innermost` on that satisfies `wanted`, or null.
    template <typename Predicate>
    static Deferral* find(const ThreadMark* innermost, Predicate wanted) noexcept {
        for (const ThreadMark* mark = innermost; mark != nullptr; mark = mark->outer_)
            if (wanted(*mark->deferral_)) return mark->deferral_;
        return nullptr;
    }

private:
    ThreadMark*& innermost_;
    ThreadMark* const outer_;
    Deferral* const deferral_;
};

constinit thread_local ThreadMark* passing_here = nullptr;

bool holds(const ThreadMark* innermost, const Deferral* deferral) noexcept {
    return ThreadMark::find(innermost, [deferral](const Deferral& marked) { return &marked == deferral; }) != nullptr;
}

// Sets the args of the AttributeError `error` to (name,): in place when its tuple is of
// that shape and only `error` holds it, so that nobody can see the change, else as a new
// tuple. In place means without a cached hash, which tuples keep from CPython 3.14 on
// (PyTuple_SetItem leaves it as it was). False, with MemoryError pending, when a new
// tuple could not be made.
bool set_miss_args(PyObject* error, PyObject* name) noexcept {
    PyObject* const args = reinterpret_cast<PyBaseExceptionObject*>(error)->args;
    const bool unshared_one_str = args != nullptr && PyTuple_CheckExact(args) && Py_REFCNT(args) == 1 &&
                                  PyTuple_GET_SIZE(args) == 1 && PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 0)) &&
                                  PyUnicode_CheckExact(name);
#if PY_VERSION_HEX >= 0x030E0000
    const bool in_place = unshared_one_str && reinterpret_cast<PyTupleObject*>(args)->ob_hash == -1;
#else
    const bool in_place = unshared_one_str;
#endif
    // A tuple of one str: when the collector has stopped tracking it, it need not again.
    if (in_place) return PyTuple_SetItem(args, 0, Py_NewRef(name)) == 0;
    const OwnedRef made(PyTuple_Pack(1, name));
    if (!made) return false;
    PyException_SetArgs(error, made.get());
    return true;
}

// True when the AttributeError `error` can be raised again as if new: only the spare's
// own reference holds it (no caller kept it, no traceback or frame refers to it), and
// nothing has been set on it since it was made as AttributeError(name): no traceback,
// context, cause, notes or attribute dict, no name or obj (which the interpreter sets on
// an AttributeError that leaves a getattr()). Its args are set anew.
bool reusable_miss(PyObject* error) noexcept {
    if (Py_REFCNT(error) != 1 || !Py_IS_TYPE(error, reinterpret_cast<PyTypeObject*>(PyExc_AttributeError)))
        return false;
    const auto* const base = reinterpret_cast<const PyBaseExceptionObject*>(error);
    const auto* const attribute = reinterpret_cast<const PyAttributeErrorObject*>(error);
    return base->dict == nullptr && base->notes == nullptr && base->traceback == nullptr && base->context == nullptr &&
           base->cause == nullptr && base->suppress_context == 0 && attribute->name == nullptr &&
           attribute->obj == nullptr;
}

// The interned "__getattr__": the one that this thread's innermost pass holds, else made,
// which costs little beside the first use that follows. None with an error pending when
// it cannot be made.
OwnedRef getattr_key_here() noexcept {
    if (const ThreadMark* const innermost = passing_here) return OwnedRef::borrow(innermost->deferral().keys().getattr);
    return OwnedRef::steal(PyUnicode_InternFromString("__getattr__"));
}

// Takes into `hook` the dict's __getattr__ entry when it is our hook, held as the
// module's own lookup holds the hook it calls: a first use takes it out of the dict.
// 1 when it is ours, 0 when the dict holds none or another one, -1 with the error
// pending when the lookup failed.
int held_getattr_hook(PyObject* dict, OwnedRef& hook) noexcept {
    const OwnedRef key(getattr_key_here());
    PyObject* found = nullptr;
    if (!key || dict_item(dict, key.get(), &found) < 0) return -1;
    hook.reset(found);
    return is_hook(found, getattr_definition) ? 1 : 0;
}

// The interned "__doc__"; none with the error pending.
OwnedRef doc_key() noexcept { return OwnedRef::steal(PyUnicode_InternFromString("__doc__")); }

// Makes the first use of `module`, which wears the deferred type, unless the calling
// thread is within it (or within the pass that defers the module), where the module
// reads as made so far. False with the interpreter's error pending.
bool use_from_outside(PyObject* module) {
    OwnedRef hook(nullptr);
    const int held = held_getattr_hook(PyModule_GetDict(module), hook);
    if (held <= 0) return held == 0;
    PyObject* const deferral = PyCFunction_GET_SELF(hook.get());
    return Deferral::pass_in_this_thread(deferral) != nullptr || Deferral::of(deferral).use();
}

// A module's __dict__ while it wears the deferred type. Tools that list a module by its
// dict (vars(), doctest's globals, the stub generators) see it bound, so a read from
// outside its own first use makes that first use. The tree view and the import system's
// own probes read the dict through types.ModuleType's descriptor, which stays as it is.
PyObject* deferred_module_dict(PyObject* module, void* /*unused*/) {
    if (!use_from_outside(module)) return nullptr;
    return Py_NewRef(PyModule_GetDict(module));
}

// Setting or deleting an attribute whose lookup would make a first use makes it first,
// from outside it: the user's assignment then replaces the binding, as on a bound module,
// instead of being replaced by it (or of making nanobind end the process when a
// function's name holds another object). A probe's name (__path__, __spec__, ...) is set
// as it stands: the import system sets them on modules it has not loaded.
int deferred_module_setattro(PyObject* module, PyObject* name, PyObject* value) {
    if (PyUnicode_Check(name) && materialises_on(name) && !use_from_outside(module)) return -1;
    return PyObject_GenericSetAttr(module, name, value);
}

// Pickles the module by reference, by its name, as cloudpickle pickles a bound module:
// its reducer of modules is found by the exact type, which a deferred module lacks.
PyObject* deferred_module_reduce_ex(PyObject* module, PyObject* /*protocol*/) {
    // Held: the import below may run code that changes the module's dict.
    const OwnedRef name(Py_XNewRef(PyDict_GetItemString(PyModule_GetDict(module), "__name__")));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a module without a name");
        return nullptr;
    }
    const OwnedRef importlib(PyImport_ImportModule("importlib"));
    const OwnedRef import_module(importlib ? PyObject_GetAttrString(importlib.get(), "import_module") : nullptr);
    if (!import_module) return nullptr;
    return Py_BuildValue("(O(O))", import_module.get(), name.get());
}

}  // namespace

// A module's __doc__ while it wears the deferred type: the docstring is the callbacks' to
// set, and help() reads it before anything else, bypassing the module's attribute
// lookup, so a read is a first use. Within the module's own first use it reads as it
// stands. A data descriptor of the type, it comes before the module's dict, where the
// value stays. The type's descriptors are only ever given modules of the type.
PyObject* deferred_module_doc(PyObject* module, void* /*unused*/) {
    if (!use_from_outside(module)) return nullptr;
    PyObject* const dict = PyModule_GetDict(module);
    const OwnedRef key(doc_key());
    PyObject* found = nullptr;
    if (!key || dict_item(dict, key.get(), &found) < 0) return nullptr;
    return found != nullptr ? found : Py_NewRef(Py_None);
}

// Sets or deletes __doc__ in the module's dict, as for a module of types.ModuleType: from
// outside the module's own first use, after that first use, so that the docstring that
// the user sets replaces the one a callback sets, as on a bound module.
int set_deferred_module_doc(PyObject* module, PyObject* value, void* /*unused*/) {
    if (!use_from_outside(module)) return -1;
    PyObject* const dict = PyModule_GetDict(module);
    const OwnedRef key(doc_key());
    if (!key) return -1;
    if (value != nullptr) return PyDict_SetItem(dict, key.get(), value);
    if (PyDict_DelItem(dict, key.get()) == 0) return 0;
    if (PyErr_ExceptionMatches(PyExc_KeyError) != 0) {
        PyErr_Clear();
        PyErr_SetObject(PyExc_AttributeError, key.get());
    }
    return -1;
}

PyObject* deferred_module_getattro(PyObject* module, PyObject* name) {
    // The type's own __module__ ("modgraft") would answer for a module that has none, as
    // types.ModuleType has none: the module's own lookup reads its dict alone. The length
    // is compared first, so that other names cost no comparison of their text.
    if (PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) == 10 &&
        PyUnicode_CompareWithASCIIString(name, "__module__") == 0) {
        PyObject* const dict = PyModule_GetDict(module);
        if (PyObject* const found = PyDict_GetItemWithError(dict, name)) return Py_NewRef(found);
        if (PyErr_Occurred() == nullptr) raise_missing(module, name);
        return nullptr;
    }
    // A name that makes a first use is never one of the type's: types.ModuleType and
    // object carry dunders only, and the dunders that make a first use are not among
    // them. So the dict answers such a name, as the module's own lookup would find it.
    // Only modules wear the type, and their dict is where the module type says.
    PyObject* const dict =
        PyUnicode_CheckExact(name) && materialises_on(name)
            ? *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(module) + PyModule_Type.tp_dictoffset)
            : nullptr;
    if (dict != nullptr) {
        PyObject* found = nullptr;
        if (const int got = dict_item(dict, name, &found); got != 0) return got > 0 ? found : nullptr;
        OwnedRef hook(nullptr);
        const int held = held_getattr_hook(dict, hook);
        if (held < 0) return nullptr;
        if (held > 0) return lazy_getattr(PyCFunction_GET_SELF(hook.get()), name);
    }
    return PyModule_Type.tp_getattro(module, name);
}

// Its attributes: __doc__ and __dict__, whose reads are first uses (help() reads __doc__
// first, bypassing the lookup; vars(), doctest and the stub generators read __dict__).
// Null-terminated.
static std::array<PyGetSetDef, 3> deferred_module_getset{{
    {.name = "__doc__",
     .get = deferred_module_doc,
     .set = set_deferred_module_doc,
     .doc = "modgraft: the docstring of a module whose lazy bindings are not made yet; reading it makes them.",
     .closure = nullptr},
    {.name = "__dict__",
     .get = deferred_module_dict,
     .set = nullptr,
     .doc = "modgraft: the namespace of a module whose lazy bindings are not made yet; reading it makes them.",
     .closure = nullptr},
    {.name = nullptr, .get = nullptr, .set = nullptr, .doc = nullptr, .closure = nullptr},
}};

// Its methods: __reduce_ex__, which pickles the module by reference. Null-terminated.
static std::array<PyMethodDef, 2> deferred_module_methods{{
    {.ml_name = "__reduce_ex__",
     .ml_meth = deferred_module_reduce_ex,
     .ml_flags = METH_O,
     .ml_doc = "modgraft: pickles a module whose lazy bindings are not made yet by reference, by its name."},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
}};

OwnedRef deferred_type() {
    return deferred_module_type(DeferredModuleSlots{.getattro = deferred_module_getattro,
                                                    .setattro = deferred_module_setattro,
                                                    .getset = deferred_module_getset.data(),
                                                    .methods = deferred_module_methods.data()});
}

// This thread's pass over a deferral, for the extent of a scope: marked in passing_here,
// and the spare AttributeError of its misses dropped at its end. The spare lives no
// longer than the pass: one that a callback's lookup handed to Python code may refer to
// the module, which holds the deferral.
class Deferral::PassUnderWay {
public:
    explicit PassUnderWay(Deferral& deferral) noexcept : mark_(passing_here, &deferral), deferral_(deferral) {}
    ~PassUnderWay() { deferral_.spare_miss_.reset(nullptr); }
    PassUnderWay(const PassUnderWay&) = delete;
    PassUnderWay& operator=(const PassUnderWay&) = delete;

private:
    const ThreadMark mark_;
    Deferral& deferral_;
};

bool every_node_eager() noexcept {
    static const bool eager = [] {
        const char* const value = std::getenv("MODGRAFT_EAGER");  // NOLINT(concurrency-mt-unsafe): read once
        // "1" only: any other value ("true", "no", "2") leaves each package's own choice,
        // so that a misspelt "off" never turns laziness off. `import modgraft` warns of it.
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return eager;
}

OwnedRef Deferral::make(const ModuleNode& node, PyObject* module, PyObject* enclosing, bool own_pass,
                        const HookKeys& keys) {
    OwnedRef weak_module(PyWeakref_NewRef(module, nullptr));
    if (!weak_module) return {};
    std::unique_ptr<Deferral> deferral;
    try {
        deferral = std::make_unique<Deferral>(node, weak_module.get(), Py_XNewRef(enclosing), own_pass, keys);
    } catch (const std::bad_alloc&) {
        Py_XDECREF(enclosing);
        PyErr_NoMemory();
        return {};
    }
    weak_module.release();
    PyObject* const capsule = PyCapsule_New(deferral.get(), kCapsuleName, destroy_capsule);
    if (capsule == nullptr) return {};
    // The capsule's destructor deletes it from now on.
    deferral.release()->capsule_ = capsule;
    return OwnedRef::steal(capsule);
}

Deferral::~Deferral() = default;

Deferral& Deferral::of(PyObject* deferral) noexcept {
    return *static_cast<Deferral*>(PyCapsule_GetPointer(deferral, kCapsuleName));
}

PyObject* Deferral::hooked(PyObject* module, const HookKeys& keys) noexcept {
    PyObject* const hook = our_hook(module_dict(module), keys.getattr, getattr_definition);
    return hook != nullptr ? PyCFunction_GET_SELF(hook) : nullptr;
}

bool Deferral::can_defer(PyObject* module, const HookKeys& keys) noexcept {
    PyObject* const dict = module_dict(module);
    if (dict == nullptr || keys.getattr == nullptr || keys.dir == nullptr) return false;
    // PyDict_GetItem leaves the error indicator as it was.
    return PyDict_GetItem(dict, keys.getattr) == nullptr && PyDict_GetItem(dict, keys.dir) == nullptr;
}

void Deferral::install(PyObject* module, PyObject* deferral) {
    PyObject* const dict = module_dict(module);
    const HookKeys keys = of(deferral).keys();
    const OwnedRef getattr_hook(PyCFunction_New(&getattr_definition, deferral));
    const OwnedRef dir_hook(getattr_hook ? PyCFunction_New(&dir_definition, deferral) : nullptr);
    if (!dir_hook || PyDict_SetItem(dict, keys.dir, dir_hook.get()) != 0) {
        throw std::runtime_error("failed to defer lazy submodule");
    }
    if (PyDict_SetItem(dict, keys.getattr, getattr_hook.get()) != 0) {
        {
            const PreservedError preserved;
            PyDict_DelItem(dict, keys.dir);
        }
        throw std::runtime_error("failed to defer lazy submodule");
    }
    wear_deferred_type(module, keys.type);
}

void Deferral::remove(PyObject* module, const HookKeys& keys) noexcept {
    take_off_deferred_type(module, keys.type);
    PyObject* const dict = module_dict(module);
    // Looked up first, the usual case after a first use being that they are gone already.
    const bool has_getattr = our_hook(dict, keys.getattr, getattr_definition) != nullptr;
    const bool has_dir = our_hook(dict, keys.dir, dir_definition) != nullptr;
    if (!has_getattr && !has_dir) return;
    const PreservedError preserved;
    // Taken out before the deletion: the dict's reference may be the last one.
    if (has_getattr) PyDict_DelItem(dict, keys.getattr);
    if (has_dir && our_hook(dict, keys.dir, dir_definition) != nullptr) PyDict_DelItem(dict, keys.dir);
}

OwnedRef Deferral::module() const noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* module = nullptr;
    if (PyWeakref_GetRef(weak_module_.get(), &module) < 0) PyErr_Clear();
    return OwnedRef::steal(module);
#else
    PyObject* const module = PyWeakref_GetObject(weak_module_.get());
    return module == nullptr || module == Py_None ? OwnedRef() : OwnedRef::borrow(module);
#endif
}

void Deferral::record_failure(const std::string& what) noexcept {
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

void Deferral::raise_failure() const {
    raise_import_error("modgraft: lazy module " + quoted(node_) + " failed to materialise: " + failure_);
}

Deferral* Deferral::pass_in_this_thread() noexcept {
    if (holds(passing_here, this)) return this;
    return enclosing_ ? of(enclosing_.get()).pass_in_this_thread() : nullptr;
}

Deferral* Deferral::pass_in_this_thread(PyObject* deferral) noexcept {
    const ThreadMark* const innermost = passing_here;
    if (innermost == nullptr) return nullptr;
    if (Deferral* const own =
            ThreadMark::find(innermost, [deferral](const Deferral& passing) { return passing.capsule_ == deferral; }))
        return own;
    return of(deferral).pass_in_this_thread();
}

// A pass of a lazy module makes a lookup that misses for each function that nanobind
// binds (for an overload to add to), each calling the __getattr__ hook, which then only
// has to fail. Making, and then freeing, a new AttributeError for each costs several
// times the rest of the miss; one that is raised again while nobody else holds it costs
// one small tuple. An exception being handled, which a new one would take as its
// __context__, gets a new one.
void Deferral::raise_miss_in_pass(PyObject* name) noexcept {
    PyObject* const handled = PyErr_GetHandledException();
    const bool chained = handled != nullptr && handled != Py_None;
    Py_XDECREF(handled);
    if (!chained && spare_miss_ && reusable_miss(spare_miss_.get())) {
        // MemoryError otherwise, as a new AttributeError would have raised.
        if (set_miss_args(spare_miss_.get(), name)) PyErr_SetRaisedException(Py_NewRef(spare_miss_.get()));
        return;
    }
    if (chained) {
        PyErr_SetObject(PyExc_AttributeError, name);
        return;
    }
    // Made as PyErr_SetObject(AttributeError, name) makes it, less the keyword parsing of
    // AttributeError's __init__, which has no name or obj to set here: the same object.
    auto* const type = reinterpret_cast<PyTypeObject*>(PyExc_AttributeError);
    const OwnedRef args(PyTuple_Pack(1, name));
    PyObject* const made = args ? type->tp_new(type, args.get(), nullptr) : nullptr;
    if (made == nullptr) return;  // MemoryError, as PyErr_SetObject would have raised
    spare_miss_.reset(made);
    PyErr_SetRaisedException(Py_NewRef(made));
}

// What a first use needs before its own pass: the enclosing deferral, then the declared
// dependencies, each with what it needs in turn, depth first. Walked with a stack of its
// own: a chain of dependencies is as long as a package makes it, and a thread's stack
// may be small. A walk that a use from within it starts (an import of a dependency runs
// Python code) is linked to it, so that a cycle through both is found.
class Deferral::PrerequisiteWalk {
public:
    explicit PrerequisiteWalk(Deferral& first) : outer_(innermost_) {
        steps_.emplace_back(first);
        innermost_ = this;
    }
    ~PrerequisiteWalk() { innermost_ = outer_; }
    PrerequisiteWalk(const PrerequisiteWalk&) = delete;
    PrerequisiteWalk& operator=(const PrerequisiteWalk&) = delete;

    // Meets everything the first deferral needs, then runs its pass. False with the
    // interpreter's error pending, an ImportError for each step of the chain that failed.
    bool run();

private:
    // One deferral of the chain: how far its needs are met, and the dependency that it is
    // meeting (empty while it meets its enclosing deferral), held until it is met.
    struct Step {
        explicit Step(Deferral& deferral_) : deferral(deferral_) {}
        Deferral& deferral;
        bool enclosing_met = false;
        std::size_t next = 0;
        std::vector<std::string> dependencies;
        std::string needed;
        OwnedRef needed_module{nullptr};
        OwnedRef needed_deferral{nullptr};
    };

    // The next deferral that `step` needs, its dependencies listed on the way; null when
    // none is left, or (with the error pending, `failed` set) when one cannot be had.
    Deferral* next_needed(Step& step, bool& failed);
    // After `step` met its dependency: false, with ImportError pending, when that one is
    // still not bound (left to a pass of this thread further out, or of another thread).
    static bool dependency_bound(const Step& step);
    // True, with the ImportError of the cycle raised, when `deferral` is already being
    // walked in this thread: needing it closes a cycle.
    bool closes_cycle(const Deferral& deferral) const;
    // The failure below step `level` (pending) as each step above it reports it. False.
    bool fail_from(std::size_t level);

    std::deque<Step> steps_;
    PrerequisiteWalk* const outer_;
    static constinit thread_local PrerequisiteWalk* innermost_;
};

constinit thread_local Deferral::PrerequisiteWalk* Deferral::PrerequisiteWalk::innermost_ = nullptr;

Deferral* Deferral::PrerequisiteWalk::next_needed(Step& step, bool& failed) {
    const Deferral& deferral = step.deferral;
    if (!step.enclosing_met) {
        step.enclosing_met = true;
        if (deferral.own_pass_) step.dependencies = deferral.node_.lazy_dependencies();
        if (deferral.enclosing_) return &of(deferral.enclosing_.get());
    }
    if (!deferral.own_pass_) return nullptr;
    const std::string own_name = deferral.node_.full_name();
    while (step.next < step.dependencies.size()) {
        step.needed = step.dependencies[step.next++];
        step.needed_deferral.reset(nullptr);
        // A module is bound with itself: naming it is no dependency.
        if (step.needed == own_name) continue;
        if (has_dunder_segment(step.needed)) {
            raise_import_error("modgraft: lazy module " + quoted(deferral.node_) + " declares the dependency '" +
                               step.needed + "', whose dunder segment names a module's own attribute, never a module");
            failed = true;
            return nullptr;
        }
        // Imported already, the usual case, it is taken from sys.modules as it stands:
        // the import statement's machinery costs more than a small submodule's bindings.
        step.needed_module = imported_module(step.needed);
        if (!step.needed_module) {
            raise_import_error("modgraft: lazy module " + quoted(deferral.node_) + " needs '" + step.needed +
                               "', which could not be imported");
            failed = true;
            return nullptr;
        }
        step.needed_deferral.reset(Py_XNewRef(hooked(step.needed_module.get(), deferral.keys_)));
        if (step.needed_deferral) return &of(step.needed_deferral.get());
    }
    step.needed.clear();
    return nullptr;
}

bool Deferral::PrerequisiteWalk::dependency_bound(const Step& step) {
    // Left to a pass of this thread further out (this use comes from within it), or to
    // another thread's when waiting for it would close a cycle, the dependency is not
    // bound yet: the callbacks could meet a base class that is missing, which ends the
    // process in nanobind.
    if (step.needed.empty() || !step.needed_deferral ||
        hooked(step.needed_module.get(), step.deferral.keys_) != step.needed_deferral.get())
        return true;
    raise_import_error("modgraft: lazy module " + quoted(step.deferral.node_) + " needs '" + step.needed +
                       "', which is still materialising");
    return false;
}

bool Deferral::PrerequisiteWalk::closes_cycle(const Deferral& deferral) const {
    // The walks from the innermost outwards; the cycle runs from where `deferral` is
    // walked to the innermost step, and back to it.
    std::vector<const PrerequisiteWalk*> walks;
    for (const PrerequisiteWalk* walk = this; walk != nullptr; walk = walk->outer_) {
        walks.push_back(walk);
        for (std::size_t index = 0; index < walk->steps_.size(); ++index) {
            if (&walk->steps_[index].deferral != &deferral) continue;
            std::string cycle;
            for (std::size_t level = walks.size(); level-- > 0;) {
                const std::deque<Step>& steps = walks[level]->steps_;
                for (std::size_t step = level + 1 == walks.size() ? index : 0; step < steps.size(); ++step)
                    cycle.append(steps[step].deferral.node_.full_name()).append(" -> ");
            }
            cycle.append(deferral.node_.full_name());
            PyErr_Clear();
            raise_import_error("modgraft: lazy module " + quoted(deferral.node_) + " depends on itself (" + cycle +
                               ")");
            return true;
        }
    }
    return false;
}

bool Deferral::PrerequisiteWalk::fail_from(std::size_t level) {
    while (level-- > 0) {
        const Step& step = steps_[level];
        // An enclosing deferral's failure is the use's own; a dependency's is named.
        if (step.needed.empty() || !step.needed_deferral) continue;
        // Its own callbacks failed, or it could not be had itself (a dependency of its
        // own, a cycle), which the error it raised, the cause here, names.
        raise_import_error("modgraft: lazy module " + quoted(step.deferral.node_) + " needs '" + step.needed +
                           (of(step.needed_deferral.get()).failed() ? "', which failed to materialise"
                                                                    : "', which could not be materialised"));
    }
    return false;
}

bool Deferral::PrerequisiteWalk::run() {
    for (;;) {
        Step& step = steps_.back();
        bool failed = false;
        Deferral* const needed = next_needed(step, failed);
        if (failed) return fail_from(steps_.size() - 1);
        if (needed == nullptr) {
            // All it needs is met: its own pass, then back to the step that needed it.
            if (!step.deferral.materialise_own()) return fail_from(steps_.size() - 1);
            steps_.pop_back();
            if (steps_.empty()) return true;
            if (!dependency_bound(steps_.back())) return fail_from(steps_.size() - 1);
            continue;
        }
        if (const std::optional<bool> settled = needed->settled()) {
            if (!*settled) return fail_from(steps_.size());
            if (!dependency_bound(step)) return fail_from(steps_.size() - 1);
            continue;
        }
        if (closes_cycle(*needed)) return fail_from(steps_.size());
        steps_.emplace_back(*needed);
    }
}

std::optional<bool> Deferral::settled() {
    if (failed_) {
        raise_failure();
        return false;
    }
    // A first use from within this deferral's own pass (a callback looking a name up)
    // finds the module as the pass has made it so far.
    if (pass_in_this_thread() != nullptr) return true;
    // So does a lookup from this thread's pass over the node further out: the walk that
    // defers the node looks up the names of the modules below it. The first use, and
    // with it the dependencies, are left for later.
    if (pass_held_by(node_.pass_owner_, this_thread_token())) return true;
    return std::nullopt;
}

namespace {

// Raises the ImportError of a first use whose pass another thread holds while it waits
// for this one: the cycle runs through the passes that this thread is in, outermost
// first, the innermost being the one it could not have.
void raise_cycle_across_threads(const Deferral& wanted) {
    std::string cycle;
    const Deferral* outermost = nullptr;
    for (const ThreadMark* mark = passing_here; mark != nullptr; mark = mark->outer()) {
        cycle.insert(0, mark->deferral().node().full_name() + (cycle.empty() ? "" : " -> "));
        outermost = &mark->deferral();
    }
    const std::string text = outermost != nullptr && outermost != &wanted
                                 ? cycle + " -> " + outermost->node().full_name()
                                 : wanted.node().full_name() + " -> " + wanted.node().full_name();
    raise_import_error("modgraft: lazy module " + quoted(wanted.node()) +
                       " is being materialised by another thread that waits for this one: a cycle of first uses "
                       "across threads (" +
                       text + ")");
}

}  // namespace

bool Deferral::materialise_own() {
    if (!own_pass_) return true;
    const OwnedRef module(this->module());
    if (!module) return true;
    const PassUnderWay passing(*this);
    switch (materialise(*this, module.get())) {
        case MaterialiseResult::done: remove(module.get(), keys_); return true;
        case MaterialiseResult::contended: return true;
        case MaterialiseResult::cycle_across_threads: raise_cycle_across_threads(*this); return false;
        case MaterialiseResult::failed: break;
    }
    return false;
}

bool Deferral::use() {
    if (const std::optional<bool> answer = settled()) return *answer;
    try {
        PrerequisiteWalk walk(*this);
        return walk.run();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return false;
}

ExceptionTranslator Deferral::translator_for(const ModuleNode& node) noexcept {
    for (const ModuleNode* current = &node; current != nullptr; current = current->parent()) {
        const std::shared_lock lock(current->mutex_);
        if (current->lazy_details_ && current->lazy_details_->translator != nullptr)
            return current->lazy_details_->translator;
    }
    return nullptr;
}

}  // namespace quillforge::modgraft::module::detail
