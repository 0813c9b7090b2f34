// The kernel's registry calls, written against an explicit registry and handle table so that
// they can be tested without a machine. The NT-named calls in platform/nt/registry_calls.cpp
// pass the running machine's objects to these.
#pragma once

#include "platform/nt/handles.h"
#include "platform/nt/ntdef.h"
#include "platform/nt/registry.h"
#include "platform/registry/registry.h"

namespace platform {

// What a key handle names: the key and the access granted when it was opened.
class RegistryKeyObject : public HandleObject {
public:
    RegistryKeyObject(KeyRef key, ACCESS_MASK grantedAccess) : key_(std::move(key)), access_(grantedAccess) {}
    const KeyRef& Key() const { return key_; }
    ACCESS_MASK GrantedAccess() const { return access_; }

private:
    KeyRef key_;
    ACCESS_MASK access_;
};

// The absolute path that a relative-to value (without its flag bits) stands for.
const char16_t* RegistryRelativeBase(ULONG relativeTo);

// handles may be null when no caller passes RTL_REGISTRY_HANDLE.
NTSTATUS QueryRegistryValues(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path,
                             PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context, PVOID environment);
NTSTATUS WriteRegistryValue(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path,
                            PCWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength);
NTSTATUS DeleteRegistryValue(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path,
                             PCWSTR valueName);
NTSTATUS CheckRegistryKey(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path);
NTSTATUS CreateRegistryKey(Registry& registry, HandleTable* handles, ULONG relativeTo, PCWSTR path);

NTSTATUS OpenKey(Registry& registry, HandleTable& handles, PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                 POBJECT_ATTRIBUTES objectAttributes);
NTSTATUS CreateKey(Registry& registry, HandleTable& handles, PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                   POBJECT_ATTRIBUTES objectAttributes, ULONG titleIndex, PUNICODE_STRING keyClass,
                   ULONG createOptions, PULONG disposition);
NTSTATUS QueryKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, KEY_INFORMATION_CLASS infoClass,
                  PVOID keyInformation, ULONG length, PULONG resultLength);
NTSTATUS QueryValueKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, PUNICODE_STRING valueName,
                       KEY_VALUE_INFORMATION_CLASS infoClass, PVOID keyValueInformation, ULONG length,
                       PULONG resultLength);
NTSTATUS SetValueKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, PUNICODE_STRING valueName,
                     ULONG titleIndex, ULONG type, PVOID data, ULONG dataSize);
NTSTATUS EnumerateKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, ULONG index,
                      KEY_INFORMATION_CLASS infoClass, PVOID keyInformation, ULONG length, PULONG resultLength);
NTSTATUS EnumerateValueKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, ULONG index,
                           KEY_VALUE_INFORMATION_CLASS infoClass, PVOID keyValueInformation, ULONG length,
                           PULONG resultLength);
NTSTATUS DeleteKey(Registry& registry, HandleTable& handles, HANDLE keyHandle);
NTSTATUS DeleteValueKey(Registry& registry, HandleTable& handles, HANDLE keyHandle, PUNICODE_STRING valueName);
NTSTATUS FlushKey(Registry& registry, HandleTable& handles, HANDLE keyHandle);

}  // namespace platform
