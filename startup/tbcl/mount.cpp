// The mount driver's methods in C: an index of each mount's directory
// table (built once, from the directory view the driver's cache holds),
// lookups, glob, stat and access without touching file contents, and open
// returning a native channel.  The script driver (tbclvfs.tcl) puts these
// commands in place of its own procedures when they exist; what they
// answer and the errors they raise are the same.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zlib.h>

#include "engine/binding/binding.h"
#include "engine/core/meta.h"
#include "engine/storage/mapped.h"
#include "startup/tbcl/tbcl.h"

using namespace tavrel;

namespace {

// ---- engine access ----------------------------------------------------------

// Engine reads from outside a tavrel command: a release pool, and the
// interpreter that engine messages go to.
struct EngineScope {
    PoolScope pool;
    CommandContext* ctx;
    Tcl_Interp* saved;
    explicit EngineScope(Tcl_Interp* interp) : ctx(ThreadState()->context), saved(ctx ? ctx->interp : nullptr) {
        if (ctx) ctx->interp = interp;
    }
    ~EngineScope() {
        if (ctx) ctx->interp = saved;
    }
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;
};

int ColumnNamed(View* v, const char* name) {
    View* meta = ViewMeta(v);
    for (int c = 0; c < ViewWidth(v); ++c)
        if (std::strcmp(MetaName(meta, c), name) == 0) return c;
    return -1;
}

bool CellString(View* v, int row, int col, std::string& out) {
    Item item;
    ItemType t = GetViewItem(v, row, col, &item);
    if (t == ItemType::String) {
        out = item.s;
        return true;
    }
    if (t == ItemType::Bytes) {
        out.assign(reinterpret_cast<const char*>(item.b.ptr), size_t(item.b.len));
        return true;
    }
    ObjRef obj = ItemObj(t, &item);
    if (!obj) return false;
    out = Tcl_GetString(obj.get());
    return true;
}

// A reference to a cell's Tcl value, or none.
ObjRef CellObj(View* v, int row, int col) {
    Item item;
    ItemType t = GetViewItem(v, row, col, &item);
    return ItemObj(t, &item);
}

bool CellWide(View* v, int row, int col, Tcl_WideInt* out) {
    Item item;
    ItemType t = GetViewItem(v, row, col, &item);
    if (t == ItemType::Int) return *out = item.i, true;
    if (t == ItemType::Wide) return *out = item.w, true;
    ObjRef obj = ItemObj(t, &item);
    return obj && Tcl_GetWideIntFromObj(nullptr, obj.get(), out) == TCL_OK;
}


// ---- the index --------------------------------------------------------------

// File rows: name, size, date, contents, in this column order.
enum FileColumn { FileName = 0, FileSize = 1, FileDate = 2, FileContents = 3 };

struct Dir {
    std::string name;
    int parent = -1;
    std::vector<int> subdirs;                   // ascending rows
    std::unordered_map<std::string, int> sub;   // name -> first subdirectory
    // Filled on first use.
    bool filesRead = false;
    View* files = nullptr;  // held
    std::vector<std::string> fileNames;
    std::unordered_map<std::string, int> file;  // name -> first row
    // Inflated contents of small compressed files already opened, by
    // file row (byte arrays, held): script libraries are read again and
    // again, and inflating them each time costs more than the read.
    std::unordered_map<int, Tcl_Obj*> inflated;
};

// Compressed files up to this size are inflated whole and kept; bytes of
// inflated contents one mount keeps at most.
constexpr size_t CachedFileLimit = 1024 * 1024;
constexpr size_t InflatedCacheLimit = 16 * 1024 * 1024;

struct MountIndex {
    Tcl_Obj* source = nullptr;  // the cached directory view it was built from, held
    View* dirs = nullptr;       // held
    int filesCol = -1;
    std::vector<Dir> dir;
    size_t inflatedBytes = 0;

