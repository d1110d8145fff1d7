// SettingsFile: the settings backend over one registry export file, replaced atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/SettingsBackend.h"

namespace kelt {

class RegFile;

class SettingsFile final : public SettingsBackend {
public:
    explicit SettingsFile(std::filesystem::path file);

    [[nodiscard]] ReadResult Read(std::string_view key, std::string_view name) override;
    [[nodiscard]] WriteResult Write(std::string_view key, std::string_view name,
                                    const RegValue& value) override;
    [[nodiscard]] std::string TakeNotice() override;

    [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

    // The steps of replacing the file. A crash at any of them leaves either the old file or the
    // new one, whole.
    enum class Step : std::uint8_t { TempCreated, HalfWritten, TempWritten, Renamed };
    // Called at each step (crash tests end the process there).
    void OnStep(std::function<void(Step)> observer) { on_step_ = std::move(observer); }

private:
    enum class Load : std::uint8_t { Missing, Loaded, Damaged, Failed };
    Load LoadFile(RegFile& into, std::string& error);
    bool Replace(const std::string& content, std::string& error);
    void Step_(Step step) const;

    std::filesystem::path file_;
    std::function<void(Step)> on_step_;
    std::string notice_;
    std::size_t reported_damage_ = 0;  // hash of the damaged content already reported
};

}  // namespace kelt
