// tclvfs carried inside the executable.  Its compiled library (built
// against Tcl's stubs) is embedded at build time; on first use the bytes are
// copied into an anonymous in-memory file, which the dynamic loader opens
// through /proc/self/fd, so no file outside the executable is needed at run
// time.  Its Vfs_Init then runs like any static package's initialisation,
// followed by the archive driver's native methods.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "startup/startup.h"
#include "startup/tbcl/tbcl.h"

using namespace tavrel;

extern "C" const char vfsLibrary[];
extern "C" const char vfsLibrary_end[];  // one past the appended NUL byte

namespace {

using InitProc = int (*)(Tcl_Interp*);

// Loaded once per process and never unloaded: every interpreter in every
// thread shares the same code.  Guarded by Tcl's mutex because
// `load {} vfs` may run in several threads at once.
InitProc vfsInit = nullptr;
TCL_DECLARE_MUTEX(vfsLoadMutex)

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Returns null with the reason in `error` on failure.
InitProc LoadEmbeddedLibrary(Tcl_Obj* error) {
    size_t size = static_cast<size_t>(vfsLibrary_end - vfsLibrary) - 1;
    int fd = memfd_create("libvfs", MFD_CLOEXEC);
    if (fd < 0) {
        Tcl_AppendPrintfToObj(error, "cannot create in-memory file: %s", strerror(errno));
        return nullptr;
    }
    InitProc init = nullptr;
    if (!WriteAll(fd, vfsLibrary, size)) {
        Tcl_AppendPrintfToObj(error, "cannot write in-memory file: %s", strerror(errno));
    } else {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            Tcl_AppendPrintfToObj(error, "cannot load embedded vfs library: %s", dlerror());
        } else {
            init = reinterpret_cast<InitProc>(dlsym(handle, "Vfs_Init"));
            if (init == nullptr) Tcl_AppendToObj(error, "embedded vfs library has no Vfs_Init", -1);
        }
    }
    close(fd);  // the loader keeps its own mapping
    return init;
}

}  // namespace

extern "C" int EmbeddedVfs_Init(Tcl_Interp* interp) {
    Tcl_MutexLock(&vfsLoadMutex);
    InitProc init = vfsInit;
    Tcl_Obj* error = nullptr;
    if (init == nullptr) {
        error = Tcl_NewObj();
        init = vfsInit = LoadEmbeddedLibrary(error);
    }
    Tcl_MutexUnlock(&vfsLoadMutex);
    if (init == nullptr) {
        Tcl_SetObjResult(interp, error);
        return TCL_ERROR;
    }
    if (error != nullptr) Tcl_DecrRefCount(error);
    if (init(interp) != TCL_OK) return TCL_ERROR;
    // The archive driver's native methods come with the file system layer
    // they serve.
    return TbclNative_Init(interp);
}