    ~MountIndex() {
        for (Dir& d : dir)
            for (auto& [row, bytes] : d.inflated) Tcl_DecrRefCount(bytes);
        {
            PoolScope scope;
            for (Dir& d : dir)
                if (d.files) Release(d.files);
            if (dirs) Release(dirs);
        }
        if (source) Tcl_DecrRefCount(source);
    }
};

struct DriverState {
    std::unordered_map<std::string, std::unique_ptr<MountIndex>> mounts;
};

const char* const StateKey = "tbcl-native";

void DeleteState(ClientData data, Tcl_Interp*) { delete static_cast<DriverState*>(data); }

DriverState* State(Tcl_Interp* interp) {
    auto* state = static_cast<DriverState*>(Tcl_GetAssocData(interp, StateKey, nullptr));
    if (!state) {
        state = new DriverState;
        Tcl_SetAssocData(interp, StateKey, DeleteState, state);
    }
    return state;
}

// Null with the reason in the result when the view is no directory table.
std::unique_ptr<MountIndex> BuildIndex(Tcl_Interp* interp, Tcl_Obj* source) {
    EngineScope scope(interp);
    View* dirs = ObjAsView(source);
    if (!dirs) return nullptr;
    auto index = std::make_unique<MountIndex>();
    index->source = source;
    Tcl_IncrRefCount(source);
    index->dirs = Retain(dirs);
    int nameCol = ColumnNamed(dirs, "name");
    int parentCol = ColumnNamed(dirs, "parent");
    index->filesCol = ColumnNamed(dirs, "files");
    if (nameCol < 0 || parentCol < 0 || index->filesCol < 0) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("not a directory table", -1));
        return nullptr;
    }
    int rows = ViewSize(dirs);
    index->dir.resize(size_t(rows));
    for (int r = 0; r < rows; ++r) {
        Dir& d = index->dir[size_t(r)];
        Tcl_WideInt parent;
        if (!CellString(dirs, r, nameCol, d.name) || !CellWide(dirs, r, parentCol, &parent)) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("invalid column file", -1));
            return nullptr;
        }
        d.parent = parent >= 0 && parent < rows ? int(parent) : -1;
        if (d.parent >= 0) {
            Dir& p = index->dir[size_t(d.parent)];
            p.subdirs.push_back(r);
            p.sub.emplace(d.name, r);
        }
    }
    return index;
}

bool ReadFiles(MountIndex* index, int row) {
    Dir& d = index->dir[size_t(row)];
    if (d.filesRead) return d.files != nullptr;
    d.filesRead = true;
    Item item;
    if (GetViewItem(index->dirs, row, index->filesCol, &item) != ItemType::View || !item.v) return false;
    View* files = item.v;
    int n = ViewSize(files);
    d.fileNames.resize(size_t(n));
    for (int r = 0; r < n; ++r) {
        if (!CellString(files, r, FileName, d.fileNames[size_t(r)])) return false;
        d.file.emplace(d.fileNames[size_t(r)], r);
    }
    d.files = Retain(files);
    return true;
}

// The mount's index, rebuilt whenever the driver's cache holds another
// directory view than the one it was built from.  Null with an error.
MountIndex* IndexOf(Tcl_Interp* interp, Tcl_Obj* handle) {
    Tcl_Obj* source = Tcl_GetVar2Ex(interp, "::vfs::tbcl::v::rootv", Tcl_GetString(handle), TCL_LEAVE_ERR_MSG);
    if (!source) return nullptr;
    DriverState* state = State(interp);
    auto& slot = state->mounts[Tcl_GetString(handle)];
    if (!slot || slot->source != source) {
        slot.reset();
        slot = BuildIndex(interp, source);
        if (!slot) {
            state->mounts.erase(Tcl_GetString(handle));
            return nullptr;
        }
    }
    return slot.get();
}

// A looked-up path: a directory row, or a file row of a directory.
struct Found {
    int dir = 0;
    int file = -1;
    bool IsDir() const { return file < 0; }
};

