#include "PartLoader.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <memory>

namespace brenvo {

namespace {

namespace fs = std::filesystem;

// The object this code is linked into: its address is what dladdr asks about.
const char kHere = 0;

// Where the object holding this code is: a program, or the Python module
// (the only shared object that links a loader). Empty when the system cannot
// tell (no /proc).
fs::path holderPath(bool& program)
{
    Dl_info info{};
    link_map* map = nullptr;
    program = false;
    if (dladdr1(&kHere, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
        return {};
    if (map->l_name != nullptr && map->l_name[0] != '\0')
        return map->l_name;
    // The program itself, whose name as started may be a word found in PATH.
    program = true;
    std::error_code error;
    auto self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

bool inTree(const fs::path& tree, const fs::path& folder)
{
    std::error_code error;
    const auto top = fs::weakly_canonical(tree, error);
    if (error)
        return false;
    const auto here = fs::weakly_canonical(folder, error);
    if (error)
        return false;
    return std::mismatch(top.begin(), top.end(), here.begin(), here.end()).first == top.end();
}

// The part belongs to the install that holds the program (or the Python
// module), found relative to it with the install's own layout: so one tree
// (/usr, /usr/local, ~/.local, a DESTDIR stage) keeps its programs and parts
// together, and no install loads another's. A program or test run from the
// build tree, where no install layout is, takes the part built there; one
// that cannot tell where it is, the part where this build was configured to
// install it.
fs::path partPath(const PartPlaces& places)
{
    if (const char* chosen = secure_getenv(places.variable); chosen != nullptr && chosen[0] != '\0')
        return chosen;
    bool program = false;
    const auto holder = holderPath(program);
    const char* relative = program ? places.fromPrograms : places.fromPython;
    if (holder.empty() || relative == nullptr)
        return places.installed;
    const auto folder = holder.parent_path();
    auto installed = (folder / relative / places.fileName).lexically_normal();
    std::error_code error;
    if (!fs::exists(installed, error) && inTree(places.buildTree, folder))
        return places.built;
    return installed;
}

// The loader's own words for its last failure.
std::string loaderError()
{
    const char* words = dlerror();
    return words != nullptr ? words : "the dynamic loader gave no reason";
}

struct CloseLibrary {
    void operator()(void* handle) const { dlclose(handle); }
};

}  // namespace

OpenedPart openPart(const PartPlaces& places, const char* entry, const PartCheck& check)
{
    OpenedPart opened;
    opened.path = partPath(places).string();
    std::unique_ptr<void, CloseLibrary> library(dlopen(opened.path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
        opened.problem = loaderError();
        return opened;
    }
    void* found = dlsym(library.get(), entry);
    if (found == nullptr) {
        opened.problem = loaderError();
        return opened;
    }
    opened.problem = check(found);
    if (!opened.problem.empty())
        return opened;
    opened.entry = found;
    library.release();
    return opened;
}

}  // namespace brenvo
