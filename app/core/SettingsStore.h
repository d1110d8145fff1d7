// SettingsStore: the program's named settings under the current user's key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/Bytes.h"
#include "core/SettingsBackend.h"

namespace kelt {

// A value as the program writes and reads it: text, 16-bit or 32-bit integer, flag, byte
// sequence. A double can be handed over but is not storable (it is refused with a message).
using SettingValue = std::variant<std::string, std::int16_t, std::int32_t, bool, ByteSeq, double>;

// The kind's name as messages show it: "String", "Integer", "Long", "Boolean", "Byte()",
// "Double".
[[nodiscard]] std::string_view KindName(const SettingValue& value) noexcept;

// "Software\" + company + "\" + product, each trimmed of blanks. An empty name is fatal: a
// message is shown and the program ends.
[[nodiscard]] std::string RegKeySection();
[[nodiscard]] std::string RegKeySection(std::string_view company, std::string_view product);

// The stored value converted by its registry type (string: text, 32-bit number: int32, binary
// of one byte: flag, binary of more: byte sequence), `default_value` when the key or the value
// is absent or empty, nothing after a failure (which is shown).
[[nodiscard]] std::optional<SettingValue> ReadSetting(std::string_view name,
                                                      const SettingValue& default_value);

// Stores the value with the registry type of its kind; failures are shown, never raised.
void WriteSetting(std::string_view name, const SettingValue& value);

// What a reader needs from a value read back (nothing read gives 0, an empty text, false).
// A value that cannot be taken as that kind raises error 13 "Type mismatch".
[[nodiscard]] std::int32_t SettingLong(const std::optional<SettingValue>& value);
[[nodiscard]] std::string SettingText(const std::optional<SettingValue>& value);
[[nodiscard]] bool SettingFlag(const std::optional<SettingValue>& value);

}  // namespace kelt
