#pragma once
// The actions on one add-on that both its page and its row's menu offer.
#include <QString>

#include "addons/discovery.h"

class Session;

enum class AddonAction { Check, Verify, Update };

// Logs the user's action and starts its job on `a`. An add-on its user locked is passed
// by: returns why ("This add-on is locked by you: unlock it to update"), else nothing.
QString start_addon_action(Session& session, const AddonPtr& a, AddonAction action);

// Opens the add-on's folder in the desktop's file manager.
void open_addon_folder(const AddonPtr& a);
