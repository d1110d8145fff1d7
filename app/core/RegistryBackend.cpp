// The settings backend over the Windows registry (HKEY_CURRENT_USER), Windows builds only.
#include "core/SettingsBackend.h"

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "core/Codepage.h"

namespace kelt {
namespace {

// Key paths, value names and string values are 8-bit texts of the system's ANSI code page, as
// the registry's ANSI functions take and give them; the program's texts are UTF-8.
std::string Ansi(std::string_view utf8) {
    // Applied to key paths, value names and string data alike before they reach the ANSI registry
    // functions.
    return SystemCpFromUtf8(utf8);
}

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, which LocalFree releases; a
// failed lookup gives length 0 and an empty text. The message's trailing line end is trimmed.
std::string SystemText(LONG code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::u16string units;
    for (DWORD i = 0; i < length; ++i) {
        units += static_cast<char16_t>(buffer[i]);
    }
    LocalFree(buffer);
    while (!units.empty() && (units.back() == u'\r' || units.back() == u'\n')) {
        units.pop_back();
    }
    return Utf8FromUtf16(units);
}

// Only data of these types is converted between the ANSI code page and UTF-8.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Closes the key on every path out.
class Key {
public:
    Key() = default;
    // Closes only a handle that an open or create call filled in through out().
    ~Key() {
        if (handle_ != nullptr) {
            RegCloseKey(handle_);
        }
    }
    // Copying is barred, so each handle is closed exactly once.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* out() { return &handle_; }
    HKEY get() const { return handle_; }

private:
    HKEY handle_ = nullptr;
};

class RegistryBackend final : public SettingsBackend {
public:
    // A missing key is told apart from other open failures; only the other failures carry the
    // system's message.
    ReadResult Read(std::string_view key, std::string_view name) override {
        ReadResult result;
        Key open;
        const LONG opened =
            RegOpenKeyExA(HKEY_CURRENT_USER, Ansi(key).c_str(), 0, KEY_READ, open.out());
        if (opened == ERROR_FILE_NOT_FOUND) {
            result.status = ReadResult::Status::KeyMissing;
            return result;
        }
        if (opened != ERROR_SUCCESS) {
            result.status = ReadResult::Status::OpenFailed;
            result.description = SystemText(opened);
            return result;
        }
        const std::string value_name = Ansi(name);
        DWORD type = 0;
        DWORD size = 0;
        // The first query, without a buffer, gives the type and size; any failure, or a size of
        // zero, counts as a missing value.
        if (RegQueryValueExA(open.get(), value_name.c_str(), nullptr, &type, nullptr, &size) !=
                ERROR_SUCCESS ||
            size == 0) {
            result.status = ReadResult::Status::ValueMissing;
            return result;
        }
        std::vector<std::uint8_t> data(size);
        // The second query reports the size it actually wrote, which the resize below applies.
        if (RegQueryValueExA(open.get(), value_name.c_str(), nullptr, &type, data.data(), &size) !=
            ERROR_SUCCESS) {
            result.status = ReadResult::Status::ValueMissing;
            return result;
        }
        data.resize(size);
        // String data, including its terminator bytes, is turned from the ANSI code page into
        // UTF-8.
        if (IsStringType(type)) {
            const std::string utf8 = Utf8FromSystemCp(
                std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            data.assign(utf8.begin(), utf8.end());
        }
        result.status = ReadResult::Status::Found;
        result.value = RegValue{type, std::move(data)};
        return result;
    }

    WriteResult Write(std::string_view key, std::string_view name, const RegValue& value) override {
        WriteResult result;
        Key open;
        // Opens the key, creating it and any missing parents when absent, with full access for the
        // write.
        const LONG created =
            RegCreateKeyExA(HKEY_CURRENT_USER, Ansi(key).c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, open.out(), nullptr);
        if (created != ERROR_SUCCESS) {
            result.status = WriteResult::Status::OpenFailed;
            result.description = SystemText(created);
            return result;
        }
        std::vector<std::uint8_t> data = value.data;
        // String data is turned from UTF-8 into the ANSI code page before storing, so its length
        // may change; the size passed is that of the converted bytes.
        if (IsStringType(value.type)) {
            const std::string bytes = Ansi(std::string_view(
                reinterpret_cast<const char*>(value.data.data()), value.data.size()));
            data.assign(bytes.begin(), bytes.end());
        }
        const LONG set = RegSetValueExA(open.get(), Ansi(name).c_str(), 0, value.type, data.data(),
                                        static_cast<DWORD>(data.size()));
        if (set != ERROR_SUCCESS) {
            result.status = WriteResult::Status::SetFailed;
            result.description = SystemText(set);
        }
        return result;
    }
};

}  // namespace

// The only way to get this backend; the class itself is hidden in the unnamed namespace.
std::unique_ptr<SettingsBackend> MakeRegistryBackend() {
    return std::make_unique<RegistryBackend>();
}

}  // namespace kelt

#endif  // _WIN32
