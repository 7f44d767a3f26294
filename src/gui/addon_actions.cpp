#include "gui/addon_actions.h"

#include <QDesktopServices>
#include <QUrl>

#include "base/session_log.h"
#include "session/session.h"

QString start_addon_action(Session& session, const AddonPtr& a, AddonAction action) {
  struct Kind {
    const char* log;
    const char* verb;
    void (Session::*start)(const AddonPtr&);
  };
  static const Kind kinds[] = {{"User : Check_one", "check", &Session::check_one},
                               {"User : Verify_one", "verify", &Session::verify_one},
                               {"User : Update_one", "update", &Session::update_one}};
  const Kind& k = kinds[int(action)];
  LogInfo(k.log, a->base_path);
  // The engine passes a locked add-on by without a word: the pilot is told why.
  if (a->view().disabled) return QStringLiteral("This add-on is locked by you: unlock it to %1").arg(QLatin1String(k.verb));
  (session.*k.start)(a);
  return {};
}

void open_addon_folder(const AddonPtr& a) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(a->base_path)));
}