// Elements of a relative path: split on "/", empty ones dropped.
std::vector<std::string_view> Elements(const char* relative) {
    std::vector<std::string_view> out;
    std::string_view rest(relative);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view e = rest.substr(0, slash);
        if (!e.empty()) out.push_back(e);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// A subdirectory wins over a file of the same name.
bool LookUp(Tcl_Interp* interp, MountIndex* index, const char* relative, Found* found) {
    if (index->dir.empty()) return false;
    std::vector<std::string_view> elements = Elements(relative);
    int row = 0;
    std::string key;
    for (size_t i = 0; i < elements.size(); ++i) {
        key.assign(elements[i]);
        Dir& d = index->dir[size_t(row)];
        auto sub = d.sub.find(key);
        if (sub != d.sub.end()) {
            row = sub->second;
            continue;
        }
        if (i + 1 != elements.size()) return false;
        EngineScope scope(interp);
        if (!ReadFiles(index, row)) return false;
        auto f = d.file.find(key);
        if (f == d.file.end()) return false;
        *found = Found{row, f->second};
        return true;
    }
    *found = Found{row, -1};
    return true;
}

// ---- methods ------------------------------------------------------------------

// Ends a method with a POSIX error, the way tclvfs expects it.
int Fail(Tcl_Interp* interp, int number) {
    Tcl_Obj* words[3] = {Tcl_NewStringObj("::vfs::filesystem", -1), Tcl_NewStringObj("posixerror", -1),
                         Tcl_NewIntObj(number)};
    for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
    int code = Tcl_EvalObjv(interp, 3, words, 0);
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
    return code;
}

// Index and path of a method's handle and relative arguments; false (with
// the error already set or posted) when the path is missing.
int Resolve(Tcl_Interp* interp, Tcl_Obj* handle, Tcl_Obj* relative, MountIndex** index, Found* found) {
    *index = IndexOf(interp, handle);
    if (!*index) return TCL_ERROR;
    if (!LookUp(interp, *index, Tcl_GetString(relative), found)) return Fail(interp, ENOENT);
    return TCL_OK;
}

bool Matches(const std::string& name, const char* pattern) {
    // As on a native file system, a name starting with "." is found only by
    // a pattern starting with one (written plain or escaped).
    bool dotted = pattern[0] == '.' || (pattern[0] == '\\' && pattern[1] == '.');
    if (name[0] == '.' && !dotted) return false;
    return Tcl_StringMatch(name.c_str(), pattern);
}

int MatchInDirectory(Tcl_Interp* interp, Tcl_Obj* handle, Tcl_Obj* relative, Tcl_Obj* actual,
                     Tcl_Obj* patternObj, Tcl_Obj* typesObj) {
    int types;
    if (Tcl_GetIntFromObj(interp, typesObj, &types) != TCL_OK) return TCL_ERROR;
    if (types == 0) types = 20;  // files (16) and directories (4)
    MountIndex* index = IndexOf(interp, handle);
    Found found;
    if (!index || !LookUp(interp, index, Tcl_GetString(relative), &found)) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    const char* pattern = Tcl_GetString(patternObj);
    if (pattern[0] == '\0') {
        if (types & (found.IsDir() ? 4 : 16)) Tcl_SetObjResult(interp, Tcl_NewListObj(1, &actual));
        return TCL_OK;
    }
    if (!found.IsDir()) return TCL_OK;
    Tcl_Obj* result = Tcl_NewListObj(0, nullptr);
    auto add = [&](const std::string& name) {
        if (!Matches(name, pattern)) return;
        // A leading "~" must not be taken for a home directory.
        Tcl_Obj* tail = Tcl_NewStringObj(name[0] == '~' ? "./" : "", -1);
        Tcl_AppendToObj(tail, name.data(), int(name.size()));
        Tcl_IncrRefCount(tail);
        Tcl_Obj* joined = Tcl_FSJoinToPath(actual, 1, &tail);
        Tcl_DecrRefCount(tail);
        Tcl_ListObjAppendElement(nullptr, result, joined);
    };
    Dir& d = index->dir[size_t(found.dir)];
    if (types & 16) {
        EngineScope scope(interp);
        if (ReadFiles(index, found.dir))
            for (const std::string& name : d.fileNames) add(name);
    }
    if (types & 4)
        for (int r : d.subdirs) add(index->dir[size_t(r)].name);
    Tcl_SetObjResult(interp, result);
    return TCL_OK;
}

int Access(Tcl_Interp* interp, Tcl_Obj* handle, Tcl_Obj* relative, Tcl_Obj* modeObj) {
    int mode;
    if (Tcl_GetIntFromObj(interp, modeObj, &mode) != TCL_OK) return TCL_ERROR;
    if (mode & 2) return Fail(interp, EROFS);
    MountIndex* index;
    Found found;
    int code = Resolve(interp, handle, relative, &index, &found);
    if (code == TCL_OK) Tcl_ResetResult(interp);
    return code;
}

int Stat(Tcl_Interp* interp, Tcl_Obj* handle, Tcl_Obj* relative) {
    MountIndex* index;
    Found found;
    int code = Resolve(interp, handle, relative, &index, &found);
    if (code != TCL_OK) return code;
    Dir& d = index->dir[size_t(found.dir)];
    Tcl_Obj* size;
    Tcl_Obj* date;
    ObjRef sizeCell, dateCell;  // hold the cells' values until the stat is filled
    Tcl_Obj* nlink;
    Tcl_Obj* csize;
    EngineScope scope(interp);
    if (found.IsDir()) {
        if (!ReadFiles(index, found.dir)) return Fail(interp, ENOENT);
        size = date = csize = Tcl_NewIntObj(0);
        nlink = Tcl_NewWideIntObj(Tcl_WideInt(1 + d.fileNames.size() + d.subdirs.size()));
    } else {
        Item item;
        ItemType t = GetViewItem(d.files, found.file, FileContents, &item);
        sizeCell = CellObj(d.files, found.file, FileSize);
        dateCell = CellObj(d.files, found.file, FileDate);
        size = sizeCell.get();
        date = dateCell.get();
        if (!size || !date || (t != ItemType::Bytes && t != ItemType::String)) return Fail(interp, ENOENT);
        nlink = Tcl_NewIntObj(1);
        csize = Tcl_NewWideIntObj(t == ItemType::Bytes ? item.b.len : Tcl_WideInt(std::strlen(item.s)));
    }
    Tcl_Obj* zero = Tcl_NewIntObj(0);
    Tcl_Obj* words[] = {Tcl_NewStringObj("type", -1), Tcl_NewStringObj(found.IsDir() ? "directory" : "file", -1),
                        Tcl_NewStringObj("size", -1),  size,
                        Tcl_NewStringObj("atime", -1), date,
                        Tcl_NewStringObj("ctime", -1), date,
                        Tcl_NewStringObj("mtime", -1), date,
                        Tcl_NewStringObj("nlink", -1), nlink,
                        Tcl_NewStringObj("csize", -1), csize,
                        Tcl_NewStringObj("gid", -1),   zero,
                        Tcl_NewStringObj("uid", -1),   zero,
                        Tcl_NewStringObj("ino", -1),   zero,
                        Tcl_NewStringObj("mode", -1),  Tcl_NewStringObj("0777", -1)};
    Tcl_SetObjResult(interp, Tcl_NewListObj(int(sizeof words / sizeof words[0]), words));
    return TCL_OK;
}

// The stored bytes of a file row, held; false when the row is damaged.
bool StoredBytes(Dir& d, int row, StoredFile* out) {
    Item item;
    ItemType t = GetViewItem(d.files, row, FileContents, &item);
    Tcl_WideInt size;
    if (!CellWide(d.files, row, FileSize, &size)) return false;
    StoredFile f;
    if (t == ItemType::Bytes) {
        f.data = item.b.ptr;
        f.stored = size_t(item.b.len);
    } else if (t == ItemType::String) {
        f.data = reinterpret_cast<const uint8_t*>(item.s);
        f.stored = std::strlen(item.s);
    } else {
        // Not stored in place (a view built in memory): its bytes as a
        // value of their own.
        ObjRef obj = ItemObj(t, &item);
        if (!obj) return false;
        f.keepObj = Tcl_DuplicateObj(obj.get());
        Tcl_IncrRefCount(f.keepObj);
        obj.Drop();
        int len;
        f.data = Tcl_GetByteArrayFromObj(f.keepObj, &len);
        f.stored = size_t(len);
    }
    f.size = uint64_t(size < 0 ? 0 : size);
    f.compressed = Tcl_WideInt(f.stored) != size;
    f.keep = Retain(d.files);
    Sequence* contents = ViewCol(d.files, FileContents).seq;
    if (!f.keepObj && contents && contents->dispatch == &MappedBytesKind) f.within = Rep<MappedStringRep>(contents)->file;
    *out = f;
    return true;
}

// Replaces a small compressed file by its inflated bytes, cached per
// mount; false with the zlib message when they do not inflate.  Contents
// longer than their size claims stay as they are, for the streaming channel.
bool SmallFromCache(Tcl_Interp* interp, MountIndex* index, Found found, StoredFile& file) {
    Dir& d = index->dir[size_t(found.dir)];
    Tcl_Obj* bytes;
    auto hit = d.inflated.find(found.file);
    if (hit != d.inflated.end()) {
        bytes = hit->second;
    } else {
        int zerr;
        bytes = NewInflatedBytes(file.data, file.stored, size_t(file.size), &zerr);
        if (!bytes) {
            if (zerr == Z_OK) return true;
            DropStoredFile(file);
            Tcl_SetObjResult(interp, Tcl_NewStringObj(zError(zerr), -1));
            return false;
        }
        int len;
        Tcl_GetByteArrayFromObj(bytes, &len);
        if (index->inflatedBytes + size_t(len) <= InflatedCacheLimit) {
            Tcl_IncrRefCount(bytes);
            d.inflated.emplace(found.file, bytes);
            index->inflatedBytes += size_t(len);
        }
    }
    DropStoredFile(file);
    Tcl_IncrRefCount(bytes);
    int len;
    file.data = Tcl_GetByteArrayFromObj(bytes, &len);
    file.stored = size_t(len);
    file.size = file.stored;
    file.compressed = false;
    file.keepObj = bytes;
    return true;
}

int Open(Tcl_Interp* interp, Tcl_Obj* handle, Tcl_Obj* relative, Tcl_Obj* modeObj) {
    const char* mode = Tcl_GetString(modeObj);
    if (mode[0] != '\0' && std::strcmp(mode, "r") != 0) return Fail(interp, EROFS);
    MountIndex* index;
    Found found;
    int code = Resolve(interp, handle, relative, &index, &found);
    if (code != TCL_OK) return code;
    if (found.IsDir()) return Fail(interp, ENOENT);
    StoredFile file;
    {
        EngineScope scope(interp);
        if (!StoredBytes(index->dir[size_t(found.dir)], found.file, &file)) return Fail(interp, ENOENT);
    }
    if (file.compressed && file.size <= CachedFileLimit && !SmallFromCache(interp, index, found, file))
        return TCL_ERROR;
    Tcl_Channel chan = NewArchiveChannel(interp, file);
    if (!chan) return TCL_ERROR;
    Tcl_RegisterChannel(interp, chan);
    Tcl_Obj* name = Tcl_NewStringObj(Tcl_GetChannelName(chan), -1);
    Tcl_SetObjResult(interp, Tcl_NewListObj(1, &name));
    return TCL_OK;
}

// ---- column files inside a mounted archive ----------------------------------------

// Words of a script-level command's result (the interpreter's, borrowed),
// or null.
Tcl_Obj* EvalWords(Tcl_Interp* interp, std::initializer_list<Tcl_Obj*> words) {
    std::vector<Tcl_Obj*> w(words);
    for (Tcl_Obj* o : w) Tcl_IncrRefCount(o);
    int code = Tcl_EvalObjv(interp, int(w.size()), w.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj* o : w) Tcl_DecrRefCount(o);
    return code == TCL_OK ? Tcl_GetObjResult(interp) : nullptr;
}

void ReleaseOwnerSequence(Sequence* m) {
    PoolScope scope;
    Release(static_cast<Sequence*>(MappedOwner(m)));
}

void ReleaseOwnerObj(Sequence* m) { Tcl_DecrRefCount(static_cast<Tcl_Obj*>(MappedOwner(m))); }

// The stored bytes of PATH when it lies in a vfs::tbcl mount and is stored
// as is; false otherwise.  *within is the archive's mapped file when the
// bytes lie in one.
bool StoredInMount(Tcl_Interp* interp, Tcl_Obj* normalized, StoredFile* out, Sequence** within) {
    Tcl_Obj* points = EvalWords(interp, {Tcl_NewStringObj("::vfs::filesystem", -1), Tcl_NewStringObj("info", -1)});
    if (!points) return false;
    Tcl_IncrRefCount(points);
    int n;
    Tcl_Obj** mp;
    std::string_view path(Tcl_GetString(normalized));
    std::string best;
    if (Tcl_ListObjGetElements(nullptr, points, &n, &mp) == TCL_OK) {
        for (int i = 0; i < n; ++i) {
            std::string_view m(Tcl_GetString(mp[i]));
            bool inside = path == m || (path.size() > m.size() && path.compare(0, m.size(), m) == 0 &&
                                        (path[m.size()] == '/' || m.back() == '/'));
            if (inside && m.size() >= best.size()) best.assign(m);
        }
    }
    Tcl_DecrRefCount(points);
    if (best.empty()) return false;
    Tcl_Obj* command = EvalWords(interp, {Tcl_NewStringObj("::vfs::filesystem", -1), Tcl_NewStringObj("info", -1),
                                          Tcl_NewStringObj(best.data(), int(best.size()))});
    Tcl_Obj** words;
    if (!command || Tcl_ListObjGetElements(nullptr, command, &n, &words) != TCL_OK || n != 2 ||
        std::strcmp(Tcl_GetString(words[0]), "::vfs::tbcl::handler") != 0)
        return false;
    Tcl_Obj* handle = Tcl_DuplicateObj(words[1]);
    Tcl_IncrRefCount(handle);
    MountIndex* index = IndexOf(interp, handle);
    Tcl_DecrRefCount(handle);
    Found found;
    std::string relative(path.substr(std::min(path.size(), best.size())));
    if (!index || !LookUp(interp, index, relative.c_str(), &found) || found.IsDir()) return false;
    EngineScope scope(interp);
    if (!StoredBytes(index->dir[size_t(found.dir)], found.file, out)) return false;
    if (out->compressed || out->keepObj) {
        DropStoredFile(*out);
        return false;
    }
    *within = out->within;
    return true;
}

// Reads the whole file through its file system into a new byte array, or
// holds none.
ObjRef ReadWhole(Tcl_Interp* interp, Tcl_Obj* pathObj) {
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, pathObj, "r", 0);
    if (!chan) return ObjRef();
    Tcl_SetChannelOption(nullptr, chan, "-translation", "binary");
    ObjRef bytes(Tcl_NewObj());
    bool ok = Tcl_ReadChars(chan, bytes.get(), -1, 0) >= 0;
    if (Tcl_Close(interp, chan) != TCL_OK) ok = false;
    if (!ok) return ObjRef();
    return bytes;
}

