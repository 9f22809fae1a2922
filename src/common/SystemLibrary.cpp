#include "SystemLibrary.h"

#include <dlfcn.h>

namespace brenvo {

SystemLibrary::SystemLibrary(const char* soname) : soname_(soname)
{
    // Never closed: what it hands out may live as long as the process.
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* words = dlerror();
        problem_ = words != nullptr ? words : "cannot load " + soname_;
    }
}

void* SystemLibrary::symbol(const char* name)
{
    if (handle_ == nullptr)
        return nullptr;
    void* found = dlsym(handle_, name);
    if (found == nullptr && problem_.empty())
        problem_ = soname_ + " has no " + name;
    return found;
}

}  // namespace brenvo
