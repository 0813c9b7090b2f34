/*
 * Answers the kernel's registry calls, both the Rtl calls that take a base and a path and the
 * handle-based Zw kind, on top of the in-memory Registry. A call first turns its handle or path
 * into a KeyRef, through KeyFromHandle or ResolveRtlKey, then asks the registry's call fault where
 * one applies, and only then reads or changes the key. Answers for key and value queries are built
 * whole as byte records and cut to the caller's buffer by CopyRecord. Table queries run through
 * TableQuery, which walks the caller's rows and hands values to routines or stores them directly.
 */
#include "platform/registry/registry_api.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry_strings.h"

namespace platform {
namespace {

// MapAccess turns this generic bit into KEY_EXECUTE.
constexpr ACCESS_MASK GENERIC_EXECUTE_ACCESS = 0x20000000;
// Rows a query table may hold before its terminator; a table without one is a caller's bug.
constexpr std::size_t kMaxQueryTableRows = 4096;
// Characters of an environment block that expansion looks at.
constexpr std::size_t kMaxEnvironmentChars = 32768;

// Counts the units before the terminator. The string must be non-null and terminated, since
// nothing else stops the scan.
std::size_t WideLength(PCWSTR s) {
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// A null pointer reads as an empty name, which for values means the key's default value. The view
// borrows the caller's characters, so it must not outlive them.
std::u16string_view View(PCWSTR s) { return s == nullptr ? std::u16string_view() : std::u16string_view(s, WideLength(s)); }

// Length counts bytes and needs no terminator behind it, so it is halved here: a Length of 10
// gives 5 characters. A null string or null Buffer gives an empty view.
std::u16string_view View(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

// Replaces the generic bits of a request with the key rights they stand for and keeps the specific
// bits as asked. Nothing is refused here: the result is what the new handle will carry, and
// KeyFromHandle checks later calls against it.
ACCESS_MASK MapAccess(ACCESS_MASK desired) {
    ACCESS_MASK granted = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE_ACCESS | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) granted |= KEY_READ;
    if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE_ACCESS) granted |= KEY_EXECUTE;
    // MAXIMUM_ALLOWED is answered like GENERIC_ALL, as keys have no security descriptor that could
    // limit it.
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= KEY_ALL_ACCESS;
    return granted;
}

// The key a handle names, when the handle grants the access the call needs.
NTSTATUS KeyFromHandle(Registry& registry, HandleTable& handles, HANDLE handle, ACCESS_MASK needed, KeyRef* key) {
    // The typed look-up finds key objects only. The second, untyped one tells a handle to some
    // other kind of object (type mismatch) from a value that names no object (invalid handle).
    auto* object = handles.Lookup<RegistryKeyObject>(handle);
    if (object == nullptr) {
        return handles.Lookup<HandleObject>(handle) != nullptr ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_INVALID_HANDLE;
    }
    // Deletion is tested before the access rights, so a handle to a deleted key answers
    // STATUS_KEY_DELETED even when it also lacks the needed right.
    if (object->Key()->IsDeleted()) return STATUS_KEY_DELETED;
    // A key of another Registry must not be used here, because changes would then be recorded
    // against the wrong one.
    if (object->Key()->Owner() != &registry) return STATUS_INVALID_HANDLE;
    // Every needed bit must be granted. A needed mask of 0 passes with any handle, which callers
    // use when they only want the key.
    if ((object->GrantedAccess() & needed) != needed) return STATUS_ACCESS_DENIED;
    *key = object->Key();
    return STATUS_SUCCESS;
}

// The key that RelativeTo and Path name for the Rtl calls.
NTSTATUS ResolveRtlKey(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path, ACCESS_MASK needed,
                       KeyRef* key) {
    // With this flag the path argument is not a string but a handle in disguise, so it must not be
    // read as text. It goes through the same checks as in the handle-based calls.
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        if (handles == nullptr) return STATUS_INVALID_HANDLE;
        HANDLE handle = reinterpret_cast<HANDLE>(const_cast<PWSTR>(path));
        return KeyFromHandle(registry, *handles, handle, needed, key);
    }
    // The optional flag only changes how QueryRegistryValues treats a missing key, so it is
    // dropped before the base number is checked against its range.
    const ULONG base = relativeTo & ~RTL_REGISTRY_OPTIONAL;
    if (base >= RTL_REGISTRY_MAXIMUM) return STATUS_INVALID_PARAMETER;
    std::u16string full;
    // An absolute path has no base to fall back on, so null is an error here. For the other bases
    // a null or empty path names the base key itself.
    if (base == RTL_REGISTRY_ABSOLUTE) {
        if (path == nullptr) return STATUS_OBJECT_PATH_SYNTAX_BAD;
        full = View(path);
    } else {
        // For RTL_REGISTRY_SERVICES both "Disk\Parameters" and "\Disk\Parameters" end up as
        // "...\Services\Disk\Parameters". The separator is added only when something follows, so
        // the path gets no trailing backslash.
        full = RegistryRelativeBase(base);
        std::u16string_view rest = View(path);
        if (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);  // tolerated, as callers write both
        if (!rest.empty()) {
            full += u'\\';
            full += rest;
        }
    }
    // The needed access matters only for a handle, which carries granted rights; a key opened by
    // path has none to compare.
    return registry.OpenKey(nullptr, full, key);
}

// ---- Information records ------------------------------------------------------------------

template <class T>
void Put(std::vector<std::uint8_t>& record, std::size_t offset, T value) {
    // The record is a plain byte vector, so fields are copied in rather than written through a
    // cast pointer. The record must already be large enough to hold the field at this offset.
    std::memcpy(record.data() + offset, &value, sizeof value);
}

void PutBytes(std::vector<std::uint8_t>& record, std::size_t offset, const void* data, std::size_t size) {
    // An empty name or value may have a null data pointer, which memcpy must not be given even for
    // a size of zero.
    if (size != 0) std::memcpy(record.data() + offset, data, size);
}

// The records and the maxima in KeyRecord count names in bytes, without a terminator: "Start" is
// 10.
ULONG Bytes(std::u16string_view name) { return static_cast<ULONG>(name.size() * sizeof(WCHAR)); }

// Copies a built record to the caller: nothing and STATUS_BUFFER_TOO_SMALL when even the fixed
// part does not fit, as much as fits and STATUS_BUFFER_OVERFLOW when the name or data does not;
// ResultLength always receives the whole record's size.
NTSTATUS CopyRecord(const std::vector<std::uint8_t>& record, std::size_t fixedSize, PVOID buffer, ULONG length,
                    PULONG resultLength) {
    // The length is reported before the buffer is judged, so a caller can pass length 0 and a null
    // buffer to learn the size it needs. That makes ResultLength mandatory.
    if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    *resultLength = static_cast<ULONG>(record.size());
    // This comes before the null test, so a null buffer with too small a length answers
    // STATUS_BUFFER_TOO_SMALL, not a parameter error.
    if (length < fixedSize) return STATUS_BUFFER_TOO_SMALL;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    // With a 12-byte fixed part and a 20-byte record, a 16-byte buffer gets the first 16 bytes and
    // STATUS_BUFFER_OVERFLOW. The length fields inside still give the full sizes, not the cut
    // ones.
    const std::size_t copied = std::min<std::size_t>(length, record.size());
    std::memcpy(buffer, record.data(), copied);
    return copied < record.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Builds the complete record for one value, then lets CopyRecord cut it to the caller's buffer.
// Each class sets fixed to the offset of its variable part, which is the least a caller's buffer
// must hold.
NTSTATUS ValueRecord(const RegistryValue& value, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                     PULONG resultLength) {
    const ULONG nameBytes = Bytes(value.name);
    const ULONG dataBytes = static_cast<ULONG>(value.data.size());
    std::vector<std::uint8_t> record;
    std::size_t fixed;
    switch (infoClass) {
        case KeyValueBasicInformation:
            fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            // Filling with zeros gives the fields that are not set below, such as TitleIndex, a
            // defined value.
            record.assign(fixed + nameBytes, 0);
            Put<ULONG>(record, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), value.type);
            Put<ULONG>(record, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), nameBytes);
            PutBytes(record, fixed, value.name.data(), nameBytes);
            break;
        case KeyValueFullInformation: {
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // The data starts at the next multiple of four after the name. With a fixed part of 20
            // bytes and the name "Start" (10 bytes), 20 + 10 + 3 = 33 rounds down to 32, leaving
            // two zero bytes of padding.
            const std::size_t dataOffset = (fixed + nameBytes + 3) & ~std::size_t{3};
            record.assign(dataOffset + dataBytes, 0);
            Put<ULONG>(record, offsetof(KEY_VALUE_FULL_INFORMATION, Type), value.type);
            Put<ULONG>(record, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), static_cast<ULONG>(dataOffset));
            Put<ULONG>(record, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), dataBytes);
            Put<ULONG>(record, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), nameBytes);
            PutBytes(record, fixed, value.name.data(), nameBytes);
            PutBytes(record, dataOffset, value.data.data(), dataBytes);
            break;
        }
        // This class leaves the name out; a REG_DWORD of 4 bytes makes a record of 12 + 4 = 16
        // bytes.
        case KeyValuePartialInformation:
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            record.assign(fixed + dataBytes, 0);
            Put<ULONG>(record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), value.type);
            Put<ULONG>(record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), dataBytes);
            PutBytes(record, fixed, value.data.data(), dataBytes);
            break;
        // An unknown class is refused before CopyRecord runs, so ResultLength is left untouched.
        default:
            return STATUS_INVALID_PARAMETER;
    }
    return CopyRecord(record, fixed, buffer, length, resultLength);
}

