// Compiled into every program and test of the ThreadSanitizer build (CORVANE_TSAN) only.
//
// The programs the tests start (the daemon, the app, the stand-ins) run with exact environments,
// so TSAN_OPTIONS never reaches them, and the daemon's standard streams are null. Without this a
// report in one of them would be written where nobody reads it and the program would run on. By
// default each one halts at its first report instead, with ThreadSanitizer's exit status 66, so
// the test that started it sees the program fail. TSAN_OPTIONS, where it is set, still applies
// on top of these.
extern "C" const char* __tsan_default_options();

extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
