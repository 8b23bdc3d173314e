// Script-driven channels: `rechan command mode` makes a Tcl channel whose
// reads, writes, seeks and close are forwarded to a script command prefix.
//
// The channels are unbuffered and non-blocking, and always ready: instead
// of observing readiness, a 5-millisecond timer reports the events the
// channel is watched for, so file event handlers keep firing while the
// script has data (or room) to give.
//
// The script runs in the interpreter that made the channel, which belongs
// to one thread.  A channel moved to another thread (thread::transfer)
// fails every read, write and seek there with an error saying so, and
// closes there without calling the script; moved back, it works again.
#include "rechan/rechan.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

struct RechanInstance {
    Tcl_Channel channel;
    int mode;       // TCL_READABLE and/or TCL_WRITABLE, as given at creation
    int eventMask;  // events currently reported as ready
    Tcl_ThreadId owner;  // the thread of `interp`
    // Callbacks run here; null once it is deleted.  Read and written under
    // ownerMutex where a thread other than the owner may be involved.
    Tcl_Interp* interp;
    bool closedAway;  // closed in another thread while `interp` lived
    Tcl_Obj* command;    // the command prefix
    Tcl_Obj* seekWord;
    Tcl_Obj* readWord;
    Tcl_Obj* writeWord;
    Tcl_Obj* name;
    char nameText[32];  // the name, for messages made in any thread
    Tcl_TimerToken timerToken;  // pending notification, or null
};

// Names channels "rechan1", "rechan2", ... across all interpreters.
int channelCounter = 0;

// Guards `interp` and `closedAway` between a channel's owner thread (where
// the interpreter is deleted) and a thread that closes the channel.
TCL_DECLARE_MUTEX(ownerMutex)

bool InOwnerThread(const RechanInstance* chan) {
    return Tcl_GetCurrentThread() == chan->owner;
}

// The result of a driver operation that failed: a bad channel to Tcl.
int BadChannel(int* errorCodePtr) {
    *errorCodePtr = EBADF;
    return -1;
}

// Fails an operation attempted outside the owner thread: the script cannot
// run there, and its interpreter must not be touched from there.
// Tcl reads a channel's error as return options followed by the message.
int FailAway(RechanInstance* chan, int* errorCodePtr) {
    Tcl_Obj* words[] = {
        Tcl_NewStringObj("-code", -1), Tcl_NewIntObj(TCL_ERROR),
        Tcl_NewStringObj("-level", -1), Tcl_NewIntObj(0),
        Tcl_ObjPrintf("channel \"%s\" was moved out of the thread that created it; "
                      "its commands run only there",
                      chan->nameText)};
    Tcl_SetChannelError(chan->channel, Tcl_NewListObj(5, words));
    return BadChannel(errorCodePtr);
}

// The delay between readiness notifications, in milliseconds.
constexpr int kNotifyDelay = 5;

// Runs the command prefix followed by the verb, the channel name and the
// given arguments in the instance's interpreter. The caller's interpreter
// state (result, error information) is saved around the call; on TCL_OK
// the script's result is handed to `onResult` before it is restored.
template <typename OnResult>
int CallScript(RechanInstance* chan, Tcl_Obj* verb, Tcl_Obj* const args[], int nargs,
               OnResult onResult) {
    // Hold the (usually fresh) argument objects so every path drops them.
    for (int i = 0; i < nargs; ++i) Tcl_IncrRefCount(args[i]);
    Tcl_Interp* interp = chan->interp;
    int code = TCL_ERROR;  // also when a shared channel's own interpreter is gone
    if (interp != nullptr) {
        Tcl_Obj* cmd = Tcl_DuplicateObj(chan->command);
        Tcl_IncrRefCount(cmd);
        // The prefix parsed as a list at creation, so appending succeeds.
        Tcl_ListObjAppendElement(nullptr, cmd, verb);
        Tcl_ListObjAppendElement(nullptr, cmd, chan->name);
        for (int i = 0; i < nargs; ++i) Tcl_ListObjAppendElement(nullptr, cmd, args[i]);
        Tcl_InterpState saved = Tcl_SaveInterpState(interp, TCL_OK);
        code = Tcl_EvalObjEx(interp, cmd, TCL_EVAL_GLOBAL | TCL_EVAL_DIRECT);
        if (code == TCL_OK && !onResult(Tcl_GetObjResult(interp))) code = TCL_ERROR;
        Tcl_RestoreInterpState(interp, saved);
        Tcl_DecrRefCount(cmd);
    }
    for (int i = 0; i < nargs; ++i) Tcl_DecrRefCount(args[i]);
    return code;
}

