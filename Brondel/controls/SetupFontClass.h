// SetupFontClass: the fonts of one dialog derived from its own font (bold, bold italic, italic and a
// fixed-pitch face) and the four display fonts of the lists (from the font the administrator chose
// with "Display Fonts...", else the dialog's font with the face "Tahoma" at a readable size), applied
// to controls by their ids.
#pragma once
#include <QFont>
#include <initializer_list>
#include <optional>

class QWidget;

class SetupFontClass {
 public:
  virtual ~SetupFontClass() = default;

  // The display font chosen for the whole run; none until the administrator picks one.
  static std::optional<QFont>& ChosenDisplayFont();

  // Derives the fonts from the window's font; false when there is no window.
  virtual bool Setup(const QWidget* window);
  virtual bool ApplyBold(QWidget* window, std::initializer_list<int> ids) {
    return ApplyFont(window, ids, m_bold);
  }
  virtual bool ApplyBoldItalic(QWidget* window, std::initializer_list<int> ids) {
    return ApplyFont(window, ids, m_boldItalic);
  }
  virtual bool ApplyItalic(QWidget* window, std::initializer_list<int> ids) {
    return ApplyFont(window, ids, m_italic);
  }
  virtual bool ApplyFixed(QWidget* window, std::initializer_list<int> ids) {
    return ApplyFont(window, ids, m_fixed);
  }
  virtual bool ApplyDisplay(QWidget* window, std::initializer_list<int> ids) {
    return ApplyFont(window, ids, m_display[0]);
  }
  virtual bool ApplyDisplayItalic(QWidget* window, std::initializer_list<int> ids) {
    return ApplyFont(window, ids, m_display[1]);
  }
  virtual bool ApplyDisplayBoldItalic(QWidget* window, std::initializer_list<int> ids) {
    return ApplyFont(window, ids, m_display[2]);
  }
  virtual bool ApplyDisplayBold(QWidget* window, std::initializer_list<int> ids) {
    return ApplyFont(window, ids, m_display[3]);
  }
  static void ApplyToChildren(QWidget* window, const QFont& font);
  const QFont& BaseFont() const { return m_base; }
  // Regular, italic, bold italic, bold.
  const QFont& DisplayFont(int style) const { return m_display[style & 3]; }
  virtual void CreateDisplayFonts();
  // False when the window is missing.
  virtual bool ApplyFont(QWidget* window, std::initializer_list<int> ids, const QFont& font);

 private:
  QFont m_base, m_bold, m_boldItalic, m_italic, m_fixed;
  QFont m_display[4];
  int m_minPixelHeight = 16;
};
