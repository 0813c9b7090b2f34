// The fault handler's error thresholds: the definitions and histories in memory, the count at
// passive or dispatch level and at the state machine's IRQL 27, the registry tree they come from
// and go back to, the writer thread, and the image that carries them to a joining IOP.
#include "src/mon/fh/fhthresh.h"

#include <algorithm>
#include <cstring>

#include "include/checksum.h"
#include "include/status.h"
#include "include/wire.h"
#include "platform/nt/dbg.h"
#include "platform/nt/pool.h"
#include "platform/nt/ps.h"
#include "platform/nt/registry.h"
#include "platform/nt/rtl.h"
#include "src/mon/fh/fh.h"
#include "src/mon/mon/mon.h"

namespace {

// Counts errors against thresholds: a definition gives a Level of events and an interval, and a
// history holds the latest time stamps of one instance. FhThreshStart exports the registry tree
// into an image and loads memory from it; FhThreshImport loads another image into both registry
// and memory. A count changes memory only, marks the history dirty and wakes the writer thread,
// whose WriteBack stores it. The registry mutex covers registry work and is taken before the spin
// lock, which covers the lists and stamps except at IRQL 27. FhThreshInitialize comes first, and
// counting needs a completed start.
FhThreshState& Th() { return Fh().thresh; }

// The key information buffer holds a value's fixed part and the 1024 bytes of the longest history.
constexpr ULONG kInfoBytes = 1040;
// The fixed part ahead of Data takes 12 bytes, so the longest history needs 12 + 1024 = 1036 of
// the 1040 bytes.
static_assert(kInfoBytes >= offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + kFhThreshWorkBytes);

// Work memory of the export, the import and the writer.
struct Work {
    WCHAR component[kFhThreshComponentNameChars + 1];
    WCHAR name[kFhThreshKeyNameChars + 1];
    WCHAR valueName[17];
    // Shared by all registry reads: what a query or enumeration leaves here lasts only until the
    // next one, so names needed longer are copied to the members above.
    alignas(8) UCHAR info[kInfoBytes];
    // WriteBack fills this under the spin lock, and the registry write reads it after the lock is
    // released.
    UCHAR stamps[kFhThreshWorkBytes];
};

// The root's path, one key at a time from \Registry\Machine, so that each missing key can be created.
const WCHAR* const kRootPath[] = {u"System", u"CurrentControlSet", u"Control", u"Brenmoor", u"Fault Handler",
                                  u"Threshold"};

constexpr WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - (u'a' - u'A')) : c; }

// The structure is larger than 2 KB, too much to put on a kernel stack. The export and the import
// free it before they return; the writer thread keeps one for its whole life.
Work* AllocateWork() {
    return static_cast<Work*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Work), kFhThreshPoolTag));
}

// ---- In memory ----

// Equal names, letters a-z taken as A-Z. The definition's name is zero-terminated within its 31
// characters, so the given name is never read past its own terminator.
bool SameName(const FhThreshDefinition& d, const WCHAR* name) {
    for (ULONG i = 0; i < kFhThreshNameChars; ++i) {
        // Only the given name is raised to capitals, because Define has already stored the
        // definition's name that way.
        if (Upper(name[i]) != d.name[i]) return false;
        if (name[i] == 0) return true;
    }
    return false;
}

FhThreshDefinition* FindDefinition(FhThreshState& t, ULONG componentId, const WCHAR* name) {
    for (FhThreshComponent* c = t.components; c != nullptr; c = c->next) {
        if (c->componentId != componentId) continue;
        for (FhThreshDefinition* d = c->definitions; d != nullptr; d = d->next) {
            if (SameName(*d, name)) return d;
        }
    }
    return nullptr;
}

// The zeroed stamps are what marks the slots as empty. The history is not yet in any list; Lookup
// links it in.
FhThreshHistory* NewHistory(ULONG slots, ULONGLONG instance) {
    auto* h = static_cast<FhThreshHistory*>(
        ExAllocatePoolWithTag(NonPagedPool, FhThreshHistoryBytes(slots), kFhThreshPoolTag));
    if (h == nullptr) return nullptr;
    std::memset(h, 0, FhThreshHistoryBytes(slots));
    h->slotCount = static_cast<USHORT>(slots);
    h->instance = instance;
    return h;
}

// Under the spin lock (or at IRQL 27 without creating). Finds the definition and the instance's
// history; with `create`, makes a missing history and enlarges one shorter than the Level.
NTSTATUS Lookup(FhThreshState& t, ULONG componentId, const WCHAR* name, ULONGLONG instance, bool create,
                FhThreshDefinition** definition, FhThreshHistory** history) {
    FhThreshDefinition* d = FindDefinition(t, componentId, name);
    if (d == nullptr) return STATUS_VLX_FH_THRESH_NOT_FOUND;
    FhThreshHistory** link = &d->histories;
    while (*link != nullptr && (*link)->instance != instance) link = &(*link)->next;
    FhThreshHistory* h = *link;
    if (h == nullptr) {
        // Without `create` a missing history is reported rather than made, because pool memory
        // cannot be allocated at IRQL 27.
        if (!create) return STATUS_VLX_FH_THRESH_NOT_FOUND;
        h = NewHistory(d->level, instance);
        if (h == nullptr) return STATUS_VLX_NO_MEMORY;
        h->next = d->histories;
        d->histories = h;
    } else if (h->slotCount < d->level && create) {
        // A Level raised since the history was made needs more slots. Stamps run from newest to
        // oldest, so the old ones keep their places and the empty slots follow. Example: {90, 80,
        // 70} under a Level of 5 becomes {90, 80, 70, 0, 0}.
        FhThreshHistory* larger = NewHistory(d->level, instance);
        if (larger == nullptr) return STATUS_VLX_NO_MEMORY;
        std::memcpy(larger->stamps, h->stamps, static_cast<std::size_t>(h->slotCount) * sizeof(ULONGLONG));
        // Both marks move along. Without `dirty` an unwritten change would be forgotten, and
        // without `writtenPass` a write-back in progress could write the same history a second
        // time.
        larger->dirty = h->dirty;
        larger->writtenPass = h->writtenPass;
        larger->next = h->next;
        *link = larger;
        // The link already leads to the larger history. A history pointer must therefore not be
        // kept across a release of the spin lock, as it may have been freed here.
        ExFreePool(h);
        h = larger;
    }
    *definition = d;
    *history = h;
    return STATUS_SUCCESS;
}

