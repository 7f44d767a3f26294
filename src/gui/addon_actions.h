#pragma once
// The actions on one add-on that both its page and its row's menu offer.
#include <QString>

#include "addons/discovery.h"

class QWidget;
class Session;

enum class AddonAction { Check, Verify, Update, Undo };

// Logs the user's action and starts its job on `a`. An add-on its user locked is passed
// by: returns why ("This add-on is locked by you: unlock it to update"), else nothing.
// An update first asks over `parent` while X-Plane runs from the root (update_may_start).
QString start_addon_action(Session& session, const AddonPtr& a, AddonAction action, QWidget* parent);

// Whether an update may start: always while X-Plane is not running from the session's
// root; while it is, when the user chooses "Update anyway" in the warning shown over
// `parent` (the files X-Plane holds cannot be replaced on Windows, and a running X-Plane
// may crash on a changed plugin).
bool update_may_start(const Session& session, QWidget* parent);

// Opens the add-on's folder in the desktop's file manager.
void open_addon_folder(const AddonPtr& a);