// Keys keep no class and no write time: both read as empty and zero.
NTSTATUS KeyRecord(const RegistryKey& key, KEY_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                   PULONG resultLength) {
    // As a ClassOffset this says that no class name follows, while ClassLength stays at zero from
    // the fill.
    constexpr ULONG kNoClass = 0xFFFFFFFF;
    const ULONG nameBytes = Bytes(key.Name());
    std::vector<std::uint8_t> record;
    std::size_t fixed;
    switch (infoClass) {
        case KeyBasicInformation:
            fixed = offsetof(KEY_BASIC_INFORMATION, Name);
            record.assign(fixed + nameBytes, 0);
            Put<ULONG>(record, offsetof(KEY_BASIC_INFORMATION, NameLength), nameBytes);
            PutBytes(record, fixed, key.Name().data(), nameBytes);
            break;
        case KeyNodeInformation:
            fixed = offsetof(KEY_NODE_INFORMATION, Name);
            record.assign(fixed + nameBytes, 0);
            Put<ULONG>(record, offsetof(KEY_NODE_INFORMATION, ClassOffset), kNoClass);
            Put<ULONG>(record, offsetof(KEY_NODE_INFORMATION, NameLength), nameBytes);
            PutBytes(record, fixed, key.Name().data(), nameBytes);
            break;
        case KeyFullInformation: {
            // Without a class there is no variable part, so the record is exactly its fixed part.
            // CopyRecord can then answer success or STATUS_BUFFER_TOO_SMALL, but not an overflow.
            fixed = offsetof(KEY_FULL_INFORMATION, Class);
            record.assign(fixed, 0);
            // The maxima let a caller size one buffer for enumerating everything below the key.
            // They are in bytes without terminators, and stay 0 for a key with no subkeys or
            // values.
            ULONG maxName = 0, maxValueName = 0, maxValueData = 0;
            for (std::size_t i = 0; i < key.SubkeyCount(); ++i) maxName = std::max(maxName, Bytes(key.SubkeyAt(i)->Name()));
            for (std::size_t i = 0; i < key.ValueCount(); ++i) {
                maxValueName = std::max(maxValueName, Bytes(key.ValueAt(i)->name));
                maxValueData = std::max(maxValueData, static_cast<ULONG>(key.ValueAt(i)->data.size()));
            }
            Put<ULONG>(record, offsetof(KEY_FULL_INFORMATION, ClassOffset), kNoClass);
            Put<ULONG>(record, offsetof(KEY_FULL_INFORMATION, SubKeys), static_cast<ULONG>(key.SubkeyCount()));
            Put<ULONG>(record, offsetof(KEY_FULL_INFORMATION, MaxNameLen), maxName);
            Put<ULONG>(record, offsetof(KEY_FULL_INFORMATION, Values), static_cast<ULONG>(key.ValueCount()));
            Put<ULONG>(record, offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), maxValueName);
            Put<ULONG>(record, offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), maxValueData);
            break;
        }
        case KeyNameInformation: {
            // The path is built on request from the stored names, so it shows the case of the
            // creators, not that of the path used to open the key.
            const std::u16string path = key.FullPath();
            fixed = offsetof(KEY_NAME_INFORMATION, Name);
            record.assign(fixed + Bytes(path), 0);
            Put<ULONG>(record, offsetof(KEY_NAME_INFORMATION, NameLength), Bytes(path));
            PutBytes(record, fixed, path.data(), Bytes(path));
            break;
        }
        default:
            return STATUS_INVALID_PARAMETER;
    }
    return CopyRecord(record, fixed, buffer, length, resultLength);
}

