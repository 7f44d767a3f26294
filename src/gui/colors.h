/*
 * Maps a status code to a palette entry and a palette entry to a QColor. The two steps are
 * separate, so a painter chains them, as the detail page does for its status line.
 */
#pragma once
// The palette's colours as Qt colours, and the colour each status is shown in.
#include <QColor>

#include "addons/status.h"
#include "gui/colornames.h"

// Alpha is passed on because QColor would otherwise take 255 and lose any translucency.
inline QColor to_qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

// There is no default label, so compilers that check enum switches can report a code without a
// colour.
inline Rgba status_color(StatusCode code) {
  switch (code) {
    case StatusCode::Local: return colornames::SILVER;
    case StatusCode::LockedByUser:
    case StatusCode::Cancelled: return colornames::ORANGE;
    case StatusCode::LocalError:
    case StatusCode::RemoteError: return colornames::RED;
    case StatusCode::RepositoryLocked:
    case StatusCode::CheckError:
    case StatusCode::UpdateErrors:
    case StatusCode::UndoErrors: return colornames::YELLOW;
    case StatusCode::FileUnreadable: return colornames::MAGENTA;
    case StatusCode::RepairNeeded: return colornames::CORNFLOWERBLUE;
    case StatusCode::UpdateAvailable: return colornames::CYAN;
    case StatusCode::VersionMismatch: return colornames::MEDIUMORCHID;
    case StatusCode::UpToDate:
    case StatusCode::Updated:
    case StatusCode::Undone: return colornames::FLASHGREEN;
    case StatusCode::Updating:
    case StatusCode::Undoing: return colornames::PEACHPUFF;
  }
  // Reached only by a value that matches no case; it gets the same silver as Local.
  return colornames::SILVER;
}
