// Compiled into every program that links the framework in a sanitizer build.
// The desktop libraries keep caches for the life of the process (font
// configuration, the session bus connection, the JavaScript engine's
// structures) and never free them; LeakSanitizer would report them at every
// exit. A stack through one of them is excused; what the framework itself
// holds of them (JavaScript values of the replies) is owned by RAII handles.
//
// GLib's table of quarks starts with a block its library constructor
// allocates; once a program has made 2,048 quarks (a file chooser does) GLib
// copies it into a larger one and leaves the old block to readers that may
// still hold it, on purpose. What a shared library's constructor allocates is
// excused: our own code is linked statically and never runs there.
//
// GTK's accessibility bridge keeps a copy of the bus address it could not
// reach when the session has no accessibility bus (as under a bare Xvfb).
// These two are told apart only on whole stacks: GLib keeps no frame
// pointers, so the tests under a display set fast_unwind_on_malloc=0.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:_dl_init\n"
           "leak:atk_bridge_adaptor_init\n";
}