// changeCount rises only when `pending` goes from 0 to 1, so a burst of events between two
// write-backs counts as one change. Waking the writer is left to the caller.
void MarkDirty(FhThreshState& t, FhThreshHistory& h) {
    h.dirty = 1;
    if (t.pending == 0) {
        t.pending = 1;
        ++t.changeCount;
    }
}

ULONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// One event. A history shorter than the Level (left so by an import, met at high level, which
// cannot enlarge it) is counted within its own slots and cannot show Level events.
NTSTATUS Count(FhThreshState& t, const FhThreshDefinition& d, FhThreshHistory& h, ULONGLONG stamp, bool clear) {
    const ULONGLONG now = Now();
    const ULONG slots = std::min<ULONG>(d.level, h.slotCount);
    ULONGLONG* s = h.stamps;
    // A stamp of 0 stands for the present, and one from the future is cut to the present, so that
    // an event cannot lie ahead of the clock when it is entered.
    const ULONGLONG at = stamp == 0 || stamp > now ? now : stamp;
    if (s[0] > now) {
        // The clock was set back: the stamps move back with it.
        const ULONGLONG shift = s[0] - now;
        // The distances between the stamps are kept. Example: {1000, 900} met at time 700 has a
        // shift of 300 and becomes {700, 600}.
        for (ULONG i = 0; i < slots && s[i] != 0; ++i) s[i] -= shift;
    }
    for (ULONG i = 0; i < slots; ++i) {
        // Finds the event's place in the newest-first order; late events may arrive out of turn.
        // Example: 80 into {90, 70, 0} passes 90, moves 70 down one slot and gives {90, 80, 70}.
        // The oldest stamp falls off a full history, and an event older than all stamps of a full
        // history is not entered.
        if (s[i] != 0 && s[i] > at) continue;
        for (ULONG j = slots - 1; j > i; --j) s[j] = s[j - 1];
        s[i] = at;
        break;
    }
    // The last slot holds the Level-th newest event, so the threshold is exceeded when that one is
    // younger than the interval. Example: {90, 80, 70} at time 95 has an age of 25, which exceeds
    // an interval of 30 but not one of 25. The Level must be at least 1 here; the export and
    // ReadRecord turn 0 away.
    const bool exceeded = slots == d.level && s[slots - 1] != 0 && now - s[slots - 1] < d.interval;
    // Clearing makes the count start again from nothing. Without it, further events can report the
    // threshold as exceeded as long as enough of them lie within the interval.
    if (exceeded && clear) std::memset(s, 0, static_cast<std::size_t>(slots) * sizeof(ULONGLONG));
    MarkDirty(t, h);
    return exceeded ? STATUS_VLX_FH_THRESHOLD_EXCEEDED : STATUS_SUCCESS;
}

// Creates the definition, or gives an existing one a new Level and interval while its histories
// stay. Those histories are not resized here: Lookup enlarges one that has become too short when
// it next runs with `create`.
NTSTATUS Define(FhThreshState& t, ULONG componentId, const WCHAR* name, ULONGLONG intervalMs, ULONG level) {
    KIRQL old;
    KeAcquireSpinLock(&t.lock, &old);
    NTSTATUS status = STATUS_SUCCESS;
    FhThreshComponent* c = t.components;
    while (c != nullptr && c->componentId != componentId) c = c->next;
    if (c == nullptr) {
        c = static_cast<FhThreshComponent*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(FhThreshComponent), kFhThreshPoolTag));
        // If memory runs out for the definition further down, the new component stays in the list
        // without one, and a later call finds and uses it.
        if (c != nullptr) {
            *c = FhThreshComponent{t.components, componentId, nullptr};
            t.components = c;
        }
    }
    FhThreshDefinition* d = nullptr;
    if (c == nullptr) {
        status = STATUS_VLX_NO_MEMORY;
    } else {
        for (d = c->definitions; d != nullptr && !SameName(*d, name); d = d->next) {
        }
        if (d == nullptr) {
            d = static_cast<FhThreshDefinition*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(FhThreshDefinition), kFhThreshPoolTag));
            if (d == nullptr) {
                status = STATUS_VLX_NO_MEMORY;
            } else {
                std::memset(d, 0, sizeof *d);
                // Copies at most one character less than the array holds; the zeroed memory
                // supplies the terminator that SameName relies on.
                for (ULONG i = 0; i + 1 < kFhThreshNameChars && name[i] != 0; ++i) d->name[i] = Upper(name[i]);
                d->next = c->definitions;
                c->definitions = d;
            }
        }
    }
    if (d != nullptr) {
        d->level = static_cast<USHORT>(std::min<ULONG>(level, kFhThreshMaxLevel));
        constexpr ULONGLONG kMostMs = ~0ull / 10000;
        // Milliseconds become the 100 ns units of the system time: 60000 ms is 600000000 units. An
        // interval too long for 64 bits is cut first, so the product cannot wrap round to a short
        // one.
        d->interval = std::min(intervalMs, kMostMs) * 10000;
    }
    KeReleaseSpinLock(&t.lock, old);
    return status;
}

NTSTATUS LoadHistory(FhThreshState& t, ULONG componentId, const WCHAR* name, ULONGLONG instance, const UCHAR* bytes,
                     ULONGLONG byteCount, bool markDirty) {
    // Only whole stamps are accepted; this is tested before the lock is taken and before a history
    // could be created.
    if (byteCount % sizeof(ULONGLONG) != 0) return STATUS_VLX_INVALID_ARGUMENT;
    KIRQL old;
    KeAcquireSpinLock(&t.lock, &old);
    FhThreshDefinition* d = nullptr;
    FhThreshHistory* h = nullptr;
    const NTSTATUS status = Lookup(t, componentId, name, instance, true, &d, &h);
    if (NT_SUCCESS(status)) {
        const ULONGLONG given = byteCount / sizeof(ULONGLONG);
        // Replaces the whole history instead of merging. Slots beyond the given stamps become
        // empty and stamps beyond the slots are dropped, which loses the oldest because they come
        // last. The order is taken as given, so the input must be newest first.
        for (ULONG i = 0; i < h->slotCount; ++i) h->stamps[i] = i < given ? wire::LoadU64(bytes + 8ull * i) : 0;
        // Stamps just read from the registry need no writing back; imported ones do, and the
        // writer is woken for them.
        if (markDirty) {
            MarkDirty(t, *h);
            KeSetEvent(&t.wakeEvent, 0, FALSE);
        }
    }
    KeReleaseSpinLock(&t.lock, old);
    return status;
}

