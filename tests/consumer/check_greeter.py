"""Imports the greeter module that a consumer project installed into the directory given,
and checks the submodule that modgraft made."""

import sys

sys.path.insert(0, sys.argv[1])

import greeter  # noqa: E402
from greeter.words import shout  # noqa: E402

assert greeter.greeting == "hello", greeter.greeting
assert shout("hi") == "hi!"
assert sys.modules["greeter.words"] is greeter.words
# Registered from static libraries, in declared order, relative to the package.
import greeter.phrases  # noqa: E402

assert greeter.phrases.__doc__ == "Phrases of the greeter."
assert greeter.phrases.farewell == "goodbye"
assert sys.modules["greeter.phrases.polite"] is greeter.phrases.polite
print(f"{greeter.__file__}: greeter.words.shout('hi') == 'hi!'")
