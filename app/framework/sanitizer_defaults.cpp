// Compiled into every program that links the framework in a sanitizer build.
// The desktop libraries keep caches for the life of the process (font
// configuration, the session bus connection, the JavaScript engine's
// structures) and never free them; LeakSanitizer would report them at every
// exit. A stack through one of them is excused; what the framework itself
// holds of them (JavaScript values of the replies) is owned by RAII handles.

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}