// The second half of a count at IRQL 27, where an event may not be set. A DPC can be queued from
// there and runs at dispatch level, where KeSetEvent is allowed.
void WakeDpc(KDPC*, PVOID, PVOID, PVOID) {
    FhThreshState& t = Th();
    KeSetEvent(&t.wakeEvent, 0, FALSE);
    InterlockedExchange(&t.dpcMayQueue, 1);
}

// ---- The registry ----

NTSTATUS OpenKey(HANDLE base, const WCHAR* name, HANDLE* key) {
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, name);
    OBJECT_ATTRIBUTES oa;
    // The handle is made a kernel handle so that it does not depend on the process in whose
    // context the call happens to run.
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, base, nullptr);
    return ZwOpenKey(key, KEY_READ, &oa);
}

NTSTATUS CreateKey(HANDLE base, const WCHAR* name, HANDLE* key) {
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, base, nullptr);
    ULONG disposition = 0;
    return ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

// Opens the root without creating it: STATUS_OBJECT_NAME_NOT_FOUND when it does not exist.
NTSTATUS OpenRoot(HANDLE* root) {
    return OpenKey(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Brenmoor\\Fault Handler"
                            u"\\Threshold",
                   root);
}

// Opens or creates the keys from the root down to `names` (each below the one before).
NTSTATUS CreatePath(std::initializer_list<const WCHAR*> names, HANDLE* key) {
    HANDLE current = nullptr;
    NTSTATUS status = OpenKey(nullptr, u"\\Registry\\Machine", &current);
    if (!NT_SUCCESS(status)) return status;
    auto step = [&](const WCHAR* name) {
        HANDLE next = nullptr;
        status = CreateKey(current, name, &next);
        // The parent is closed whether or not the child could be made. On failure `current`
        // becomes null, so the early returns below leave no handle open.
        ZwClose(current);
        current = next;
        return NT_SUCCESS(status);
    };
    for (const WCHAR* name : kRootPath) {
        if (!step(name)) return status;
    }
    for (const WCHAR* name : names) {
        if (!step(name)) return status;
    }
    *key = current;
    return STATUS_SUCCESS;
}

void ComponentName(ULONG componentId, WCHAR (&out)[kFhThreshComponentNameChars + 1]) {
    WCHAR digits[11];
    int n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(u'0' + componentId % 10);
        componentId /= 10;
    } while (componentId != 0);
    // The digits were produced from the lowest up and are turned round here. Example: 305 yields
    // 5, 0, 3 and is stored as "305". The loop above runs at least once, so 0 gives "0"; the
    // largest 32-bit value has ten digits.
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    out[n] = 0;
}

void InstanceName(ULONGLONG instance, WCHAR (&out)[17]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Takes four bits at a time from the top and keeps leading zeros, so the name has the 16
    // digits that ParseInstance demands: 0x2A becomes "000000000000002A".
    for (int i = 0; i < 16; ++i) out[i] = static_cast<WCHAR>(kHex[(instance >> (60 - 4 * i)) & 0xF]);
    out[16] = 0;
}

// A component key's name: decimal digits, at most 12 of them, a value that fits 32 bits.
bool ParseComponent(const WCHAR* name, ULONG chars, ULONG* componentId) {
    if (chars == 0 || chars > kFhThreshComponentNameChars) return false;
    ULONGLONG value = 0;
    for (ULONG i = 0; i < chars; ++i) {
        if (name[i] < u'0' || name[i] > u'9') return false;
        value = value * 10 + static_cast<ULONGLONG>(name[i] - u'0');
    }
    // With at most 12 digits the sum stays below 10 to the 12th, far from overflowing 64 bits, so
    // one range test after the loop is enough.
    if (value > 0xFFFFFFFFull) return false;
    *componentId = static_cast<ULONG>(value);
    return true;
}

bool ParseInstance(const WCHAR* name, ULONG chars, ULONGLONG* instance) {
    // Only the full form with leading zeros is an instance name; small and capital hex digits are
    // both taken.
    if (chars != 16) return false;
    ULONGLONG value = 0;
    for (ULONG i = 0; i < chars; ++i) {
        const WCHAR c = Upper(name[i]);
        ULONG digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            return false;
        }
        value = value << 4 | digit;
    }
    *instance = value;
    return true;
}

// Reads one value into the work buffer: its type and the bytes that fit. Not found answers
// STATUS_OBJECT_NAME_NOT_FOUND; a value longer than the buffer delivers its head.
NTSTATUS QueryValue(Work& w, HANDLE key, const WCHAR* name, ULONG* type, const UCHAR** data, ULONG* dataBytes,
                    ULONG* fullBytes) {
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, name);
    ULONG result = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &us, KeyValuePartialInformation, w.info, kInfoBytes, &result);
    if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) return status;
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(w.info);
    // `fullBytes` is the value's true length and `dataBytes` what was delivered. Example: a value
    // of 2000 bytes answers 2000 and 1040 - 12 = 1028. The data pointer leads into the work buffer
    // and is good only until the next read.
    constexpr ULONG kRoom = kInfoBytes - offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    *type = info->Type;
    *fullBytes = info->DataLength;
    *dataBytes = std::min(info->DataLength, kRoom);
    *data = info->Data;
    return STATUS_SUCCESS;
}

