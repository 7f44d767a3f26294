#pragma once
// The About tab: the program's licence and disclaimer, 22 lines broken by hand.
class QWidget;

extern const char* const about_text_full;

QWidget* make_about_page(QWidget* parent = nullptr);
