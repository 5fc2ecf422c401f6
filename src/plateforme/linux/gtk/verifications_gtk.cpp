// The sanitizers' defaults for a process that runs the GTK shell. They are read when the process
// starts, so they belong to the executable itself, not to a module it loads later.

#if defined(__SANITIZE_ADDRESS__)
// GTK, GLib, fontconfig and WebKit keep process-long caches that they never free; under the
// sanitizers those would drown the leaks of our own code.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libatk-1.0.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\n"
           "leak:libdbus-1.so\n"
           "leak:libsoup-3.0.so\n"
           "leak:libgdk_pixbuf-2.0.so\n"
           "leak:libayatana-appindicator3.so\n"
           "leak:libayatana-indicator3.so\n"
           "leak:libdbusmenu-glib.so\n"
           "leak:libdbusmenu-gtk3.so\n"
           "leak:libnotify.so\n"
           "leak:libEGL\n"
           "leak:libGLX\n"
           "leak:libX11.so\n"
           "leak:libepoxy.so\n";
}
#endif