int CallScript(RechanInstance* chan, Tcl_Obj* verb, Tcl_Obj* const args[], int nargs) {
    return CallScript(chan, verb, args, nargs, [](Tcl_Obj*) { return true; });
}

void FreeInstance(char* data) {
    auto* chan = reinterpret_cast<RechanInstance*>(data);
    Tcl_DecrRefCount(chan->command);
    Tcl_DecrRefCount(chan->seekWord);
    Tcl_DecrRefCount(chan->readWord);
    Tcl_DecrRefCount(chan->writeWord);
    Tcl_DecrRefCount(chan->name);
    ckfree(data);
}

// The owner interpreter is being deleted (in the owner thread).  A channel
// closed in another thread meanwhile was left for this moment to free.
void ForgetInterp(ClientData data, Tcl_Interp*) {
    auto* chan = static_cast<RechanInstance*>(data);
    Tcl_MutexLock(&ownerMutex);
    chan->interp = nullptr;
    bool closedAway = chan->closedAway;
    Tcl_MutexUnlock(&ownerMutex);
    if (closedAway) Tcl_EventuallyFree(chan, FreeInstance);
}

void RechanTimerProc(ClientData data) {
    auto* chan = static_cast<RechanInstance*>(data);
    chan->timerToken = nullptr;
    // The handler may close the channel: keep the instance until it returns.
    Tcl_Preserve(chan);
    Tcl_NotifyChannel(chan->channel, chan->eventMask);
    Tcl_Release(chan);
}

int RechanClose(ClientData data, Tcl_Interp*) {
    auto* chan = static_cast<RechanInstance*>(data);
    if (!InOwnerThread(chan)) {
        // The owner thread holds the timer (deleted when the channel left)
        // and the deletion callback, which frees the instance if the
        // interpreter still lives.  Its objects belong to that thread too.
        Tcl_MutexLock(&ownerMutex);
        bool interpLives = chan->interp != nullptr;
        chan->closedAway = interpLives;
        Tcl_MutexUnlock(&ownerMutex);
        if (!interpLives) Tcl_EventuallyFree(chan, FreeInstance);
        return 0;
    }
    Tcl_Obj* closeWord = Tcl_NewStringObj("close", -1);
    Tcl_IncrRefCount(closeWord);
    CallScript(chan, closeWord, nullptr, 0);  // closing always succeeds
    Tcl_DecrRefCount(closeWord);
    if (chan->interp != nullptr) {
        Tcl_DontCallWhenDeleted(chan->interp, ForgetInterp, chan);
        chan->interp = nullptr;
    }
    if (chan->timerToken != nullptr) {
        Tcl_DeleteTimerHandler(chan->timerToken);
        chan->timerToken = nullptr;
    }
    // A callback still running further up the stack (one that closed its
    // own channel) holds a Tcl_Preserve; the memory goes when it returns.
    Tcl_EventuallyFree(chan, FreeInstance);
    return 0;
}

void CloseHeldChannel(ClientData channel) {
    Tcl_UnregisterChannel(nullptr, static_cast<Tcl_Channel>(channel));
}