// "Threshold Level", "Time Interval" and "Local" at their types and lengths; false when one is
// missing or not so. Another failure of a read is the answer in `status`.
bool ReadDefinitionValues(Work& w, HANDLE key, ULONG* level, ULONGLONG* intervalMs, ULONG* local, NTSTATUS* status) {
    struct Wanted {
        const WCHAR* name;
        ULONG type;
        ULONG bytes;
    };
    static constexpr Wanted kWanted[3] = {
        {u"Threshold Level", REG_DWORD, 4}, {u"Time Interval", REG_BINARY, 8}, {u"Local", REG_DWORD, 4}};
    ULONGLONG values[3] = {};
    for (int i = 0; i < 3; ++i) {
        ULONG type = 0, bytes = 0, full = 0;
        const UCHAR* data = nullptr;
        const NTSTATUS s = QueryValue(w, key, kWanted[i].name, &type, &data, &bytes, &full);
        // Leaves `status` as the caller set it. That is how the caller tells a malformed
        // threshold, which it skips, from a failed read, which ends the export.
        if (s == STATUS_OBJECT_NAME_NOT_FOUND) return false;
        if (!NT_SUCCESS(s)) {
            *status = STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
            return false;
        }
        // Compares the true length, not the delivered one, so a longer value is not mistaken for a
        // good one.
        if (type != kWanted[i].type || full != kWanted[i].bytes) return false;
        values[i] = full == 4 ? wire::LoadU32(data) : wire::LoadU64(data);
    }
    *level = static_cast<ULONG>(values[0]);
    *intervalMs = values[1];
    *local = static_cast<ULONG>(values[2]);
    return true;
}

// The export's walk, with the registry mutex held. Appends within `capacity` when there is a
// buffer; `used` is the image's length, with or without one.
class ExportWalk {
public:
    ExportWalk(Work& w, UCHAR* buffer, ULONG capacity, bool includeLocal)
        : w_(w), buffer_(buffer), capacity_(capacity), includeLocal_(includeLocal) {}

    NTSTATUS Run() {
        HANDLE root = nullptr;
        NTSTATUS status = OpenRoot(&root);
        // No root key means that no threshold was ever stored: the image is then the header alone,
        // with no records.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
        status = Components(root);
        ZwClose(root);
        return status;
    }

    // Starts behind the header, whose record count is filled in only after the walk.
    ULONG used = kFhThreshImageHeaderBytes;
    ULONG records = 0;
    // Set when a malformed entry is passed over. The walk goes on, and FhThreshExport later turns
    // this into STATUS_VLX_FH_THRESH_MALFORMED while the image still carries the entries that were
    // good.
    bool skipped = false;

private:
    // The name of the subkey at `index`: false at the end of the list or on a failure (in `status`).
    bool SubkeyName(HANDLE key, ULONG index, WCHAR* out, ULONG outChars, ULONG* chars, NTSTATUS* status) {
        ULONG result = 0;
        const NTSTATUS s = ZwEnumerateKey(key, index, KeyBasicInformation, w_.info, kInfoBytes, &result);
        if (s == STATUS_NO_MORE_ENTRIES) return false;
        if (s != STATUS_SUCCESS && s != STATUS_BUFFER_OVERFLOW) {
            *status = STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
            return false;
        }
        const auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(w_.info);
        *chars = info->NameLength / sizeof(WCHAR);
        // The copy is cut to the caller's room but `chars` keeps the full length, so the caller
        // can tell that a name was too long.
        const ULONG copied = std::min(*chars, outChars);
        std::memcpy(out, info->Name, copied * sizeof(WCHAR));
        out[copied] = 0;
        return true;
    }

    // Without a buffer everything fits: such a walk only adds up the length that a second call
    // needs.
    bool Fits(ULONG bytes) { return buffer_ == nullptr || wire::Fits(capacity_, used, bytes); }

    NTSTATUS Components(HANDLE root) {
        NTSTATUS status = STATUS_SUCCESS;
        ULONG chars = 0;
        for (ULONG i = 0; SubkeyName(root, i, w_.component, kFhThreshComponentNameChars, &chars, &status); ++i) {
            ULONG componentId = 0;
            if (!ParseComponent(w_.component, chars, &componentId)) {
                skipped = true;
                continue;
            }
            HANDLE component = nullptr;
            if (!NT_SUCCESS(OpenKey(root, w_.component, &component))) return STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
            // The lower levels overwrite `info` but not this component's name. The enumeration
            // survives that because it goes by index and reads the buffer anew each time.
            status = Thresholds(component, componentId);
            ZwClose(component);
            if (!NT_SUCCESS(status)) return status;
        }
        return status;
    }

    NTSTATUS Thresholds(HANDLE component, ULONG componentId) {
        NTSTATUS status = STATUS_SUCCESS;
        ULONG chars = 0;
        for (ULONG i = 0; SubkeyName(component, i, w_.name, kFhThreshKeyNameChars, &chars, &status); ++i) {
            if (chars > kFhThreshKeyNameChars) break;
            // A name that does not fit the in-memory name with its terminator is malformed.
            if (chars >= kFhThreshNameChars) {
                skipped = true;
                continue;
            }
            HANDLE threshold = nullptr;
            if (!NT_SUCCESS(OpenKey(component, w_.name, &threshold))) return STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
            status = Threshold(threshold, componentId, chars);
            ZwClose(threshold);
            if (!NT_SUCCESS(status)) return status;
        }
        return status;
    }

