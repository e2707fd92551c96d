// Fuzzes the module tree's registration: random sequences of create, extend, from,
// ensure_child, find_child, children, full_name and the state setters over byte strings,
// each result checked against a model of the tree.
//
// The tree lives for the process and never shrinks, so each input works below a
// top-level node of its own and keeps its own model.
#include <quillforge/modgraft/module.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using quillforge::modgraft::module::InitFunction;
using quillforge::modgraft::module::ModuleNode;
using FlagState = ModuleNode::FlagState;

[[noreturn]] void fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "registry fuzzer: %s: %s\n", what, detail.c_str());
    std::abort();
}

void check(bool holds, const char* what, const std::string& detail = {}) {
    if (!holds) fail(what, detail);
}

// Callbacks are registered, never run; each touches its own counter so that the
// optimiser cannot merge them into one address.
std::array<int, 3> touched{};
void callback_a(nanobind::module_&) { ++touched[0]; }
void callback_b(nanobind::module_&) { ++touched[1]; }
void callback_c(nanobind::module_&) { ++touched[2]; }
constexpr std::array<InitFunction, 4> kFunctions = {nullptr, callback_a, callback_b, callback_c};

// Bytes compared as unsigned values: the order the tree promises, stated independently
// of std::string's own comparison.
struct ByteWise {
    bool operator()(const std::string& left, const std::string& right) const {
        return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
        });
    }
};

struct ModelNode {
    ModuleNode* real = nullptr;
    const ModelNode* parent = nullptr;
    std::string name;
    FlagState package = FlagState::Unset;
    FlagState shared_object = FlagState::Unset;
    std::vector<InitFunction> entries;
    std::map<std::string, std::unique_ptr<ModelNode>, ByteWise> children;
    // Whether from(full_name()) must find the node: every name from the input's top node
    // down is non-empty and holds no dot. ensure_child can make nodes that are not.
    bool addressable = false;
};

// The input as a stream of bytes; once exhausted it reads as zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool exhausted() const { return position_ >= size_; }
    std::uint8_t byte() { return exhausted() ? 0 : data_[position_++]; }

    // A short string over a few bytes, so that names collide and dots, NUL and bytes
    // above 0x7f all occur.
    std::string text() {
        static constexpr std::array<char, 8> kAlphabet = {'a', 'b', 'c', '.', '.', '\0', '\x7f', '\xff'};
        const std::size_t length = byte() % 7;
        std::string result;
        for (std::size_t i = 0; i < length; ++i) result += kAlphabet[byte() % kAlphabet.size()];
        return result;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

std::vector<std::string> segments_of(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('.', begin);
        if (end == std::string::npos) end = path.size();
        if (end > begin) segments.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return segments;
}

// The qualified name as the model states it: names joined by dots, from the highest
// ancestor whose parent has an empty name (the root's name is empty).
std::string expected_full_name(const ModelNode& node) {
    std::vector<const std::string*> names;
    const ModelNode* current = &node;
    for (;;) {
        names.push_back(&current->name);
        if (current->parent == nullptr || current->parent->name.empty()) break;
        current = current->parent;
    }
    std::string joined;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it != names.rbegin()) joined += '.';
        joined += **it;
    }
    return joined;
}

class Session {
public:
    explicit Session(const std::string& top) : top_name_(top) {
        top_.real = ModuleNode::extend(top, nullptr);
        top_.name = top;
        top_.addressable = true;
        check(top_.real != nullptr && top_.real->parent() == ModuleNode::root(), "top node", top);
        nodes_.push_back(&top_);
    }

    void run(Input& input) {
        for (std::size_t step = 0; step < kMaxSteps && !input.exhausted(); ++step) {
            switch (input.byte() % 8) {
                case 0: register_path(input, true); break;
                case 1: register_path(input, false); break;
                case 2: look_up_path(input); break;
                case 3: ensure_child(input); break;
                case 4: find_child(input); break;
                case 5: compare_children(*pick(input)); break;
                case 6: compare_names(*pick(input)); break;
                case 7: set_state(input); break;
            }
        }
        for (const ModelNode* node : nodes_) compare_node(*node);
    }

private:
    // Enough steps for deep and wide subtrees while keeping the per-input tree, which
    // is never freed, small.
    static constexpr std::size_t kMaxSteps = 128;

    ModelNode* pick(Input& input) { return nodes_[input.byte() % nodes_.size()]; }