// Tcl's I/O layer keeps using a channel after its write and seek operations
// return, so a script that closes its own channel there must not free it
// under that layer.  While such a callback runs the channel holds one more
// reference; when the script has dropped every other one, the close is
// finished at the next idle moment instead.  A channel not registered in
// its interpreter (detached, or being closed) is left alone.
class ChannelHold {
  public:
    explicit ChannelHold(RechanInstance* chan)
        : channel_(chan->interp != nullptr && Tcl_IsChannelRegistered(chan->interp, chan->channel)
                       ? chan->channel
                       : nullptr) {
        if (channel_ != nullptr) Tcl_RegisterChannel(nullptr, channel_);
    }
    ~ChannelHold() {
        if (channel_ == nullptr) return;
        if (Tcl_IsChannelShared(channel_)) Tcl_UnregisterChannel(nullptr, channel_);
        else Tcl_DoWhenIdle(CloseHeldChannel, channel_);
    }
    ChannelHold(const ChannelHold&) = delete;
    ChannelHold& operator=(const ChannelHold&) = delete;

  private:
    Tcl_Channel channel_;
};

int RechanInput(ClientData data, char* buf, int toRead, int* errorCodePtr) {
    auto* chan = static_cast<RechanInstance*>(data);
    if (!InOwnerThread(chan)) return FailAway(chan, errorCodePtr);
    if (!(chan->mode & TCL_READABLE)) return BadChannel(errorCodePtr);
    int got = -1;
    Tcl_Preserve(chan);
    Tcl_Obj* count = Tcl_NewIntObj(toRead);
    int code = CallScript(chan, chan->readWord, &count, 1, [&](Tcl_Obj* result) {
        int n = 0;
        const unsigned char* bytes = Tcl_GetByteArrayFromObj(result, &n);
        if (n > toRead) return false;  // more than asked: never overrun buf
        if (n > 0) std::memcpy(buf, bytes, static_cast<size_t>(n));
        got = n;
        return true;
    });
    if (code == TCL_OK && got == 0) chan->eventMask &= ~TCL_READABLE;  // end of file
    Tcl_Release(chan);
    if (code != TCL_OK) return BadChannel(errorCodePtr);
    return got;
}

int RechanOutput(ClientData data, const char* buf, int toWrite, int* errorCodePtr) {
    auto* chan = static_cast<RechanInstance*>(data);
    if (!InOwnerThread(chan)) return FailAway(chan, errorCodePtr);
    if (!(chan->mode & TCL_WRITABLE)) return BadChannel(errorCodePtr);
    int accepted = -1;
    Tcl_Preserve(chan);
    ChannelHold hold(chan);
    Tcl_Obj* bytes = Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(buf), toWrite);
    int code = CallScript(chan, chan->writeWord, &bytes, 1, [&](Tcl_Obj* result) {
        int n = 0;
        if (Tcl_GetIntFromObj(nullptr, result, &n) != TCL_OK || n < 0 || n > toWrite)
            return false;
        accepted = n;
        return true;
    });
    if (code == TCL_OK) chan->eventMask = chan->mode;
    Tcl_Release(chan);
    if (code != TCL_OK) return BadChannel(errorCodePtr);
    return accepted;
}

int RechanSeek(ClientData data, long offset, int origin, int* errorCodePtr) {
    auto* chan = static_cast<RechanInstance*>(data);
    if (!InOwnerThread(chan)) return FailAway(chan, errorCodePtr);
    int pos = -1;
    Tcl_Preserve(chan);
    ChannelHold hold(chan);
    Tcl_Obj* args[2] = {Tcl_NewLongObj(offset), Tcl_NewIntObj(origin)};
    int code = CallScript(chan, chan->seekWord, args, 2, [&](Tcl_Obj* result) {
        Tcl_WideInt n = 0;
        if (Tcl_GetWideIntFromObj(nullptr, result, &n) != TCL_OK) return false;
        // Positions travel as int here; a larger one cannot be reported.
        pos = (n < 0 || n > INT_MAX) ? -1 : static_cast<int>(n);
        return true;
    });
    if (code == TCL_OK) chan->eventMask = chan->mode;
    else pos = -1;
    Tcl_Release(chan);
    if (pos < 0) *errorCodePtr = EBADF;
    return pos;
}

