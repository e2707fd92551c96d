"""A module's __path__ given the directory of its __file__: a new list, or the list it has
kept with the directory in it."""

import os
import sys
import types

import pytest

from conftest import live_modules

UNSET = object()


@pytest.mark.parametrize(
    "file, expected",
    [
        ("/srv/app/pkg/core.so", "/srv/app/pkg"),
        # Decoded as os.fsdecode() does: the import system skips a bytes entry.
        (b"/srv/app/pkg/core.so", "/srv/app/pkg"),
        ("/srv/app/pkg/", "/srv/app/pkg"),
    ],
)
# No __path__, or one that is not a list: a namespace package's path object, a tuple.
@pytest.mark.parametrize("previous", [UNSET, None, ("/elsewhere",), 42])
def test_path_is_a_new_list_holding_the_directory(tb, file, expected, previous):
    module = types.ModuleType("pkg")
    module.__file__ = file
    if previous is not UNSET:
        module.__path__ = previous
    refcount = sys.getrefcount(module)

    assert tb.set_package_path(module) is None
    assert module.__path__ == [expected]
    assert type(module.__path__[0]) is type(expected)
    first = module.__path__

    # Called again, it finds its own list and keeps it.
    assert tb.set_package_path(module) is None
    assert module.__path__ is first and first == [expected]
    del first
    assert sys.getrefcount(module) == refcount
    # The list is held by the attribute alone (and the call's argument).
    path_refs = sys.getrefcount(module.__path__)
    assert path_refs == 2


@pytest.mark.parametrize("file", ["core.so", "", b"core.so"])
@pytest.mark.parametrize("previous", [UNSET, ["/elsewhere"]])
def test_a_file_without_a_directory_fails_and_leaves_path_alone(tb, file, previous):
    # An empty entry on __path__ would be read as the working directory.
    module = types.ModuleType("pkg")
    module.__file__ = file
    if previous is not UNSET:
        module.__path__ = previous
    refcount = sys.getrefcount(module)

    assert tb.set_package_path(module) == ("runtime_error", "module __file__ has no directory", None)
    assert getattr(module, "__path__", UNSET) == previous
    assert sys.getrefcount(module) == refcount


class _OtherPathList(list):
    pass


# An existing list stays the same object with its directories: an editable install's
# finder sets [installed package directory, source directory], and __file__ lies in the
# source directory, while the extension module files lie in the installed one.
@pytest.mark.parametrize(
    "previous, expected",
    [
        (["/site-packages/pkg", "/srv/app/pkg"], ["/site-packages/pkg", "/srv/app/pkg"]),
        (["/srv/app/pkg"], ["/srv/app/pkg"]),
        (["/elsewhere"], ["/srv/app/pkg", "/elsewhere"]),
        ([], ["/srv/app/pkg"]),
        (_OtherPathList(["/elsewhere"]), ["/srv/app/pkg", "/elsewhere"]),
    ],
    ids=["editable install", "normal install", "directory missing", "empty", "list subclass"],
)
def test_an_existing_list_is_kept_with_the_directory_in_it(tb, previous, expected):
    module = types.ModuleType("pkg")
    module.__file__ = "/srv/app/pkg/core.so"
    module.__path__ = previous
    refcount, list_refcount = sys.getrefcount(module), sys.getrefcount(previous)

    assert tb.set_package_path(module) is None
    assert module.__path__ is previous and previous == expected
    assert tb.set_package_path(module) is None
    assert module.__path__ is previous and previous == expected
    assert (sys.getrefcount(module), sys.getrefcount(previous)) == (refcount, list_refcount)


class _ComparisonFails:
    def __eq__(self, other):
        raise ArithmeticError("no comparison")

    __hash__ = None


def test_a_list_that_cannot_be_searched_is_left_as_it_was(tb):
    module = types.ModuleType("pkg")
    module.__file__ = "/srv/app/pkg/core.so"
    module.__path__ = previous = [_ComparisonFails()]
    kind, message, pending = tb.set_package_path(module)
    assert (kind, message) == ("runtime_error", "failed to read module __path__")
    assert isinstance(pending, ArithmeticError)
    assert module.__path__ is previous and len(previous) == 1


def _no_file(module, monkeypatch):
    pass


