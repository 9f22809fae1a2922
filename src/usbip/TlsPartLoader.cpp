#include "TlsPartLoader.h"

#include "TlsPart.h"
#include "TlsPartBuild.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <link.h>
#include <memory>
#include <string>

namespace brenvo::usbip {

namespace {

namespace fs = std::filesystem;

// Set, the part is loaded from this file and nowhere else (tests, and a
// developer trying another build's part).
constexpr char kPartVariable[] = "BRENVO_TLS_PART";

// The object this code is linked into: its address is what dladdr asks about.
const char kHere = 0;

// Where the object holding this code is: a program, or the Python module
// (the only shared object that links it). Empty when the system cannot tell
// (no /proc).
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

bool inBuildTree(const fs::path& folder)
{
    std::error_code error;
    const auto tree = fs::weakly_canonical(partbuild::kBuildTree, error);
    if (error)
        return false;
    const auto here = fs::weakly_canonical(folder, error);
    if (error)
        return false;
    return std::mismatch(tree.begin(), tree.end(), here.begin(), here.end()).first == tree.end();
}

// The part belongs to the install that holds the program (or the Python
// module), found relative to it with the install's own layout: so one tree
// (/usr, /usr/local, ~/.local, a DESTDIR stage) keeps its programs and part
// together, and no install loads another's. A program or test run from the
// build tree, where no install layout is, takes the part built there; one
// that cannot tell where it is, the part where this build was configured to
// install it.
fs::path partPath()
{
    if (const char* chosen = secure_getenv(kPartVariable); chosen != nullptr && chosen[0] != '\0')
        return chosen;
    bool program = false;
    const auto holder = holderPath(program);
    if (holder.empty())
        return partbuild::kInstalled;
    const auto folder = holder.parent_path();
    auto installed = (folder / (program ? partbuild::kFromPrograms : partbuild::kFromPython) / partbuild::kFileName)
                         .lexically_normal();
    std::error_code error;
    if (!fs::exists(installed, error) && inBuildTree(folder))
        return partbuild::kBuilt;
    return installed;
}

struct Loaded {
    const TlsPart* part = nullptr;
    std::string problem;
};

Loaded notInstalled(const std::string& why)
{
    return Loaded{nullptr, "TLS support is not installed: " + why};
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

Loaded load()
{
    const auto path = partPath();
    std::unique_ptr<void, CloseLibrary> library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library)
        return notInstalled(loaderError());
    auto entry = reinterpret_cast<TlsPartEntry>(dlsym(library.get(), kTlsPartEntry));
    if (entry == nullptr)
        return notInstalled(loaderError());
    const TlsPart* part = entry();
    if (part == nullptr || part->version == nullptr || std::strcmp(part->version, kTlsPartVersion) != 0)
        return notInstalled(path.string() + " is of version " +
                            (part != nullptr && part->version != nullptr ? part->version : "unknown") +
                            "; this program needs " + kTlsPartVersion);
    // Kept open for the process: the contexts and streams it makes live as
    // long as their owners do.
    library.release();
    return Loaded{part, {}};
}

}  // namespace

const TlsPart* loadTlsPart(std::string& error)
{
    static const Loaded loaded = load();
    if (loaded.part == nullptr)
        error = loaded.problem;
    return loaded.part;
}

}  // namespace brenvo::usbip
