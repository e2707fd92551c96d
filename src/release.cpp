// The library's release and CPython version, and the refusal of binding code built
// against a later release.
#include "release.h"

#include <Python.h>
#include <dlfcn.h>

#include <quillforge/modgraft/module.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillforge::modgraft::module {

std::uint32_t built_for_python() noexcept { return (PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION; }

namespace detail {
namespace {

// Major, minor and patch: what a release number of this project has.
using ReleaseNumbers = std::array<std::uint64_t, 3>;

ReleaseNumbers release_numbers(const char* release) {
    ReleaseNumbers numbers{};
    const char* next = release;
    for (std::uint64_t& number : numbers) {
        if (*next < '0' || *next > '9') break;
        while (*next >= '0' && *next <= '9') number = number * 10 + static_cast<std::uint64_t>(*next++ - '0');
        if (*next != '.') break;
        ++next;
    }
    return numbers;
}

// A plain loop: the comparison operators of std::array would be instantiated, and
// exported, in a Debug build.
bool is_later(const ReleaseNumbers& release, const ReleaseNumbers& than) {
    for (std::size_t part = 0; part < release.size(); ++part) {
        if (release[part] != than[part]) return release[part] > than[part];
    }
    return false;
}

// This library's file, for the message: the binding module's RUNPATH or the preload may
// have found another one than the user expects.
std::string library_file() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&require_release_at_least), &info) == 0 || info.dli_fname == nullptr)
        return "this libmodgraft";
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr), &std::free);
    return resolved ? resolved.get() : info.dli_fname;
}

}  // namespace

void require_release_at_least(const char* built_against) {
    if (built_against == nullptr) return;
    // Binding code built against this very release, the usual case, is told by one
    // comparison of the texts: a re-application, which returns at once otherwise, parses
    // nothing.
    if (std::strcmp(built_against, MODGRAFT_LIBRARY_RELEASE) == 0) return;
    if (!is_later(release_numbers(built_against), release_numbers(MODGRAFT_LIBRARY_RELEASE))) return;
    const std::string wanted = built_against;
    throw std::runtime_error("this extension module was built against modgraft " + wanted +
                             ", and the libmodgraft loaded is the older modgraft " MODGRAFT_LIBRARY_RELEASE " (" +
                             library_file() + "), which may lack what the module uses. Install modgraft " + wanted +
                             " or later: pip install 'modgraft>=" + wanted + "'");
}

}  // namespace detail
}  // namespace quillforge::modgraft::module