def _file_none(module, monkeypatch):
    module.__file__ = None


def _no_dirname(module, monkeypatch):
    monkeypatch.delattr(os.path, "dirname")


def _no_os_path(module, monkeypatch):
    monkeypatch.delattr(os, "path")


def _os_blocked(module, monkeypatch):
    monkeypatch.setitem(sys.modules, "os", None)


def _dirname_raises(module, monkeypatch):
    def dirname(_):
        raise LookupError("dirname failed")

    monkeypatch.setattr(os.path, "dirname", dirname)


class _ReadOnlyPath(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "__path__":
            raise PermissionError("read-only __path__")
        super().__setattr__(name, value)


@pytest.mark.parametrize(
    "break_it, message, pending",
    [
        (_os_blocked, "failed to import os module", ImportError),
        (_no_os_path, "failed to access os.path", AttributeError),
        (_no_dirname, "failed to access os.path.dirname", AttributeError),
        (_no_file, "failed to access module __file__", AttributeError),
        (_file_none, "failed to compute package path", TypeError),
        (_dirname_raises, "failed to compute package path", LookupError),
    ],
)
def test_failure_leaves_the_module_unchanged_and_the_error_pending(tb, monkeypatch, break_it, message, pending):
    module = types.ModuleType("pkg")
    module.__file__ = "/srv/app/pkg/core.so"
    module.__path__ = sentinel = ["before"]
    if break_it is _no_file:
        del module.__file__
    with monkeypatch.context() as patch:
        break_it(module, patch)
        refcount = sys.getrefcount(module)
        kind, text, error = tb.set_package_path(module)
    assert (kind, text) == ("runtime_error", message)
    assert isinstance(error, pending)
    assert module.__path__ is sentinel
    del error  # an AttributeError refers to the module it was raised for
    assert sys.getrefcount(module) == refcount


def test_failed_assignment_reports_the_setter_error(tb):
    module = _ReadOnlyPath("pkg")
    module.__file__ = "/srv/app/pkg/core.so"
    kind, message, pending = tb.set_package_path(module)
    assert (kind, message) == ("runtime_error", "failed to set module __path__")
    assert isinstance(pending, PermissionError)
    assert not hasattr(module, "__path__")


def test_empty_handle_is_reported_without_calling_the_interpreter(tb):
    assert tb.set_package_path_empty_handle() == ("runtime_error", "module handle is empty", None)


def test_repeated_calls_and_failures_leak_nothing(tb):
    def rounds(count):
        for _ in range(count):
            module = types.ModuleType("pkg")
            module.__file__ = "/srv/app/pkg/core.so"
            assert tb.set_package_path(module) is None
            del module.__file__
            assert tb.set_package_path(module)[1] == "failed to access module __file__"

    rounds(200)
    modules, blocks = live_modules(), sys.getallocatedblocks()
    rounds(2000)
    assert live_modules() == modules
    # A block lost per call would show as 2,000 or more. The calls that raise leave a
    # few blocks more or fewer from one run to the next (up to 125 seen on 3.13, none
    # growing with the number of rounds): far from one per call.
    assert sys.getallocatedblocks() - blocks < 1000


class _ComputedPath(types.ModuleType):
    """__path__ is a property that gives a new list on each read, as a module subclass
    may compute it; `settable` says whether it takes a list assigned to it."""

    settable = False

    @property
    def __path__(self):
        return list(self.__dict__.get("stored_path", ["/elsewhere"]))

    @__path__.setter
    def __path__(self, value):
        if not self.settable:
            raise AttributeError("__path__ is read-only")
        self.__dict__["stored_path"] = value


@pytest.mark.parametrize("settable", [False, True], ids=["read-only", "settable"])
def test_a_computed_list_is_assigned_back_or_the_step_fails(tb, settable):
    module = _ComputedPath("pkg")
    module.settable = settable
    module.__file__ = "/srv/app/pkg/core.so"
    outcome = tb.set_package_path(module)
    if settable:
        assert outcome is None and module.__path__ == ["/srv/app/pkg", "/elsewhere"]
    else:
        kind, message, pending = outcome
        assert (kind, message) == ("runtime_error", "failed to set module __path__")
        assert isinstance(pending, AttributeError) and module.__path__ == ["/elsewhere"]
