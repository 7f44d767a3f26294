// The detail page: what it shows, and that its switches write only when the user acts.
#include <QCheckBox>
#include <QLabel>
#include <QTest>

#include "addons/discovery.h"
#include "gui/addon_list.h"
#include "gui/detail_page.h"
#include "gui/main_window.h"
#include "gui_fixture.h"

namespace {

// Most tests use the page alone, with no monitor to refresh it. Those about the monitor build a
// MainWindow on the same session.
class Detail : public XPlaneFolder {
 protected:
  void SetUp() override {
    XPlaneFolder::SetUp();
    page_ = std::make_unique<DetailPage>(*session);
    page_->show();
  }
  // The page refers to the session, so it goes first.
  void TearDown() override {
    page_.reset();
    XPlaneFolder::TearDown();
  }
  // The add-on named `name`, after a fresh discovery.
  AddonPtr find(const std::string& name) {
    // The folder is scanned at each call, so files written by add() just before are found.
    discover();
    for (const AddonPtr& a : *session->list_addons())
      if (a->view().name == name) return a;
    // ADD_FAILURE() records the failure but does not stop the test, so the caller still receives
    // the null pointer.
    ADD_FAILURE() << "no add-on " << name;
    return nullptr;
  }
  QCheckBox* box(const char* name) { return child<QCheckBox>(page_.get(), name); }
  QString label(const char* name) { return child<QLabel>(page_.get(), name)->text(); }