    NTSTATUS Threshold(HANDLE threshold, ULONG componentId, ULONG nameChars) {
        ULONG level = 0, local = 0;
        ULONGLONG intervalMs = 0;
        NTSTATUS status = STATUS_SUCCESS;
        if (!ReadDefinitionValues(w_, threshold, &level, &intervalMs, &local, &status)) {
            if (!NT_SUCCESS(status)) return status;
            skipped = true;
            return STATUS_SUCCESS;
        }
        // A Level of 0 has no slot to count in.
        if (level == 0) {
            skipped = true;
            return STATUS_SUCCESS;
        }
        // The limited Level is both stored in the record and used for the size of its histories,
        // so a reader computes the same stride.
        level = std::min<ULONG>(level, kFhThreshMaxLevel);
        if (!Fits(kFhThreshRecordBytes)) return STATUS_VLX_BUFFER_TOO_SMALL;
        UCHAR* record = buffer_ != nullptr ? buffer_ + used : nullptr;
        if (record != nullptr) {
            using namespace fhthresh_record;
            wire::StoreU32(record + kMarker, kFhThreshRecordMarker);
            wire::StoreU32(record + kComponent, componentId);
            // The name is shorter than its field, and the zeroed buffer supplies the terminator
            // that ReadRecord looks for.
            for (ULONG i = 0; i < nameChars; ++i) wire::StoreU16(record + kName + 2 * i, w_.name[i]);
            wire::StoreU64(record + kIntervalMs, intervalMs);
            wire::StoreU32(record + kLevel, level);
            wire::StoreU32(record + kLocal, local);
        }
        // Moves on before the histories are appended; `record` keeps pointing at the fixed part so
        // that Histories can enter their count there.
        used += kFhThreshRecordBytes;
        ++records;
        // A local threshold still hands over its definition. Only its histories stay behind, and
        // the record's history count remains 0.
        if (local != 0 && !includeLocal_) return STATUS_SUCCESS;
        HANDLE log = nullptr;
        status = OpenKey(threshold, u"Log", &log);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
        status = Histories(log, record, level);
        ZwClose(log);
        return status;
    }

    NTSTATUS Histories(HANDLE log, UCHAR* record, ULONG level) {
        // One instance number and Level stamps: a Level of 3 takes 8 + 24 = 32 bytes, however long
        // the stored value is.
        const ULONG historyBytes = 8 + 8 * level;
        ULONG count = 0;
        for (ULONG i = 0;; ++i) {
            ULONG result = 0;
            NTSTATUS status = ZwEnumerateValueKey(log, i, KeyValueBasicInformation, w_.info, kInfoBytes, &result);
            if (status == STATUS_NO_MORE_ENTRIES) break;
            if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) {
                return STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
            }
            const auto* info = reinterpret_cast<const KEY_VALUE_BASIC_INFORMATION*>(w_.info);
            ULONGLONG instance = 0;
            const ULONG chars = info->NameLength / sizeof(WCHAR);
            if (info->Type != REG_BINARY || chars != 16) {
                skipped = true;
                continue;
            }
            // The name must be saved before QueryValue below, which reads into the same `info`
            // buffer that holds it.
            std::memcpy(w_.valueName, info->Name, 16 * sizeof(WCHAR));
            w_.valueName[16] = 0;
            if (!ParseInstance(w_.valueName, chars, &instance)) {
                skipped = true;
                continue;
            }
            ULONG type = 0, bytes = 0, full = 0;
            const UCHAR* data = nullptr;
            status = QueryValue(w_, log, w_.valueName, &type, &data, &bytes, &full);
            if (!NT_SUCCESS(status)) return STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
            if (!Fits(historyBytes)) return STATUS_VLX_BUFFER_TOO_SMALL;
            // Only whole stamps are copied, and no more than the Level. Example: a value of 20
            // bytes under a Level of 3 delivers min(16, 24) = 16 bytes, so two stamps are copied
            // and the third slot stays empty.
            if (buffer_ != nullptr) {
                UCHAR* out = buffer_ + used;
                wire::StoreU64(out, instance);
                // Stamps beyond the value's data stay zero: the buffer was zeroed whole.
                std::memcpy(out + 8, data, std::min(bytes & ~7u, 8 * level));
            }
            used += historyBytes;
            ++count;
        }
        // The number of good values is known only after the enumeration, so the count is entered
        // last.
        if (record != nullptr) wire::StoreU32(record + fhthresh_record::kHistoryCount, count);
        return STATUS_SUCCESS;
    }

    Work& w_;
    UCHAR* buffer_;
    ULONG capacity_;
    bool includeLocal_;
};

// ---- The write-back ----

NTSTATUS WriteHistory(Work& w, ULONG componentId, const WCHAR* name, ULONGLONG instance, ULONG slots) {
    ComponentName(componentId, w.component);
    HANDLE log = nullptr;
    if (!NT_SUCCESS(CreatePath({w.component, name, u"Log"}, &log))) return STATUS_VLX_FH_THRESH_MALFORMED;
    InstanceName(instance, w.valueName);
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, w.valueName);
    // All slots are stored, empty ones as zeros, so the value takes 8 bytes a slot. When the Level
    // differs by the time of an export, Histories cuts or pads the stamps.
    const NTSTATUS status = ZwSetValueKey(log, &us, 0, REG_BINARY, w.stamps, slots * sizeof(ULONGLONG));
    ZwClose(log);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
}

// With the registry mutex held. Every dirty history is written as its Log value; one whose write
// failed stays dirty and keeps the write-back pending, so that the next write-back writes it.
// Answers the last failure, or 0.
NTSTATUS WriteBack(Work& w) {
    FhThreshState& t = Th();
    KIRQL old;
    KeAcquireSpinLock(&t.lock, &old);
    // Cleared before the walk, not after it: a count that arrives during the walk sets it again,
    // and its change is not taken for written.
    t.pending = 0;
    // Each write-back has its own number, which marks the histories it has handled. Without it, a
    // history that keeps receiving events would turn dirty again after each write and the inner
    // loop might never end.
    const ULONG pass = ++t.writePass;
    FhThreshComponent* component = t.components;
    KeReleaseSpinLock(&t.lock, old);
    NTSTATUS last = STATUS_SUCCESS;
    // Components and definitions are never freed; a history may be replaced by a larger one, so
    // it is found anew under the lock each time.
    while (component != nullptr) {
        KeAcquireSpinLock(&t.lock, &old);
        FhThreshDefinition* definition = component->definitions;
        KeReleaseSpinLock(&t.lock, old);
        while (definition != nullptr) {
            for (;;) {
                KeAcquireSpinLock(&t.lock, &old);
                FhThreshHistory* h = definition->histories;
                while (h != nullptr && (h->dirty == 0 || h->writtenPass == pass)) h = h->next;
                if (h == nullptr) {
                    KeReleaseSpinLock(&t.lock, old);
                    break;
                }
                const ULONGLONG instance = h->instance;
                const ULONG slots = std::min<ULONG>(h->slotCount, kFhThreshWorkBytes / sizeof(ULONGLONG));
                // The stamps are copied under the lock because the registry cannot be called while
                // a spin lock is held. The count cannot change them halfway through the copy from
                // dispatch level.
                for (ULONG i = 0; i < slots; ++i) wire::StoreU64(w.stamps + 8 * i, h->stamps[i]);
                // Cleared together with the copy. An event counted after the lock is released sets
                // it again and is left to the next write-back.
                h->dirty = 0;
                h->writtenPass = pass;
                KeReleaseSpinLock(&t.lock, old);

                const NTSTATUS status = WriteHistory(w, component->componentId, definition->name, instance, slots);
                // Starts again from the head of the list, as the list may have changed while the
                // lock was free; writtenPass makes the search go past what is done.
                if (status == STATUS_SUCCESS) continue;
                last = status;
                KeAcquireSpinLock(&t.lock, &old);
                FhThreshHistory* again = definition->histories;
                while (again != nullptr && again->instance != instance) again = again->next;
                // The history is looked up by instance, since the earlier pointer may have been
                // replaced meanwhile. Its writtenPass still holds this pass, so the failed write
                // is not tried again until the next write-back.
                if (again != nullptr) MarkDirty(t, *again);
                KeReleaseSpinLock(&t.lock, old);
            }
            KeAcquireSpinLock(&t.lock, &old);
            definition = definition->next;
            KeReleaseSpinLock(&t.lock, old);
        }
        KeAcquireSpinLock(&t.lock, &old);
        component = component->next;
        KeReleaseSpinLock(&t.lock, old);
    }
    return last;
}

