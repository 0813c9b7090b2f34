/*
 * Holds a tree of keys with typed values, addressed by Windows-style registry paths, and keeps an
 * optional file in step with it. Paths are split into components and walked from a base key or the
 * root. The UTF-8 helpers convert their arguments and then go through the same key-based calls. A
 * change to a non-volatile key marks the tree unsaved and either writes the bound file at once or
 * tells a write-behind callback, after which Flush does the writing. Key handles are shared
 * pointers that can outlive both the key's deletion and the registry, so the deleted and owner
 * marks are checked before a handle is used.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/registry/registry_strings.h"

namespace platform {
namespace {

// Folds just a to z to upper case, so bytes outside ASCII must match exactly. That is enough for
// the root names it is compared with.
bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 0x20);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 0x20);
        if (x != y) return false;
    }
    return true;
}

// Splits a path into its components; an empty component (a doubled, leading or trailing
// backslash) or an over-long one makes the name invalid.
NTSTATUS SplitComponents(std::u16string_view path, std::vector<std::u16string_view>* components) {
    components->clear();
    if (path.empty()) return STATUS_SUCCESS;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find(u'\\', start);
        // When no backslash is left, end is npos and the rest of the path is taken. For "A\B" the
        // first pass gives "A" and sets start to 2, and the second gives "B" and leaves the loop.
        // For "A\" the second part is empty, so the name is refused.
        const std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty() || part.size() > kMaxKeyNameChars) return STATUS_OBJECT_NAME_INVALID;
        components->push_back(part);
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return STATUS_SUCCESS;
}

// A full path in UTF-8, with a file-style root name allowed in front, as a \Registry path.
std::optional<std::u16string> ToRegistryPath(std::string_view keyPath) {
    // Without a backslash the whole path counts as the first component. Otherwise rest keeps its
    // leading backslash, so "HKLM\Software" becomes "\Registry\Machine\Software". A path with any
    // other first component passes through unchanged.
    const std::size_t slash = keyPath.find('\\');
    const std::string_view first = keyPath.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : keyPath.substr(slash);
    std::string full;
    if (AsciiEqualNoCase(first, "HKEY_LOCAL_MACHINE") || AsciiEqualNoCase(first, "HKLM")) {
        full = "\\Registry\\Machine" + std::string(rest);
    } else if (AsciiEqualNoCase(first, "HKEY_USERS") || AsciiEqualNoCase(first, "HKU")) {
        full = "\\Registry\\User" + std::string(rest);
    } else {
        full = std::string(keyPath);
    }
    return Utf8ToUtf16(full);
}

std::optional<std::u16string> ToName(std::string_view utf8) { return Utf8ToUtf16(utf8); }

// Compares names by exact spelling and values by position, so two trees holding the same values
// written in a different order are unequal. Checking the counts first keeps the index loops within
// both keys.
bool SameTree(const RegistryKey& a, const RegistryKey& b) {
    if (a.Name() != b.Name() || a.IsVolatile() != b.IsVolatile()) return false;
    if (a.ValueCount() != b.ValueCount() || a.SubkeyCount() != b.SubkeyCount()) return false;
    for (std::size_t i = 0; i < a.ValueCount(); ++i) {
        if (!(*a.ValueAt(i) == *b.ValueAt(i))) return false;
    }
    for (std::size_t i = 0; i < a.SubkeyCount(); ++i) {
        if (!SameTree(*a.SubkeyAt(i), *b.SubkeyAt(i))) return false;
    }
    return true;
}

}  // namespace

// ---- RegistryKey ---------------------------------------------------------------------------

KeyRef RegistryKey::SubkeyAt(std::size_t index) const {
    // Subkeys are numbered in the order of the map, which is keyed by folded name, so adding or
    // deleting a subkey can shift the index of others.
    if (index >= subkeys_.size()) return nullptr;
    auto it = subkeys_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    return it->second;
}

// The pointer refers into the key's value vector and stays good until the values of this key next
// change. The same holds for FindValue.
const RegistryValue* RegistryKey::ValueAt(std::size_t index) const {
    return index < values_.size() ? &values_[index] : nullptr;
}

KeyRef RegistryKey::FindSubkey(std::u16string_view name) const {
    // Subkeys are stored under their folded name, so the lookup must fold in the same way. The
    // spelling given at creation survives in name_.
    auto it = subkeys_.find(FoldRegistryName(name));
    return it == subkeys_.end() ? nullptr : it->second;
}

const RegistryValue* RegistryKey::FindValue(std::u16string_view name) const {
    for (const RegistryValue& value : values_) {
        if (RegistryNamesEqual(value.name, name)) return &value;
    }
    return nullptr;
}

// Collects the chain from this key up to the root and writes it out backwards, giving for example
// \REGISTRY\MACHINE\Software. A deleted key has lost its parent link, so its path is just a
// backslash and its own name.
std::u16string RegistryKey::FullPath() const {
    std::vector<const RegistryKey*> chain;
    for (const RegistryKey* k = this; k != nullptr; k = k->parent_) chain.push_back(k);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += u'\\';
        path += (*it)->name_;
    }
    return path;
}

std::string RegistryFileError::ToString() const {
    if (line == 0) return message;
    return "line " + std::to_string(line) + ": " + message;
}

// ---- Registry: tree ------------------------------------------------------------------------

Registry::Registry() {
    // The root and its two children are linked by hand, because AddSubkey refuses to create
    // anything directly below the root.
    root_ = std::make_shared<RegistryKey>();
    root_->name_ = u"REGISTRY";
    root_->owner_ = this;
    for (const char16_t* name : {u"MACHINE", u"USER"}) {
        auto top = std::make_shared<RegistryKey>();
        top->name_ = name;
        top->parent_ = root_.get();
        top->owner_ = this;
        root_->subkeys_.emplace(FoldRegistryName(name), std::move(top));
    }
}

Registry::~Registry() {
    // Changes held back by the write-behind reach the file before the registry goes.
    if (writeBehind_ && boundFile_ && unsaved_) WriteBound();
    DropSpare();
    // Handles may outlive the machine's registry; they then see deleted keys, never a dangling owner.
    std::vector<RegistryKey*> stack{root_.get()};
    while (!stack.empty()) {
        RegistryKey* key = stack.back();
        stack.pop_back();
        key->deleted_ = true;
        key->owner_ = nullptr;
        key->parent_ = nullptr;
        for (auto& [folded, child] : key->subkeys_) stack.push_back(child.get());
    }
}

// Points every key of the current tree at this registry. Handle checks compare owner_ with the
// registry, so a tree taken over from another one would otherwise be refused as foreign.
void Registry::AdoptTree() {
    std::vector<RegistryKey*> stack{root_.get()};
    while (!stack.empty()) {
        RegistryKey* key = stack.back();
        stack.pop_back();
        key->owner_ = this;
        for (auto& [folded, child] : key->subkeys_) stack.push_back(child.get());
    }
}

// Checks that the path starts at the root and returns the components below it, so
// \Registry\Machine\A yields Machine and A. \Registry alone yields an empty list, which stands for
// the root itself. The components are views into the given path and must not outlive it.
NTSTATUS Registry::ParseAbsolute(std::u16string_view path, std::vector<std::u16string_view>* components) const {
    if (path.empty() || path.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const NTSTATUS status = SplitComponents(path.substr(1), components);
    if (!NT_SUCCESS(status)) return status;
    if (components->empty() || !RegistryNamesEqual(components->front(), root_->name_)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    components->erase(components->begin());
    return STATUS_SUCCESS;
}

// Follows the components one subkey at a time and sets the result just when all of them exist. An
// empty list gives back the starting key. Testing the start for deletion is enough, since a
// deleted key is unlinked from its parent's map and cannot be reached on the way down.
NTSTATUS Registry::Walk(const KeyRef& from, const std::vector<std::u16string_view>& components, KeyRef* key) const {
    if (from->deleted_) return STATUS_KEY_DELETED;
    KeyRef current = from;
    for (std::u16string_view part : components) {
        KeyRef next = current->FindSubkey(part);
        if (!next) return STATUS_OBJECT_NAME_NOT_FOUND;
        current = std::move(next);
    }
    *key = std::move(current);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::ParsePath(const KeyRef& base, std::u16string_view path,
                             std::vector<std::u16string_view>* components) const {
    if (!base) return ParseAbsolute(path, components);
    // A key whose registry has been destroyed has no owner and is marked deleted, so it reports
    // deletion. A live key of another registry is an invalid handle. A key deleted within this
    // registry still has its owner and passes here; Walk or the caller catches it.
    if (base->owner_ != this) return base->deleted_ ? STATUS_KEY_DELETED : STATUS_INVALID_HANDLE;
    // A path relative to a base key must not start with a backslash. An empty one is allowed and
    // names the base itself.
    if (!path.empty() && path.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    return SplitComponents(path, components);
}

NTSTATUS Registry::OpenKey(const KeyRef& base, std::u16string_view path, KeyRef* key) const {
    // Drivers open the same few absolute paths over and over (a query table's key on every pass
    // of a service loop): a path opened before names the same key while that key lives.
    if (!base) {
        auto known = openedPaths_.find(path);
        if (known != openedPaths_.end()) {
            // The cache holds weak references, so it keeps no key alive. A handle elsewhere may
            // still hold a deleted key, though, so the lock succeeding is not proof enough and the
            // deleted and owner marks are tested too.
            if (KeyRef cached = known->second.lock(); cached && !cached->deleted_ && cached->owner_ == this) {
                *key = std::move(cached);
                return STATUS_SUCCESS;
            }
        }
    }
    std::vector<std::u16string_view> components;
    const NTSTATUS status = ParsePath(base, path, &components);
    if (!NT_SUCCESS(status)) return status;
    const NTSTATUS walked = Walk(base ? base : root_, components, key);
    if (!base && NT_SUCCESS(walked)) {
        // The cache is emptied as a whole when full, which bounds its size without tracking use.
        // Dropping entries costs no more than another walk. Failed opens are not stored, so a key
        // created later is found at the next try.
        if (openedPaths_.size() >= kMostOpenedPaths) openedPaths_.clear();
        openedPaths_.insert_or_assign(std::u16string(path), std::weak_ptr<RegistryKey>(*key));
    }
    return walked;
}

// Creates one subkey below a live parent. Both callers look the name up first and call this when
// it is absent, which matters because emplace would leave an existing entry in place while the new
// child was handed out.
NTSTATUS Registry::AddSubkey(const KeyRef& parent, std::u16string_view name, ULONG createOptions, KeyRef* key) {
    if (parent->deleted_) return STATUS_KEY_DELETED;
    if (parent == root_) return STATUS_ACCESS_DENIED;  // only the two roots live directly below \Registry
    if (name.empty() || name.size() > kMaxKeyNameChars || !IsPrintableRegistryName(name)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Counts the new key and all its ancestors including the root: a key below MACHINE has depth
    // 3, as the walk adds MACHINE and the root to the starting 1.
    std::size_t depth = 1;
    for (const RegistryKey* k = parent.get(); k != nullptr; k = k->parent_) ++depth;
    if (depth > kMaxKeyDepth) return STATUS_OBJECT_NAME_INVALID;
    const bool isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
    // A stable key below a volatile one is refused, so everything under a volatile key is volatile
    // too. RemoveSubtree relies on this when it decides whether the file is affected.
    if (parent->volatile_ && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;

    auto child = std::make_shared<RegistryKey>();
    child->name_ = std::u16string(name);
    child->parent_ = parent.get();
    child->owner_ = this;
    child->volatile_ = isVolatile;
    parent->subkeys_.emplace(FoldRegistryName(name), child);
    *key = child;
    Changed(child);
    return STATUS_SUCCESS;
}

// Opens the key if it exists, else creates the last component alone. The options matter just for a
// new key; an existing one keeps its own volatility. The disposition is optional and is left
// untouched on failure.
NTSTATUS Registry::CreateKey(const KeyRef& base, std::u16string_view path, ULONG createOptions, KeyRef* key,
                             ULONG* disposition) {
    std::vector<std::u16string_view> components;
    NTSTATUS status = ParsePath(base, path, &components);
    if (!NT_SUCCESS(status)) return status;
    const KeyRef& from = base ? base : root_;
    if (components.empty()) {
        if (from->deleted_) return STATUS_KEY_DELETED;
        *key = from;
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    }
    const std::u16string_view last = components.back();
    // With the last component taken off, the rest must already exist: for \Registry\Machine\A\B
    // the walk has to find Machine and A before B is looked up or added. CreateKeyPath is the
    // variant that fills in missing parents.
    components.pop_back();
    KeyRef parent;
    status = Walk(from, components, &parent);
    if (!NT_SUCCESS(status)) return status;
    if (KeyRef existing = parent->FindSubkey(last)) {
        *key = std::move(existing);
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
        return STATUS_SUCCESS;
    }
    status = AddSubkey(parent, last, createOptions, key);
    if (NT_SUCCESS(status) && disposition) *disposition = REG_CREATED_NEW_KEY;
    return status;
}

// Opens or creates each component in turn, using the options for every key it has to add. When a
// later component is refused, the keys already added stay.
NTSTATUS Registry::CreateKeyPath(std::u16string_view absolutePath, ULONG createOptions, KeyRef* key) {
    std::vector<std::u16string_view> components;
    const NTSTATUS status = ParseAbsolute(absolutePath, &components);
    if (!NT_SUCCESS(status)) return status;
    KeyRef current = root_;
    for (std::u16string_view part : components) {
        KeyRef next = current->FindSubkey(part);
        if (!next) {
            const NTSTATUS added = AddSubkey(current, part, createOptions, &next);
            if (!NT_SUCCESS(added)) return added;
        }
        current = std::move(next);
    }
    *key = std::move(current);
    return STATUS_SUCCESS;
}

// Writes one value, replacing one whose name matches without regard to case. A replaced value
// keeps its position and the spelling of its name, while a new one goes to the end. Success speaks
// for the tree alone: the outcome of writing the file is kept in lastWriteStatus_ and reported by
// Flush.
NTSTATUS Registry::SetValue(const KeyRef& key, std::u16string_view name, ULONG type, const void* data,
                            std::size_t length) {
    if (!key || key->owner_ != this) return key && key->deleted_ ? STATUS_KEY_DELETED : STATUS_INVALID_HANDLE;
    if (key->deleted_) return STATUS_KEY_DELETED;
    if (key == root_) return STATUS_ACCESS_DENIED;
    if (name.size() > kMaxValueNameChars || !IsPrintableRegistryName(name)) return STATUS_INVALID_PARAMETER;
    if (data == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // The bytes are copied before the stored value is touched, so the source may even point into
    // the value being replaced. A null pointer with length 0 gives an empty range and stores an
    // empty value.
    std::vector<std::uint8_t> copy(bytes, bytes + length);
    for (RegistryValue& value : key->values_) {
        if (RegistryNamesEqual(value.name, name)) {
            // The same value written again changes nothing, and the file is not written again.
            if (value.type == type && value.data == copy) return STATUS_SUCCESS;
            key->blockValid_ = false;
            value.type = type;
            value.data = std::move(copy);
            Changed(key);
            return STATUS_SUCCESS;
        }
    }
    key->blockValid_ = false;
    key->values_.push_back(RegistryValue{std::u16string(name), type, std::move(copy)});
    Changed(key);
    return STATUS_SUCCESS;
}

NTSTATUS Registry::DeleteValue(const KeyRef& key, std::u16string_view name) {
    if (!key || key->owner_ != this) return key && key->deleted_ ? STATUS_KEY_DELETED : STATUS_INVALID_HANDLE;
    if (key->deleted_) return STATUS_KEY_DELETED;
    for (auto it = key->values_.begin(); it != key->values_.end(); ++it) {
        if (RegistryNamesEqual(it->name, name)) {
            key->blockValid_ = false;
            key->values_.erase(it);
            Changed(key);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Deletes a key without subkeys; its values go with it. The root and its direct children can never
// be deleted. DeleteKeyTree is the call that takes the subkeys along.
NTSTATUS Registry::DeleteKey(const KeyRef& key) {
    if (!key || key->owner_ != this) return key && key->deleted_ ? STATUS_KEY_DELETED : STATUS_INVALID_HANDLE;
    if (key->deleted_) return STATUS_KEY_DELETED;
    if (key == root_ || key->parent_ == root_.get()) return STATUS_CANNOT_DELETE;
    if (!key->subkeys_.empty()) return STATUS_CANNOT_DELETE;
    RemoveSubtree(key);
    return STATUS_SUCCESS;
}

// Unlinks the key from its parent, then marks it and everything below it deleted. The callers must
// have ruled out the root and its direct children; the root has no parent to unlink from.
void Registry::RemoveSubtree(const KeyRef& key) {
    RegistryKey* parent = key->parent_;
    // Read before the key is taken apart, because it decides at the end whether the file needs
    // writing. A volatile key has no stable descendants, so removing it leaves the file as it is.
    const bool wasVolatile = key->volatile_;
    KeyRef keep = key;  // the parent's map holds the other reference
    parent->subkeys_.erase(FoldRegistryName(key->name_));
    std::vector<KeyRef> stack{keep};
    while (!stack.empty()) {
        const KeyRef k = std::move(stack.back());
        stack.pop_back();
        k->deleted_ = true;
        k->parent_ = nullptr;
        // The children are put on the stack first, so that the stack holds references to them when
        // the map is cleared. Handles held elsewhere then see an empty, deleted key.
        for (auto& [folded, child] : k->subkeys_) stack.push_back(child);
        k->subkeys_.clear();
        k->values_.clear();
    }
    if (!wasVolatile) FileBehind();
}

void Registry::Changed(const KeyRef& key) {
    if (key->volatile_) return;  // volatile keys never reach the file
    FileBehind();
}

void Registry::FileBehind() {
    // Set even when no file is bound.
    unsaved_ = true;
    if (!boundFile_) return;
    if (!writeBehind_) {
        WriteBound();
        return;
    }
    if (behindTold_) return;
    // Marked before the call, because the callback may write at once and WriteBound clears the
    // mark. Setting it afterwards would undo that, and later changes would go unannounced. Until
    // the next write, further changes make no second call.
    behindTold_ = true;
    writeBehind_();
}

// ---- Registry: helpers by path -------------------------------------------------------------

NTSTATUS Registry::OpenPath(std::string_view keyPath, KeyRef* key) const {
    const auto path = ToRegistryPath(keyPath);
    if (!path) return STATUS_OBJECT_NAME_INVALID;
    return OpenKey(nullptr, *path, key);
}

NTSTATUS Registry::CreatePath(std::string_view keyPath, KeyRef* key) {
    const auto path = ToRegistryPath(keyPath);
    if (!path) return STATUS_OBJECT_NAME_INVALID;
    return CreateKeyPath(*path, REG_OPTION_NON_VOLATILE, key);
}

// Creates the key and any missing parents before setting the value. The value name is converted
// first, so an invalid one leaves no new keys behind.
NTSTATUS Registry::SetValue(std::string_view keyPath, std::string_view name, ULONG type,
                            std::vector<std::uint8_t> data) {
    const auto valueName = ToName(name);
    if (!valueName) return STATUS_INVALID_PARAMETER;
    KeyRef key;
    const NTSTATUS status = CreatePath(keyPath, &key);
    if (!NT_SUCCESS(status)) return status;
    return SetValue(key, *valueName, type, data.data(), data.size());
}

NTSTATUS Registry::SetDword(std::string_view keyPath, std::string_view name, ULONG value) {
    std::vector<std::uint8_t> data(4);
    // Stored little-endian whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return SetValue(keyPath, name, REG_DWORD, std::move(data));
}

NTSTATUS Registry::SetString(std::string_view keyPath, std::string_view name, std::string_view value) {
    return SetValue(keyPath, name, REG_SZ, StringToRegSz(value));
}

NTSTATUS Registry::SetExpandString(std::string_view keyPath, std::string_view name, std::string_view value) {
    return SetValue(keyPath, name, REG_EXPAND_SZ, StringToRegSz(value));
}

NTSTATUS Registry::SetMultiString(std::string_view keyPath, std::string_view name,
                                  const std::vector<std::string>& value) {
    return SetValue(keyPath, name, REG_MULTI_SZ, StringsToRegMultiSz(value));
}

NTSTATUS Registry::SetBinary(std::string_view keyPath, std::string_view name, std::vector<std::uint8_t> value) {
    return SetValue(keyPath, name, REG_BINARY, std::move(value));
}

NTSTATUS Registry::CreateKey(std::string_view keyPath) {
    KeyRef key;
    return CreatePath(keyPath, &key);
}

NTSTATUS Registry::DeleteValue(std::string_view keyPath, std::string_view name) {
    const auto valueName = ToName(name);
    // A name that cannot be converted cannot belong to a stored value, so it counts as not found.
    if (!valueName) return STATUS_OBJECT_NAME_NOT_FOUND;
    KeyRef key;
    const NTSTATUS status = OpenPath(keyPath, &key);
    if (!NT_SUCCESS(status)) return status;
    return DeleteValue(key, *valueName);
}

NTSTATUS Registry::DeleteKeyTree(std::string_view keyPath) {
    KeyRef key;
    const NTSTATUS status = OpenPath(keyPath, &key);
    if (!NT_SUCCESS(status)) return status;
    if (key == root_ || key->parent_ == root_.get()) return STATUS_CANNOT_DELETE;
    RemoveSubtree(key);
    return STATUS_SUCCESS;
}

bool Registry::KeyExists(std::string_view keyPath) const {
    KeyRef key;
    return NT_SUCCESS(OpenPath(keyPath, &key));
}

// Returns a copy, which stays good after the key or value changes. A bad name, a missing key and a
// missing value all give an empty result.
std::optional<RegistryValue> Registry::GetValue(std::string_view keyPath, std::string_view name) const {
    const auto valueName = ToName(name);
    KeyRef key;
    if (!valueName || !NT_SUCCESS(OpenPath(keyPath, &key))) return std::nullopt;
    const RegistryValue* value = key->FindValue(*valueName);
    if (value == nullptr) return std::nullopt;
    return *value;
}

std::optional<ULONG> Registry::GetDword(std::string_view keyPath, std::string_view name) const {
    const auto value = GetValue(keyPath, name);
    // A value marked as a DWORD may have been stored with any length, so the size is checked
    // before four bytes are read.
    if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
    ULONG result = 0;
    for (int i = 0; i < 4; ++i) result |= static_cast<ULONG>(value->data[i]) << (8 * i);
    return result;
}

std::optional<std::string> Registry::GetString(std::string_view keyPath, std::string_view name) const {
    const auto value = GetValue(keyPath, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string text = Utf16FromLeBytes(value->data);
    // Cuts at the first terminator. Without one, find gives npos and the whole text is kept.
    text = text.substr(0, text.find(u'\0'));
    return Utf16ToUtf8(text);
}

std::optional<std::vector<std::string>> Registry::GetMultiString(std::string_view keyPath,
                                                                 std::string_view name) const {
    const auto value = GetValue(keyPath, name);
    if (!value || value->type != REG_MULTI_SZ) return std::nullopt;
    const std::u16string units = Utf16FromLeBytes(value->data);
    std::vector<std::string> strings;
    std::size_t start = 0;
    while (start < units.size()) {
        // For the units a, 0, b, 0, 0 the passes find "a" from 0 to 1 and "b" from 2 to 3, then
        // stop at 4, where end equals start. Data lacking its final terminators still yields its
        // last string, as the end of the data closes it.
        std::size_t end = units.find(u'\0', start);
        if (end == std::u16string::npos) end = units.size();
        if (end == start) break;  // the empty string that ends the list
        strings.push_back(Utf16ToUtf8(std::u16string_view(units).substr(start, end - start)));
        start = end + 1;
    }
    return strings;
}

// ---- Registry: persistence -----------------------------------------------------------------

std::optional<RegistryFileError> Registry::LoadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return RegistryFileError{0, "cannot open " + file.string()};
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return RegistryFileError{0, "cannot read " + file.string()};
    if (auto error = ReplaceFromText(text)) return error;
    // The file is bound after its text has been accepted, so a failed load leaves the earlier
    // binding in place. The spare goes first because it belongs to the file bound until now.
    DropSpare();
    boundFile_ = file;
    unsaved_ = false;
    lastWriteStatus_ = STATUS_SUCCESS;
    return std::nullopt;
}

NTSTATUS Registry::SaveFile(const std::filesystem::path& file) const {
    return WriteFileAtomically(file, SaveText());
}

NTSTATUS Registry::BindFile(const std::filesystem::path& file) {
    DropSpare();
    boundFile_ = file;
    // Forces the current tree to count as unsaved, so if this first write fails, Flush tries
    // again.
    unsaved_ = true;
    return WriteBound();
}

void Registry::UnbindFile() {
    DropSpare();
    boundFile_.reset();
}

// Writes pending changes, or else reports how the last write went. A failed write leaves the tree
// unsaved, so the next call repeats it.
NTSTATUS Registry::Flush() {
    if (boundFile_ && unsaved_) return WriteBound();
    return lastWriteStatus_;
}

// Needs a bound file. The notice mark is cleared even if the write fails, so the next change calls
// the write-behind again. The unsaved mark is cleared on success alone.
NTSTATUS Registry::WriteBound() {
    behindTold_ = false;
    lastWriteStatus_ = WriteFileAtomically(*boundFile_, SaveText(), true);
    if (NT_SUCCESS(lastWriteStatus_)) unsaved_ = false;
    return lastWriteStatus_;
}

// Writes the text to a temporary file beside the target and then swaps it in, so the target name
// shows either the old content or the complete new one. The temporary file must be in the same
// folder, since a rename cannot cross file systems.
NTSTATUS Registry::WriteFileAtomically(const std::filesystem::path& file, const std::string& text, bool keepSpare) const {
    const auto failed = [](int error) { return error == ENOSPC ? STATUS_DISK_FULL : STATUS_IO_DEVICE_ERROR; };
    std::filesystem::path temp = file;
    temp += ".tmp";
    // Unsynced writes of the bound file reuse the file the last exchange left under the
    // temporary name, overwritten in place and cut to its new length: a new file for every write
    // cost the file system an inode each time (and a truncation to nothing would make it write
    // the data out when the file is closed).
    const bool reuse = keepSpare && !syncToDisk_;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (reuse ? 0 : O_TRUNC), 0644);
    if (fd < 0) return failed(errno);

    std::optional<std::size_t> stopAfter;
    if (writeFault_) stopAfter = writeFault_(text.size());
    // The limit is clamped to the text's length: with 1000 bytes of text, a limit of 300 writes
    // 300 and a limit of 5000 writes 1000. Either way the file is not put in place afterwards.
    const std::size_t toWrite = stopAfter ? std::min(*stopAfter, text.size()) : text.size();
    std::size_t written = 0;
    while (written < toWrite) {
        // A write may accept fewer bytes than asked, so the loop resumes at the offset reached.
        // Explicit offsets start at 0, which overwrites a reused file from its beginning.
        const ssize_t n = ::pwrite(fd, text.data() + written, toWrite - written, static_cast<off_t>(written));
        if (n < 0) {
            if (errno == EINTR) continue;
            // The error is saved first because close and unlink may change errno. The later
            // failure paths do the same.
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return failed(error);
        }
        written += static_cast<std::size_t>(n);
    }
    // A reused file keeps its old length until cut: if it held 900 bytes and 700 were written, the
    // last 200 would otherwise remain as stale text after the new content.
    if (reuse && ::ftruncate(fd, static_cast<off_t>(written)) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return failed(error);
    }
    if (stopAfter) {
        // The simulated crash: the partial temporary file stays behind, the old file is untouched.
        ::close(fd);
        return STATUS_IO_DEVICE_ERROR;
    }
    // The data must reach the disk before the rename, or a crash could leave the target name
    // pointing at incomplete content.
    if (syncToDisk_ && ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return failed(error);
    }
    // Close can report a delayed write error, so it is checked while the old file is still in
    // place.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return failed(error);
    }
    // Unsynced, the new file takes the old one's place by an exchange, as atomic as a rename: a
    // rename over an existing file makes the file system start writing the new data out there and
    // then, which cost most of a millisecond of host time at every change of a machine's registry.
    // The old content left under the temporary name is the next write's file when kept, else it
    // goes; a first write has nothing to exchange.
    if (!syncToDisk_ && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0) {
        if (keepSpare) {
            spareFile_ = temp;
        } else {
            ::unlink(temp.c_str());
        }
        return STATUS_SUCCESS;
    }
    // Reached for synced writes and whenever the exchange fails, as it does when the target does
    // not exist yet. No old content is left under the temporary name here, so there is no spare to
    // record.
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return failed(error);
    }
    if (syncToDisk_) {
        // The rename itself is durable only once the folder is flushed.
        std::filesystem::path folder = file.parent_path();
        if (folder.empty()) folder = ".";
        const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    return STATUS_SUCCESS;
}

// Removes the leftover old content kept beside the bound file. It runs whenever the binding
// changes or ends, as the spare's name derives from the bound file's.
void Registry::DropSpare() {
    if (!spareFile_) return;
    ::unlink(spareFile_->c_str());
    spareFile_.reset();
}

// Compares the trees alone; bound files, unsaved marks and write status play no part.
bool operator==(const Registry& a, const Registry& b) { return SameTree(*a.root_, *b.root_); }

}  // namespace platform
