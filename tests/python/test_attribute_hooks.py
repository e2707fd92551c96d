"""A pass looks a child up through the module's own attribute hooks: a module-level
__getattr__ and a __getattribute__ override of a module subclass. What a hook returns is
reused when it is the submodule and refused otherwise; whatever it raises counts as
absence, and no error is left pending."""

import sys
import types

import pytest

from conftest import log_names

FOUND = types.SimpleNamespace(role="returned by the hook")


def _returns(name):
    return FOUND


def _raises_attribute_error(name):
    raise AttributeError(name)


def _raises_other_error(name):
    raise KeyError(name)


def _module_getattr(path, answer, asked):
    module = types.ModuleType(path)

    def __getattr__(name):
        asked.append(name)
        return answer(name)

    module.__getattr__ = __getattr__
    return module


def _getattribute_override(path, answer, asked):
    class Hooked(types.ModuleType):
        def __getattribute__(self, name):
            if name != "kid":
                return super().__getattribute__(name)
            asked.append(name)
            return answer(name)

    return Hooked(path)


HOOKS = pytest.mark.parametrize("make_module", [_module_getattr, _getattribute_override])


@HOOKS
def test_the_submodule_a_hook_returns_is_reused(tb, path, make_module):
    tb.register(f"{path}.kid", "record0")
    asked = []
    found = types.ModuleType(f"{path}.kid")
    module = make_module(path, lambda name: found, asked)

    assert tb.apply(path, module) is None
    assert asked == ["kid"]
    assert [(name, module_id) for name, _, module_id in tb.log()] == [("record0", id(found))]
    assert "kid" not in module.__dict__
    assert f"{path}.kid" not in sys.modules


@HOOKS
def test_another_object_a_hook_returns_fails_the_pass(tb, path, make_module):
    tb.register(f"{path}.kid", "record0")
    module = make_module(path, _returns, [])

    assert tb.apply(path, module) == (
        "runtime_error",
        f"attribute 'kid' of module '{path}' holds an object of type 'types.SimpleNamespace', "
        f"not the submodule '{path}.kid'", None)
    assert tb.log() == [] and not hasattr(FOUND, "kid")


@HOOKS
@pytest.mark.parametrize("answer", [_raises_attribute_error, _raises_other_error])
def test_an_error_a_hook_raises_counts_as_absence(tb, path, make_module, answer):
    tb.register(f"{path}.kid", "record0")
    asked = []
    module = make_module(path, answer, asked)

    # None: the pass completed with no interpreter error pending.
    assert tb.apply(path, module) is None
    assert asked == ["kid"]
    created = module.__dict__["kid"]
    assert sys.modules[f"{path}.kid"] is created
    assert created.__name__ == f"{path}.kid"
    assert log_names(tb) == [("record0", f"{path}.kid")]
    assert tb.node(path)["applied"]
