// The read-only channel over a file stored in a column archive.  Stored
// bytes are read straight from the archive's mapping; compressed ones are
// inflated a chunk at a time into one buffer, so a large file is never held
// whole.  Translation and encoding are the generic channel layer's, as for
// any file channel.  The channel holds the archive's views, so it reads
// correct data even after the archive was unmounted.
//
// Threads: the channel's reads touch only its own state and bytes its
// references keep alive, so a channel moved to another thread
// (thread::transfer) reads there as well.  The references themselves are
// engine objects and values of the thread that opened the channel, whose
// counts are plain integers: they are dropped only in that thread.  A
// channel closed elsewhere hands them back to it (dropped when it next
// serves events, or when it ends); once that thread has ended, they stay
// held until the process ends, as the ending thread may still be dropping
// its own references to the same objects.
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/storage/mapped.h"
#include "startup/tbcl/tbcl.h"

using namespace tavrel;

void DropStoredFile(StoredFile& file) {
    if (file.keep) {
        PoolScope scope;
        Release(file.keep);
    }
    if (file.keepObj) Tcl_DecrRefCount(file.keepObj);
    file.keep = nullptr;
    file.keepObj = nullptr;
    file.within = nullptr;  // no longer kept alive
}

namespace {

// The thread that opened channels: the references of those closed in other
// threads wait here for it.  Shared by its channels and freed by the last
// of it and them; the fields are read and written under homeMutex.
struct HomeThread {
    Tcl_ThreadId id;
    bool ended = false;
    int channels = 0;  // opened here, not yet closed
    std::vector<StoredFile> handedBack;
};

TCL_DECLARE_MUTEX(homeMutex)

// References handed back after their thread had ended: never dropped, but
// still reachable, so that leak checks see what they are.
std::vector<StoredFile>* orphans = nullptr;

Tcl_ThreadDataKey homeKey;

HomeThread** ThisThreadsHome() {
    return static_cast<HomeThread**>(Tcl_GetThreadData(&homeKey, int(sizeof(HomeThread*))));
}

void DropAll(std::vector<StoredFile>& files) {
    for (StoredFile& f : files) DropStoredFile(f);
    files.clear();
}

void TakeHandedBack(HomeThread* home, std::vector<StoredFile>* out) {
    Tcl_MutexLock(&homeMutex);
    out->swap(home->handedBack);
    Tcl_MutexUnlock(&homeMutex);
}

int HandBackEvent(Tcl_Event*, int) {
    HomeThread* home = *ThisThreadsHome();
    if (home) {
        std::vector<StoredFile> files;
        TakeHandedBack(home, &files);
        DropAll(files);
    }
    return 1;
}

// Exit handler of a thread that opened channels.  Its channels still open
// here are closed after it (by Tcl's I/O finalisation, in this thread).
void HomeEnds(ClientData data) {
    auto* home = static_cast<HomeThread*>(data);
    std::vector<StoredFile> files;
    Tcl_MutexLock(&homeMutex);
    home->ended = true;
    files.swap(home->handedBack);
    bool unused = home->channels == 0;
    Tcl_MutexUnlock(&homeMutex);
    DropAll(files);
    *ThisThreadsHome() = nullptr;
    if (unused) delete home;
}

HomeThread* CurrentHome() {
    HomeThread** slot = ThisThreadsHome();
    if (!*slot) {
        *slot = new HomeThread;
        (*slot)->id = Tcl_GetCurrentThread();
        Tcl_CreateThreadExitHandler(HomeEnds, *slot);
    }
    return *slot;
}

// Drops the references of a closed channel where that is safe (see the
// head of this file) and lets go of its home.
void ReleaseFromAnyThread(HomeThread* home, StoredFile& file) {
    bool here = Tcl_GetCurrentThread() == home->id;
    Tcl_MutexLock(&homeMutex);
    if (!here) {
        if (!home->ended) {
            home->handedBack.push_back(file);
            // Queued under the lock: the home thread cannot end meanwhile,
            // and its notifier goes only after its exit handlers.
            auto* event = static_cast<Tcl_Event*>(ckalloc(sizeof(Tcl_Event)));
            event->proc = HandBackEvent;
            event->nextPtr = nullptr;
            Tcl_ThreadQueueEvent(home->id, event, TCL_QUEUE_TAIL);
            Tcl_ThreadAlert(home->id);
        } else {
            if (!orphans) orphans = new std::vector<StoredFile>;
            orphans->push_back(file);
        }
        file = StoredFile{};
    }
    bool unused = --home->channels == 0 && home->ended;
    Tcl_MutexUnlock(&homeMutex);
    DropStoredFile(file);  // nothing left when handed over
    if (unused) delete home;
}

struct ArchiveChannel {
    Tcl_Channel chan = nullptr;
    HomeThread* home = nullptr;  // where the references are dropped
    StoredFile file;
    uint64_t pos = 0;  // position of the next read, in inflated bytes