void RechanWatch(ClientData data, int mask) {
    auto* chan = static_cast<RechanInstance*>(data);
    // Timers are per thread, and elsewhere every operation fails anyway.
    if (!InOwnerThread(chan)) return;
    if (mask != 0) {
        chan->eventMask = mask & chan->mode;
        if (chan->eventMask != 0 && chan->timerToken == nullptr)
            chan->timerToken = Tcl_CreateTimerHandler(kNotifyDelay, RechanTimerProc, chan);
    } else if (chan->timerToken != nullptr) {
        Tcl_DeleteTimerHandler(chan->timerToken);
        chan->timerToken = nullptr;
    }
}

int RechanGetHandle(ClientData, int, ClientData*) {
    return TCL_ERROR;  // no operating-system handle behind the channel
}

// Called in the thread the channel leaves and in the one it enters.  The
// pending notification lives in the owner thread's timer list and would
// fire there while the channel is elsewhere.
void RechanThreadAction(ClientData data, int action) {
    auto* chan = static_cast<RechanInstance*>(data);
    if (action == TCL_CHANNEL_THREAD_REMOVE && InOwnerThread(chan) &&
        chan->timerToken != nullptr) {
        Tcl_DeleteTimerHandler(chan->timerToken);
        chan->timerToken = nullptr;
    }
}

// Only Tcl's generic options (no set/get option, block mode or flush
// hooks); the thread hook keeps a moved channel from reaching into its
// interpreter from another thread.
Tcl_ChannelType rechanType = {
    const_cast<char*>("rechan"),
    TCL_CHANNEL_VERSION_5,
    RechanClose,
    RechanInput,
    RechanOutput,
    RechanSeek,
    nullptr,          // setOptionProc
    nullptr,          // getOptionProc
    RechanWatch,
    RechanGetHandle,
    nullptr,          // close2Proc
    nullptr,          // blockModeProc
    nullptr,          // flushProc
    nullptr,          // handlerProc
    nullptr,          // wideSeekProc
    RechanThreadAction,
    nullptr,          // truncateProc
};

Tcl_Obj* NewWord(const char* text) {
    Tcl_Obj* obj = Tcl_NewStringObj(text, -1);
    Tcl_IncrRefCount(obj);
    return obj;
}

int RechanObjCmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "command mode");
        return TCL_ERROR;
    }
    int len = 0;
    if (Tcl_ListObjLength(interp, objv[1], &len) != TCL_OK) return TCL_ERROR;
    int mode = 0;
    if (Tcl_GetIntFromObj(interp, objv[2], &mode) != TCL_OK) return TCL_ERROR;

    char name[32];
    std::snprintf(name, sizeof name, "rechan%d", ++channelCounter);

    auto* chan = reinterpret_cast<RechanInstance*>(ckalloc(sizeof(RechanInstance)));
    chan->mode = mode;
    chan->eventMask = 0;
    chan->owner = Tcl_GetCurrentThread();
    chan->interp = interp;
    chan->closedAway = false;
    Tcl_CallWhenDeleted(interp, ForgetInterp, chan);  // a shared channel may outlive it
    chan->command = objv[1];
    Tcl_IncrRefCount(chan->command);
    chan->seekWord = NewWord("seek");
    chan->readWord = NewWord("read");
    chan->writeWord = NewWord("write");
    chan->name = NewWord(name);
    std::memcpy(chan->nameText, name, sizeof name);
    chan->timerToken = nullptr;
    chan->channel = Tcl_CreateChannel(&rechanType, name, chan, mode);
    Tcl_RegisterChannel(interp, chan->channel);
    Tcl_SetChannelOption(interp, chan->channel, "-buffering", "none");
    Tcl_SetChannelOption(interp, chan->channel, "-blocking", "0");
    Tcl_SetObjResult(interp, chan->name);
    return TCL_OK;
}

}  // namespace

extern "C" int Rechan_Init(Tcl_Interp* interp) {
    // Channel error messages and thread hooks need 8.5.
    if (Tcl_InitStubs(interp, "8.5", 0) == nullptr) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "rechan", RechanObjCmd, nullptr, nullptr);
    return Tcl_PkgProvide(interp, "rechan", "1.0");
}
