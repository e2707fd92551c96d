// almanac._almanac: registers almanac.calendar, almanac.seasons and almanac.tides, all lazy,
// and applies the almanac node to the package while it initialises. almanac.tides binds a
// class whose base is calendar's Date, and almanac.seasons a function with a default Date,
// so both declare almanac.calendar as their dependency. Built with
// ALMANAC_UNDECLARED_DEPENDENCIES, they declare none: a variant with the faults that
// `python -m modgraft check-lazy` finds.
#include <quillforge/modgraft/module.h>

namespace mg = quillforge::modgraft::module;
namespace nb = nanobind;

namespace {

struct Date {
    int year = 2000;
    int day = 1;
};

struct Tide : Date {
    double height = 0.0;
};

void bind_calendar(nb::module_& module) {
    module.doc() = "Dates as a year and a day of that year.";
    module.attr("__version__") = "0.1.0";
    nb::class_<Date>(module, "Date", "A day of a year.")
        .def(nb::init<int, int>(), nb::arg("year"), nb::arg("day"))
        .def_rw("year", &Date::year)
        .def_rw("day", &Date::day);
    module.def(
        "is_leap", [](int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }, nb::arg("year"),
        "Whether the year has 366 days.");
}

void bind_seasons(nb::module_& module) {
    module.doc() = "Seasons of a date.";
    module.def(
        "season", [](const Date& date) { return date.day < 80 || date.day >= 355 ? "winter" : "not winter"; },
        nb::arg("date") = Date{2000, 1}, "The season of a date in the northern hemisphere, roughly.");
}

void bind_tides(nb::module_& module) {
    module.doc() = "Tides on a date.";
    nb::class_<Tide, Date>(module, "Tide", "The high water of a date.")
        .def(nb::init<>())
        .def_rw("height", &Tide::height);
    module.def(
        "days_between", [](const Date& first, const Date& second) { return second.day - first.day; }, nb::arg("first"),
        nb::arg("second") = Date{2000, 1}, "Days from one date to another of the same year.");
}

[[maybe_unused]] const bool registered = [] {
    mg::ModuleNode::create("almanac.calendar", bind_calendar, false, false);
    mg::ModuleNode::declare_lazy("almanac.calendar");
    mg::ModuleNode::create("almanac.seasons", bind_seasons, false, false);
    mg::ModuleNode::create("almanac.tides", bind_tides, false, false);
#ifdef ALMANAC_UNDECLARED_DEPENDENCIES
    mg::ModuleNode::declare_lazy("almanac.seasons");
    mg::ModuleNode::declare_lazy("almanac.tides");
#else
    mg::ModuleNode::declare_lazy("almanac.seasons", mg::LazyScope::Node, {"almanac.calendar"});
    mg::ModuleNode::declare_lazy("almanac.tides", mg::LazyScope::Node, {"almanac.calendar"});
#endif
    return true;
}();

}  // namespace

NB_MODULE(_almanac, module) {
    (void)module;
    nb::module_ package = nb::module_::import_("almanac");
    mg::apply_init(mg::ModuleNode::from("almanac"), package);
}
