// KeyLockIndicators: the status bar's three lock-key indicators after its message pane: "CAP", "NUM"
// and "SCRL", each lit while its lock is on. The states are read again when a key is released and
// when the console becomes the active application; ReadKeyLocks asks the X server, and where there
// is none the states are unknown and the indicators stay dimmed.
#pragma once
#include <QObject>
#include <array>
#include <functional>
#include <optional>

class QLabel;
class QStatusBar;

struct KeyLocks {
  bool caps = false;
  bool num = false;
  bool scroll = false;
};

// The keyboard's lock states from the X server of the console's display; none without one.
std::optional<KeyLocks> ReadKeyLocks();

class KeyLockIndicators : public QObject {
  Q_OBJECT
 public:
  using Reader = std::function<std::optional<KeyLocks>()>;

  // Adds the indicators to the status bar, right of everything else.
  explicit KeyLockIndicators(QStatusBar* bar, Reader reader = ReadKeyLocks);
  ~KeyLockIndicators() override;

  // Reads the states and shows them.
  void Refresh();
  // Indicator 0 "CAP", 1 "NUM", 2 "SCRL".
  QLabel* Indicator(int index) const { return m_labels[size_t(index)]; }
  bool IsLit(int index) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Reader m_reader;
  std::array<QLabel*, 3> m_labels{};
};
