// The kernel's file calls, on the running machine's files and handle table.
#include "platform/files/machine_files.h"
#include "platform/nt/current.h"
#include "platform/nt/files.h"

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID /*EaBuffer*/,
                      ULONG /*EaLength*/) {
    return platform::CurrentFiles().Create(platform::CurrentHandles(), FileHandle, DesiredAccess, ObjectAttributes,
                                           IoStatusBlock, AllocationSize, FileAttributes, ShareAccess,
                                           CreateDisposition, CreateOptions);
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
    return platform::CurrentFiles().Open(platform::CurrentHandles(), FileHandle, DesiredAccess, ObjectAttributes,
                                         IoStatusBlock, ShareAccess, OpenOptions);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE /*Event*/, PIO_APC_ROUTINE /*ApcRoutine*/, PVOID /*ApcContext*/,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG /*Key*/) {
    return platform::CurrentFiles().Read(platform::CurrentHandles(), FileHandle, IoStatusBlock, Buffer, Length,
                                         ByteOffset);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE /*Event*/, PIO_APC_ROUTINE /*ApcRoutine*/, PVOID /*ApcContext*/,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG /*Key*/) {
    return platform::CurrentFiles().Write(platform::CurrentHandles(), FileHandle, IoStatusBlock, Buffer, Length,
                                          ByteOffset);
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    return platform::CurrentFiles().QueryInformation(platform::CurrentHandles(), FileHandle, IoStatusBlock,
                                                     FileInformation, Length, FileInformationClass);
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
    return platform::CurrentFiles().SetInformation(platform::CurrentHandles(), FileHandle, IoStatusBlock,
                                                   FileInformation, Length, FileInformationClass);
}

NTSTATUS ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    return platform::CurrentFiles().Flush(platform::CurrentHandles(), FileHandle, IoStatusBlock);
}