// ---- The query table ----------------------------------------------------------------------

std::vector<std::uint8_t> ToBytes(std::u16string_view units) {
    // The units are copied as they lie in memory, which matches the stored UTF-16LE form on a
    // little-endian host.
    std::vector<std::uint8_t> out(units.size() * 2);
    std::memcpy(out.data(), units.data(), out.size());
    return out;
}

// %NAME% references replaced from an environment block ("NAME=value\0...\0\0"); unknown names
// stay as written.
std::vector<std::uint8_t> ExpandEnvironment(const std::vector<std::uint8_t>& data, PCWSTR environment) {
    std::u16string text = Utf16FromLeBytes(data);
    // Only the text before the first terminator is expanded. Without a terminator find gives npos
    // and substr keeps the whole string.
    text = text.substr(0, text.find(u'\0'));
    std::vector<std::pair<std::u16string_view, std::u16string_view>> variables;
    // Collects the variables as views into the caller's block, so the block must stay unchanged
    // until the expansion is done. An empty entry, the second of the two closing terminators, ends
    // the list.
    for (std::size_t i = 0; i < kMaxEnvironmentChars && environment[i] != 0;) {
        const std::u16string_view entry(environment + i, WideLength(environment + i));
        // The search starts at the second character because a name may itself begin with "=":
        // "=C:=C:\Temp" is split into the name "=C:" and the value "C:\Temp". Entries without a
        // separator are skipped.
        const std::size_t equals = entry.find(u'=', 1);
        if (equals != std::u16string_view::npos) variables.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
        i += entry.size() + 1;
    }
    std::u16string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find(u'%', pos);
        // A reference needs both percent signs. When either is missing, the rest of the text is
        // copied as it stands and the loop ends.
        const std::size_t close = open == std::u16string::npos ? open : text.find(u'%', open + 1);
        if (close == std::u16string::npos) {
            out += text.substr(pos);
            break;
        }
        out += text.substr(pos, open - pos);
        const std::u16string_view name = std::u16string_view(text).substr(open + 1, close - open - 1);
        bool found = false;
        for (const auto& [varName, varValue] : variables) {
            // Names match without regard to case and the first match wins. An empty name is
            // excluded, so "%%" stays as written.
            if (!name.empty() && RegistryNamesEqual(varName, name)) {
                // The value goes straight to the output, which is not scanned again, so a percent
                // sign inside a value does not start another reference.
                out += varValue;
                found = true;
                break;
            }
        }
        if (found) {
            pos = close + 1;
        } else {
            // In "100%%TEMP%" the first pair of signs encloses nothing, so one "%" is written and
            // the scan resumes at the second sign. That one then opens %TEMP%, which is replaced.
            // The position still moves forward each round, because the closing sign lies after the
            // opening one.
            out += u'%';
            out += name;
            pos = close;  // the closing % may open the next reference
        }
    }
    // The terminator was cut off together with the text behind it, and the result must again be a
    // terminated string.
    out.push_back(u'\0');
    return ToBytes(out);
}

