// KeyLockIndicators: the status bar's lock-key indicators (see the header).
#include "Brondel/app/KeyLockIndicators.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QStatusBar>


// The status bar is the QObject parent, so this object is deleted with the bar. The labels are
// also children of the bar and are added as permanent widgets, which places them at its right
// edge.
KeyLockIndicators::KeyLockIndicators(QStatusBar* bar, Reader reader) : QObject(bar), m_reader(std::move(reader)) {
  // This order fixes the index meaning used by Indicator, IsLit and the lit array in Refresh: 0
  // caps, 1 num, 2 scroll.
  const char* names[] = {"CAP", "NUM", "SCRL"};
  for (size_t i = 0; i < m_labels.size(); ++i) {
    auto* label = new QLabel(QString::fromLatin1(names[i]), bar);
    // The object names come out as "indicator-CAP", "indicator-NUM" and "indicator-SCRL".
    label->setObjectName(QStringLiteral("indicator-") + label->text());
    label->setAlignment(Qt::AlignCenter);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    // As wide as the widest text, lit or not.
    label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("SCRL")) + 10);
    bar->addPermanentWidget(label);
    m_labels[i] = label;
  }
  // An application-wide filter sees key releases and application state changes whichever window
  // has the focus.
  qApp->installEventFilter(this);
  Refresh();
}

KeyLockIndicators::~KeyLockIndicators() { qApp->removeEventFilter(this); }

void KeyLockIndicators::Refresh() {
  // With no reader, or a reader that returns nothing, every indicator is unlit and dimmed.
  const std::optional<KeyLocks> locks = m_reader ? m_reader() : std::nullopt;
  const bool lit[] = {locks && locks->caps, locks && locks->num, locks && locks->scroll};
  for (size_t i = 0; i < m_labels.size(); ++i) {
    m_labels[i]->setEnabled(lit[i]);
    // IsLit reads this property, not the enabled state.
    m_labels[i]->setProperty("lit", lit[i]);
  }
}

bool KeyLockIndicators::IsLit(int index) const { return m_labels[size_t(index)]->property("lit").toBool(); }

bool KeyLockIndicators::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ApplicationStateChange) {
    // Only activation triggers a read, which catches lock changes made while another application
    // had the focus.
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) Refresh();
  } else if (event->type() == QEvent::KeyRelease && watched->isWidgetType()) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Only the three lock keys trigger a read; every other key release is ignored.
    if (key == Qt::Key_CapsLock || key == Qt::Key_NumLock || key == Qt::Key_ScrollLock) Refresh();
  }
  // The filter only watches: it passes every event on unchanged.
  return QObject::eventFilter(watched, event);
}

// Last in the file: the X11 headers define names (KeyRelease, None ...) that clash with Qt's.
#ifdef QV_HAVE_XKB
#include <X11/XKBlib.h>
#endif

std::optional<KeyLocks> ReadKeyLocks() {
#ifdef QV_HAVE_XKB
  // The X calls run only on the xcb platform; elsewhere the states are unknown.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return std::nullopt;
  // A connection of its own, for one question: the console asks only on a key release or activation.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  unsigned int state = 0;
  std::optional<KeyLocks> locks;
  // When the state cannot be read, locks stays empty, and the display is still closed below.
  if (XkbGetIndicatorState(display, XkbUseCoreKbd, &state) == Success) {
    auto lit = [&](const char* name) {
      int index = -1;
      // Passing True asks only for an existing atom, so an indicator name the server does not know
      // gives None and counts as off.
      const Atom atom = XInternAtom(display, name, True);
      if (atom == None || !XkbGetNamedIndicator(display, atom, &index, nullptr, nullptr, nullptr)) return false;
      // The indicator's index picks its bit in the state mask. Example: index 1 with state 0b10 is
      // lit, while index 0 with the same state is not.
      return index >= 0 && (state & (1u << index)) != 0;
    };
    locks = KeyLocks{lit("Caps Lock"), lit("Num Lock"), lit("Scroll Lock")};
  }
  XCloseDisplay(display);
  return locks;
#else
  return std::nullopt;
#endif
}