  std::unique_ptr<DetailPage> page_;
};

TEST_F(Detail, ShowsTheAddonWithItsLabelsAndCounts) {
  add(aircraft("Alpha", "2.1"));
  const AddonPtr a = find("Alpha");
  page_->refresh_tab_one(a);
  EXPECT_EQ(label("one_name"), "Alpha");
  EXPECT_EQ(label("one_version"), "2.1");
  EXPECT_EQ(label("one_folder").toStdString(), a->base_path);
  EXPECT_EQ(label("one_status"), "Information from local configuration");
  EXPECT_EQ(child<QLabel>(page_.get(), "one_status")->palette().color(QPalette::WindowText), QColor(192, 192, 192));
  EXPECT_EQ(label("one_missing"), "0");
  EXPECT_EQ(label("one_replace"), "0");
  EXPECT_EQ(label("one_download"), "0");

  // The label column, padded so that the colons line up.
  QStringList labels;
  // The padded captions have no object names to look up here, so they are recognised by their
  // ending " :".
  for (auto* l : page_->findChildren<QLabel*>())
    if (l->text().endsWith(" :")) labels << l->text();
  const QStringList expected = {"               Name :", "            Version :", "             Folder :",
                                "             Status :", "         Extra info :", "      Missing files :",
                                "     Outdated files :", " Estimated download :"};
  for (const QString& e : expected) {
    EXPECT_TRUE(labels.contains(e)) << e.toStdString();
    // Each caption is filled from the left to 21 characters: "Name" has 15 spaces before it and "
    // :" after it, and 15 + 4 + 2 = 21.
    EXPECT_EQ(e.size(), 21);
  }
}

TEST_F(Detail, TellsWhetherTheRepositoryIsSigned) {
  add(aircraft("Open"));
  AddonFiles pinned = aircraft("Pinned");
  pinned.local["public_key"] = "RWS6VxVQlHOrMcWLKhweXrD2c5Xy91DU3D3CWWDkoIjt1e+gnmqxZ/cA";
  add(pinned);
  AddonFiles broken = aircraft("Broken key");
  // This is only the start of the key above. An add-on that names a key which cannot be read must
  // not pass for an unsigned one.
  broken.local["public_key"] = "RWS6VxVQ";
  add(broken);
  const std::pair<const char*, const char*> cases[] = {
      {"Open", "Unsigned repository"},
      {"Pinned", "Signed by key 31AB7394501557BA"},
      {"Broken key", "Signed repository, but the key in its configuration cannot be read"},
  };
  for (const auto& [name, text] : cases) {
    page_->refresh_tab_one(find(name));
    EXPECT_EQ(label("one_signing"), text) << name;
  }
}

TEST_F(Detail, SwitchesShownByKindAndBeta) {
  struct Case {
    AddonFiles files;
    bool beta_shown, liveries_shown;
  };
  // The beta switch depends on a beta configuration file being there, the liveries switch on the
  // add-on being an aircraft.
  AddonFiles with_beta = plugin("Beta plugin");
  with_beta.beta = {{"module", "http://127.0.0.1:9/b/"}, {"enabled", "true"}};
  const Case cases[] = {
      {aircraft("Plane"), false, true},
      {scenery("Field"), false, false},
      {with_beta, true, false},
  };
  // Add-ons of earlier rounds stay in the folder, so each is looked up by name and not by its
  // place in the list. isVisible() can be true only because SetUp() has shown the page.
  for (const auto& c : cases) {
    add(c.files);
    page_->refresh_tab_one(find(c.files.local.at("name")));
    EXPECT_EQ(box("one_beta")->isVisible(), c.beta_shown) << c.files.folder;
    EXPECT_EQ(box("one_liveries")->isVisible(), c.liveries_shown) << c.files.folder;
    EXPECT_TRUE(box("one_enable")->isVisible());
  }
}

TEST_F(Detail, ShowingWritesNothingAndTheUsersTicksWrite) {
  // The stored values leave enable and liveries unticked and beta ticked. "disabled" is the
  // reverse of the enable box: true in the file means no tick.
  AddonFiles locked = aircraft("Alpha");
  locked.local["disabled"] = "true";
  locked.local["liveries"] = "false";
  locked.beta = {{"module", "http://127.0.0.1:9/b/"}, {"zone", "custom"}, {"enabled", "true"}};
  add(locked);
  add(aircraft("Bravo"));
  const std::string local = "Aircraft/Alpha/quillmarten_updater.cfg", beta = "Aircraft/Alpha/quillmarten_updater_beta.cfg";
  const std::string local_before = read(local), beta_before = read(beta);
  // The time stamps are compared as well as the contents, because writing the same text again
  // would leave the contents equal.
  const auto local_stamp = mtime(local), beta_stamp = mtime(beta);

  const AddonPtr alpha = find("Alpha");
  // Showing another add-on and then this one sets every box from the record: no write.
  page_->refresh_tab_one(find("Bravo"));
  page_->refresh_tab_one(alpha);
  EXPECT_FALSE(box("one_enable")->isChecked());
  EXPECT_FALSE(box("one_liveries")->isChecked());
  EXPECT_TRUE(box("one_beta")->isChecked());
  EXPECT_EQ(read(local), local_before);
  EXPECT_EQ(read(beta), beta_before);
  EXPECT_EQ(mtime(local), local_stamp);
  EXPECT_EQ(mtime(beta), beta_stamp);

  // The log lines looked for below name the switch's handler, so verbose logging is turned on
  // before the first click.
  session->set_verbose(true);
  box("one_enable")->click();  // ticked: updates enabled
  EXPECT_NE(read(local).find("disabled|false"), std::string::npos);
  EXPECT_FALSE(alpha->view().disabled);
  // The text searched for has a tab before the dot for this switch and none for one_beta below.
  // Both must match the log exactly.
  EXPECT_NE(log().find("one_enable\t.OnChanged {"), std::string::npos);

  box("one_liveries")->click();
  EXPECT_NE(read(local).find("liveries|true"), std::string::npos);
  box("one_beta")->click();
  EXPECT_NE(read(beta).find("enabled|false"), std::string::npos);
  EXPECT_NE(log().find("one_beta.OnChanged {"), std::string::npos);

  box("one_enable")->click();  // unticked: the add-on is locked again
  EXPECT_NE(read(local).find("disabled|true"), std::string::npos);
  // Locking changes the add-on's status in memory too, not only the file.
  EXPECT_EQ(alpha->view().status.txt, "Addon locked by user");
}

TEST_F(Detail, NoSwitchWhileAJobHoldsTheAddon) {
  add(aircraft("Alpha"));
  const AddonPtr a = find("Alpha");
  page_->refresh_tab_one(a);
  const std::string local = "Aircraft/Alpha/quillmarten_updater.cfg";
  const std::string before = read(local);
  // The claim is held by pointer so that it can be given up in the middle of the test. The page
  // was filled before it was taken, so the refusal has to come at the click.
  auto job = std::make_unique<AddonClaim>(*a);
  ASSERT_TRUE(job->held());
  box("one_enable")->click();
  box("one_liveries")->click();
  EXPECT_EQ(read(local), before);
  EXPECT_TRUE(box("one_enable")->isChecked()) << "the box shows the add-on as it is";
  EXPECT_EQ(box("one_liveries")->isChecked(), a->view().liveries);
  job.reset();
  // With the claim gone the same click works: the box was still ticked, so this unticks it and
  // writes the lock.
  box("one_enable")->click();
  EXPECT_NE(read(local).find("disabled|true"), std::string::npos);
}

TEST_F(Detail, SwitchesAreGreyedOutWhileAJobHoldsTheAddon) {
  AddonFiles with_beta = aircraft("Alpha");
  // The beta configuration is needed so that all three switches apply to this aircraft.
  with_beta.beta = {{"module", "http://127.0.0.1:9/b/"}, {"zone", "custom"}, {"enabled", "true"}};
  add(with_beta);
  discover();
  MainWindow w(*session);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.start_monitor();
  const AddonPtr a = (*session->list_filtered())[0];
  emit w.list_view()->row_opened(0);
  const char* const switches[] = {"one_enable", "one_beta", "one_liveries"};
  // True only when all three switches agree with `held`, in both state and tooltip. For held =
  // true, an enabled box or a missing explanation gives false, and wait_until() goes on waiting.
  const auto greyed = [&](bool held) {
    for (const char* name : switches) {
      auto* box = child<QCheckBox>(&w, name);
      if (box->isEnabled() == held) return false;
      if (box->toolTip() != (held ? "A job is working on this addon" : "")) return false;
    }
    return true;
  };
  EXPECT_TRUE(greyed(false));
  {
    // The claim lasts to the end of this block, and the wait after it sees the switches come back.
    AddonClaim job(*a);
    ASSERT_TRUE(job.held());
    ASSERT_TRUE(wait_until([&] { return greyed(true); })) << "the monitor's next pass shows it";
    // Opening the page again shows it at once.
    w.refill_detail();
    EXPECT_TRUE(greyed(true));
  }
  ASSERT_TRUE(wait_until([&] { return greyed(false); }));
  // A disabled box ignores click(), so the click comes only after the wait has shown the switches
  // enabled. The file then proves that the switch works again.
  child<QCheckBox>(&w, "one_beta")->click();
  EXPECT_NE(read("Aircraft/Alpha/quillmarten_updater_beta.cfg").find("enabled|false"), std::string::npos);
}

TEST_F(Detail, StatusLineColourAndExplanationFollowTheMonitor) {
  add(aircraft("Alpha"));
  discover();
  MainWindow w(*session);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const AddonPtr a = (*session->list_filtered())[0];
  // This opens the page as a user does. The row's rectangle is in the viewport's coordinates, so
  // the click is sent to the viewport and not to the list itself.
  QTest::mouseClick(w.list_view()->viewport(), Qt::LeftButton, {},
                    w.list_view()->visualRect(w.list_model()->index(0)).center());
  ASSERT_EQ(w.selected_addon(), a);
  auto* status = child<QLabel>(&w, "one_status");
  child<QCheckBox>(&w, "one_enable")->click();  // locks it: the refresh sets an orange status
  // The add-on's status has changed, but the page keeps its old text until a monitor runs.
  // Starting the monitor only afterwards shows that the new text and colour come from it.
  EXPECT_EQ(status->text(), "Information from local configuration");
  w.start_monitor();
  ASSERT_TRUE(wait_until([&] { return status->text() == "Addon locked by user"; }));
  EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor(255, 165, 0));
}

}  // namespace