    // Compressed files: the stream, and the inflated bytes [bufStart,
    // bufStart + buf.size()) it last produced.
    z_stream z{};
    bool zOpen = false;
    bool zDone = false;   // the stream ended
    int zError = Z_OK;    // first error met, sticky until a seek restarts
    std::vector<uint8_t> buf;
    uint64_t bufStart = 0;

    Tcl_TimerToken timer = nullptr;
    int interest = 0;
};

// Restarts inflating at the first byte.
bool Rewind(ArchiveChannel* ch) {
    if (ch->zOpen) {
        inflateReset(&ch->z);
    } else {
        if (inflateInit(&ch->z) != Z_OK) return false;
        ch->zOpen = true;
    }
    ch->z.next_in = const_cast<Bytef*>(ch->file.data);
    // Stored lengths come from a column file: below 2^31.
    ch->z.avail_in = uInt(ch->file.stored);
    ch->zDone = false;
    ch->zError = Z_OK;
    ch->buf.clear();
    ch->bufStart = 0;
    return true;
}

// Replaces the buffer by the next chunk of inflated bytes; false on damage
// (zError says what), true with an empty buffer at the stream's end.
bool NextChunk(ArchiveChannel* ch) {
    ch->bufStart += ch->buf.size();
    ch->buf.resize(InflateChunk);
    size_t got = 0;
    while (!ch->zDone && got < InflateChunk) {
        ch->z.next_out = ch->buf.data() + got;
        ch->z.avail_out = uInt(InflateChunk - got);
        int rc = inflate(&ch->z, Z_NO_FLUSH);
        got = InflateChunk - ch->z.avail_out;
        if (rc == Z_STREAM_END) {
            ch->zDone = true;
        } else if (rc != Z_OK) {
            // Input used up before the end is damage too.
            ch->zError = rc == Z_BUF_ERROR ? Z_DATA_ERROR : rc;
            ch->buf.clear();
            return false;
        }
    }
    ch->buf.resize(got);
    return true;
}

int ReadCompressed(ArchiveChannel* ch, char* out, int want, int* errorCode) {
    if (ch->zError != Z_OK) {
        *errorCode = EIO;
        return -1;
    }
    if (ch->pos < ch->bufStart && !Rewind(ch)) {
        *errorCode = ENOMEM;
        return -1;
    }
    while (ch->pos >= ch->bufStart + ch->buf.size()) {
        if (ch->zDone) return 0;
        if (!NextChunk(ch)) {
            *errorCode = EIO;
            return -1;
        }
    }
    size_t at = size_t(ch->pos - ch->bufStart);
    size_t n = std::min(ch->buf.size() - at, size_t(want));
    std::memcpy(out, ch->buf.data() + at, n);
    ch->pos += n;
    return int(n);
}

int ReadStored(ArchiveChannel* ch, char* out, int want) {
    if (ch->pos >= ch->file.stored) return 0;
    size_t n = std::min(size_t(ch->file.stored - ch->pos), size_t(want));
    std::memcpy(out, ch->file.data + ch->pos, n);
    ch->pos += n;
    return int(n);
}

int InputProc(ClientData data, char* out, int want, int* errorCode) {
    auto* ch = static_cast<ArchiveChannel*>(data);
    int n = ch->file.compressed ? ReadCompressed(ch, out, want, errorCode) : ReadStored(ch, out, want);
    // What was read after the archive was cut short is zeros, not its bytes.
    if (n >= 0 && ch->file.within && MappedCut(ch->file.within)) {
        *errorCode = EIO;
        return -1;
    }
    return n;
}

int OutputProc(ClientData, const char*, int, int* errorCode) {
    *errorCode = EROFS;
    return -1;
}

Tcl_WideInt WideSeekProc(ClientData data, Tcl_WideInt offset, int mode, int* errorCode) {
    auto* ch = static_cast<ArchiveChannel*>(data);
    uint64_t length = ch->file.compressed ? ch->file.size : ch->file.stored;
    Tcl_WideInt base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? Tcl_WideInt(ch->pos) : Tcl_WideInt(length);
    Tcl_WideInt target = base + offset;
    if (target < 0) {
        *errorCode = EINVAL;
        return -1;
    }
    ch->pos = uint64_t(target);
    // A seek is a fresh start after a read error.
    if (ch->file.compressed && ch->zError != Z_OK) Rewind(ch);
    return target;
}

int SeekProc(ClientData data, long offset, int mode, int* errorCode) {
    Tcl_WideInt at = WideSeekProc(data, offset, mode, errorCode);
    if (at > Tcl_WideInt(0x7FFFFFFF)) {
        *errorCode = EOVERFLOW;
        return -1;
    }
    return int(at);
}

void Notify(ClientData data) {
    auto* ch = static_cast<ArchiveChannel*>(data);
    // The notifier asks for the timer again through WatchProc if still
    // interested; the channel may be closed by the handler it runs.
    ch->timer = nullptr;
    Tcl_NotifyChannel(ch->chan, TCL_READABLE);
}

// Stored bytes are always ready: interest in reading fires at once.
void WatchProc(ClientData data, int mask) {
    auto* ch = static_cast<ArchiveChannel*>(data);
    ch->interest = mask & TCL_READABLE;
    if (ch->interest && !ch->timer) {
        ch->timer = Tcl_CreateTimerHandler(0, Notify, ch);
    } else if (!ch->interest && ch->timer) {
        Tcl_DeleteTimerHandler(ch->timer);
        ch->timer = nullptr;
    }
}

int GetHandleProc(ClientData, int, ClientData*) { return TCL_ERROR; }

int CloseProc(ClientData data, Tcl_Interp*) {
    auto* ch = static_cast<ArchiveChannel*>(data);
    if (ch->timer) Tcl_DeleteTimerHandler(ch->timer);
    if (ch->zOpen) inflateEnd(&ch->z);
    if (ch->home) ReleaseFromAnyThread(ch->home, ch->file);
    else DropStoredFile(ch->file);
    delete ch;
    return 0;
}

// Timers belong to the thread that made them: a channel leaving a thread
// takes no pending notification along (the next thread's watch makes one).
void ThreadActionProc(ClientData data, int action) {
    auto* ch = static_cast<ArchiveChannel*>(data);
    if (action == TCL_CHANNEL_THREAD_REMOVE && ch->timer) {
        Tcl_DeleteTimerHandler(ch->timer);
        ch->timer = nullptr;
    }
}

int BlockModeProc(ClientData, int) { return 0; }

const Tcl_ChannelType ArchiveChannelType = {
    "tbcl",
    TCL_CHANNEL_VERSION_5,
    CloseProc,
    InputProc,
    OutputProc,
    SeekProc,
    nullptr,  // setOption
    nullptr,  // getOption
    WatchProc,
    GetHandleProc,
    nullptr,  // close2
    BlockModeProc,
    nullptr,  // flush
    nullptr,  // handler
    WideSeekProc,
    ThreadActionProc,
    nullptr,  // truncate
};

std::atomic<unsigned> channelCounter{0};

}  // namespace

