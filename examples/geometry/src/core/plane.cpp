// The package module geometry: functions on points of the plane.
#include <quillforge/modgraft/module.h>

#include <cmath>

namespace mg = quillforge::modgraft::module;

namespace {

void bind_plane(nanobind::module_& module) {
    module.def(
        "distance", [](double ax, double ay, double bx, double by) { return std::hypot(bx - ax, by - ay); },
        nanobind::arg("ax"), nanobind::arg("ay"), nanobind::arg("bx"), nanobind::arg("by"),
        "Distance between the points (ax, ay) and (bx, by).");
}

// A package: its __path__ lets Python find geometry's extension module files.
[[maybe_unused]] const mg::ModuleNode* const registered = mg::ModuleNode::create("geometry", bind_plane, true, false);

}  // namespace
