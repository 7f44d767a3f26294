#pragma once
// The end of a desktop session (SIGTERM) or Ctrl-C in a terminal (SIGINT) closes the
// windows as the user would, so the preferences are saved and the program ends with 0.
class QApplication;

// Catches the two signals. Call it first thing in main: a signal that comes during
// start-up waits until the window can close.
void close_windows_on_signals();

// Closes every window when a caught signal has come. Call it once the application exists.
void watch_signals(QApplication& app);
