/*
 * Builds the About page, a scroll area around one label that shows the licence text held here as a
 * constant. The text passes unchanged from the constant into the label, a layout pins the label to
 * the top, and the scroll area takes the finished inner widget last. Nothing is kept between
 * calls, so each call returns a new page.
 */
#include "gui/about.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

// A namespace-scope const is private to its source file by default; the extern declaration in the
// included header is what makes this one visible elsewhere. The compiler joins the adjacent
// literals with nothing between them, so each line needs its own \n.
const char* const about_text_full =
    "QuillMarten Updater - Copyright (c) 2026 the QuillMarten Updater developers. All rights reserved.\n"
    "\n"
    "LICENCE\n"
    "This freeware licence agreement is made between the QuillMarten Updater developers (the holder) and you (the end user). You may\n"
    "install and use this software free of charge, for private or commercial purposes alike, on as many computers as you wish, without\n"
    "any time limit. You may make copies of it and give them to others, as long as you charge nothing for the copies or for handing them\n"
    "over, and as long as every copy carries this notice unchanged. You may not alter, modify, adapt, translate, decompile or otherwise\n"
    "take the software apart, nor rent it, lease it, lend it or sell it, nor create derived works based on the software or on any part of\n"
    "it. Every right that this agreement does not grant to you in plain words remains with the holder of the rights in the software.\n"
    "\n"
    "GOVERNING LAW\n"
    "This agreement is governed by the law of the country in which the holder resides, without regard to its rules on conflicts of law.\n"
    "Should any clause of this agreement be held void or unenforceable, every other clause remains valid and in full force and effect.\n"
    "\n"
    "LIMITED WARRANTY AND DISCLAIMER\n"
    "The software is provided \"as is\", without warranty of any kind, express or implied, including but not limited to the warranties of\n"
    "merchantability, fitness for a particular purpose and non-infringement. The whole risk as to the quality and the performance of the\n"
    "software lies with you. In no event shall the authors or the holder be liable for any claim, damages or other liability, whether in\n"
    "an action of contract, tort or otherwise, arising from, out of or in connection with the software or its use, including lost flights,\n"
    "damaged add-ons, missed departures or corrupted installations. Keep backups of the files you care about before any update you run.\n"
    "The holder is under no obligation to provide support, maintenance, updates or repositories, nor to keep any of them available.\n"
    "Should the software ever misbehave, remember that the clouds will wait for you: take a deep breath, then take off again.";

// The parent owns the page it gets; with a null parent the caller must delete it.
QWidget* make_about_page(QWidget* parent) {
  // The lines keep their breaks; a window narrower than them scrolls instead of widening.
  auto* page = new QScrollArea(parent);
  page->setObjectName("tab_about");
  page->setFrameShape(QFrame::NoFrame);
  // Lets the inner widget grow with the viewport, though never below its minimum size, which is
  // when the scroll bars appear.
  page->setWidgetResizable(true);
  auto* inside = new QWidget(page);
  auto* text = new QLabel(QString::fromUtf8(about_text_full), inside);
  text->setObjectName("about_text");
  text->setWordWrap(false);
  // Fixed as plain text, because the label's default guesses the format from the content, and rich
  // text would fold the line breaks.
  text->setTextFormat(Qt::PlainText);
  auto* box = new QVBoxLayout(inside);
  box->addWidget(text);
  // Takes the spare height; otherwise the label would fill a tall page and centre its text
  // vertically.
  box->addStretch(1);
  // Called once the layout is in place: a layout added after setWidget leaves the widget
  // invisible.
  page->setWidget(inside);
  return page;
}
