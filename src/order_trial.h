// Private: trying callbacks in other orders than the plain one, for the order checker
// (python -m modgraft check-order), which runs each trial in an interpreter of its own.
#pragma once

#include <Python.h>

#include <quillforge/modgraft/module.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillforge::modgraft::module::detail {

// The order that the environment variable MODGRAFT_ORDER_TRIAL asks for, read once, at a
// process's first pass: words separated by spaces, at most one of the first four:
//   trace                   the plain order, traced;
//   reversed                each pass's callbacks of a node in reverse registration order;
//   first:PATH:POSITION     the callback at POSITION of node PATH before the node's others;
//   order:PATH:P,Q,...      node PATH's callbacks at P, Q, ... first, in that order;
//   after:A@P>B@Q,...       the callback at P of node A runs after the one at Q of node B,
//                           as if it declared so (both made by register_callback);
// unset or empty, the plain order, untraced. Declared prerequisites run first whatever
// the trial says. Every trial traces each callback to standard error, as
//   modgraft-order run PATH POSITION          before it runs, and
//   modgraft-order done PATH POSITION NAME... after it returned, with the names it added
//                                             to the module's dict;
// a line that names no trial, or names one that cannot be read, traces the plain order.
class OrderTrial {
public:
    static const OrderTrial& of_this_process();

    bool active() const noexcept { return traced_; }
    // The callbacks that an after: word makes callback `position` of `node` run after, as
    // node paths and positions.
    std::vector<std::pair<std::string, std::size_t>> runs_after(const ModuleNode& node, std::size_t position) const;
    // Reorders `positions`, the positions that a pass over `node` took, in place.
    void reorder(const ModuleNode& node, std::vector<std::size_t>& positions) const;
    // Traces every callback of `top`'s subtree as
    //   modgraft-order callback PATH POSITION NAME FILE LINE   (tab-separated)
    // with its registration's name, file and line (empty for one made by create() or
    // extend()): the checker learns the callbacks before any has run, as a run that one of
    // them ends in nanobind leaves nothing else.
    void trace_callbacks(const ModuleNode& top) const noexcept;
    void trace_run(const ModuleNode& node, std::size_t position) const noexcept;
    // The names of `dict` that `before` (a frozenset, or null) lacks, traced.
    void trace_done(const ModuleNode& node, std::size_t position, PyObject* dict, PyObject* before) const noexcept;

private:
    enum class Kind { plain, reversed, first, order };
    OrderTrial();

    bool traced_ = false;
    Kind kind_ = Kind::plain;
    std::string path_;
    std::vector<std::size_t> positions_;
    struct Edge {
        std::string path;
        std::size_t position = 0;
        std::string needed_path;
        std::size_t needed_position = 0;
    };
    std::vector<Edge> edges_;
    void read_word(std::string_view word);
};

}  // namespace quillforge::modgraft::module::detail