// ---- The image ----

struct ImageRecord {
    ULONG componentId;
    WCHAR name[kFhThreshNameChars];
    ULONGLONG intervalMs;
    ULONG level;  // as the image gives it
    ULONG local;
    ULONG historyCount;
    // Leads into the image and holds no copy, so the image must outlive the record.
    const UCHAR* histories;
    ULONG historyBytes;  // each: u64 instance and `level` stamps
};

// Reads the record at `offset` and moves `offset` past its histories. Nothing beyond `length` is
// read: a record or histories that run past it, a name without its terminator within 31
// characters and a Level of 0 answer STATUS_VLX_INVALID_ARGUMENT.
NTSTATUS ReadRecord(const UCHAR* image, ULONG length, ULONG& offset, ImageRecord& r) {
    using namespace fhthresh_record;
    if (!wire::Fits(length, offset, kFhThreshRecordBytes)) return STATUS_VLX_INVALID_ARGUMENT;
    const UCHAR* p = image + offset;
    // A wrong marker has its own status, which tells a reader that has lost its place from a
    // record with bad contents.
    if (wire::LoadU32(p + kMarker) != kFhThreshRecordMarker) return STATUS_VLX_FH_THRESH_NO_MARKER;
    r.componentId = wire::LoadU32(p + kComponent);
    bool terminated = false;
    for (ULONG i = 0; i < kFhThreshNameChars; ++i) {
        r.name[i] = wire::LoadU16(p + kName + 2 * i);
        if (r.name[i] == 0) {
            terminated = true;
            break;
        }
    }
    r.intervalMs = wire::LoadU64(p + kIntervalMs);
    r.level = wire::LoadU32(p + kLevel);
    r.local = wire::LoadU32(p + kLocal);
    r.historyCount = wire::LoadU32(p + kHistoryCount);
    if (!terminated || r.level == 0) return STATUS_VLX_INVALID_ARGUMENT;
    // Computed in 64 bits, since a large Level from the image would overflow 32.
    const ULONGLONG stride = 8 + 8ull * r.level;
    const ULONG rest = length - offset - kFhThreshRecordBytes;
    // Dividing the rest avoids a product that could overflow. Example: a Level of 3 has a stride
    // of 32, so with 100 bytes left at most 3 histories are accepted.
    if (r.historyCount > rest / stride) return STATUS_VLX_INVALID_ARGUMENT;
    r.histories = p + kFhThreshRecordBytes;
    // With at least one history the test above keeps the stride within `rest`, so it fits 32 bits.
    // With none the value may be cut, but then it is not used.
    r.historyBytes = static_cast<ULONG>(stride);
    offset += kFhThreshRecordBytes + static_cast<ULONG>(r.historyCount * stride);
    return STATUS_SUCCESS;
}

NTSTATUS LoadRecordHistories(FhThreshState& t, const ImageRecord& r, bool markDirty) {
    for (ULONG i = 0; i < r.historyCount; ++i) {
        const UCHAR* h = r.histories + static_cast<std::size_t>(i) * r.historyBytes;
        // Each history starts with its instance, and the stamps follow 8 bytes later. The image's
        // Level may exceed the limit in memory; LoadHistory then keeps the newest stamps that fit.
        const NTSTATUS status =
            LoadHistory(t, r.componentId, r.name, wire::LoadU64(h), h + 8, r.historyBytes - 8ull, markDirty);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// The definition values of an imported record, written where the export reads them.
NTSTATUS StoreDefinition(Work& w, const ImageRecord& r) {
    ComponentName(r.componentId, w.component);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(CreatePath({w.component, r.name}, &key))) return STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
    UCHAR interval[8];
    wire::StoreU64(interval, r.intervalMs);
    // Limited as in Define and in the export, so registry and memory hold the same Level.
    ULONG level = std::min<ULONG>(r.level, kFhThreshMaxLevel);
    ULONG local = r.local != 0 ? 1 : 0;
    struct Value {
        const WCHAR* name;
        ULONG type;
        PVOID data;
        ULONG bytes;
    };
    const Value values[3] = {{u"Time Interval", REG_BINARY, interval, 8},
                             {u"Threshold Level", REG_DWORD, &level, 4},
                             {u"Local", REG_DWORD, &local, 4}};
    NTSTATUS status = STATUS_SUCCESS;
    for (const Value& v : values) {
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, v.name);
        // A failure ends the loop but leaves the values already written. A new key that lacks one
        // of the three is skipped by the export as malformed.
        if (!NT_SUCCESS(ZwSetValueKey(key, &us, 0, v.type, v.data, v.bytes))) {
            status = STATUS_VLX_FH_THRESH_REGISTRY_FAILURE;
            break;
        }
    }
    ZwClose(key);
    return status;
}

}  // namespace

