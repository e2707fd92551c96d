// Trying callbacks in other orders, for the order checker: reading the trial from the
// environment, reordering a pass's callbacks and tracing each one to standard error.
#include "order_trial.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decimal.h"

namespace quillforge::modgraft::module::detail {
namespace {

// The positions of "P,Q,...", or nothing when any of them is no number.
std::vector<std::size_t> positions_of(std::string_view text) {
    std::vector<std::size_t> positions;
    std::size_t value = 0;
    bool digits = false;
    for (const char character : text) {
        if (character == ',' && digits) {
            positions.push_back(value);
            value = 0;
            digits = false;
        } else if (character >= '0' && character <= '9') {
            value = value * 10 + static_cast<std::size_t>(character - '0');
            digits = true;
        } else {
            return {};
        }
    }
    if (digits) positions.push_back(value);
    return positions;
}

// One line to standard error in a single write, so that lines of threads never mix and a
// process that a callback then ends has it all the same.
void write_line(const std::string& line) noexcept {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    static_cast<void>(written);
}

}  // namespace

const OrderTrial& OrderTrial::of_this_process() {
    // Read at the first pass, not when the library is loaded: the checker's interpreter
    // loads it before it sets the trial.
    static const OrderTrial trial;
    return trial;
}

OrderTrial::OrderTrial() {
    const char* const value = std::getenv("MODGRAFT_ORDER_TRIAL");  // NOLINT(concurrency-mt-unsafe): read once
    if (value == nullptr || *value == '\0') return;
    traced_ = true;
    std::string_view text(value);
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        read_word(text.substr(0, space));
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
}

// One word of the trial; a word that cannot be read changes nothing.
void OrderTrial::read_word(std::string_view word) {
    if (word == "reversed") {
        kind_ = Kind::reversed;
        return;
    }
    if (word.starts_with("after:")) {
        // A@P>B@Q,...: each edge's two callbacks by node path and position.
        std::string_view edges = word.substr(6);
        while (!edges.empty()) {
            const std::size_t comma = edges.find(',');
            const std::string_view edge = edges.substr(0, comma);
            edges = comma == std::string_view::npos ? std::string_view() : edges.substr(comma + 1);
            const std::size_t arrow = edge.find('>');
            if (arrow == std::string_view::npos) continue;
            const std::string_view declaring = edge.substr(0, arrow);
            const std::string_view needed = edge.substr(arrow + 1);
            const std::size_t at = declaring.rfind('@');
            const std::size_t needed_at = needed.rfind('@');
            if (at == std::string_view::npos || needed_at == std::string_view::npos) continue;
            const std::vector<std::size_t> position = positions_of(declaring.substr(at + 1));
            const std::vector<std::size_t> needed_position = positions_of(needed.substr(needed_at + 1));
            if (position.size() != 1 || needed_position.size() != 1) continue;
            edges_.push_back(Edge{.path = std::string(declaring.substr(0, at)),
                                  .position = position[0],
                                  .needed_path = std::string(needed.substr(0, needed_at)),
                                  .needed_position = needed_position[0]});
        }
        return;
    }
    const std::size_t colon = word.find(':');
    const std::size_t last_colon = word.rfind(':');
    if (colon == std::string_view::npos || last_colon == colon) return;
    const std::string_view kind = word.substr(0, colon);
    std::vector<std::size_t> positions = positions_of(word.substr(last_colon + 1));
    if (positions.empty() || (kind != "first" && kind != "order") || (kind == "first" && positions.size() != 1)) return;
    kind_ = kind == "first" ? Kind::first : Kind::order;
    path_ = std::string(word.substr(colon + 1, last_colon - colon - 1));
    positions_ = std::move(positions);
}

std::vector<std::pair<std::string, std::size_t>> OrderTrial::runs_after(const ModuleNode& node,
                                                                        std::size_t position) const {
    std::vector<std::pair<std::string, std::size_t>> needed;
    if (edges_.empty()) return needed;
    const std::string path = node.full_name();
    for (const Edge& edge : edges_)
        if (edge.position == position && edge.path == path) needed.emplace_back(edge.needed_path, edge.needed_position);
    return needed;
}

void OrderTrial::reorder(const ModuleNode& node, std::vector<std::size_t>& positions) const {
    // By index throughout: the iterator algorithms would bring the standard library's
    // comparison helpers, which the library would export.
    if (kind_ == Kind::plain) return;
    const std::size_t count = positions.size();
    std::vector<std::size_t> reordered;
    reordered.reserve(count);
    if (kind_ == Kind::reversed) {
        for (std::size_t index = count; index-- > 0;) reordered.push_back(positions[index]);
        positions.swap(reordered);
        return;
    }
    if (node.full_name() != path_) return;
    auto contains = [](const std::vector<std::size_t>& list, std::size_t wanted) {
        for (const std::size_t position : list)
            if (position == wanted) return true;
        return false;
    };
    // The trial's positions first, in its order, those of this pass only; the rest after.
    for (const std::size_t wanted : positions_)
        if (contains(positions, wanted) && !contains(reordered, wanted)) reordered.push_back(wanted);
    for (const std::size_t position : positions)
        if (!contains(reordered, position)) reordered.push_back(position);
    positions.swap(reordered);
}

void OrderTrial::trace_callbacks(const ModuleNode& top) const noexcept {
    if (!traced_) return;
    try {
        std::vector<const ModuleNode*> pending{&top};
        while (!pending.empty()) {
            const ModuleNode* const node = pending.back();
            pending.pop_back();
            const std::string path = node->full_name();
            const std::size_t callbacks = node->init_entries().size();
            for (std::size_t position = 0; position < callbacks; ++position) {
                const std::optional<RegistrationInfo> info = node->registration_info(position);
                write_line("modgraft-order callback\t" + path + "\t" + decimal(position) + "\t" +
                           (info ? info->name + "\t" + info->file + "\t" + decimal(info->line) : "\t\t0") + "\n");
            }
            for (const ModuleNode* const child : node->children()) pending.push_back(child);
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): no memory for the trace: the trial goes on untraced
    }
}

void OrderTrial::trace_run(const ModuleNode& node, std::size_t position) const noexcept {
    if (!traced_) return;
    try {
        write_line("modgraft-order run " + node.full_name() + " " + decimal(position) + "\n");
    } catch (...) {  // NOLINT(bugprone-empty-catch): no memory for the trace: the trial goes on untraced
    }
}

void OrderTrial::trace_done(const ModuleNode& node, std::size_t position, PyObject* dict,
                            PyObject* before) const noexcept {
    if (!traced_) return;
    try {
        std::string line = "modgraft-order done " + node.full_name() + " " + decimal(position);
        Py_ssize_t cursor = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (dict != nullptr && PyDict_Next(dict, &cursor, &key, &value)) {
            if (!PyUnicode_Check(key) || (before != nullptr && PySet_Contains(before, key) == 1)) continue;
            const char* const name = PyUnicode_AsUTF8(key);
            if (name == nullptr) {
                PyErr_Clear();
                continue;
            }
            line += " ";
            line += name;
        }
        write_line(line + "\n");
    } catch (...) {  // NOLINT(bugprone-empty-catch): no memory for the trace: the trial goes on untraced
    }
}

}  // namespace quillforge::modgraft::module::detail
