// `load` of a shared library that lies inside a mounted archive (or any
// other script-level file system): the library's bytes go into an
// anonymous in-memory file, which the dynamic loader opens through
// /proc/self/fd, so nothing is written to a temporary directory (which may
// be mounted noexec, or not writable, and would keep the copy after a
// crash).  Tcl's own way, a temporary copy, remains the fallback where no
// in-memory file can be made.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "startup/tbcl/tbcl.h"

using namespace tavrel;

namespace {

// One in-memory file per library path, kept open for the life of the
// process: the loader then sees the same file (and hands out the same
// handle) whenever another interpreter or thread loads that path.
std::unordered_map<std::string, int>* memFiles = nullptr;
TCL_DECLARE_MUTEX(memFilesMutex)

bool WriteAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The in-memory copy of the library at PATH, or -1 (nothing set in the
// interpreter) when none can be made.
int MemFileFor(Tcl_Interp* interp, Tcl_Obj* path, const std::string& key) {
    Tcl_MutexLock(&memFilesMutex);
    if (!memFiles) memFiles = new std::unordered_map<std::string, int>;
    auto hit = memFiles->find(key);
    int fd = hit == memFiles->end() ? -1 : hit->second;
    Tcl_MutexUnlock(&memFilesMutex);
    if (fd >= 0) return fd;

    Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, path, "r", 0);
    Tcl_Obj* bytes = Tcl_NewObj();
    Tcl_IncrRefCount(bytes);
    bool ok = chan != nullptr;
    if (ok) {
        Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
        ok = Tcl_ReadChars(chan, bytes, -1, 0) >= 0;
        if (Tcl_Close(interp, chan) != TCL_OK) ok = false;
    }
    Tcl_RestoreInterpState(interp, saved);
    if (ok) {
        std::string name = "tcl-load:" + key.substr(key.rfind('/') + 1);
        fd = memfd_create(name.c_str(), MFD_CLOEXEC);
        int len;
        const unsigned char* data = Tcl_GetByteArrayFromObj(bytes, &len);
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        // The loader reaches the file only through /proc.
        if (fd >= 0 && (!WriteAll(fd, data, size_t(len)) || access(proc, R_OK) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    Tcl_DecrRefCount(bytes);
    if (fd < 0) return -1;
    Tcl_MutexLock(&memFilesMutex);
    auto [it, fresh] = memFiles->emplace(key, fd);
    Tcl_MutexUnlock(&memFilesMutex);
    if (!fresh) {  // another thread made one meanwhile
        close(fd);
        fd = it->second;
    }
    return fd;
}

// Tcl's guess of the prefix from a library's file name: the tail without a
// leading "lib", its leading letters and underscores, capitalised.
std::string GuessPrefix(const char* path) {
    const char* tail = std::strrchr(path, '/');
    tail = tail ? tail + 1 : path;
    if (std::strncmp(tail, "lib", 3) == 0) tail += 3;
    std::string prefix;
    for (const char* p = tail; *p && (std::isalpha(static_cast<unsigned char>(*p)) || *p == '_'); ++p)
        prefix.push_back(char(prefix.empty() ? std::toupper(*p) : std::tolower(*p)));
    return prefix;
}

// The messages name the archive path, not the in-memory file.
void NameArchivePath(Tcl_Interp* interp, const char* proc, const char* path) {
    std::string text = Tcl_GetStringResult(interp);
    std::string from = proc;
    bool changed = false;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), path);
        at += std::strlen(path);
        changed = true;
    }
    if (changed) Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), int(text.size())));
}

// load fileName ?prefix? ?interp?, in front of Tcl's own load.
int LoadCmd(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* tclLoad = static_cast<Tcl_CmdInfo*>(data);
    if (objc < 2 || objc > 4) return tclLoad->objProc(tclLoad->objClientData, interp, objc, objv);
    Tcl_Obj* file = objv[1];
    const char* name = Tcl_GetString(file);
    const Tcl_Filesystem* fs = name[0] ? Tcl_FSGetFileSystemForPath(file) : nullptr;
    Tcl_Obj* normalized = fs && std::strcmp(fs->typeName, "native") != 0 ? Tcl_FSGetNormalizedPath(interp, file)
                                                                          : nullptr;
    int fd = normalized ? MemFileFor(interp, file, Tcl_GetString(normalized)) : -1;
    if (fd < 0) return tclLoad->objProc(tclLoad->objClientData, interp, objc, objv);

    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // The in-memory file's name says nothing: the prefix is guessed from
    // the archive path, as Tcl would have guessed it.
    bool guess = objc < 3 || Tcl_GetString(objv[2])[0] == '\0';
    std::string prefix = guess ? GuessPrefix(name) : Tcl_GetString(objv[2]);
    if (prefix.empty()) return tclLoad->objProc(tclLoad->objClientData, interp, objc, objv);
    Tcl_Obj* words[4] = {objv[0], Tcl_NewStringObj(proc, -1), Tcl_NewStringObj(prefix.c_str(), -1),
                         objc == 4 ? objv[3] : nullptr};
    int n = objc == 4 ? 4 : 3;
    for (int i = 0; i < n; ++i) Tcl_IncrRefCount(words[i]);
    int code = tclLoad->objProc(tclLoad->objClientData, interp, n, words);
    for (int i = 0; i < n; ++i) Tcl_DecrRefCount(words[i]);
    if (code != TCL_OK) NameArchivePath(interp, proc, name);
    return code;
}

void FreeLoadInfo(ClientData data) { delete static_cast<Tcl_CmdInfo*>(data); }

}  // namespace

void WrapLoadCommand(Tcl_Interp* interp) {
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp, "::load", &info) || !info.isNativeObjectProc || info.objProc == LoadCmd)
        return;
    Tcl_CreateObjCommand(interp, "::load", LoadCmd, new Tcl_CmdInfo(info), FreeLoadInfo);
}
