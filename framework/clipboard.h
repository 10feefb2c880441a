#pragma once
// Writing text to the system clipboard, for the user to paste in another program.
#include <expected>
#include <string>
#include <string_view>

typedef struct _GdkDisplay GdkDisplay;

namespace fw {

// Puts UTF-8 text on the clipboard of `display` (nullptr: the default display). The text
// stays there after the call returns: the application keeps offering it until something
// else is copied, and a clipboard manager, where one runs, is asked to keep it beyond the
// application's end. Main thread only; GTK must be initialised. Fails for text that is not
// UTF-8 and when there is no display.
[[nodiscard]] std::expected<void, std::string> write_clipboard_text(std::string_view text, GdkDisplay* display = nullptr);

}  // namespace fw
