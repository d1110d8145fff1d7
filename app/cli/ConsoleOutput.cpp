// ConsoleOutput: kelt-cli's one output path, the same on every platform: printf's formatting,
// then the console's encoding for texts (ConsoleText) or UTF-8 unchanged for JSON.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "cli/Console.h"

namespace kelt::cli {
namespace {

std::string Formatted(const char* format, std::va_list args) {
    std::va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (size <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void Write(std::FILE* file, const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), file);
}

}  // namespace

void Out(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = Formatted(format, args);
    va_end(args);
    Write(stdout, ConsoleText(text, Stream::Out));
}

void Err(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = Formatted(format, args);
    va_end(args);
    Write(stderr, ConsoleText(text, Stream::Err));
}

void OutUtf8(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string text = Formatted(format, args);
    va_end(args);
    Write(stdout, text);
}

}  // namespace kelt::cli