// `tavrel open` of a path that only a script-level file system serves: a
// file stored as is in an archive is decoded where it lies (the mapped
// object holds the archive's view); anything else is read once into
// memory and decoded there.
Sequence* MapScriptLevelPath(const char* path) {
    Tcl_Interp* interp = CurrentInterp();
    if (!interp) return nullptr;
    Tcl_Obj* pathObj = Tcl_NewStringObj(path, -1);
    Tcl_IncrRefCount(pathObj);
    Sequence* mapped = nullptr;
    const Tcl_Filesystem* fs = Tcl_FSGetFileSystemForPath(pathObj);
    if (fs && std::strcmp(fs->typeName, "native") != 0) {
        Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
        StoredFile file;
        Sequence* within = nullptr;
        Tcl_Obj* normalized = Tcl_FSGetNormalizedPath(nullptr, pathObj);
        if (normalized && StoredInMount(interp, normalized, &file, &within)) {
            mapped = MapRegion(file.data, file.stored, ReleaseOwnerSequence, file.keep, within);
        } else if (ObjRef bytes = ReadWhole(interp, pathObj)) {
            int len;
            const unsigned char* data = Tcl_GetByteArrayFromObj(bytes.get(), &len);
            Tcl_IncrRefCount(bytes.get());  // the mapping's own, dropped by ReleaseOwnerObj
            mapped = MapRegion(data, size_t(len), ReleaseOwnerObj, bytes.get());
        }
        Tcl_RestoreInterpState(interp, saved);
    }
    Tcl_DecrRefCount(pathObj);
    return mapped;
}

