// Placement: a window's stored place on the screen (in twips) and its correction to the screen.
#pragma once

#include <cstdint>
#include <string>

namespace kelt {

inline constexpr std::int32_t kNeverPlaced = -1;  // "_PosY" of a window never placed
inline constexpr std::int32_t kStateMaximised = 2;

struct Placement {
    std::int32_t left = 0;  // twips
    std::int32_t top = kNeverPlaced;
    std::int32_t state = 0;
};

struct PixelPlace {
    int left = 0;
    int top = 0;
};

// Reads "<name>_PosX", "<name>_PosY" and "<name>_State" (defaults 0, -1 and 0).
[[nodiscard]] Placement ReadPlacement(const std::string& name);
// Stores the three values of a window closed in the normal state.
void WritePlacement(const std::string& name, const Placement& placement);

// The stored place in pixels, pulled back so the window ends at the right or bottom edge when
// it would lie beyond it; a negative place of smaller magnitude stays.
[[nodiscard]] PixelPlace KeepOnScreen(const Placement& stored, double twips_per_pixel,
                                      int screen_width, int screen_height, int window_width,
                                      int window_height);

// A place in pixels as twips (rounded to whole twips), in the normal state.
[[nodiscard]] Placement ToTwips(int left, int top, double twips_per_pixel);

}  // namespace kelt
