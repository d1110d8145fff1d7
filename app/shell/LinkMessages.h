// LinkMessages: the link libraries' own messages shown as the program's message boxes.
#pragma once

namespace kelt {

// Shows a link library's message (Windows-1252 text and caption) as a message box with the
// exclamation icon, on the user-interface thread (a call from another thread waits for it).
// Never lets an exception out. A program exports it to the libraries as
// extern "C" kelt_show_link_message.
void ShowLinkMessage(const char* text, const char* caption) noexcept;

}  // namespace kelt