// ---- Exported ----

void FhThreshInitialize() {
    FhThreshState& t = Th();
    ExInitializeFastMutex(&t.registryMutex);
    KeInitializeSpinLock(&t.lock);
    KeInitializeEvent(&t.wakeEvent, NotificationEvent, FALSE);
    KeInitializeDpc(&t.wakeDpc, WakeDpc, nullptr);
    t.dpcMayQueue = 1;
    // Set last, when the locks, the event and the DPC are ready, because FhThreshStart goes by
    // this flag.
    t.flags = t.flags | FH_THRESH_INITIALIZED;
}

NTSTATUS FhThreshStart() {
    FhThreshState& t = Th();
    if ((t.flags & FH_THRESH_INITIALIZED) == 0) return STATUS_VLX_FH_THRESH_NOT_STARTED;
    ULONG length = 0;
    // The first call has no buffer and only measures; the second fills a buffer of that length.
    // Should the tree grow in between, the second call fails for lack of room and so does the
    // start.
    NTSTATUS status = FhThreshExport(nullptr, &length, 1);
    // Malformed entries do not prevent a start: the good ones are loaded, and the status is kept
    // in `exported` to be returned at the end.
    if (status != STATUS_SUCCESS && status != STATUS_VLX_FH_THRESH_MALFORMED) return status;
    auto* image = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length, kFhThreshPoolTag));
    if (image == nullptr) return STATUS_VLX_NO_MEMORY;
    status = FhThreshExport(image, &length, 1);
    if (status != STATUS_SUCCESS && status != STATUS_VLX_FH_THRESH_MALFORMED) {
        ExFreePool(image);
        return status;
    }
    const NTSTATUS exported = status;
    const ULONG records = wire::LoadU32(image);
    ULONG offset = kFhThreshImageHeaderBytes;
    status = STATUS_SUCCESS;
    for (ULONG i = 0; i < records; ++i) {
        ImageRecord r{};
        status = ReadRecord(image, length, offset, r);
        if (status == STATUS_SUCCESS) status = Define(t, r.componentId, r.name, r.intervalMs, r.level);
        // These histories have just come from the registry, so they are not marked dirty and cause
        // no write-back.
        if (status == STATUS_SUCCESS) status = LoadRecordHistories(t, r, false);
        if (status != STATUS_SUCCESS) break;
    }
    ExFreePool(image);
    if (status != STATUS_SUCCESS) return status;

    HANDLE thread = nullptr;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, FhThreshWriterThread,
                                         nullptr))) {
        return STATUS_VLX_FH_THRESH_NO_WRITER;
    }
    ZwClose(thread);
    // Set only when the definitions are loaded and the writer exists. Until then counts are
    // refused, and the writer ignores a wake.
    t.flags = t.flags | FH_THRESH_STARTED;
    return exported;
}

NTSTATUS VlxFh_ThresholdEventLog(ULONG componentId, const WCHAR* name, ULONGLONG instance, ULONGLONG timeStamp,
                                 UCHAR clearHistory) {
    FhThreshState& t = Th();
    if ((t.flags & FH_THRESH_STARTED) == 0) return STATUS_VLX_FH_THRESH_NOT_STARTED;
    if (name == nullptr) return STATUS_VLX_FH_THRESH_NOT_FOUND;
    KIRQL old;
    KeAcquireSpinLock(&t.lock, &old);
    FhThreshDefinition* d = nullptr;
    FhThreshHistory* h = nullptr;
    // The first event of an instance creates its history, so a count fails only for an unknown
    // threshold or for lack of memory.
    NTSTATUS status = Lookup(t, componentId, name, instance, true, &d, &h);
    if (NT_SUCCESS(status)) {
        status = Count(t, *d, *h, timeStamp, clearHistory != 0);
        // Set while the spin lock is still held, which is allowed because the wait argument is
        // FALSE.
        KeSetEvent(&t.wakeEvent, 0, FALSE);
    }
    KeReleaseSpinLock(&t.lock, old);
    return status;
}

NTSTATUS FhThreshCountAtHighLevel(ULONG componentId, const WCHAR* name, ULONGLONG instance, ULONGLONG timeStamp,
                                  UCHAR clearHistory) {
    FhThreshState& t = Th();
    if ((t.flags & FH_THRESH_STARTED) == 0) return STATUS_VLX_FH_THRESH_NOT_STARTED;
    if (name == nullptr) return STATUS_VLX_FH_THRESH_NOT_FOUND;
    FhThreshDefinition* d = nullptr;
    FhThreshHistory* h = nullptr;
    // Neither locks nor allocates. An instance without a history is therefore not counted but
    // answered as not found, and a short history is used at its present length.
    NTSTATUS status = Lookup(t, componentId, name, instance, false, &d, &h);
    if (!NT_SUCCESS(status)) return status;
    status = Count(t, *d, *h, timeStamp, clearHistory != 0);
    // Only the call that changes the flag from 1 to 0 queues the DPC, so a burst of counts shares
    // one. WakeDpc sets the flag back to 1.
    if (InterlockedExchange(&t.dpcMayQueue, 0) == 1) KeInsertQueueDpc(&t.wakeDpc, nullptr, nullptr);
    return status;
}

NTSTATUS FhThreshExport(PVOID buffer, PULONG length, UCHAR includeLocal) {
    if (length == nullptr) return STATUS_VLX_INVALID_ARGUMENT;
    FhThreshState& t = Th();
    Work* w = AllocateWork();
    if (w == nullptr) return STATUS_VLX_NO_MEMORY;
    auto* out = static_cast<UCHAR*>(buffer);
    const ULONG capacity = *length;
    // The walk relies on zeros here: they end the names, mark the empty stamp slots and stand for
    // the history count of a record without histories.
    if (out != nullptr) std::memset(out, 0, capacity);
    ExAcquireFastMutex(&t.registryMutex);
    NTSTATUS status = STATUS_SUCCESS;
    // The walk reads the registry and not memory, so outstanding counts are written first. The
    // mutex is held over both steps, so no import or writer pass comes between them.
    if (t.pending != 0) status = WriteBack(*w);
    ExportWalk walk(*w, out, capacity, includeLocal != 0);
    if (status == STATUS_SUCCESS) {
        if (out != nullptr && capacity < kFhThreshImageHeaderBytes) {
            status = STATUS_VLX_BUFFER_TOO_SMALL;
        } else {
            status = walk.Run();
        }
    }
    *length = walk.used;
    if (status == STATUS_SUCCESS && out != nullptr) {
        // The record count goes in before the seal, because the sealed range begins with the
        // header that holds it.
        wire::StoreU32(out, walk.records);
        ZeroSumSeal({out, walk.used}, 4);
    }
    ExReleaseFastMutex(&t.registryMutex);
    ExFreePool(w);
    if (status == STATUS_SUCCESS && walk.skipped) return STATUS_VLX_FH_THRESH_MALFORMED;
    return status;
}

