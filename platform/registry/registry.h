// One machine's registry, held in memory: a tree of keys below \Registry, with its two roots
// \Registry\Machine (HKEY_LOCAL_MACHINE in the export file) and \Registry\User (HKEY_USERS).
//
// Names of keys and values are matched without regard to case and keep the case of the writer
// that created them. Value data is kept as the raw bytes NT stores (strings UTF-16LE with their
// terminators), whatever the type says; readers decide what a type mismatch means.
//
// Persistence: the registry is loaded from and saved to a text file in the REGEDIT4 export
// format (see regedit4.cpp for the exact form). Once a file is bound, every change to a
// non-volatile key is written through at once, atomically: a temporary file in the same folder
// is written and flushed, then renamed over the old one, so the file on disk is always either the
// old or the new registry, never a mix.
//
// Threading: the machine's scheduler runs one context at a time, so the registry has no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/ntdef.h"
#include "platform/nt/registry.h"

namespace platform {

class Registry;

struct RegistryValue {
    std::u16string name;  // empty: the key's default value ("@" in the export file)
    ULONG type = REG_NONE;
    std::vector<std::uint8_t> data;

    bool operator==(const RegistryValue&) const = default;
};

// Limits NT also keeps: a key name component of at most 255 characters, a value name of at most
// 16383, and at most 512 levels below \Registry.
constexpr std::size_t kMaxKeyNameChars = 255;
constexpr std::size_t kMaxValueNameChars = 16383;
constexpr std::size_t kMaxKeyDepth = 512;

// One key. Its parent owns it; an open handle shares it, so a key deleted while a handle names it
// lives on, marked deleted, and every call through that handle answers STATUS_KEY_DELETED.
class RegistryKey {
public:
    const std::u16string& Name() const { return name_; }
    bool IsDeleted() const { return deleted_; }
    bool IsVolatile() const { return volatile_; }
    Registry* Owner() const { return owner_; }

    std::size_t SubkeyCount() const { return subkeys_.size(); }
    std::size_t ValueCount() const { return values_.size(); }
    // Subkeys enumerate in name order (case folded), values in the order they were created.
    std::shared_ptr<RegistryKey> SubkeyAt(std::size_t index) const;
    const RegistryValue* ValueAt(std::size_t index) const;
    std::shared_ptr<RegistryKey> FindSubkey(std::u16string_view name) const;
    const RegistryValue* FindValue(std::u16string_view name) const;
    // "\REGISTRY\MACHINE\System\..." with each component in its stored case.
    std::u16string FullPath() const;
    // Each subkey in name order, without a look-up per index.
    template <class F>
    void ForEachSubkey(F&& f) const {
        for (const auto& entry : subkeys_) f(*entry.second);
    }
    // The key's own block of the registry file (its header line and values), kept from the last
    // save until one of its values changes; null when it is to be made again.
    const std::string* SavedBlock() const { return blockValid_ ? &block_ : nullptr; }
    void KeepBlock(std::string block) const {
        block_ = std::move(block);
        blockValid_ = true;
    }

private:
    friend class Registry;
    mutable std::string block_;
    mutable bool blockValid_ = false;
    std::u16string name_;
    RegistryKey* parent_ = nullptr;
    Registry* owner_ = nullptr;
    std::map<std::u16string, std::shared_ptr<RegistryKey>> subkeys_;  // by folded name
    std::vector<RegistryValue> values_;
    bool volatile_ = false;
    bool deleted_ = false;
};

using KeyRef = std::shared_ptr<RegistryKey>;

// Where a registry file could not be loaded: the 1-based line, or 0 when the file could not be read.
struct RegistryFileError {
    unsigned line = 0;
    std::string message;

