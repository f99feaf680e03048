#pragma once
// The window icon, drawn at 512 × 512 from the mark compiled into the executable.
typedef struct _GdkPixbuf GdkPixbuf;

namespace kw_shell::bridge {

// A new reference, or nullptr when it cannot be drawn (the window then has the desktop's default icon).
GdkPixbuf* window_icon();

}  // namespace kw_shell::bridge
