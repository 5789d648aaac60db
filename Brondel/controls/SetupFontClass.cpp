// SetupFontClass: a dialog's derived fonts (see the header).
#include "Brondel/controls/SetupFontClass.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/controls/UiHelpers.h"

std::optional<QFont>& SetupFontClass::ChosenDisplayFont() {
  // One value for the whole run, shared by every instance.
  static std::optional<QFont> chosen;
  return chosen;
}

bool SetupFontClass::Setup(const QWidget* window) {
  if (!window) return false;
  const QScreen* screen = QGuiApplication::primaryScreen();
  // Without a primary screen, 96 dots per inch are assumed.
  const int dpi = screen ? int(screen->logicalDotsPerInchY()) : 96;
  // Example: 96 dpi gives a minimum of 12 pixels, 120 gives 15 and 144 gives 18.
  m_minPixelHeight = dpi * 15 / 120;
  m_base = window->font();
  // Every property explicit: a control given one of these fonts inside a bold group box stays as set.
  m_base.setResolveMask(QFont::AllPropertiesResolved);
  m_bold = m_base;
  m_bold.setWeight(QFont::Bold);
  m_boldItalic = m_bold;
  m_boldItalic.setItalic(true);
  m_italic = m_base;
  m_italic.setItalic(true);
  m_fixed = m_base;
  m_fixed.setFamily(QStringLiteral("Courier New"));
  m_fixed.setStyleHint(QFont::TypeWriter);
  m_fixed.setFixedPitch(true);
  // The display fonts are built last, from the base just set.
  CreateDisplayFonts();
  return true;
}

void SetupFontClass::CreateDisplayFonts() {
  QFont regular;
  if (ChosenDisplayFont()) {
    // A chosen font is used as it is, without the minimum size.
    regular = *ChosenDisplayFont();
  } else {
    regular = m_base;
    regular.setFamily(LoadStringOrUnknownQ(kStrDisplayFontFace));
    regular.setStyleHint(QFont::SansSerif);
    // Only a font sized in pixels is raised; a font sized in points has pixelSize -1 and is left
    // alone.
    if (regular.pixelSize() > 0 && regular.pixelSize() < m_minPixelHeight) {
      regular.setPixelSize(m_minPixelHeight);
    }
  }
  // The order matches DisplayFont's index: regular, italic, bold italic, bold.
  m_display[0] = regular;
  m_display[1] = regular;
  m_display[1].setItalic(true);
  m_display[2] = regular;
  m_display[2].setItalic(true);
  m_display[2].setWeight(QFont::Bold);
  m_display[3] = regular;
  m_display[3].setWeight(QFont::Bold);
}

void SetupFontClass::ApplyToChildren(QWidget* window, const QFont& font) {
  if (!window) return;
  // findChildren searches recursively, so every descendant gets the font, not only direct
  // children.
  for (QWidget* child : window->findChildren<QWidget*>()) child->setFont(font);
}

bool SetupFontClass::ApplyFont(QWidget* window, std::initializer_list<int> ids, const QFont& font) {
  if (!window) return false;
  for (int id : ids) {
    // Ids with no control are skipped; the result is true anyway.
    if (QWidget* w = FindControl(window, id)) w->setFont(font);
  }
  return true;
}