    std::string ToString() const;  // "line 12: ..." or the message alone
};

// Consulted before every file write with the size of the new file. Returning a byte count makes
// that write stop after so many bytes of the temporary file, as a crash would, and fail.
using RegistryWriteFault = std::function<std::optional<std::size_t>(std::size_t fileBytes)>;

// The kernel calls that can be made to fail on purpose, as the pool can fail an allocation: a key
// creation (ZwCreateKey), a value read (ZwQueryValueKey, ZwEnumerateValueKey, a table query of
// RtlQueryRegistryValues, asked with an empty value name) and a value write
// (ZwSetValueKey, RtlWriteRegistryValue).
enum class RegistryCall { CreateKey, QueryValue, SetValue };
// Asked before each such call with the key's full path (for a creation, the path of the key to
// open or create) and the value's name (empty for a creation). A status other than
// STATUS_SUCCESS fails the call with that status and changes nothing.
using RegistryCallFault =
    std::function<NTSTATUS(RegistryCall call, std::u16string_view keyPath, std::u16string_view valueName)>;

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // ---- Keys and values, as the kernel calls use them -------------------------------------
    KeyRef Root() const { return root_; }  // \REGISTRY

    // Opens an existing key. With base null the path is absolute ("\Registry\Machine\...");
    // otherwise it is relative to base (an empty path names base itself).
    NTSTATUS OpenKey(const KeyRef& base, std::u16string_view path, KeyRef* key) const;
    // Opens or creates the key the path names; only its last component may be new.
    NTSTATUS CreateKey(const KeyRef& base, std::u16string_view path, ULONG createOptions, KeyRef* key,
                       ULONG* disposition);
    // Creates every missing key along an absolute path.
    NTSTATUS CreateKeyPath(std::u16string_view absolutePath, ULONG createOptions, KeyRef* key);

    NTSTATUS SetValue(const KeyRef& key, std::u16string_view name, ULONG type, const void* data,
                      std::size_t length);
    NTSTATUS DeleteValue(const KeyRef& key, std::u16string_view name);
    // Deletes a key that has no subkeys.
    NTSTATUS DeleteKey(const KeyRef& key);

    // ---- Typed helpers by full path, for tests and the runner -------------------------------
    // Paths are UTF-8 and start with \Registry\Machine, \Registry\User, HKEY_LOCAL_MACHINE,
    // HKEY_USERS, HKLM or HKU. The setters create the key path as needed.
    NTSTATUS SetValue(std::string_view keyPath, std::string_view name, ULONG type, std::vector<std::uint8_t> data);
    NTSTATUS SetDword(std::string_view keyPath, std::string_view name, ULONG value);
    NTSTATUS SetString(std::string_view keyPath, std::string_view name, std::string_view value);
    NTSTATUS SetExpandString(std::string_view keyPath, std::string_view name, std::string_view value);
    NTSTATUS SetMultiString(std::string_view keyPath, std::string_view name, const std::vector<std::string>& value);
    NTSTATUS SetBinary(std::string_view keyPath, std::string_view name, std::vector<std::uint8_t> value);
    NTSTATUS CreateKey(std::string_view keyPath);
    NTSTATUS DeleteValue(std::string_view keyPath, std::string_view name);
    NTSTATUS DeleteKeyTree(std::string_view keyPath);  // the key and everything below it

    bool KeyExists(std::string_view keyPath) const;
    std::optional<RegistryValue> GetValue(std::string_view keyPath, std::string_view name) const;
    std::optional<ULONG> GetDword(std::string_view keyPath, std::string_view name) const;       // REG_DWORD of 4 bytes
    std::optional<std::string> GetString(std::string_view keyPath, std::string_view name) const;  // REG_SZ, REG_EXPAND_SZ
    std::optional<std::vector<std::string>> GetMultiString(std::string_view keyPath, std::string_view name) const;

