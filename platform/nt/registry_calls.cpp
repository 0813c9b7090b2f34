// The registry calls as drivers make them: each works on the registry and handle table of the
// machine whose context is running.
#include "platform/nt/current.h"
#include "platform/nt/registry.h"
#include "platform/registry/registry_api.h"

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
    return platform::QueryRegistryValues(platform::CurrentRegistry(), &platform::CurrentHandles(), RelativeTo, Path,
                                         QueryTable, Context, Environment);
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
    return platform::WriteRegistryValue(platform::CurrentRegistry(), &platform::CurrentHandles(), RelativeTo, Path,
                                        ValueName, ValueType, ValueData, ValueLength);
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
    return platform::DeleteRegistryValue(platform::CurrentRegistry(), &platform::CurrentHandles(), RelativeTo, Path,
                                         ValueName);
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
    return platform::CheckRegistryKey(platform::CurrentRegistry(), &platform::CurrentHandles(), RelativeTo, Path);
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
    return platform::CreateRegistryKey(platform::CurrentRegistry(), &platform::CurrentHandles(), RelativeTo, Path);
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    return platform::OpenKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle, DesiredAccess,
                             ObjectAttributes);
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    return platform::CreateKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle, DesiredAccess,
                               ObjectAttributes, TitleIndex, Class, CreateOptions, Disposition);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
    return platform::QueryKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle,
                              KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
    return platform::QueryValueKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle, ValueName,
                                   KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    return platform::SetValueKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle, ValueName,
                                 TitleIndex, Type, Data, DataSize);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    return platform::EnumerateKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle, Index,
                                  KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    return platform::EnumerateValueKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle, Index,
                                       KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    return platform::DeleteKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    return platform::DeleteValueKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle, ValueName);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    return platform::FlushKey(platform::CurrentRegistry(), platform::CurrentHandles(), KeyHandle);
}
