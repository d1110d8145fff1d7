// Placement: the placement settings of a window and their correction to the screen.
#include "Placement.h"

#include <cmath>
#include <cstdlib>

#include "WindowSettings.h"

namespace kelt {

PixelPlace KeepOnScreen(const Placement& stored, double twips_per_pixel, int screen_width,
                        int screen_height, int window_width, int window_height) {
    // Twips are converted to pixels with rounding: 1500 twips at 15 twips per pixel gives 100.
    PixelPlace place{static_cast<int>(std::lround(stored.left / twips_per_pixel)),
                     static_cast<int>(std::lround(stored.top / twips_per_pixel))};
    const int room_x = screen_width - window_width;
    const int room_y = screen_height - window_height;
    // The clamp compares the magnitude with the room. With screen 1920 and window 800 the room is
    // 1120: left 1500 becomes 1120, left -300 stays, and left -1500 also becomes 1120.
    if (std::abs(place.left) > room_x) {
        place.left = room_x;
    }
    if (std::abs(place.top) > room_y) {
        place.top = room_y;
    }
    return place;
}

Placement ToTwips(int left, int top, double twips_per_pixel) {
    return Placement{static_cast<std::int32_t>(std::lround(left * twips_per_pixel)),
                     static_cast<std::int32_t>(std::lround(top * twips_per_pixel)), 0};
}

Placement ReadPlacement(const std::string& name) {
    // A window with no stored "_PosY" reads top as kNeverPlaced.
    return Placement{ReadNumberSetting(name + "_PosX", 0),
                     ReadNumberSetting(name + "_PosY", kNeverPlaced),
                     ReadNumberSetting(name + "_State", 0)};
}

void WritePlacement(const std::string& name, const Placement& placement) {
    WriteNumber32Setting(name + "_PosX", placement.left);
    WriteNumber32Setting(name + "_PosY", placement.top);
    // The state is narrowed to 16 bits when stored.
    WriteNumber16Setting(name + "_State", static_cast<std::int16_t>(placement.state));
}

}  // namespace kelt