Tcl_Obj* NewInflatedBytes(const uint8_t* data, size_t stored, size_t limit, int* zerr) {
    z_stream z{};
    if ((*zerr = inflateInit(&z)) != Z_OK) return nullptr;
    Tcl_Obj* out = Tcl_NewObj();
    // One byte of room beyond the limit tells a longer stream apart.
    unsigned char* bytes = Tcl_SetByteArrayLength(out, int(limit + 1));
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(stored);
    z.next_out = bytes;
    z.avail_out = uInt(limit + 1);
    int rc = inflate(&z, Z_FINISH);
    size_t got = limit + 1 - z.avail_out;
    inflateEnd(&z);
    *zerr = rc == Z_STREAM_END ? Z_OK : rc == Z_BUF_ERROR && got <= limit ? Z_DATA_ERROR
                                      : rc == Z_BUF_ERROR ? Z_OK : rc;
    if (rc != Z_STREAM_END) {
        Tcl_IncrRefCount(out);
        Tcl_DecrRefCount(out);
        return nullptr;
    }
    Tcl_SetByteArrayLength(out, int(got));
    return out;
}

Tcl_Channel NewArchiveChannel(Tcl_Interp* interp, StoredFile& file) {
    auto* ch = new ArchiveChannel;
    ch->file = file;
    file = StoredFile{};
    if (ch->file.compressed) {
        // The first chunk now: contents that are no zlib data at all fail
        // the open, as they did when the whole file was inflated here.
        if (!Rewind(ch) || !NextChunk(ch)) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(zError(ch->zOpen ? ch->zError : Z_MEM_ERROR), -1));
            CloseProc(ch, nullptr);
            return nullptr;
        }
    }
    ch->home = CurrentHome();
    Tcl_MutexLock(&homeMutex);
    ++ch->home->channels;
    Tcl_MutexUnlock(&homeMutex);
    char name[32];
    std::snprintf(name, sizeof name, "tbcl%u", ++channelCounter);
    ch->chan = Tcl_CreateChannel(&ArchiveChannelType, name, ch, TCL_READABLE);
    return ch->chan;
}