// ---- commands -------------------------------------------------------------------

int WrongArgs(Tcl_Interp* interp, Tcl_Obj* const objv[], const char* usage) {
    Tcl_WrongNumArgs(interp, 1, objv, usage);
    return TCL_ERROR;
}

int MatchCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 6) return WrongArgs(interp, objv, "handle relative actual pattern types");
    return MatchInDirectory(interp, objv[1], objv[2], objv[3], objv[4], objv[5]);
}

int OpenCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 5) return WrongArgs(interp, objv, "handle relative mode permissions");
    return Open(interp, objv[1], objv[2], objv[3]);
}

int AccessCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 4) return WrongArgs(interp, objv, "handle relative mode");
    return Access(interp, objv[1], objv[2], objv[3]);
}

int StatCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 3) return WrongArgs(interp, objv, "handle relative");
    return Stat(interp, objv[1], objv[2]);
}

// Drops a handle's index (its views, and with them the mapping).
int ForgetCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 2) return WrongArgs(interp, objv, "handle");
    State(interp)->mounts.erase(Tcl_GetString(objv[1]));
    return TCL_OK;
}

// Runs a method the driver keeps in script: ::vfs::tbcl::OP with the words.
int EvalMethod(Tcl_Interp* interp, Tcl_Obj* op, std::vector<Tcl_Obj*> words) {
    Tcl_Obj* name = Tcl_NewStringObj("::vfs::tbcl::", -1);
    Tcl_AppendObjToObj(name, op);
    words.insert(words.begin(), name);
    for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
    int code = Tcl_EvalObjv(interp, int(words.size()), words.data(), 0);
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
    return code;
}

