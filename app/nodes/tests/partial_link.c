/* A link library that exports its version routine only, to test binding by name. */
#include <stdint.h>
#include <string.h>

__attribute__((visibility("default"))) int32_t VDI_Version(char* buffer, int32_t size) {
    static const char text[] = "9.99.999";
    if (size <= (int32_t)strlen(text)) {
        return -12;
    }
    memcpy(buffer, text, sizeof text);
    return (int32_t)strlen(text);
}
