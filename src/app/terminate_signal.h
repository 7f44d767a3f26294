#pragma once
// A desktop session that ends (logout, shutdown, `kill`) sends SIGTERM, SIGHUP or SIGINT
// on POSIX systems, and Windows asks the application to save its data: the program then
// closes its windows as if the user had, so the close path runs and the preferences are
// saved. terminate_signal_posix.cpp and terminate_signal_windows.cpp hold the two forms.
class QApplication;

// Catches the signals from the very start; one that arrives before the window exists
// waits and closes the window as soon as its event loop runs.
void catch_terminate_signals();
// Lets a caught signal close the application's windows.
void close_windows_on_terminate(QApplication& app);
