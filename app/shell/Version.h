// Version: the program's version as the start-up and About windows show it.
#pragma once

#include <string>

namespace kelt {

// "Version 0.01.004": minor with two digits, revision with three.
[[nodiscard]] std::string SplashVersionText();
// "0.1.4": the three numbers without leading zeros.
[[nodiscard]] std::string PlainVersionText();

}  // namespace kelt