// A DIRECT row's store: strings into the UNICODE_STRING at EntryContext; other data of at most
// four bytes into the ULONG there; longer data into a buffer whose first LONG gives its size,
// negative for "data only", positive for "length, type, then data".
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& row, ULONG type, const std::vector<std::uint8_t>& data) {
    if (row.EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
    // Deliver splits a multi-string into single strings first, so REG_MULTI_SZ arrives here only
    // from rows with the no-expand flag.
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        auto* target = static_cast<UNICODE_STRING*>(row.EntryContext);
        // An odd last byte cannot be part of a UTF-16 character and is dropped.
        std::size_t textBytes = data.size() & ~std::size_t{1};
        // One stored terminator is taken off, since Length must not count it. "ab" stored in 6
        // bytes gives a Length of 4 and needs a MaximumLength of at least 6. A multi-string ends
        // in two terminators and keeps the first of them within its Length.
        if (textBytes >= 2 && data[textBytes - 1] == 0 && data[textBytes - 2] == 0) textBytes -= 2;
        // The size check comes first so that a ULONG mistaken for a counted string (a small
        // number reads as MaximumLength 0) is refused before its "Buffer" is looked at.
        if (textBytes + sizeof(WCHAR) > target->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
        // NT allocates a buffer when Buffer is null; no driver here relies on that.
        if (target->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
        std::memcpy(target->Buffer, data.data(), textBytes);
        target->Buffer[textBytes / sizeof(WCHAR)] = 0;
        // The size check above keeps textBytes below MaximumLength, itself a USHORT, so the cast
        // loses nothing.
        target->Length = static_cast<USHORT>(textBytes);
        return STATUS_SUCCESS;
    }
    if (data.size() <= sizeof(ULONG)) {
        // Only the bytes that exist are written: a 1-byte value changes one byte of the caller's
        // ULONG and leaves the other three, and an empty value changes nothing. Both count as
        // success.
        if (!data.empty()) std::memcpy(row.EntryContext, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    // The caller's size sits in the same memory that is about to receive the data, so it must be
    // read out before anything is written.
    LONG size;
    std::memcpy(&size, row.EntryContext, sizeof size);
    auto* target = static_cast<std::uint8_t*>(row.EntryContext);
    if (size < 0) {
        // The size is widened before it is negated because the smallest LONG has no positive
        // counterpart in 32 bits. A size of -16 accepts up to 16 bytes of data.
        if (data.size() > static_cast<std::size_t>(-static_cast<LONGLONG>(size))) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(target, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    // The size is not negative here and covers the two header fields as well: 10 bytes of data
    // need a size of at least 18. A size of 0 is therefore refused.
    if (data.size() + 2 * sizeof(ULONG) > static_cast<std::size_t>(size)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG length = static_cast<ULONG>(data.size());
    std::memcpy(target, &length, sizeof length);
    std::memcpy(target + sizeof(ULONG), &type, sizeof type);
    std::memcpy(target + 2 * sizeof(ULONG), data.data(), data.size());
    return STATUS_SUCCESS;
}

// Holds what stays the same during one table query, while Run tracks the key the rows currently
// read from. A value passes from QueryNamed or EnumerateValues, or from a row's default in Absent,
// to Deliver, which checks and converts it, and on to DeliverOne, which stores it or calls the
// routine.
class TableQuery {
public:
    TableQuery(Registry& registry, PVOID context, PVOID environment)
        : registry_(registry), context_(context), environment_(static_cast<PCWSTR>(environment)) {}

    // Handles the rows in order until the terminating row, and the first failing status, a
    // routine's included, ends the query. Rows handled before that keep their effects.
    NTSTATUS Run(const KeyRef& top, PRTL_QUERY_REGISTRY_TABLE table) {
        KeyRef current = top;
        for (std::size_t rowIndex = 0;; ++rowIndex) {
            // The table carries no row count, so this bound stops a walk over a table whose
            // terminator is absent.
            if (rowIndex == kMaxQueryTableRows) return STATUS_INVALID_PARAMETER;
            RTL_QUERY_REGISTRY_TABLE& row = table[rowIndex];
            // A subkey or direct row may lawfully lack a routine, so a missing routine ends the
            // table only when neither flag is set.
            if (row.QueryRoutine == nullptr &&
                (row.Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)) == 0) {
                return STATUS_SUCCESS;  // the terminating row
            }
            // The return to the starting key happens before the row is handled, so it applies to
            // this row and to those after it.
            if (row.Flags & RTL_QUERY_REGISTRY_TOPKEY) current = top;
            NTSTATUS status;
            if (row.Flags & RTL_QUERY_REGISTRY_SUBKEY) {
                if (row.Name == nullptr) return STATUS_INVALID_PARAMETER;
                // Subkey paths are relative to the key the query started at, and the subkey stays
                // current for the rows that follow. A missing subkey ends the query with
                // STATUS_OBJECT_NAME_NOT_FOUND, which table readers treat as "use the defaults".
                status = registry_.OpenKey(top, View(row.Name), &current);
                if (!NT_SUCCESS(status)) return status;
                // Here the row has done its work by moving the current key; the next rows read
                // their values from there.
                if (row.QueryRoutine == nullptr || (row.Flags & RTL_QUERY_REGISTRY_DIRECT)) continue;
                // A subkey row with a routine also hands it every value of the subkey, its name
                // having named the key rather than a value.
                status = EnumerateValues(current, row);
            } else if (row.Name == nullptr) {
                // A direct row has a single target, so it must name the one value to store.
                if (row.Flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
                // The routine is called once without anything being read, so this works even when
                // the key has no values.
                if (row.Flags & RTL_QUERY_REGISTRY_NOVALUE) {
                    status = row.QueryRoutine(nullptr, REG_NONE, nullptr, 0, context_, row.EntryContext);
                } else {
                    status = EnumerateValues(current, row);
                }
            } else {
                status = QueryNamed(current, row);
            }
            if (!NT_SUCCESS(status)) return status;
        }
    }

private:
    NTSTATUS QueryNamed(const KeyRef& key, RTL_QUERY_REGISTRY_TABLE& row) {
        // An empty but non-null name reaches this point and asks for the key's default value; a
        // null name enumerates instead.
        const RegistryValue* stored = key->FindValue(View(row.Name));
        if (stored == nullptr) return Absent(row, row.Name);
        const RegistryValue value = *stored;  // the routine may change the registry
        NTSTATUS status = Deliver(row, row.Name, value.type, value.data);
        // The value is removed only after it was delivered successfully, so a routine that fails
        // leaves it in place. The row's status is that of the delivery, whatever the deletion
        // answers.
        if (NT_SUCCESS(status) && (row.Flags & RTL_QUERY_REGISTRY_DELETE)) registry_.DeleteValue(key, value.name);
        return status;
    }

    // A row without a name: every value of the key, in order. The values are taken as they are
    // when the row starts, so a routine that writes to the key cannot make the walk endless.
    NTSTATUS EnumerateValues(const KeyRef& key, RTL_QUERY_REGISTRY_TABLE& row) {
        // A key without values counts as one absent value, so the row's default or its required
        // flag still takes effect. The routine then gets a null name.
        if (key->ValueCount() == 0) return Absent(row, nullptr);
        std::vector<RegistryValue> values;
        for (std::size_t i = 0; i < key->ValueCount(); ++i) values.push_back(*key->ValueAt(i));
        for (const RegistryValue& value : values) {
            std::u16string name = value.name;  // the routine gets a terminated, writable copy
            NTSTATUS status = Deliver(row, name.data(), value.type, value.data);
            // A failure stops the walk at once; values delivered earlier under the delete flag are
            // already gone.
            if (!NT_SUCCESS(status)) return status;
            // Deleting from the key here does not disturb the loop, which runs over the copies.
            if (row.Flags & RTL_QUERY_REGISTRY_DELETE) registry_.DeleteValue(key, value.name);
        }
        return STATUS_SUCCESS;
    }

    // An absent value: the row's default when it has one, else an error for a required row,
    // else nothing. The default is taken even on a required row: parameter tables give every
    // row a default and rely on its store routine running. A string default of length 0 means
    // "up to and with its terminator"; any other default of length 0 is delivered with length 0
    // (an empty list is still a list its routine must see).
    NTSTATUS Absent(RTL_QUERY_REGISTRY_TABLE& row, PWSTR name) {
        // DefaultType carries two types: the default's own in the low bits and, in the byte at the
        // shift, the one that Deliver's type check expects. Masking that byte off lets a row such
        // as (REG_DWORD << shift) | REG_NONE ask for a check without having a default.
        const ULONG defaultType = row.DefaultType & ~(0xFFu << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);
        if (defaultType == REG_NONE) {
            return (row.Flags & RTL_QUERY_REGISTRY_REQUIRED) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(row.DefaultData);
        std::size_t length = row.DefaultLength;
        if (length == 0 && bytes != nullptr) {
            const auto* wide = static_cast<PCWSTR>(row.DefaultData);
            if (defaultType == REG_SZ || defaultType == REG_EXPAND_SZ) {
                // The default "abc" gets (3 + 1) * 2 = 8 bytes, its terminator included.
                length = (WideLength(wide) + 1) * sizeof(WCHAR);
            } else if (defaultType == REG_MULTI_SZ) {
                // Steps over one string with its terminator at a time until an empty one. For
                // "a\0bc\0\0" units goes from 0 to 2 to 5, and the closing terminator makes it 6
                // units, or 12 bytes.
                std::size_t units = 0;
                while (wide[units] != 0) units += WideLength(wide + units) + 1;
                length = (units + 1) * sizeof(WCHAR);
            }
        }
        // A length without data cannot be read. Null data with length 0 is accepted and gives an
        // empty value.
        if (bytes == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
        const std::vector<std::uint8_t> data(bytes, bytes + length);
        // A default takes the same way as a stored value, so it too is type-checked, expanded and
        // split. The delete flag has no effect on it, as nothing was stored.
        return Deliver(row, name, defaultType, data);
    }

    // Applies the row's type check and conversions, then passes the result to DeliverOne. The data
    // is taken by value because expansion replaces it.
    NTSTATUS Deliver(RTL_QUERY_REGISTRY_TABLE& row, PWSTR name, ULONG type, std::vector<std::uint8_t> data) {
        if (row.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
            // The check looks at the type before any conversion: a row that expects REG_EXPAND_SZ
            // accepts such a value even though its routine then receives REG_SZ.
            if (type != (row.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)) return STATUS_OBJECT_TYPE_MISMATCH;
        }
        // One flag governs both conversions below: with it set, references stay in the text and a
        // multi-string arrives whole as REG_MULTI_SZ.
        const bool noExpand = (row.Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
        // Without an environment there is nothing to expand with; the string is then delivered
        // as stored, still typed REG_EXPAND_SZ.
        if (type == REG_EXPAND_SZ && !noExpand && environment_ != nullptr) {
            data = ExpandEnvironment(data, environment_);
            // Once its references are replaced the text is an ordinary string, and the routine is
            // told so.
            type = REG_SZ;
        }
        if (type == REG_MULTI_SZ && !noExpand) {
            // One REG_SZ delivery per string; a list without strings delivers nothing.
            const std::u16string units = Utf16FromLeBytes(data);
            std::size_t start = 0;
            while (start < units.size()) {
                std::size_t end = units.find(u'\0', start);
                // A last string stored without its terminator is still delivered; it ends where
                // the data ends.
                if (end == std::u16string::npos) end = units.size();
                // An empty string closes the list, so anything stored behind it is not delivered.
                // "a\0b\0\0" gives "a" from 0 and "b" from 2, and stops at 4.
                if (end == start) break;
                const std::u16string piece = units.substr(start, end - start) + u'\0';
                const NTSTATUS status = DeliverOne(row, name, REG_SZ, ToBytes(piece));
                // A routine that fails on one string keeps the remaining ones from being
                // delivered.
                if (!NT_SUCCESS(status)) return status;
                start = end + 1;
            }
            return STATUS_SUCCESS;
        }
        return DeliverOne(row, name, type, data);
    }

    // The last step for every stored or default value, once for each string of a split list.
    NTSTATUS DeliverOne(RTL_QUERY_REGISTRY_TABLE& row, PWSTR name, ULONG type, const std::vector<std::uint8_t>& data) {
        if (row.Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(row, type, data);
        // The routine gets its own copy, with room for a terminator past the end so that string
        // data stored without one still reads as a terminated string.
        std::vector<std::uint8_t> copy(data);
        // The padding is not counted in the length passed below, which remains that of the data
        // itself.
        copy.resize(data.size() + 2 * sizeof(WCHAR), 0);
        // The copy is gone when this returns, so a routine must take what it wants to keep.
        return row.QueryRoutine(name, type, copy.data(), static_cast<ULONG>(data.size()), context_, row.EntryContext);
    }

    Registry& registry_;
    PVOID context_;
    // Null turns expansion off. The block is borrowed from the caller for the length of the query.
    PCWSTR environment_;
};

}  // namespace

// The bases carry no trailing backslash; ResolveRtlKey and CreateRegistryKey add one when a path
// follows. The results are string literals, so the pointers stay valid for good.
const char16_t* RegistryRelativeBase(ULONG relativeTo) {
    switch (relativeTo) {
        case RTL_REGISTRY_SERVICES:
            return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
        case RTL_REGISTRY_CONTROL:
            return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
        case RTL_REGISTRY_WINDOWS_NT:
            return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
        case RTL_REGISTRY_DEVICEMAP:
            return u"\\Registry\\Machine\\Hardware\\DeviceMap";
        case RTL_REGISTRY_USER:
            return u"\\Registry\\User\\.Default";
        default:
            return u"";
    }
}

// RTL_REGISTRY_OPTIONAL: a missing starting key makes the query succeed with nothing delivered.
// Without it the query answers STATUS_OBJECT_NAME_NOT_FOUND and calls no routine, which the
// table readers turn into success themselves.
NTSTATUS QueryRegistryValues(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path,
                             PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context, PVOID environment) {
    if (queryTable == nullptr) return STATUS_INVALID_PARAMETER;
    // Holding this reference keeps the starting key's object alive through the query, even if a
    // routine deletes the key.
    KeyRef top;
    const NTSTATUS status = ResolveRtlKey(registry, handles, relativeTo, path, KEY_QUERY_VALUE, &top);
    // Only a missing key is forgiven; a malformed path, a bad handle or a lack of access is still
    // reported.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && (relativeTo & RTL_REGISTRY_OPTIONAL)) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    // A table query reads values: the fault of a value read fails it whole, with nothing delivered.
    const NTSTATUS fault = registry.CallFault(RegistryCall::QueryValue, top->FullPath(), {});
    if (!NT_SUCCESS(fault)) return fault;
    TableQuery query(registry, context, environment);
    return query.Run(top, queryTable);
}

// The key must exist; writing a value never creates keys.
NTSTATUS WriteRegistryValue(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path,
                            PCWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength) {
    KeyRef key;
    NTSTATUS status = ResolveRtlKey(registry, handles, relativeTo, path, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    // The fault is asked after the key is resolved, so it sees the stored full path whatever base
    // or handle the caller used, and is not asked for a key that cannot be opened.
    status = registry.CallFault(RegistryCall::SetValue, key->FullPath(), View(valueName));
    if (!NT_SUCCESS(status)) return status;
    // A null value name becomes an empty one and writes the key's default value.
    return registry.SetValue(key, View(valueName), valueType, valueData, valueLength);
}

NTSTATUS DeleteRegistryValue(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path,
                             PCWSTR valueName) {
    KeyRef key;
    // Removing a value needs the same right as writing one. No fault is asked, as RegistryCall has
    // no kind for deletions.
    const NTSTATUS status = ResolveRtlKey(registry, handles, relativeTo, path, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    return registry.DeleteValue(key, View(valueName));
}

NTSTATUS CheckRegistryKey(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path) {
    KeyRef key;
    // The status alone is the answer; the key is let go on return. No access is needed, so with a
    // handle this tests that it names a live key of this registry.
    return ResolveRtlKey(registry, handles, relativeTo, path, 0, &key);
}

// Creates every missing key along the path.
NTSTATUS CreateRegistryKey(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path) {
    KeyRef key;
    // A handle names a key that already exists, so there is nothing to create and the call comes
    // down to checking the handle.
    if (relativeTo & RTL_REGISTRY_HANDLE) return ResolveRtlKey(registry, handles, relativeTo, path, 0, &key);
    const ULONG base = relativeTo & ~RTL_REGISTRY_OPTIONAL;
    if (base >= RTL_REGISTRY_MAXIMUM) return STATUS_INVALID_PARAMETER;
    // Joins base and path as ResolveRtlKey does, but hands the result to CreateKeyPath, which adds
    // the missing components instead of failing on them.
    std::u16string full = base == RTL_REGISTRY_ABSOLUTE ? std::u16string() : std::u16string(RegistryRelativeBase(base));
    std::u16string_view rest = View(path);
    // The leading backslash is dropped only behind a base; in an absolute path it belongs to the
    // name and must stay.
    if (base != RTL_REGISTRY_ABSOLUTE) {
        if (!rest.empty() && rest.front() == u'\\') rest.remove_prefix(1);
        if (!rest.empty()) full += u'\\';
    }
    full += rest;
    return registry.CreateKeyPath(full, REG_OPTION_NON_VOLATILE, &key);
}

NTSTATUS OpenKey(Registry& registry, HandleTable& handles, PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                 POBJECT_ATTRIBUTES objectAttributes) {
    if (keyHandle == nullptr || objectAttributes == nullptr) return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    KeyRef base;
    if (objectAttributes->RootDirectory != nullptr) {
        // Opening below a key needs no particular right on it, hence the mask of 0, but the handle
        // must still be valid and its key not deleted.
        const NTSTATUS status = KeyFromHandle(registry, handles, objectAttributes->RootDirectory, 0, &base);
        if (!NT_SUCCESS(status)) return status;
    }
    const std::u16string_view name = View(objectAttributes->ObjectName);
    // An empty name is meaningful only with a base, where it opens the base key again under a new
    // handle with its own access.
    if (!base && name.empty()) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    KeyRef key;
    const NTSTATUS status = registry.OpenKey(base, name, &key);
    if (!NT_SUCCESS(status)) return status;
    *keyHandle = handles.Insert(std::make_unique<RegistryKeyObject>(std::move(key), MapAccess(desiredAccess)));
    return STATUS_SUCCESS;
}

// The class and title index are not kept.
NTSTATUS CreateKey(Registry& registry, HandleTable& handles, PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                   POBJECT_ATTRIBUTES objectAttributes, ULONG /*titleIndex*/, PUNICODE_STRING /*keyClass*/,
                   ULONG createOptions, PULONG disposition) {
    if (keyHandle == nullptr || objectAttributes == nullptr) return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    KeyRef base;
    ACCESS_MASK baseAccess = 0;
    if (objectAttributes->RootDirectory != nullptr) {
        const NTSTATUS status = KeyFromHandle(registry, handles, objectAttributes->RootDirectory, 0, &base);
        if (!NT_SUCCESS(status)) return status;
        // KeyFromHandle gives back only the key, so the rights are read from the handle's object.
        // The look-up cannot come back null, as the same handle has just passed those checks.
        baseAccess = handles.Lookup<RegistryKeyObject>(objectAttributes->RootDirectory)->GrantedAccess();
    }
    const std::u16string_view name = View(objectAttributes->ObjectName);
    if (!base && name.empty()) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    KeyRef key;
    // Without the create right an existing key may still be opened, so the key is looked up first.
    // Only "not found" means that a creation would follow; other failures go on and are reported
    // by the registry's own CreateKey.
    if (base && (baseAccess & KEY_CREATE_SUB_KEY) == 0 &&
        registry.OpenKey(base, name, &key) == STATUS_OBJECT_NAME_NOT_FOUND) {
        return STATUS_ACCESS_DENIED;  // creating below an open key needs the right to add subkeys
    }
    // The full path is made for the fault alone; the creation itself works from base and name.
    const std::u16string path = base ? base->FullPath() + u"\\" + std::u16string(name) : std::u16string(name);
    // The fault is asked whether the key is new or already there, and before the registry changes.
    NTSTATUS status = registry.CallFault(RegistryCall::CreateKey, path, {});
    if (!NT_SUCCESS(status)) return status;
    ULONG result = 0;
    status = registry.CreateKey(base, name, createOptions, &key, &result);
    if (!NT_SUCCESS(status)) return status;
    // The caller may pass null when it does not care whether the key was created or opened. On
    // failure the variable is left as it was.
    if (disposition != nullptr) *disposition = result;
    *keyHandle = handles.Insert(std::make_unique<RegistryKeyObject>(std::move(key), MapAccess(desiredAccess)));
    return STATUS_SUCCESS;
}

NTSTATUS QueryKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, KEY_INFORMATION_CLASS infoClass,
                  PVOID keyInformation, ULONG length, PULONG resultLength) {
    KeyRef key;
    // The key's own path can be asked through any handle, while the other classes need the query
    // right.
    const ACCESS_MASK needed = infoClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE;
    const NTSTATUS status = KeyFromHandle(registry, handles, keyHandle, needed, &key);
    if (!NT_SUCCESS(status)) return status;
    return KeyRecord(*key, infoClass, keyInformation, length, resultLength);
}

NTSTATUS QueryValueKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, PUNICODE_STRING valueName,
                       KEY_VALUE_INFORMATION_CLASS infoClass, PVOID keyValueInformation, ULONG length,
                       PULONG resultLength) {
    KeyRef key;
    NTSTATUS status = KeyFromHandle(registry, handles, keyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    // The fault comes before the look-up, so it can also fail a read of a value that does not
    // exist.
    status = registry.CallFault(RegistryCall::QueryValue, key->FullPath(), View(valueName));
    if (!NT_SUCCESS(status)) return status;
    const RegistryValue* value = key->FindValue(View(valueName));
    if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return ValueRecord(*value, infoClass, keyValueInformation, length, resultLength);
}

NTSTATUS SetValueKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, PUNICODE_STRING valueName,
                     ULONG /*titleIndex*/, ULONG type, PVOID data, ULONG dataSize) {
    KeyRef key;
    NTSTATUS status = KeyFromHandle(registry, handles, keyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    // Asked before the write, so a simulated failure leaves the old value in place.
    status = registry.CallFault(RegistryCall::SetValue, key->FullPath(), View(valueName));
    if (!NT_SUCCESS(status)) return status;
    return registry.SetValue(key, View(valueName), type, data, dataSize);
}

NTSTATUS EnumerateKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, ULONG index,
                      KEY_INFORMATION_CLASS infoClass, PVOID keyInformation, ULONG length, PULONG resultLength) {
    KeyRef key;
    const NTSTATUS status = KeyFromHandle(registry, handles, keyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
    if (!NT_SUCCESS(status)) return status;
    // The full-path class is served by QueryKey alone and is refused here whatever the index.
    if (infoClass == KeyNameInformation) return STATUS_INVALID_PARAMETER;
    // The index counts in folded name order at the moment of the call, not from a snapshot. After
    // deleting the subkey at index 0, the next one is found at 0 again, so a caller that deletes
    // as it goes must not advance.
    const KeyRef subkey = key->SubkeyAt(index);
    if (!subkey) return STATUS_NO_MORE_ENTRIES;
    return KeyRecord(*subkey, infoClass, keyInformation, length, resultLength);
}

NTSTATUS EnumerateValueKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, ULONG index,
                           KEY_VALUE_INFORMATION_CLASS infoClass, PVOID keyValueInformation, ULONG length,
                           PULONG resultLength) {
    KeyRef key;
    NTSTATUS status = KeyFromHandle(registry, handles, keyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    // The value is found first because the fault is asked by its name. An index past the end
    // therefore answers STATUS_NO_MORE_ENTRIES without consulting the fault.
    const RegistryValue* value = key->ValueAt(index);
    if (value == nullptr) return STATUS_NO_MORE_ENTRIES;
    status = registry.CallFault(RegistryCall::QueryValue, key->FullPath(), value->name);
    if (!NT_SUCCESS(status)) return status;
    return ValueRecord(*value, infoClass, keyValueInformation, length, resultLength);
}

// The handle itself stays open after a successful deletion, and the caller still has to close it;
// until then, calls through it answer STATUS_KEY_DELETED.
NTSTATUS DeleteKey(Registry& registry, HandleTable& handles, HANDLE keyHandle) {
    KeyRef key;
    const NTSTATUS status = KeyFromHandle(registry, handles, keyHandle, DELETE, &key);
    if (!NT_SUCCESS(status)) return status;
    return registry.DeleteKey(key);
}

NTSTATUS DeleteValueKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, PUNICODE_STRING valueName) {
    KeyRef key;
    const NTSTATUS status = KeyFromHandle(registry, handles, keyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) return status;
    // As in the other value calls, a null name stands for the key's default value.
    return registry.DeleteValue(key, View(valueName));
}

NTSTATUS FlushKey(Registry& registry, HandleTable& handles, HANDLE keyHandle) {
    KeyRef key;
    const NTSTATUS status = KeyFromHandle(registry, handles, keyHandle, 0, &key);
    if (!NT_SUCCESS(status)) return status;
    // The handle only proves that the caller has a live key: the flush covers pending changes of
    // the whole registry, not just those below this key.
    return registry.Flush();
}

}  // namespace platform