    ModelNode& child_of(ModelNode& parent, const std::string& name, ModuleNode* real) {
        auto& slot = parent.children[name];
        if (!slot) {
            slot = std::make_unique<ModelNode>();
            slot->real = real;
            slot->parent = &parent;
            slot->name = name;
            slot->addressable = parent.addressable && !name.empty() && name.find('.') == std::string::npos;
            nodes_.push_back(slot.get());
        }
        check(slot->real == real, "a second node for one name", expected_full_name(*slot));
        return *slot;
    }

    void register_path(Input& input, bool with_states) {
        const std::string path = input.text();
        const InitFunction function = kFunctions[input.byte() % kFunctions.size()];
        const std::uint8_t states = input.byte();
        const bool package = (states & 1) != 0;
        const bool shared_object = (states & 2) != 0;
        const std::string full_path = top_name_ + "." + path;
        ModuleNode* const returned = with_states ? ModuleNode::create(full_path, function, package, shared_object)
                                                 : ModuleNode::extend(full_path, function);
        ModelNode* node = &top_;
        for (const std::string& segment : segments_of(path))
            node = &child_of(*node, segment, node->real->find_child(segment));
        check(returned == node->real, "registration returned another node", full_path);
        if (with_states) {
            node->package = package ? FlagState::Yes : FlagState::No;
            node->shared_object = shared_object ? FlagState::Yes : FlagState::No;
        }
        if (function != nullptr) node->entries.push_back(function);
    }

    void look_up_path(Input& input) {
        const std::string path = input.text();
        const ModelNode* node = &top_;
        for (const std::string& segment : segments_of(path)) {
            const auto found = node->children.find(segment);
            node = found == node->children.end() ? nullptr : found->second.get();
            if (node == nullptr) break;
        }
        const ModuleNode* const found = ModuleNode::from(top_name_ + "." + path);
        check(found == (node == nullptr ? nullptr : node->real), "from() disagrees with the model", path);
    }

    void ensure_child(Input& input) {
        ModelNode& parent = *pick(input);
        const std::string name = input.text();
        ModuleNode* const child = parent.real->ensure_child(name);
        check(child != nullptr && child->parent() == parent.real && child->name() == name, "ensure_child", name);
        child_of(parent, name, child);
    }

    void find_child(Input& input) {
        const ModelNode& parent = *pick(input);
        const std::string name = input.text();
        const auto found = parent.children.find(name);
        const ModuleNode* const expected = found == parent.children.end() ? nullptr : found->second->real;
        check(parent.real->find_child(name) == expected, "find_child disagrees with the model", name);
    }

    static void compare_children(const ModelNode& node) {
        const std::vector<ModuleNode*> listed = node.real->children();
        check(listed.size() == node.children.size(), "child count", expected_full_name(node));
        auto model_child = node.children.begin();
        for (const ModuleNode* child : listed) {
            check(child == model_child->second->real, "children out of byte-wise order", expected_full_name(node));
            check(child->parent() == node.real && child->name() == model_child->first, "child's name or parent",
                  expected_full_name(node));
            ++model_child;
        }
    }

    void compare_names(const ModelNode& node) const {
        const std::string name = node.real->full_name();
        check(name == expected_full_name(node), "full_name", name);
        if (node.addressable) check(ModuleNode::from(name) == node.real, "from(full_name()) is another node", name);
    }

    void set_state(Input& input) {
        ModelNode& node = *pick(input);
        const std::uint8_t choice = input.byte();
        const auto state = static_cast<FlagState>(choice % 3);
        if (choice & 4) {
            node.real->set_package_state(state);
            node.package = state;
        } else {
            node.real->set_shared_object_state(state);
            node.shared_object = state;
        }
    }

    void compare_node(const ModelNode& node) const {
        const std::string name = expected_full_name(node);
        check(node.real->package_state() == node.package, "package state", name);
        check(node.real->shared_object_state() == node.shared_object, "shared-object state", name);
        const auto entries = node.real->init_entries();
        check(entries.size() == node.entries.size(), "entry count", name);
        for (std::size_t i = 0; i < entries.size(); ++i)
            check(entries[i].function == node.entries[i] && !entries[i].invoked, "entry", name);
        compare_children(node);
        compare_names(node);
    }

    const std::string top_name_;
    ModelNode top_;
    std::vector<ModelNode*> nodes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::size_t inputs = 0;
    Input input(data, size);
    Session session("fuzz" + std::to_string(inputs++));
    session.run(input);
    return 0;
}