NTSTATUS FhThreshImport(const void* buffer, ULONG length) {
    FhThreshState& t = Th();
    if ((t.flags & FH_THRESH_STARTED) == 0) {
        const NTSTATUS status = FhThreshStart();
        if (status != STATUS_SUCCESS) return status;
    }
    if (buffer == nullptr || length < kFhThreshImageHeaderBytes) return STATUS_VLX_INVALID_ARGUMENT;
    Work* w = AllocateWork();
    if (w == nullptr) return STATUS_VLX_NO_MEMORY;
    const auto* image = static_cast<const UCHAR*>(buffer);
    // Held for the whole import, so that no write-back or export sees the registry with only part
    // of the image stored.
    ExAcquireFastMutex(&t.registryMutex);
    const ULONG records = wire::LoadU32(image);
    ULONG offset = kFhThreshImageHeaderBytes;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < records; ++i) {
        ImageRecord r{};
        status = ReadRecord(image, length, offset, r);
        // The order matters: the definition goes to the registry, then into memory, and only then
        // can histories be loaded, since Lookup needs the definition. A failing record ends the
        // import, while the records before it stay in force.
        if (status == STATUS_SUCCESS) status = StoreDefinition(*w, r);
        if (status == STATUS_SUCCESS) status = Define(t, r.componentId, r.name, r.intervalMs, r.level);
        // Marked dirty because only the definition was stored above; the writer thread puts the
        // histories into the registry after the mutex is released.
        if (status == STATUS_SUCCESS) status = LoadRecordHistories(t, r, true);
        if (status != STATUS_SUCCESS) break;
    }
    ExReleaseFastMutex(&t.registryMutex);
    ExFreePool(w);
    return status;
}

NTSTATUS FhThreshGetState(PULONG changeCount, PUCHAR allWrittenBack) {
    FhThreshState& t = Th();
    if ((t.flags & FH_THRESH_STARTED) == 0) return STATUS_VLX_FH_THRESH_NOT_STARTED;
    // WriteBack clears `pending` before it writes. Taking the mutex waits for a write-back in
    // progress, without which this call could report everything written while writes were still
    // under way.
    ExAcquireFastMutex(&t.registryMutex);
    KIRQL old;
    KeAcquireSpinLock(&t.lock, &old);
    if (changeCount != nullptr) *changeCount = t.changeCount;
    if (allWrittenBack != nullptr) *allWrittenBack = t.pending == 0 ? 1 : 0;
    KeReleaseSpinLock(&t.lock, old);
    ExReleaseFastMutex(&t.registryMutex);
    return STATUS_SUCCESS;
}

void FhThreshWriterThread(PVOID) {
    FhState& fh = Fh();
    FhThreshState& t = fh.thresh;
    if (Mon().params.DisableRealTimeThreads == 0) KeSetPriorityThread(KeGetCurrentThread(), kFhThreshWriterPriority);
    t.writerPriority = KeQueryPriorityThread(KeGetCurrentThread());
    Work* w = AllocateWork();
    // Taken once for the life of the thread, so that a later shortage of memory cannot stop a
    // write-back. Without it nothing could be written, hence the bug check.
    if (w == nullptr) VlxFh_BugCheck(kFhComponentId, __LINE__, FH_SRC_THRESH, STATUS_VLX_NO_MEMORY, 0);
    for (;;) {
        KeWaitForSingleObject(&t.wakeEvent, Executive, KernelMode, FALSE, nullptr);
        // Cleared before the write-back, so that a count during it leads to another round.
        KeClearEvent(&t.wakeEvent);
        if ((t.flags & FH_THRESH_STARTED) == 0) continue;
        ExAcquireFastMutex(&t.registryMutex);
        const NTSTATUS status = WriteBack(*w);
        ++t.writerWriteBacks;
        ExReleaseFastMutex(&t.registryMutex);
        if (status == STATUS_SUCCESS) continue;
        DbgPrint("VLXMON: FH: threshold write-back failed: 0x%08lX\n", static_cast<ULONG>(status));
        FhPostEvent(static_cast<ULONG>(status), nullptr, 0, 0, nullptr, 0, false);
        // The failures add up over the life of the thread; a success in between does not reset
        // them. Example: with a maximum of 3, the fourth failure ends in the bug check. Before
        // that, failed histories stay dirty and are tried again at the next wake or export.
        if (++t.writeBackFailures > fh.params.MaxThresholdWritebackErrors) {
            VlxFh_BugCheck(kFhComponentId, __LINE__, FH_SRC_THRESH, status, 0);
        }
    }
}

// Takes no lock. The definition found stays valid, because definitions are not freed, but its
// Level and interval may change with a later import.
const FhThreshDefinition* FhThreshFindDefinition(ULONG componentId, const WCHAR* name) {
    return FindDefinition(Th(), componentId, name);
}

// Takes no lock either, and its answer may go stale: Lookup frees a history when it puts a larger
// one in its place. A null definition is accepted, so the result of FhThreshFindDefinition can be
// passed straight in.
const FhThreshHistory* FhThreshFindHistory(const FhThreshDefinition* definition, ULONGLONG instance) {
    if (definition == nullptr) return nullptr;
    for (const FhThreshHistory* h = definition->histories; h != nullptr; h = h->next) {
        if (h->instance == instance) return h;
    }
    return nullptr;
}
