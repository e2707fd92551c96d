// Watched module dicts. Each interpreter gets one watcher of its own, registered the
// first time a pass watches a dict in it and kept in the interpreter's state dict; the
// calling thread remembers the last answer while the interpreter epoch holds.
#include "dict_watch.h"

#include "interpreter_refs.h"
#include "module_identity.h"

namespace quillforge::modgraft::module::detail {

std::atomic<std::uint64_t> watched_dict_changes{1};

namespace {

constexpr const char* kWatcherKey = "quillforge.modgraft.dict_watcher";

// The entry that the pass under way sets itself. Only the thread that holds the
// interpreter's lock changes a dict, and the watcher runs in that thread, within the
// change: the dict and the key together tell the pass's own change from any other.
std::atomic<PyObject*> own_change_dict{nullptr};
std::atomic<PyObject*> own_change_key{nullptr};

int count_change(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* /*new_value*/) noexcept {
    const bool own = (event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED) &&
                     dict == own_change_dict.load(std::memory_order_relaxed) &&
                     key == own_change_key.load(std::memory_order_relaxed);
    if (!own) watched_dict_changes.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

struct CachedWatcher {
    PyInterpreterState* state = nullptr;
    std::uint64_t epoch = 0;
    int id = -1;
};
thread_local CachedWatcher cached_watcher;

// This interpreter's watcher, registered on first use; -1 when it has none to give. No
// error is left pending.
int watcher_id() noexcept {
    PyInterpreterState* const state = PyInterpreterState_Get();
    const std::uint64_t epoch = interpreter_epoch.load(std::memory_order_acquire);
    if (cached_watcher.state == state && cached_watcher.epoch == epoch) return cached_watcher.id;

    // The dict is missing only while the interpreter ends.
    PyObject* const state_dict = PyInterpreterState_GetDict(state);
    if (state_dict == nullptr) return -1;
    int id = -1;
    if (PyObject* const stored = PyDict_GetItemString(state_dict, kWatcherKey)) {
        id = PyLong_Check(stored) ? static_cast<int>(PyLong_AsLong(stored)) : -1;
    } else {
        id = PyDict_AddWatcher(count_change);
        const OwnedRef stored_id(id >= 0 ? PyLong_FromLong(id) : nullptr);
        // A watcher that cannot be recorded is given back: the next pass would register another.
        if (id >= 0 && (!stored_id || PyDict_SetItemString(state_dict, kWatcherKey, stored_id.get()) != 0)) {
            PyDict_ClearWatcher(id);
            id = -1;
        }
    }
    PyErr_Clear();
    cached_watcher = CachedWatcher{.state = state, .epoch = epoch, .id = id};
    return id;
}

}  // namespace

bool watch_dict(PyObject* dict) noexcept {
    // Only a pass with nothing pending asks: what fails here is cleared, and must not
    // take an error of the caller's with it.
    if (PyErr_Occurred() != nullptr) return false;
    const int id = watcher_id();
    if (id < 0) return false;
    if (PyDict_Watch(id, dict) == 0) return true;
    PyErr_Clear();
    return false;
}

OwnChange::OwnChange(PyObject* dict, PyObject* key) noexcept
    : previous_dict_(own_change_dict.exchange(dict, std::memory_order_relaxed)),
      previous_key_(own_change_key.exchange(key, std::memory_order_relaxed)) {}

OwnChange::~OwnChange() {
    own_change_dict.store(previous_dict_, std::memory_order_relaxed);
    own_change_key.store(previous_key_, std::memory_order_relaxed);
}

}  // namespace quillforge::modgraft::module::detail
