// modgraft._tree: a read-only view of the process's module tree for Python, the data
// behind `python -m modgraft tree` and modgraft.tree(). An extension module of the
// modgraft package, not part of the library: it calls the library's public accessors
// only, and changes nothing in the tree.
#include <dlfcn.h>
#include <link.h>
#include <quillforge/modgraft/module.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "copy_note.h"

namespace nb = nanobind;
namespace mg = quillforge::modgraft::module;

namespace {

const char* state_name(mg::ModuleNode::FlagState state) {
    switch (state) {
        case mg::ModuleNode::FlagState::Yes: return "yes";
        case mg::ModuleNode::FlagState::No: return "no";
        case mg::ModuleNode::FlagState::Unset: break;
    }
    return "unset";
}

// Node names are any bytes; those that are not UTF-8 keep their bytes as surrogates, as
// the interpreter does for file names.
nb::str text(const std::string& bytes) {
    PyObject* const decoded =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
    if (decoded == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(decoded);
}

// The file of the loaded object whose code holds the callback: the extension module that
// registered it, as far as the dynamic loader can tell; None when it cannot.
nb::object callback_file(mg::InitFunction function) {
    Dl_info info{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dladdr takes code addresses as data pointers
    if (function == nullptr || dladdr(reinterpret_cast<void*>(function), &info) == 0 || info.dli_fname == nullptr)
        return nb::none();
    return text(info.dli_fname);
}

// What the registration of callback `position` recorded (its name, the names it runs
// after, and where it was made), or None for one registered by create() or extend().
nb::object registration(const mg::ModuleNode& node, std::size_t position) {
    const std::optional<mg::RegistrationInfo> info = node.registration_info(position);
    if (!info) return nb::none();
    nb::list after;
    for (const std::string& name : info->after) after.append(text(name));
    nb::dict described;
    described["name"] = text(info->name);
    described["after"] = after;
    described["file"] = text(info->file);
    described["line"] = info->line;
    described["function"] = text(info->function);
    return described;
}

nb::dict describe(const mg::ModuleNode& node, std::size_t depth) {
    const std::vector<mg::InitEntry> entries = node.init_entries();
    nb::list callbacks;
    for (std::size_t position = 0; position < entries.size(); ++position) {
        nb::dict callback;
        callback["invoked"] = entries[position].invoked;
        callback["file"] = callback_file(entries[position].function);
        callback["registration"] = registration(node, position);
        callbacks.append(callback);
    }
    nb::dict described;
    described["name"] = text(node.full_name());
    described["segment"] = text(node.name());
    described["depth"] = depth;
    described["package"] = state_name(node.package_state());
    described["shared_object"] = state_name(node.shared_object_state());
    described["applied"] = node.applied();
    described["callbacks"] = callbacks;
    static constexpr std::array<const char*, 3> scopes{"none", "node", "subtree"};
    static constexpr std::array<const char*, 4> materialisations{"none", "deferred", "materialised", "failed"};
    described["lazy"] = scopes.at(static_cast<std::size_t>(node.lazy_scope()));
    described["materialisation"] = materialisations.at(static_cast<std::size_t>(node.materialisation()));
    const std::optional<std::string> materialisation_failure = node.materialisation_failure();
    described["materialisation_failure"] =
        materialisation_failure ? nb::object(text(*materialisation_failure)) : nb::none();
    described["failure"] = nb::none();
    if (const std::optional<mg::CallbackFailure> failure = node.callback_failure()) {
        nb::list lost;
        for (const std::size_t position : failure->lost) lost.append(position);
        nb::dict recorded;
        recorded["pass"] = failure->pass;
        recorded["thrown"] = failure->thrown;
        recorded["lost"] = lost;
        described["failure"] = recorded;
    }
    return described;
}

// Every node below the root, depth first in name order, each before its children. An
// explicit stack: a path may be tens of thousands of segments deep.
nb::list nodes() {
    nb::list described;
    const mg::ModuleNode* const root = mg::ModuleNode::root();
    // Each node with its depth below the root; the view counts from the root's children.
    std::vector<std::pair<const mg::ModuleNode*, std::size_t>> pending{{root, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (node != root) described.append(describe(*node, depth - 1));
        const std::vector<mg::ModuleNode*> children = node->children();
        for (const mg::ModuleNode* const child : children | std::views::reverse) pending.emplace_back(child, depth + 1);
    }
    return described;
}

// The files of the loaded objects that are copies of the library, in load order, resolved:
// those that carry its note, as the library itself tells them, whatever they are named.
// An object that only has "libmodgraft" in its name is none.
nb::list library_copies() {
    std::vector<std::string> files;
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t, void* data) {
            if (mg::detail::carries_copy_note(*object) && object->dlpi_name != nullptr && *object->dlpi_name != '\0') {
                const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(object->dlpi_name, nullptr),
                                                                           &std::free);
                static_cast<std::vector<std::string>*>(data)->emplace_back(resolved ? resolved.get()
                                                                                    : object->dlpi_name);
            }
            return 0;
        },
        &files);
    nb::list copies;
    for (const std::string& file : files) copies.append(text(file));
    return copies;
}

}  // namespace

NB_MODULE(_tree, module) {
    module.doc() = "A read-only view of the process's modgraft module tree.";
    module.def("nodes", &nodes,
               "Every node of the tree below the root, depth first in name order: a dict each, with its full name, "
               "own segment, depth, package and shared-object states, applied mark, callbacks (invoked mark, file and "
               "registration) and the "
               "record of a callback that threw, or None.");
    module.def("library_copies", &library_copies,
               "The files of the loaded copies of libmodgraft, in load order: the objects that carry its note.");
}