    // ---- Persistence ------------------------------------------------------------------------
    // The non-volatile keys as REGEDIT4 text.
    std::string SaveText() const;
    // Replaces the whole registry with the text's content. A bad text leaves the registry as it
    // was and names the first bad line.
    std::optional<RegistryFileError> LoadText(std::string_view text);
    // LoadText from a file; on success the file becomes the bound file (written through).
    std::optional<RegistryFileError> LoadFile(const std::filesystem::path& file);
    // Writes the registry to a file atomically, without binding it.
    NTSTATUS SaveFile(const std::filesystem::path& file) const;
    // Binds a file and writes the registry to it now (a machine's first boot).
    NTSTATUS BindFile(const std::filesystem::path& file);
    void UnbindFile();
    const std::optional<std::filesystem::path>& BoundFile() const { return boundFile_; }

    // Writes pending changes to the bound file; answers the status of the last write.
    NTSTATUS Flush();
    // True when a change has not reached the bound file (a write failed; the next change or
    // Flush tries again).
    bool HasUnsavedChanges() const { return unsaved_; }
    void SetWriteFault(RegistryWriteFault fault) { writeFault_ = std::move(fault); }
    void SetCallFault(RegistryCallFault fault) { callFault_ = std::move(fault); }
    // What the call fault answers for a call (success when none is set).
    NTSTATUS CallFault(RegistryCall call, std::u16string_view keyPath, std::u16string_view valueName) const {
        return callFault_ ? callFault_(call, keyPath, valueName) : STATUS_SUCCESS;
    }
    // Whether writes are flushed to the disk (fsync) before the rename. On by default.
    void SetSyncToDisk(bool sync) { syncToDisk_ = sync; }
    // Write-behind: a change no longer rewrites the bound file at once but waits for Flush (or
    // the registry's end), and `behind` is told when a change leaves the file behind and none
    // was waiting; its owner decides when to flush. Null goes back to writing every change.
    void SetWriteBehind(std::function<void()> behind) { writeBehind_ = std::move(behind); }

    // Same keys (names compared with their case), same volatility, same values in the same order.
    friend bool operator==(const Registry& a, const Registry& b);

private:
    std::optional<RegistryFileError> ReplaceFromText(std::string_view text);
    NTSTATUS ParseAbsolute(std::u16string_view path, std::vector<std::u16string_view>* components) const;
    // A path relative to `base` (a key of this registry), or absolute when `base` is null.
    NTSTATUS ParsePath(const KeyRef& base, std::u16string_view path,
                       std::vector<std::u16string_view>* components) const;
    NTSTATUS Walk(const KeyRef& from, const std::vector<std::u16string_view>& components, KeyRef* key) const;
    NTSTATUS AddSubkey(const KeyRef& parent, std::u16string_view name, ULONG createOptions, KeyRef* key);
    NTSTATUS OpenPath(std::string_view keyPath, KeyRef* key) const;
    NTSTATUS CreatePath(std::string_view keyPath, KeyRef* key);
    void RemoveSubtree(const KeyRef& key);
    void Changed(const KeyRef& key);
    // A change that the bound file does not have yet: written now, or told to the write-behind.
    void FileBehind();
    NTSTATUS WriteBound();
    // `keepSpare`: the bound file, whose old content stays as the next write's file (spareFile_).
    NTSTATUS WriteFileAtomically(const std::filesystem::path& file, const std::string& text, bool keepSpare = false) const;
    void DropSpare();
    void AdoptTree();

    KeyRef root_;
    std::optional<std::filesystem::path> boundFile_;
    bool unsaved_ = false;
    NTSTATUS lastWriteStatus_ = STATUS_SUCCESS;
    RegistryWriteFault writeFault_;
    RegistryCallFault callFault_;
    bool syncToDisk_ = true;
    std::function<void()> writeBehind_;
    mutable std::optional<std::filesystem::path> spareFile_;  // the bound file's old content, reused by its next write
    // Absolute paths opened before, as written, and the key each named (see OpenKey).
    static constexpr std::size_t kMostOpenedPaths = 256;
    mutable std::map<std::u16string, std::weak_ptr<RegistryKey>, std::less<>> openedPaths_;
    bool behindTold_ = false;  // the write-behind was told of changes that no flush has written since
};

}  // namespace platform
