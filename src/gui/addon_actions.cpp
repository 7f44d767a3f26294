/*
 * Turns a user's choice for one add-on into a call on the session, and opens an add-on's folder. A
 * request is logged, refused with a message if the add-on is locked, and otherwise handed to the
 * session method picked from a table. Update alone first passes through a modal question when
 * X-Plane is running.
 */
#include "gui/addon_actions.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "base/running_programs.h"
#include "base/session_log.h"
#include "session/session.h"

QString start_addon_action(Session& session, const AddonPtr& a, AddonAction action, QWidget* parent) {
  struct Kind {
    const char* log;
    const char* verb;
    void (Session::*start)(const AddonPtr&);
  };
  // Indexed by the enum's value, so the entries must stay in the order of AddonAction: Update is 2
  // and picks the third entry.
  static const Kind kinds[] = {{"User : Check_one", "check", &Session::check_one},
                               {"User : Verify_one", "verify", &Session::verify_one},
                               {"User : Update_one", "update", &Session::update_one},
                               {"User : Undo_one", "undo its last update", &Session::undo_one}};
  const Kind& k = kinds[int(action)];
  LogInfo(k.log, a->base_path);
  // The engine passes a locked add-on by without a word: the pilot is told why.
  if (a->view().disabled) return QStringLiteral("This add-on is locked by you: unlock it to %1").arg(QLatin1String(k.verb));
  // Declining returns the same empty string as a started job, so the caller has no message to
  // show.
  if (action == AddonAction::Update && !update_may_start(session, parent)) return {};
  (session.*k.start)(a);
  return {};
}

bool update_may_start(const Session& session, QWidget* parent) {
  if (!program_running_from(session.xp_path(), "X-Plane")) return true;
  QMessageBox box(QMessageBox::Warning, "X-Plane is running",
                  "X-Plane is running from this folder. The files it holds open cannot be replaced on Windows, "
                  "and X-Plane may crash when a plugin it runs changes. Close X-Plane before updating.",
                  QMessageBox::NoButton, parent);
  box.setObjectName("xplane_running_dialog");
  QPushButton* anyway = box.addButton("Update anyway", QMessageBox::AcceptRole);
  anyway->setObjectName("update_anyway");
  // Cancel is the default, so pressing Enter does not start the update.
  box.setDefaultButton(box.addButton(QMessageBox::Cancel));
  box.exec();
  // Closing the box with Escape counts as Cancel, so only a click on the other button gives true.
  const bool go = box.clickedButton() == anyway;
  LogInfo(go ? "X-Plane is running: the user updates anyway" : "X-Plane is running: the update is not started");
  return go;
}

void open_addon_folder(const AddonPtr& a) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(a->base_path)));
}
