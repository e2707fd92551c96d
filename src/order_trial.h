// Private: trying callbacks in other orders than the plain one, for the order checker
// (python -m modgraft check-order), which runs each trial in an interpreter of its own.
#pragma once

#include <Python.h>

#include <quillforge/modgraft/module.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quillforge::modgraft::module::detail {

// The order that the environment variable MODGRAFT_ORDER_TRIAL asks for, read once, at a
// process's first pass:
//   (unset or empty)        the plain order, no trace;
//   trace                   the plain order, traced;
//   reversed                each pass's callbacks of a node in reverse registration order;
//   first:PATH:POSITION     the callback at POSITION of node PATH before the node's others;
//   order:PATH:P,Q,...      node PATH's callbacks at P, Q, ... first, in that order.
// Declared prerequisites run first whatever the trial says. Every trial but the plain
// order traces each callback to standard error, as
//   modgraft-order run PATH POSITION          before it runs, and
//   modgraft-order done PATH POSITION NAME... after it returned, with the names it added
//                                             to the module's dict;
// a line that names no trial, or names one that cannot be read, traces the plain order.
class OrderTrial {
public:
    static const OrderTrial& of_this_process();

    bool active() const noexcept { return traced_; }
    // Reorders `positions`, the positions that a pass over `node` took, in place.
    void reorder(const ModuleNode& node, std::vector<std::size_t>& positions) const;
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
};

}  // namespace quillforge::modgraft::module::detail
