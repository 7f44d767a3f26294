#pragma once
// Tooltips that carry names, paths and messages from add-on files and servers.
#include <QPoint>
#include <QRect>
#include <QString>

class QWidget;

// Why a switch is greyed out, or a badge tap changed nothing.
inline constexpr const char* job_holds_addon_text = "A job is working on this addon";

// `text` made into a tooltip that shows it as it is, line by line: markup in it is shown,
// never obeyed. Empty for an empty text, which shows no tooltip.
QString plain_tooltip(const QString& text);

// Shows plain_tooltip(text) at `global_pos`. It stays while the pointer is within `rect`
// of `widget` (the whole widget when empty). An empty text hides the tooltip.
void show_plain_tooltip(const QPoint& global_pos, const QString& text, QWidget* widget, const QRect& rect = {});