// handler handle op root relative actual ?arg ...?
int HandlerCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc < 6) return WrongArgs(interp, objv, "handle op root relative actual ?arg ...?");
    Tcl_Obj* handle = objv[1];
    const char* op = Tcl_GetString(objv[2]);
    Tcl_Obj* const* args = objv + 6;
    int nargs = objc - 6;
    if (std::strcmp(op, "matchindirectory") == 0 && nargs == 2)
        return MatchInDirectory(interp, handle, objv[4], objv[5], args[0], args[1]);
    if (std::strcmp(op, "stat") == 0 && nargs == 0) return Stat(interp, handle, objv[4]);
    if (std::strcmp(op, "access") == 0 && nargs == 1) return Access(interp, handle, objv[4], args[0]);
    if (std::strcmp(op, "open") == 0 && nargs == 2) return Open(interp, handle, objv[4], args[0]);
    static const char* const readOnly[] = {"createdirectory", "removedirectory", "deletefile", "utime"};
    for (const char* name : readOnly)
        if (std::strcmp(op, name) == 0) return Fail(interp, EROFS);
    std::vector<Tcl_Obj*> words{handle};
    if (std::strcmp(op, "fileattributes") == 0) words.push_back(objv[3]);
    words.push_back(objv[4]);
    if (std::strcmp(op, "matchindirectory") == 0) words.push_back(objv[5]);
    words.insert(words.end(), args, args + nargs);
    return EvalMethod(interp, objv[2], words);
}

}  // namespace

int TbclNative_Init(Tcl_Interp* interp) {
    static const struct {
        const char* name;
        Tcl_ObjCmdProc* proc;
    } commands[] = {
        {"::vfs::tbcl::native::handler", HandlerCmd},
        {"::vfs::tbcl::native::matchindirectory", MatchCmd},
        {"::vfs::tbcl::native::open", OpenCmd},
        {"::vfs::tbcl::native::access", AccessCmd},
        {"::vfs::tbcl::native::stat", StatCmd},
        {"::vfs::tbcl::native::forget", ForgetCmd},
    };
    for (const auto& c : commands) Tcl_CreateObjCommand(interp, c.name, c.proc, nullptr, nullptr);
    SetPathMapper(MapScriptLevelPath);
    return TCL_OK;
}
